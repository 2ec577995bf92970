/*
 * Checks interface matching, the rate rule, the adapter list and the three traffic counters
 * against fake Windows facades, so no real network is touched. The fakes answer from scripted
 * data, and those for WMI and PDH also record their calls. Because the counters call them from
 * their own threads, shared state in the fakes is guarded by a mutex or is atomic, and scripts are
 * set before a counter is built. Results that depend on timing are polled with `eventually`, while
 * call lists are compared once the counter has been destroyed or reports that it has ended.
 */
#include "legacy/system/windows/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "legacy/system/windows/windows.hpp"

namespace kelm::legacy::system::windows {
namespace {

using ::testing::ElementsAre;

// A facade whose adapters and interface table the test sets; each interface-table read takes
// the next scripted table (the last one stays).
class NetworkWinApi : public WinApi {
 public:
  std::vector<AdapterInfo> adapters;
  std::optional<std::string> adapters_failure;

  // Needs at least one table, because reads fall back to the last one. Resetting the position
  // makes the next read take the first table of the new script.
  void script(std::vector<std::vector<InterfaceRow>> tables) {
    const std::lock_guard lock(mutex_);
    tables_ = std::move(tables);
    next_ = 0;
  }
  // Counts every read since the last script, including those that repeated the last table.
  std::size_t reads() {
    const std::lock_guard lock(mutex_);
    return next_;
  }
  std::vector<AdapterInfo> get_adapters_info() override {
    if (adapters_failure) throw WindowsError(111, "GetAdaptersInfo", *adapters_failure);
    return adapters;
  }
  std::vector<InterfaceRow> get_if_table() override {
    const std::lock_guard lock(mutex_);
    // The position keeps growing while the index stops at the last table: with two tables, reads
    // use 0, 1, 1 and so on.
    const std::size_t index = std::min(next_, tables_.size() - 1);
    ++next_;
    return tables_.at(index);
  }

