#include "server/metrics/web/statistics_middleware.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "server/application/request_context.hpp"

namespace vozarerid::metrics {

std::string server_timing_header(const application::ServerTimings& timings) {
  std::string header;
  for (const auto& [name, milliseconds] : timings) {
    if (!header.empty()) header += ", ";
    header += fmt::format("{};dur={:.3f}", name, milliseconds);
  }
  return header;
}

boost::asio::awaitable<void> statistics_middleware(application::Request& request, application::Responder& responder,
                                                   const application::Endpoint& next) {
  auto timings = std::make_shared<application::ServerTimings>();
  application::contextvar_server_timing.set(timings);
  const auto start = std::chrono::steady_clock::now();
  responder.on_start([timings, start](application::Response& head) {
    application::ServerTimings entries = *timings;
    entries["request_processing"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    head.headers.set("Server-Timing", server_timing_header(entries));
  });
  co_await next(request, responder);
}

}  // namespace vozarerid::metrics
