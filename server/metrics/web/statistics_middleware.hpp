#pragma once
// The statistics middleware: feeds the worker's metrics with the size, count and duration of
// every HTTP request, gives each request a new server-timing map (request context,
// server/application/request_context.hpp), writes it as the `Server-Timing` header of the answer
// with the request's time as "request_processing", and logs the timings once the answer has
// gone. WebSocket connections pass through without metrics or header. With the call profiler
// (server/application/call_profiler.hpp), each request is the root of its call tree, which is
// written and logged once the answer has gone.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/application/app.hpp"
#include "server/application/request_context.hpp"

namespace vozarerid::metrics {

inline constexpr std::string_view kStatisticsMiddleware = "statistics";

class StatisticsMiddleware {
 public:
  // Buffers a value of a metric of the worker's collector.
  using AddValue = std::function<void(std::string_view metric_id, double value)>;
  // `profile_directory`: where the call profiler's files go; none: the profiler is off.
  explicit StatisticsMiddleware(AddValue add_value, std::optional<std::filesystem::path> profile_directory = std::nullopt)
      : add_value_(std::move(add_value)), profile_directory_(std::move(profile_directory)) {}

  boost::asio::awaitable<void> operator()(application::Request& request, application::Responder& responder,
                                          const application::Endpoint& next) const;

 private:
  boost::asio::awaitable<void> profiled(application::Request& request, application::Responder& responder,
                                        const application::Endpoint& next) const;

  AddValue add_value_;
  std::optional<std::filesystem::path> profile_directory_;
};

// "<name>;dur=<milliseconds, 3 decimals>" entries joined by ",".
std::string server_timing_header(const application::ServerTimings& timings);

}  // namespace vozarerid::metrics
