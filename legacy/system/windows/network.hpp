#pragma once
// Network adapters and the traffic counter of the Windows layer: the counter picks the interface
// whose description resembles the requested name most and measures its bytes per second in a
// thread of its own, from the interface table of the Windows facade.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "legacy/system/windows/win_api.hpp"

namespace kelm::legacy::system::windows {

// The number of adapter records getNetworkInterfaces hands out.
inline constexpr std::size_t kAdapterRecords = 10;
// The rows the interface table has room for.
inline constexpr std::size_t kInterfaceRows = 32;

// The Ratcliff/Obershelp similarity of two texts: 2·M/(len(a)+len(b)), 1.0 for two empty texts,
// where M counts the characters of the longest common runs found recursively.
double similarity_ratio(std::string_view a, std::string_view b);

// The candidate with the highest ratio above 0 (the first of equal ones), with its ratio; each
// comparison is logged.
std::optional<std::pair<std::string, double>> choose_interface(const std::vector<std::string>& candidates,
                                                               const std::string& requested);

// The rate rule of the counters: counts and time (seconds) of each cycle in, rates out.
struct TrafficRates {
  std::uint64_t last_in = 0;
  std::uint64_t last_out = 0;
  std::optional<double> last_time;
  double in = 0;
  double out = 0;
  void update(std::uint64_t received, std::uint64_t sent, double now);
};

// The adapter records, always kAdapterRecords of them: the adapters followed by empty records;
// all empty when more adapters exist than fit. Failures: "Failed to get network interfaces: <error>".
std::vector<AdapterInfo> adapter_records(WinApi& api);
// The description of the first adapter whose first gateway is not empty.
std::optional<std::string> default_interface_name(WinApi& api);

class NetworkPerformanceCounter {
 public:
  // Chooses the interface and starts measuring; SystemError "No network interfaces found while
  // searching for interface '<interface>'", ValueError "Network interface '<interface>' not found".
  // `pause` is the wait after each cycle.
  NetworkPerformanceCounter(std::shared_ptr<WinApi> api, const std::string& interface,
                            std::chrono::duration<double> pause = std::chrono::seconds(1));
  ~NetworkPerformanceCounter();
  NetworkPerformanceCounter(const NetworkPerformanceCounter&) = delete;
  NetworkPerformanceCounter& operator=(const NetworkPerformanceCounter&) = delete;

  const std::string& interface() const { return interface_; }
  double getBytesInPerSecond() const { return bytes_in_.load(); }
  double getBytesOutPerSecond() const { return bytes_out_.load(); }
  // The thread ends without finishing its pause.
  void stop();

 private:
  void run();

  std::shared_ptr<WinApi> api_;
  std::string interface_;
  std::chrono::duration<double> pause_;
  TrafficRates rates_;
  std::atomic<double> bytes_in_{0};
  std::atomic<double> bytes_out_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// The counter on the raw performance class of WMI: the measuring thread initialises COM for
// itself, connects to WMI and chooses among the instance names (keeping the requested name when
// none resembles it); a cycle without a connection or without an instance of that name ends the
// thread, and the rates keep their last values.
class NetworkPerformanceCounterWMI {
 public:
  NetworkPerformanceCounterWMI(std::shared_ptr<WinApi> api, const std::string& interface,
                               std::chrono::duration<double> pause = std::chrono::seconds(1));
  ~NetworkPerformanceCounterWMI();
  NetworkPerformanceCounterWMI(const NetworkPerformanceCounterWMI&) = delete;
  NetworkPerformanceCounterWMI& operator=(const NetworkPerformanceCounterWMI&) = delete;

  // The requested name until the thread has chosen.
  std::string interface() const;
  double getBytesInPerSecond() const { return bytes_in_.load(); }
  double getBytesOutPerSecond() const { return bytes_out_.load(); }
  void stop();
  // True once the measuring thread has ended.
  bool ended() const { return ended_.load(); }

 private:
  void run();
  std::optional<Handle> connect();
  void measure(std::optional<Handle> connection);

  std::shared_ptr<WinApi> api_;
  std::string interface_;
  std::chrono::duration<double> pause_;
  TrafficRates rates_;
  std::atomic<double> bytes_in_{0};
  std::atomic<double> bytes_out_{0};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

// The counter on the Performance Data Helper library: two counters of the performance object
// "Network Interface" in one query, each cycle the mean of ten samples. Without an instance name
// resembling the requested one, the paths name no instance and adding them is up to the library.
class NetworkPerformanceCounterPDH {
 public:
  // Failures to add a counter: SystemError "Failed to add <handle> <object>-><counter>: <error>";
  // the name look-up, the enumeration and the query opening fail unchanged. `sample_pause` is the
  // wait after each of the ten samples of a cycle.
  NetworkPerformanceCounterPDH(std::shared_ptr<WinApi> api, const std::string& interface,
                               std::chrono::duration<double> sample_pause = std::chrono::milliseconds(100));
  ~NetworkPerformanceCounterPDH();
  NetworkPerformanceCounterPDH(const NetworkPerformanceCounterPDH&) = delete;
  NetworkPerformanceCounterPDH& operator=(const NetworkPerformanceCounterPDH&) = delete;

  static constexpr int kSamples = 10;

  const std::string& interface() const { return interface_; }
  const std::string& bytesInPerSecondCounter() const { return in_path_; }
  const std::string& bytesOutPerSecondCounter() const { return out_path_; }
  double getBytesInPerSecond() const { return bytes_in_.load(); }
  double getBytesOutPerSecond() const { return bytes_out_.load(); }
  void stop();
  bool ended() const { return ended_.load(); }

 private:
  void run();
  // Removes the counters added so far and closes the query; failures are logged.
  void release();

  std::shared_ptr<WinApi> api_;
  std::string interface_;
  std::chrono::duration<double> sample_pause_;
  Handle query_ = 0;
  std::optional<Handle> in_counter_;
  std::optional<Handle> out_counter_;
  std::string in_path_;
  std::string out_path_;
  std::atomic<double> bytes_in_{0.0};
  std::atomic<double> bytes_out_{0.0};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace kelm::legacy::system::windows
