#include "legacy/system/windows/network.hpp"

#include <algorithm>

#include <fmt/format.h>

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
      if (k > best) {
        best = k;
        best_i = i;
        best_j = j;
      }
    }
  }
  if (best == 0) return 0;
  return best + matching_characters(a, a_lo, best_i, b, b_lo, best_j) +
         matching_characters(a, best_i + best, a_hi, b, best_j + best, b_hi);
}

}  // namespace

double similarity_ratio(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  const std::size_t matches = matching_characters(a, 0, a.size(), b, 0, b.size());
  return 2.0 * static_cast<double>(matches) / static_cast<double>(a.size() + b.size());
}

std::optional<std::pair<std::string, double>> choose_interface(const std::vector<std::string>& candidates,
                                                               const std::string& requested) {
  std::optional<std::pair<std::string, double>> choice;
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
  const double dt = last_time ? now - *last_time : 1.0;
  if (last_in != 0) in = std::max((static_cast<double>(received) - static_cast<double>(last_in)) / dt, 0.0);
  if (last_out != 0) out = std::max((static_cast<double>(sent) - static_cast<double>(last_out)) / dt, 0.0);
  last_in = received;
  last_out = sent;
  last_time = now;
}

std::vector<AdapterInfo> adapter_records(WinApi& api) {
  try {
    std::vector<AdapterInfo> adapters = api.get_adapters_info();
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
    if (!adapter.gateways.empty() && !adapter.gateways.front().empty()) return adapter.description;
  }
  return std::nullopt;
}

NetworkPerformanceCounter::NetworkPerformanceCounter(std::shared_ptr<WinApi> api, const std::string& interface,
                                                     std::chrono::duration<double> pause)
    : api_(std::move(api)), pause_(pause) {
  std::vector<InterfaceRow> rows = api_->get_if_table();
  if (rows.empty() || rows.size() > kInterfaceRows) {
    throw kelm::system::SystemError(
        fmt::format("No network interfaces found while searching for interface '{}'", interface));
  }
  std::vector<std::string> descriptions;
  for (const InterfaceRow& row : rows) descriptions.push_back(row.description);
  const auto choice = choose_interface(descriptions, interface);
  if (!choice) throw exceptions::ValueError(fmt::format("Network interface '{}' not found", interface));
  interface_ = choice->first;
  util::general_logger().info("NetworkPerformanceCounter: using interface '{}' match ratio ({})", interface_,
                              choice->second);
  thread_ = std::thread([this] { run(); });
}

NetworkPerformanceCounter::~NetworkPerformanceCounter() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void NetworkPerformanceCounter::stop() {
  {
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
      std::uint64_t received = 0, sent = 0;
      for (const InterfaceRow& row : api_->get_if_table()) {
        if (row.description == interface_) {
          received = row.in_octets;
          sent = row.out_octets;
          break;
        }
      }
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
    wake_.wait_for(lock, pause_, [this] { return stopped_; });
  }
}

}  // namespace kelm::legacy::system::windows