 private:
  std::mutex mutex_;
  // Starts with one empty table, not with none, so size() - 1 cannot wrap and an unscripted facade
  // reports no interfaces.
  std::vector<std::vector<InterfaceRow>> tables_{{}};
  std::size_t next_ = 0;
};

TEST(WindowsNetwork, SimilarityRatio) {
  struct Case {
    const char* a;
    const char* b;
    double ratio;
  };
  // "abcd" and "bcde" share "bcd", giving 2·3/8 = 0.75. "abxcd" and "abcd" need the recursion:
  // "ab" and then "cd" make 2·4/9. In the last case "ab" and "cd" again match, now in two texts of
  // six characters, for 8/12.
  const Case cases[] = {
      {"abcd", "bcde", 0.75},       {"", "", 1.0},         {"abc", "", 0.0},     {"abc", "xyz", 0.0},
      {"eth0", "eth0", 1.0},        {"abxcd", "abcd", 8.0 / 9}, {"qabxcd", "abycdf", 2.0 / 3},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.ratio) << c.a << " / " << c.b;
}

TEST(WindowsNetwork, ChoiceOfTheInterface) {
  kelm::testing::LogCapture log("kelm.general");
  // The best ratio wins; of equal ones the first; nothing resembling gives no choice.
  EXPECT_EQ(choose_interface({"Loopback", "Intel(R) Ethernet", "Intel(R) Wireless"}, "Intel Ethernet")->first,
            "Intel(R) Ethernet");
  // Both candidates share "net-" with the request and score 2·4/10 = 0.8, so the order of the list
  // decides.
  EXPECT_EQ(choose_interface({"net-a", "net-b"}, "net-c")->first, "net-a");
  EXPECT_EQ(choose_interface({"xyz", "qqq"}, "abc"), std::nullopt);
  EXPECT_EQ(choose_interface({}, "abc"), std::nullopt);
  // Comparisons are logged even when the candidate scores 0 and is not chosen.
  EXPECT_TRUE(log.contains(logging::INFO,
                           "NetworkPerformanceCounter: searching for interface 'abc', got interface 'xyz', match "
                           "ratio: 0"));
}

TEST(WindowsNetwork, RateRule) {
  TrafficRates rates;
  rates.update(1000, 500, 10.0);  // the first cycle only records the counts
  EXPECT_EQ(rates.in, 0);
  EXPECT_EQ(rates.out, 0);
  // Two seconds passed since the last update: (3000 - 1000) / 2 = 1000 and (1500 - 500) / 2 = 500.
  rates.update(3000, 1500, 12.0);
  EXPECT_EQ(rates.in, 1000);
  EXPECT_EQ(rates.out, 500);
  rates.update(100, 1500, 13.0);  // a wrapped counter gives 0, never a negative rate
  EXPECT_EQ(rates.in, 0);
  EXPECT_EQ(rates.out, 0);
  rates.update(0, 0, 14.0);  // the row vanished
  rates.update(0, 0, 15.0);
  rates.update(700, 900, 16.0);  // a last count of 0 leaves the rate as it was
  EXPECT_EQ(rates.in, 0);
  // The previous call stored 700 and 900 as the new baseline, so one second later both rates are
  // 1000 again.
  rates.update(1700, 1900, 17.0);
  EXPECT_EQ(rates.in, 1000);
  EXPECT_EQ(rates.out, 1000);
}

TEST(WindowsNetwork, AdapterRecordsAndTheDefaultGateway) {
  auto api = std::make_shared<NetworkWinApi>();
  const System layer = windows_layer(api);
  // With no adapters the list holds blank records only, and none of them has a gateway.
  EXPECT_EQ(layer.getDefaultNetworkInterfaceName(), std::nullopt);
  // The first adapter has a gateway entry that is an empty string, so the search must go past it
  // to the second one.
  api->adapters = {{"{A}", "Loopback", "", 1, {"127.0.0.1"}, {"255.0.0.0"}, {""}, false},
                   {"{B}", "Intel(R) Ethernet", "\x00\x15\x5d\x01\x02\x03", 2, {"10.0.0.5"}, {"255.255.255.0"},
                    {"10.0.0.1"}, true}};
  const auto records = layer.getNetworkInterfaces();
  ASSERT_EQ(records.size(), kAdapterRecords);
  EXPECT_EQ(records[1].at("description"), types::Value("Intel(R) Ethernet"));
  EXPECT_EQ(records[1].at("gateways"), types::Value(types::List{"10.0.0.1"}));
  // Records beyond the two real adapters are padding with empty fields.
  EXPECT_EQ(records[9].at("description"), types::Value(""));
  EXPECT_EQ(layer.getDefaultNetworkInterfaceName(), "Intel(R) Ethernet");

  // Eleven adapters are one more than kAdapterRecords, so even the real ones disappear and no
  // default interface is found.
  api->adapters.resize(11, api->adapters[1]);
  for (const AdapterInfo& record : adapter_records(*api)) EXPECT_EQ(record, AdapterInfo{});
  EXPECT_EQ(layer.getDefaultNetworkInterfaceName(), std::nullopt);

  // The facade's error text ends up inside the SystemError message, with its code, function name
  // and reason.
  api->adapters_failure = "Buffer overflow";
  try {
    layer.getNetworkInterfaces();
    FAIL() << "listed";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "Failed to get network interfaces: (111, 'GetAdaptersInfo', 'Buffer overflow')");
  }
}

TEST(WindowsNetwork, CounterConstructionFailures) {
  // Unscripted, the facade returns an empty table, which triggers the first failure.
  auto api = std::make_shared<NetworkWinApi>();
  try {
    NetworkPerformanceCounter counter(api, "eth");
    FAIL() << "started";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "No network interfaces found while searching for interface 'eth'");
  }
  // One row above the limit is refused although every row would match the name perfectly.
  api->script({std::vector<InterfaceRow>(kInterfaceRows + 1, InterfaceRow{"eth", 0, 0})});
  EXPECT_THROW(NetworkPerformanceCounter(api, "eth"), kelm::system::SystemError);
  // "qqq" shares no character with "Loopback", so the ratio is 0 and there is no choice; this
  // gives a ValueError where the table failures give a SystemError.
  api->script({{{"Loopback", 0, 0}}});
  try {
    NetworkPerformanceCounter counter(api, "qqq");
    FAIL() << "started";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Network interface 'qqq' not found");
  }
}

