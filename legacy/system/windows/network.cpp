/*
 * Estimates network traffic in bytes per second for the interface whose name best resembles a
 * requested one. The name is scored by recursive common-run matching, and each of the three
 * counters then samples its own Windows source through the shared API object. Each counter owns a
 * thread that starts at the end of its constructor, loops until the stop flag is set or a call
 * throws, and publishes results through atomics that callers read without a lock. The mutex guards
 * the stop flag and, in the WMI counter, the interface name; it is released during system calls so
 * that stopping need not wait for them.
 */
#include "legacy/system/windows/network.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::windows {
namespace {

// Characters of the longest common runs of a[a_lo, a_hi) and b[b_lo, b_hi), found recursively.
std::size_t matching_characters(std::string_view a, std::size_t a_lo, std::size_t a_hi, std::string_view b,
                                std::size_t b_lo, std::size_t b_hi) {
  std::size_t best = 0, best_i = a_lo, best_j = b_lo;
  for (std::size_t i = a_lo; i < a_hi; ++i) {
    for (std::size_t j = b_lo; j < b_hi; ++j) {
      std::size_t k = 0;
      while (i + k < a_hi && j + k < b_hi && a[i + k] == b[j + k]) ++k;
      // Only a strictly longer run replaces the best, so the earliest of equal runs wins. For
      // "abxcd" and "abcd", "ab" is kept over the equally long "cd"; the recursion on "xcd" and
      // "cd" then adds 2, giving 4.
      if (k > best) {
        best = k;
        best_i = i;
        best_j = j;
      }
    }
  }
  // This also ends the recursion: with an empty run, the right-hand call below would get the same
  // ranges again and never finish.
  if (best == 0) return 0;
  // Text left of the run is compared only with text left of it, and right only with right, so
  // matched runs keep their order in both strings.
  return best + matching_characters(a, a_lo, best_i, b, b_lo, best_j) +
         matching_characters(a, best_i + best, a_hi, b, best_j + best, b_hi);
}

}  // namespace

double similarity_ratio(std::string_view a, std::string_view b) {
  // Two empty texts would otherwise divide zero by zero. With just one empty text the formula
  // gives 0.
  if (a.empty() && b.empty()) return 1.0;
  const std::size_t matches = matching_characters(a, 0, a.size(), b, 0, b.size());
  return 2.0 * static_cast<double>(matches) / static_cast<double>(a.size() + b.size());
}

std::optional<std::pair<std::string, double>> choose_interface(const std::vector<std::string>& candidates,
                                                               const std::string& requested) {
  std::optional<std::pair<std::string, double>> choice;
  // Starting at 0 with a strict comparison rejects candidates that share no character with the
  // request and keeps the first of equal ratios.
  double best = 0.0;
  for (const std::string& candidate : candidates) {
    const double ratio = similarity_ratio(candidate, requested);
    util::general_logger().info(
        "NetworkPerformanceCounter: searching for interface '{}', got interface '{}', match ratio: {}", requested,
        candidate, ratio);
    if (ratio > best) {
      best = ratio;
      choice.emplace(candidate, ratio);
    }
  }
  return choice;
}

void TrafficRates::update(std::uint64_t received, std::uint64_t sent, double now) {
  // The first call has no earlier time, so it assumes one second; the default counts of 0 keep
  // that call from computing a rate anyway.
  const double dt = last_time ? now - *last_time : 1.0;
  // A previous count of 0 means there is no baseline, so the old rate stays. Both counts become
  // double before the subtraction, because an unsigned 100 - 3000 would wrap to a huge value; as
  // doubles it is negative and is clamped to 0.
  if (last_in != 0) in = std::max((static_cast<double>(received) - static_cast<double>(last_in)) / dt, 0.0);
  if (last_out != 0) out = std::max((static_cast<double>(sent) - static_cast<double>(last_out)) / dt, 0.0);
  last_in = received;
  last_out = sent;
  last_time = now;
}

