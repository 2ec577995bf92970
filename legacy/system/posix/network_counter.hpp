#pragma once
// The traffic of one network interface in bytes per second, measured by a thread of the counter's
// own: it samples "/proc/net/dev" (below the fixed-path root) once a second from its construction
// until stop() or its destruction, which stops and joins it. The rates are 0 until the second
// sample and never negative (a counter that went backwards gives 0). The getters may be called
// from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelm::legacy::system {

class NetworkPerformanceCounter {
 public:
  // ValueError "No interface given" for an empty name.
  explicit NetworkPerformanceCounter(std::string interface);
  ~NetworkPerformanceCounter();
  NetworkPerformanceCounter(const NetworkPerformanceCounter&) = delete;
  NetworkPerformanceCounter& operator=(const NetworkPerformanceCounter&) = delete;

  double getBytesInPerSecond() const { return bytes_in_per_second_.load(); }
  double getBytesOutPerSecond() const { return bytes_out_per_second_.load(); }
  // Ends the measuring: the thread stops at once, without finishing its pause.
  void stop();

 private:
  void run();
  void sample();

  std::string interface_;
  std::uint64_t last_bytes_in_ = 0;
  std::uint64_t last_bytes_out_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_time_;
  std::atomic<double> bytes_in_per_second_{0};
  std::atomic<double> bytes_out_per_second_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kelm::legacy::system