TEST(WindowsNetwork, CounterMeasuresTheChosenRow) {
  // Each read of the table counts up the Ethernet row's octets, until the row vanishes.
  class GrowingWinApi : public WinApi {
   public:
    std::atomic<bool> vanished{false};
    std::atomic<std::uint32_t> reads{0};
    std::vector<InterfaceRow> get_if_table() override {
      // The constructor's own read takes n = 1, so the thread starts at n = 2 with counts of 2000
      // and 6000. It needs one more cycle before the rates can rise above 0.
      const std::uint32_t n = ++reads;
      if (vanished) return {{"Loopback", 9, 9}};
      // The loopback row stands first with constant counts, so measuring the wrong row would leave
      // the rates at 0.
      return {{"Loopback", 9, 9}, {"Intel(R) Ethernet", 1000 * n, 3000 * n}};
    }
  };
  auto api = std::make_shared<GrowingWinApi>();
  // The short pause lets many cycles pass while the test polls. "Ethernet" scores 2·8/25 = 0.64
  // against the longer description and 0 against "Loopback".
  NetworkPerformanceCounter counter(api, "Ethernet", std::chrono::milliseconds(1));
  EXPECT_EQ(counter.interface(), "Intel(R) Ethernet");
  EXPECT_TRUE(kelm::testing::eventually(
      [&] { return counter.getBytesInPerSecond() > 0 && counter.getBytesOutPerSecond() > 0; }));
  // With the row gone the counts read as 0, the difference turns negative and is clamped, and the
  // rates then stay at 0.
  api->vanished = true;
  EXPECT_TRUE(kelm::testing::eventually(
      [&] { return counter.getBytesInPerSecond() == 0 && counter.getBytesOutPerSecond() == 0; }));
  counter.stop();
}

// A WMI service with a few interface instances; each counter query answers the next scripted
// objects (the last ones stay). Calls are recorded from the measuring thread.
class WmiWinApi : public WinApi {
 public:
  std::vector<std::string> names = {"Intel[R] Ethernet Connection", "WAN Miniport [IP]"};
  std::vector<std::vector<WmiObject>> samples;
  std::set<std::string> failing;

  // Returns a copy, so a test can inspect the list while the measuring thread goes on recording.
  std::vector<std::string> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  void co_initialize() override {
    // Recorded before the throw, so that failed calls appear in the list too.
    record("CoInitialize");
    if (failing.contains("CoInitialize")) throw WindowsError(0x80010106, "CoInitialize", "Cannot change thread mode.");
  }
  void co_uninitialize() override { record("CoUninitialize"); }
  Handle wmi_connect() override {
    record("ConnectServer");
    return 77;
  }
  std::vector<WmiObject> wmi_query(Handle connection, const std::string& wql) override {
    // record() takes the mutex itself, so it has to run before the lock further down.
    record(fmt::format("ExecQuery {} {}", connection, wql));
    // The query text tells the two uses apart: the name list comes from `names`, everything else
    // from `samples`.
    if (wql.starts_with("SELECT Name ")) {
      std::vector<WmiObject> objects;
      for (const std::string& name : names) objects.push_back({{"Name", name}});
      return objects;
    }
    const std::lock_guard lock(mutex_);
    // Without samples the answer is an empty list, which the counter treats as a missing instance.
    if (samples.empty()) return {};
    const std::size_t index = std::min(next_++, samples.size() - 1);
    return samples[index];
  }
  void wmi_release(Handle connection) override { record(fmt::format("Release {}", connection)); }

 private:
  void record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::size_t next_ = 0;
};

// WMI delivers the counts as text, which the counter parses back into numbers.
WmiObject wmi_counts(std::uint64_t received, std::uint64_t sent) {
  return {{"BytesReceivedPersec", std::to_string(received)}, {"BytesSentPersec", std::to_string(sent)}};
}