std::vector<AdapterInfo> adapter_records(WinApi& api) {
  try {
    std::vector<AdapterInfo> adapters = api.get_adapters_info();
    // Too many adapters empties the list instead of cutting it, so the resize below then yields
    // blank records only.
    if (adapters.size() > kAdapterRecords) adapters.clear();
    adapters.resize(kAdapterRecords);
    return adapters;
  } catch (const std::exception& error) {
    util::general_logger().log_exception(logging::ERROR, std::current_exception(), "{}", error.what());
    throw kelm::system::SystemError(fmt::format("Failed to get network interfaces: {}", error.what()));
  }
}

std::optional<std::string> default_interface_name(WinApi& api) {
  for (const AdapterInfo& adapter : adapter_records(api)) {
    // The emptiness test must come first, since front() on an empty list is undefined. An adapter
    // whose first gateway is an empty string is passed over as well.
    if (!adapter.gateways.empty() && !adapter.gateways.front().empty()) return adapter.description;
  }
  return std::nullopt;
}

NetworkPerformanceCounter::NetworkPerformanceCounter(std::shared_ptr<WinApi> api, const std::string& interface,
                                                     std::chrono::duration<double> pause)
    : api_(std::move(api)), pause_(pause) {
  std::vector<InterfaceRow> rows = api_->get_if_table();
  // A table with more than kInterfaceRows rows is rejected with the same message as an empty one.
  if (rows.empty() || rows.size() > kInterfaceRows) {
    throw kelm::system::SystemError(
        fmt::format("No network interfaces found while searching for interface '{}'", interface));
  }
  std::vector<std::string> descriptions;
  for (const InterfaceRow& row : rows) descriptions.push_back(row.description);
  // The choice happens in the caller's thread, so a failure reaches the caller as an exception
  // before any thread exists.
  const auto choice = choose_interface(descriptions, interface);
  if (!choice) throw exceptions::ValueError(fmt::format("Network interface '{}' not found", interface));
  interface_ = choice->first;
  util::general_logger().info("NetworkPerformanceCounter: using interface '{}' match ratio ({})", interface_,
                              choice->second);
  // Started last, because run() reads interface_ without a lock; the name must be final by now and
  // must not change afterwards.
  thread_ = std::thread([this] { run(); });
}

NetworkPerformanceCounter::~NetworkPerformanceCounter() {
  stop();
  // The thread uses this object's members, so it has to end before they are destroyed. Destroying
  // a joinable std::thread would also terminate the program.
  if (thread_.joinable()) thread_.join();
}

void NetworkPerformanceCounter::stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from slipping in between the waiter's
    // check of the flag and its going to sleep.
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void NetworkPerformanceCounter::run() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    lock.unlock();
    try {
      // If the chosen row is missing, both counts stay 0. The rates then drop to 0, and when the
      // row returns, its first nonzero counts serve only as a new baseline.
      std::uint64_t received = 0, sent = 0;
      for (const InterfaceRow& row : api_->get_if_table()) {
        if (row.description == interface_) {
          received = row.in_octets;
          sent = row.out_octets;
          break;
        }
      }
      // Time is taken after the read and from a steady clock, so a change of the system time does
      // not distort the interval.
      const std::chrono::duration<double> now = std::chrono::steady_clock::now() - start;
      rates_.update(received, sent, now.count());
      bytes_in_.store(rates_.in);
      bytes_out_.store(rates_.out);
    } catch (const std::exception& error) {
      // An error ends the measuring; the rates keep their last values.
      util::general_logger().error("NetworkPerformanceCounter: {}", error.what());
      return;
    }
    lock.lock();
    // Returns after the pause or as soon as the flag is set; the predicate also absorbs spurious
    // wake-ups.
    wake_.wait_for(lock, pause_, [this] { return stopped_; });
  }
}

// --- The WMI counter ----------------------------------------------------------------------------

