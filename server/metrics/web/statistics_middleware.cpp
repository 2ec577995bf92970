#include "server/metrics/web/statistics_middleware.hpp"

#include <chrono>
#include <iterator>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "server/application/request_context.hpp"

namespace vozarerid::metrics {

namespace {

void append_entry(std::string& header, std::string_view name, double milliseconds) {
  if (!header.empty()) header += ", ";
  fmt::format_to(std::back_inserter(header), "{};dur={:.3f}", name, milliseconds);
}

// The header of `timings` with the entry `name` set to `milliseconds`, in the map's order, as if
// it had been entered into a copy of the map.
std::string server_timing_header_with(const application::ServerTimings& timings, std::string_view name,
                                      double milliseconds) {
  std::string header;
  header.reserve(32 * (timings.size() + 1));
  bool written = false;
  for (const auto& [entry, value] : timings) {
    if (!written && std::string_view(entry) >= name) {
      append_entry(header, name, milliseconds);
      written = true;
      if (entry == name) continue;
    }
    append_entry(header, entry, value);
  }
  if (!written) append_entry(header, name, milliseconds);
  return header;
}

}  // namespace

std::string server_timing_header(const application::ServerTimings& timings) {
  std::string header;
  header.reserve(32 * timings.size());
  for (const auto& [name, milliseconds] : timings) append_entry(header, name, milliseconds);
  return header;
}

boost::asio::awaitable<void> statistics_middleware(application::Request& request, application::Responder& responder,
                                                   const application::Endpoint& next) {
  auto timings = std::make_shared<application::ServerTimings>();
  application::contextvar_server_timing.set(timings);
  const auto start = std::chrono::steady_clock::now();
  responder.on_start([timings, start](application::Response& head) {
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    head.headers.set("Server-Timing", server_timing_header_with(*timings, "request_processing", elapsed));
  });
  co_await next(request, responder);
}

}  // namespace vozarerid::metrics