TEST(WindowsNetwork, WmiCounterMeasuresTheLastInstanceOfTheChosenName) {
  auto api = std::make_shared<WmiWinApi>();
  // The first cycle only records; later ones grow, and the last instance of a name counts.
  for (std::uint64_t n = 1; n <= 200; ++n) api->samples.push_back({wmi_counts(1, 1), wmi_counts(1000 * n, 500 * n)});
  kelm::testing::LogCapture log("kelm.general");
  {
    NetworkPerformanceCounterWMI counter(api, "Intel Ethernet", std::chrono::milliseconds(1));
    EXPECT_TRUE(kelm::testing::eventually([&] { return counter.getBytesInPerSecond() > 0; }));
    EXPECT_GT(counter.getBytesOutPerSecond(), 0);
    EXPECT_LT(counter.getBytesOutPerSecond(), counter.getBytesInPerSecond());
    EXPECT_EQ(counter.interface(), "Intel[R] Ethernet Connection");
  }
  // Leaving the block above destroyed the counter and joined its thread, so the list is complete.
  const auto calls = api->calls();
  ASSERT_GE(calls.size(), 5u);
  // Only the start and the end of the list are fixed; the number of measuring queries between them
  // depends on timing.
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 4),
              ElementsAre("CoInitialize", "ConnectServer",
                          "ExecQuery 77 SELECT Name FROM Win32_PerfRawData_Tcpip_NetworkInterface",
                          "ExecQuery 77 SELECT BytesReceivedPersec, BytesSentPersec FROM "
                          "Win32_PerfRawData_Tcpip_NetworkInterface WHERE Name = 'Intel[R] Ethernet Connection'"));
  EXPECT_THAT(std::vector(calls.end() - 2, calls.end()), ElementsAre("Release 77", "CoUninitialize"));
  // All 14 characters of the request are found in the 28 of the instance name, as " Ethernet" and
  // "Intel": 2·14/42 = 0.666...
  EXPECT_TRUE(log.contains(logging::INFO,
                           "NetworkPerformanceCounter: using interface 'Intel[R] Ethernet Connection' match ratio "
                           "(0.6666666666666666)"));
}

TEST(WindowsNetwork, WmiCounterEndsWithoutAnInstanceOrAConnection) {
  auto api = std::make_shared<WmiWinApi>();
  kelm::testing::LogCapture log("kelm.general");
  {
    // Nothing resembles the name, which is kept (quoted safely) and finds no instance.
    NetworkPerformanceCounterWMI counter(api, "q'\\q", std::chrono::milliseconds(1));
    EXPECT_TRUE(kelm::testing::eventually([&] { return counter.ended(); }));
    EXPECT_EQ(counter.interface(), "q'\\q");
    EXPECT_EQ(counter.getBytesInPerSecond(), 0);
  }
  // The quotation mark and the backslash each gain a backslash within the WQL literal.
  EXPECT_THAT(api->calls(), ::testing::Contains("ExecQuery 77 SELECT BytesReceivedPersec, BytesSentPersec FROM "
                                                "Win32_PerfRawData_Tcpip_NetworkInterface WHERE Name = 'q\\'\\\\q'"));
  // The log shows the name as requested; escaping applies only to the query.
  EXPECT_TRUE(log.contains(logging::ERROR, "NetworkPerformanceCounterWMI: No WMI instance named 'q'\\q'"));

  // A failed set-up is logged; the first cycle then ends the thread, and COM is left anyway.
  api = std::make_shared<WmiWinApi>();
  // The throw leaves connect() before a connection is made, so the first cycle finds none.
  api->failing = {"CoInitialize"};
  {
    NetworkPerformanceCounterWMI counter(api, "Ethernet", std::chrono::milliseconds(1));
    EXPECT_TRUE(kelm::testing::eventually([&] { return counter.ended(); }));
  }
  // Neither ConnectServer nor Release appears, as no connection was ever opened.
  EXPECT_THAT(api->calls(), ElementsAre("CoInitialize", "CoUninitialize"));
  EXPECT_TRUE(log.contains(logging::ERROR, "NetworkPerformanceCounterWMI: No connection to WMI"));
}

