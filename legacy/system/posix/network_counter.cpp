/*
 * Measures an interface's traffic by comparing the byte counters of two successive readings of
 * /proc/net/dev. The constructor starts a thread that samples and then pauses until it is stopped.
 * Only that thread touches the last readings, so they need no lock; the rates are atomic and the
 * stop flag is guarded by the mutex.
 */
#include "legacy/system/posix/network_counter.hpp"

#include <charconv>

#include "common/exceptions/errors.hpp"
#include "common/system/paths.hpp"
#include "common/system/text_file.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {

NetworkPerformanceCounter::NetworkPerformanceCounter(std::string interface) : interface_(std::move(interface)) {
  if (interface_.empty()) throw exceptions::ValueError("No interface given");
  thread_ = std::thread([this] { run(); });
}

NetworkPerformanceCounter::~NetworkPerformanceCounter() {
  stop();
  // Destroying a std::thread that is still joinable would end the program.
  if (thread_.joinable()) thread_.join();
}

void NetworkPerformanceCounter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void NetworkPerformanceCounter::run() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    // The file is read without the lock, so stop() need not wait for a sample.
    lock.unlock();
    try {
      sample();
    } catch (const std::exception& error) {
      util::general_logger().warning("Failed to measure the traffic of {}: {}", interface_, error.what());
    }
    lock.lock();
    // The predicate also catches a stop that came during the sample, before this wait began.
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; });
  }
}

void NetworkPerformanceCounter::sample() {
  // A name, a colon and sixteen counters; the first is the bytes received, the ninth those sent.
  static const types::Pattern kLine(
      R"(\s*(\S+):\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))");
  const std::string text = kelm::system::read_text_file(utils::fixed_path(kelm::system::paths::kProcNetDev));
  for (const auto& raw : utils::split_lines(text)) {
    types::MatchGroups groups;
    // If no line matches, the rates keep their last values.
    if (!kLine.match(utils::trim(raw), groups) || groups[1] != interface_) continue;
    auto number = [&](std::size_t group) {
      std::uint64_t value = 0;
      std::from_chars(groups[group].data(), groups[group].data() + groups[group].size(), value);
      return value;
    };
    const std::uint64_t bytes_in = number(2);
    const std::uint64_t bytes_out = number(10);
    const auto now = std::chrono::steady_clock::now();
    const double seconds = last_time_ ? std::chrono::duration<double>(now - *last_time_).count() : 1.0;
    auto rate = [seconds](std::uint64_t current, std::uint64_t last) {
      // From 1000 to 3000 bytes in 2 seconds gives 1000. Unsigned subtraction would wrap for a
      // falling counter.
      const double per_second = (static_cast<double>(current) - static_cast<double>(last)) / seconds;
      return per_second < 0 ? 0.0 : per_second;
    };
    if (last_bytes_in_ != 0) bytes_in_per_second_ = rate(bytes_in, last_bytes_in_);
    if (last_bytes_out_ != 0) bytes_out_per_second_ = rate(bytes_out, last_bytes_out_);
    last_bytes_in_ = bytes_in;
    last_bytes_out_ = bytes_out;
    last_time_ = now;
    return;
  }
}

}  // namespace kelm::legacy::system