namespace {

constexpr const char* kWmiClass = "Win32_PerfRawData_Tcpip_NetworkInterface";

// A WQL string literal: quotation marks and backslashes escaped, so a name never changes the query.
std::string wql_literal(const std::string& text) {
  std::string literal = "'";
  for (const char c : text) {
    // For example, the name q'\q becomes the literal 'q\'\\q'.
    if (c == '\\' || c == '\'') literal += '\\';
    literal += c;
  }
  return literal + "'";
}

std::uint64_t raw_counter(const WmiObject& object, const std::string& property) {
  const auto found = object.find(property);
  if (found == object.end()) throw kelm::system::SystemError(fmt::format("WMI object without {}", property));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
  // The whole text must be a number that fits 64 bits: "12x" leaves characters over, while an
  // empty, negative or too large value sets the error code.
  if (error != std::errc() || end != found->second.data() + found->second.size()) {
    throw kelm::system::SystemError(fmt::format("WMI value of {} is no count: '{}'", property, found->second));
  }
  return value;
}

}  // namespace

NetworkPerformanceCounterWMI::NetworkPerformanceCounterWMI(std::shared_ptr<WinApi> api, const std::string& interface,
                                                           std::chrono::duration<double> pause)
    : api_(std::move(api)), interface_(interface), pause_(pause) {
  // Connecting is left to the thread because COM is initialised per thread. Failures there are
  // logged and do not reach the constructor's caller.
  thread_ = std::thread([this] { run(); });
}

NetworkPerformanceCounterWMI::~NetworkPerformanceCounterWMI() {
  stop();
  if (thread_.joinable()) thread_.join();
}

std::string NetworkPerformanceCounterWMI::interface() const {
  // Returns a copy under the lock, since connect() may replace the name while other threads ask
  // for it.
  const std::lock_guard lock(mutex_);
  return interface_;
}

void NetworkPerformanceCounterWMI::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

std::optional<Handle> NetworkPerformanceCounterWMI::connect() {
  std::optional<Handle> connection;
  try {
    api_->co_initialize();
    connection = api_->wmi_connect();
    std::vector<std::string> names;
    for (const WmiObject& object : api_->wmi_query(*connection, fmt::format("SELECT Name FROM {}", kWmiClass))) {
      if (const auto name = object.find("Name"); name != object.end()) names.push_back(name->second);
    }
    // interface() locks the mutex itself, and std::mutex is not recursive, so it must not be
    // called while the lock is held.
    const std::string requested = interface();
    if (const auto choice = choose_interface(names, requested)) {
      {
        const std::lock_guard lock(mutex_);
        interface_ = choice->first;
      }
      util::general_logger().info("NetworkPerformanceCounter: using interface '{}' match ratio ({})", choice->first,
                                  choice->second);
    }
  } catch (const std::exception& error) {
    // The connection is returned even if the name query failed; measuring then goes on with the
    // requested name.
    util::general_logger().log_exception(logging::ERROR, std::current_exception(), "{}", error.what());
  }
  return connection;
}

void NetworkPerformanceCounterWMI::measure(std::optional<Handle> connection) {
  // Built once, after connect() has settled the name and before the lock below is taken.
  const std::string query = fmt::format("SELECT BytesReceivedPersec, BytesSentPersec FROM {} WHERE Name = {}",
                                        kWmiClass, wql_literal(interface()));
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    lock.unlock();
    try {
      if (!connection) throw kelm::system::SystemError("No connection to WMI");
      const std::vector<WmiObject> objects = api_->wmi_query(*connection, query);
      if (objects.empty()) throw kelm::system::SystemError(fmt::format("No WMI instance named '{}'", interface()));
      // Several instances may carry the same name; the last one returned is measured.
      const std::uint64_t received = raw_counter(objects.back(), "BytesReceivedPersec");
      const std::uint64_t sent = raw_counter(objects.back(), "BytesSentPersec");
      const std::chrono::duration<double> now = std::chrono::steady_clock::now() - start;
      rates_.update(received, sent, now.count());
      bytes_in_.store(rates_.in);
      bytes_out_.store(rates_.out);
    } catch (const std::exception& error) {
      util::general_logger().error("NetworkPerformanceCounterWMI: {}", error.what());
      return;
    }
    lock.lock();
    wake_.wait_for(lock, pause_, [this] { return stopped_; });
  }
}

void NetworkPerformanceCounterWMI::run() {
  const std::optional<Handle> connection = connect();
  measure(connection);
  try {
    // The connection is given back before COM is left, on the same thread that opened both.
    if (connection) api_->wmi_release(*connection);
    api_->co_uninitialize();
  } catch (const std::exception&) {
  }
  // Set last, so whoever sees ended() return true knows the clean-up calls are over.
  ended_ = true;
}