// The performance data helper in German: localised names, a few instances, counter values that
// count up by one per read; a path named in `refused` cannot be added.
class PdhWinApi : public WinApi {
 public:
  std::vector<std::string> instances = {"Intel[R] Ethernet Connection", "Microsoft ISATAP Adapter"};
  std::set<std::string> refused;
  std::atomic<bool> collect_fails{false};

  std::vector<std::string> calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string pdh_localized_name(const std::string& english) override {
    const std::map<std::string, std::string> german = {{"Network Interface", "Netzwerkschnittstelle"},
                                                       {"Bytes In/sec", "Empfangene Bytes/s"},
                                                       {"Bytes Sent/sec", "Gesendete Bytes/s"}};
    // at() throws for a name outside the table, so asking for a different English name fails the
    // test.
    return german.at(english);
  }
  PerformanceObjectItems pdh_enum_object_items(const std::string& object, std::uint32_t detail) override {
    record(fmt::format("PdhEnumObjectItems {} {}", object, detail));
    return {{"Empfangene Bytes/s", "Gesendete Bytes/s", "Bytes gesamt/s"}, instances};
  }
  Handle pdh_open_query() override {
    record("PdhOpenQuery");
    return 5;
  }
  std::string pdh_make_counter_path(const CounterPathElements& e) override {
    // The counter is expected to leave machine and parent instance out and to pass -1 as the
    // index.
    if (e.machine || e.parent_instance || e.instance_index != -1) ADD_FAILURE() << "unexpected path elements";
    return e.instance ? fmt::format("\\{}({})\\{}", e.object, *e.instance, e.counter)
                      : fmt::format("\\{}\\{}", e.object, e.counter);
  }
  Handle pdh_add_counter(Handle query, const std::string& path) override {
    record(fmt::format("PdhAddCounter {} {}", query, path));
    if (refused.contains(path)) throw WindowsError(0xC0000BB8, "PdhAddCounter", "The specified object was not found.");
    // Handles count up from 1. The counter adds the received path first, so 1 stands for received
    // and 2 for sent, which the value function below relies on.
    return ++last_counter_;
  }
  // Collecting and reading values are not recorded, so the call list is the same however many
  // cycles run.
  void pdh_collect_query_data(Handle) override {
    if (collect_fails) throw WindowsError(0x800007D5, "PdhCollectQueryData", "No data.");
  }
  std::int64_t pdh_get_formatted_counter_value(Handle counter, std::uint32_t format) override {
    if (format != PDH_FMT_LONG) ADD_FAILURE() << "format " << format;
    const std::lock_guard lock(mutex_);
    // Received values run 100, 200, 300 and so on over all cycles, while sent is a constant 10.
    return counter == 1 ? 100 * ++in_reads_ : 10;
  }
  void pdh_remove_counter(Handle counter) override { record(fmt::format("PdhRemoveCounter {}", counter)); }
  void pdh_close_query(Handle query) override { record(fmt::format("PdhCloseQuery {}", query)); }

