#include "legacy/system/windows/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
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

  void script(std::vector<std::vector<InterfaceRow>> tables) {
    const std::lock_guard lock(mutex_);
    tables_ = std::move(tables);
    next_ = 0;
  }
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
    const std::size_t index = std::min(next_, tables_.size() - 1);
    ++next_;
    return tables_.at(index);
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<InterfaceRow>> tables_{{}};
  std::size_t next_ = 0;
};

TEST(WindowsNetwork, SimilarityRatio) {
  struct Case {
    const char* a;
    const char* b;
    double ratio;
  };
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
  EXPECT_EQ(choose_interface({"net-a", "net-b"}, "net-c")->first, "net-a");
  EXPECT_EQ(choose_interface({"xyz", "qqq"}, "abc"), std::nullopt);
  EXPECT_EQ(choose_interface({}, "abc"), std::nullopt);
  EXPECT_TRUE(log.contains(logging::INFO,
                           "NetworkPerformanceCounter: searching for interface 'abc', got interface 'xyz', match "
                           "ratio: 0"));
}

TEST(WindowsNetwork, RateRule) {
  TrafficRates rates;
  rates.update(1000, 500, 10.0);  // the first cycle only records the counts
  EXPECT_EQ(rates.in, 0);
  EXPECT_EQ(rates.out, 0);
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
  rates.update(1700, 1900, 17.0);
  EXPECT_EQ(rates.in, 1000);
  EXPECT_EQ(rates.out, 1000);
}

TEST(WindowsNetwork, AdapterRecordsAndTheDefaultGateway) {
  auto api = std::make_shared<NetworkWinApi>();
  const System layer = windows_layer(api);
  EXPECT_EQ(layer.getDefaultNetworkInterfaceName(), std::nullopt);
  api->adapters = {{"{A}", "Loopback", "", 1, {"127.0.0.1"}, {"255.0.0.0"}, {""}, false},
                   {"{B}", "Intel(R) Ethernet", "\x00\x15\x5d\x01\x02\x03", 2, {"10.0.0.5"}, {"255.255.255.0"},
                    {"10.0.0.1"}, true}};
  const auto records = layer.getNetworkInterfaces();
  ASSERT_EQ(records.size(), kAdapterRecords);
  EXPECT_EQ(records[1].at("description"), types::Value("Intel(R) Ethernet"));
  EXPECT_EQ(records[1].at("gateways"), types::Value(types::List{"10.0.0.1"}));
  EXPECT_EQ(records[9].at("description"), types::Value(""));
  EXPECT_EQ(layer.getDefaultNetworkInterfaceName(), "Intel(R) Ethernet");

  api->adapters.resize(11, api->adapters[1]);
  for (const AdapterInfo& record : adapter_records(*api)) EXPECT_EQ(record, AdapterInfo{});
  EXPECT_EQ(layer.getDefaultNetworkInterfaceName(), std::nullopt);

  api->adapters_failure = "Buffer overflow";
  try {
    layer.getNetworkInterfaces();
    FAIL() << "listed";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "Failed to get network interfaces: (111, 'GetAdaptersInfo', 'Buffer overflow')");
  }
}

TEST(WindowsNetwork, CounterConstructionFailures) {
  auto api = std::make_shared<NetworkWinApi>();
  try {
    NetworkPerformanceCounter counter(api, "eth");
    FAIL() << "started";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "No network interfaces found while searching for interface 'eth'");
  }
  api->script({std::vector<InterfaceRow>(kInterfaceRows + 1, InterfaceRow{"eth", 0, 0})});
  EXPECT_THROW(NetworkPerformanceCounter(api, "eth"), kelm::system::SystemError);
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
      const std::uint32_t n = ++reads;
      if (vanished) return {{"Loopback", 9, 9}};
      return {{"Loopback", 9, 9}, {"Intel(R) Ethernet", 1000 * n, 3000 * n}};
    }
  };
  auto api = std::make_shared<GrowingWinApi>();
  NetworkPerformanceCounter counter(api, "Ethernet", std::chrono::milliseconds(1));
  EXPECT_EQ(counter.interface(), "Intel(R) Ethernet");
  EXPECT_TRUE(kelm::testing::eventually(
      [&] { return counter.getBytesInPerSecond() > 0 && counter.getBytesOutPerSecond() > 0; }));
  api->vanished = true;
  EXPECT_TRUE(kelm::testing::eventually(
      [&] { return counter.getBytesInPerSecond() == 0 && counter.getBytesOutPerSecond() == 0; }));
  counter.stop();
}

}  // namespace
}  // namespace kelm::legacy::system::windows