// --- The PDH counter ----------------------------------------------------------------------------

NetworkPerformanceCounterPDH::NetworkPerformanceCounterPDH(std::shared_ptr<WinApi> api, const std::string& interface,
                                                           std::chrono::duration<double> sample_pause)
    : api_(std::move(api)), interface_(interface), sample_pause_(sample_pause) {
  // Object and counter names depend on the system language, so the English names are translated
  // before they go into a path.
  const std::string object = api_->pdh_localized_name("Network Interface");
  const std::string in_name = api_->pdh_localized_name("Bytes In/sec");
  const std::string out_name = api_->pdh_localized_name("Bytes Sent/sec");
  const PerformanceObjectItems items = api_->pdh_enum_object_items(object, PERF_DETAIL_WIZARD);
  std::optional<std::string> instance;
  if (const auto choice = choose_interface(items.instances, interface)) {
    instance = interface_ = choice->first;
    util::general_logger().info(
        "NetworkPerformanceCounter: using interface '{}' match ratio ({}) with available counters: {}", choice->first,
        choice->second, fmt::join(items.counters, ", "));
  }
  query_ = api_->pdh_open_query();
  // Adds one counter and stores its path. If this fails the constructor throws, so the destructor
  // will not run and the query must be released here.
  const auto add = [&](const char* handle_name, const std::string& counter, std::string& path) {
    try {
      path = api_->pdh_make_counter_path({std::nullopt, object, instance, std::nullopt, -1, counter});
      return api_->pdh_add_counter(query_, path);
    } catch (const std::exception& error) {
      release();
      throw kelm::system::SystemError(
          fmt::format("Failed to add {} {}->{}: {}", handle_name, object, counter, error.what()));
    }
  };
  // The first handle is stored before the second add, which lets release() remove it if the second
  // one fails.
  in_counter_ = add("inCounterHandle", in_name, in_path_);
  out_counter_ = add("outCounterHandle", out_name, out_path_);
  thread_ = std::thread([this] { run(); });
}

NetworkPerformanceCounterPDH::~NetworkPerformanceCounterPDH() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void NetworkPerformanceCounterPDH::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void NetworkPerformanceCounterPDH::release() {
  try {
    // Handles are still empty if their add failed, or was not reached, during construction.
    if (out_counter_) api_->pdh_remove_counter(*out_counter_);
    if (in_counter_) api_->pdh_remove_counter(*in_counter_);
    api_->pdh_close_query(query_);
  } catch (const std::exception& error) {
    util::general_logger().debug("NetworkPerformanceCounterPDH: {}", error.what());
  }
}

void NetworkPerformanceCounterPDH::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    lock.unlock();
    std::int64_t in_sum = 0;
    std::int64_t out_sum = 0;
    bool complete = true;
    try {
      for (int sample = 0; sample < kSamples && complete; ++sample) {
        api_->pdh_collect_query_data(query_);
        in_sum += api_->pdh_get_formatted_counter_value(*in_counter_, PDH_FMT_LONG);
        out_sum += api_->pdh_get_formatted_counter_value(*out_counter_, PDH_FMT_LONG);
        lock.lock();
        // wait_for returns the flag, so a stop during any wait, even the tenth, marks the cycle
        // incomplete. At the default pause a cycle lasts about one second.
        complete = !wake_.wait_for(lock, sample_pause_, [this] { return stopped_; });
        lock.unlock();
      }
    } catch (const std::exception& error) {
      util::general_logger().error("NetworkPerformanceCounterPDH: {}", error.what());
      break;
    }
    // A cycle cut short by `stop` publishes nothing.
    if (complete) {
      bytes_in_.store(static_cast<double>(in_sum) / kSamples);
      bytes_out_.store(static_cast<double>(out_sum) / kSamples);
    }
    lock.lock();
  }
  // The loop ends holding the lock when stopped, but without it after an error. Unlocking an
  // unowned lock would throw, hence the check.
  if (lock.owns_lock()) lock.unlock();
  release();
  ended_ = true;
}

}  // namespace kelm::legacy::system::windows