 private:
  void record(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  Handle last_counter_ = 0;
  std::int64_t in_reads_ = 0;
};

TEST(WindowsNetwork, PdhCounterPublishesTheMeanOfTenSamples) {
  auto api = std::make_shared<PdhWinApi>();
  kelm::testing::LogCapture log("kelm.general");
  {
    NetworkPerformanceCounterPDH counter(api, "Intel Ethernet", std::chrono::microseconds(1));
    EXPECT_EQ(counter.interface(), "Intel[R] Ethernet Connection");
    // The paths use the localised object and counter names together with the full instance name,
    // not the requested one.
    EXPECT_EQ(counter.bytesInPerSecondCounter(), "\\Netzwerkschnittstelle(Intel[R] Ethernet Connection)\\Empfangene Bytes/s");
    EXPECT_EQ(counter.bytesOutPerSecondCounter(), "\\Netzwerkschnittstelle(Intel[R] Ethernet Connection)\\Gesendete Bytes/s");
    EXPECT_TRUE(kelm::testing::eventually([&] { return counter.getBytesInPerSecond() > 0; }));
    // Received: 100, 200, ... 1000 in the first cycle (mean 550), later cycles higher; sent: 10.
    EXPECT_EQ(static_cast<std::int64_t>(counter.getBytesInPerSecond() - 50) % 1000, 500);
    EXPECT_EQ(counter.getBytesOutPerSecond(), 10.0);
  }
  // The whole list can be compared because the counter is gone by now. Counters are removed in
  // reverse order of adding, before the query is closed.
  EXPECT_THAT(api->calls(),
              ElementsAre("PdhEnumObjectItems Netzwerkschnittstelle 400", "PdhOpenQuery",
                          "PdhAddCounter 5 \\Netzwerkschnittstelle(Intel[R] Ethernet Connection)\\Empfangene Bytes/s",
                          "PdhAddCounter 5 \\Netzwerkschnittstelle(Intel[R] Ethernet Connection)\\Gesendete Bytes/s",
                          "PdhRemoveCounter 2", "PdhRemoveCounter 1", "PdhCloseQuery 5"));
  EXPECT_TRUE(log.contains(logging::INFO,
                           "NetworkPerformanceCounter: using interface 'Intel[R] Ethernet Connection' match ratio "
                           "(0.6666666666666666) with available counters: Empfangene Bytes/s, Gesendete Bytes/s, "
                           "Bytes gesamt/s"));
}

TEST(WindowsNetwork, PdhCounterFailuresReleaseWhatWasAdded) {
  auto api = std::make_shared<PdhWinApi>();
  // Only the second path is refused, so the first counter is already added when the constructor
  // fails.
  api->refused = {"\\Netzwerkschnittstelle(Intel[R] Ethernet Connection)\\Gesendete Bytes/s"};
  try {
    NetworkPerformanceCounterPDH counter(api, "Intel Ethernet");
    FAIL() << "started";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(),
                 "Failed to add outCounterHandle Netzwerkschnittstelle->Gesendete Bytes/s: (3221228472, "
                 "'PdhAddCounter', 'The specified object was not found.')");
  }
  const auto calls = api->calls();
  // The constructor itself must clean up, since no destructor runs for an object whose constructor
  // threw. Only handle 1 exists, so it alone is removed.
  EXPECT_THAT(std::vector(calls.end() - 2, calls.end()), ElementsAre("PdhRemoveCounter 1", "PdhCloseQuery 5"));

  // No instance resembles the name: the paths name none, and the library refuses them.
  api = std::make_shared<PdhWinApi>();
  api->refused = {"\\Netzwerkschnittstelle\\Empfangene Bytes/s"};
  try {
    NetworkPerformanceCounterPDH counter(api, "zzz");
    FAIL() << "started";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Failed to add inCounterHandle Netzwerkschnittstelle->Empfangene Bytes/s: "));
  }
  // No counter was added this time, so closing the query is the only clean-up.
  EXPECT_EQ(api->calls().back(), "PdhCloseQuery 5");

  // A failing collection ends the thread; the rates keep their values and the query is released.
  api = std::make_shared<PdhWinApi>();
  // Set before the counter is built, so the very first collection fails and no rate is ever
  // published.
  api->collect_fails = true;
  kelm::testing::LogCapture log("kelm.general");
  NetworkPerformanceCounterPDH counter(api, "Intel Ethernet", std::chrono::microseconds(1));
  EXPECT_TRUE(kelm::testing::eventually([&] { return counter.ended(); }));
  EXPECT_EQ(counter.getBytesInPerSecond(), 0.0);
  // The counter is still alive here. Reading the last call is sound because ended() turns true
  // only after the thread has released the query.
  EXPECT_EQ(api->calls().back(), "PdhCloseQuery 5");
  // Error codes appear in decimal: 0x800007D5 is 2147485653.
  EXPECT_TRUE(log.contains(logging::ERROR, "NetworkPerformanceCounterPDH: (2147485653, 'PdhCollectQueryData', 'No data.')"));
}

}  // namespace
}  // namespace kelm::legacy::system::windows
