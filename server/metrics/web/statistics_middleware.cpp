/*
 * Wraps the handling of each request to measure it. Request bytes are recorded before the endpoint
 * runs; a callback on the start of the answer adds the count, the response size and the
 * Server-Timing header; the duration and the log line follow once the endpoint has returned and
 * the answer is finished. One timing map, shared through the request context, links these stages:
 * steps entered by the endpoint before the head goes out appear in the header.
 */
#include "server/metrics/web/statistics_middleware.hpp"

#include <charconv>
#include <chrono>
#include <exception>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "server/application/call_profiler.hpp"
#include "server/application/request_context.hpp"

namespace vozarerid::metrics {
namespace {

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.metrics"); }

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A Content-Length header's value; 0 when it is absent or empty. std::invalid_argument for
// anything but a decimal number.
std::int64_t content_length(const std::optional<std::string_view>& header) {
  if (!header || header->empty()) return 0;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
  // from_chars stops at the first character that does not fit, so "12a" is caught by the end
  // check, an overflowing number by the error code and "-5" by the sign check.
  if (error != std::errc() || end != header->data() + header->size() || value < 0) {
    throw std::invalid_argument(fmt::format("invalid literal for int(): '{}'", *header));
  }
  return value;
}

}  // namespace

std::string server_timing_header(const application::ServerTimings& timings) {
  std::string header;
  // 32 characters an entry is only an estimate; the string grows if names are longer.
  header.reserve(32 * timings.size());
  for (const auto& [name, milliseconds] : timings) {
    if (!header.empty()) header += ',';
    fmt::format_to(std::back_inserter(header), "{};dur={:.3f}", name, milliseconds);
  }
  return header;
}

boost::asio::awaitable<void> StatisticsMiddleware::operator()(application::Request& request,
                                                              application::Responder& responder,
                                                              const application::Endpoint& next) const {
  const auto start = std::chrono::steady_clock::now();
  // Shared ownership, because the request context and the start callback hold the map besides this
  // coroutine. It must be set before the endpoint runs, or steps would not land in this request's
  // map.
  auto timings = std::make_shared<application::ServerTimings>();
  application::contextvar_server_timing.set(timings);
  if (request.websocket) {
    co_await next(request, responder);
    // What the connection's work entered into the call profiler goes with it.
    if (const auto tag = application::contextvar_request_id.get(); tag && profile_directory_) {
      (void)application::CallProfiler::instance().take(*tag);
    }
    co_return;
  }
  // A malformed Content-Length costs only this metric value: the error is logged and the request
  // is still served.
  try {
    add_value_("worker:avg_http_request_bytes", static_cast<double>(content_length(request.headers.get("Content-Length"))));
  } catch (const std::exception& error) {
    log().error("Failed to add avg_http_request_bytes value to metrics collector: {}", error.what());
  }
  // Must be registered before the endpoint runs, since the head may leave during that call.
  // Request and responder are captured by reference and so have to outlive the callback.
  responder.on_start([this, timings, start, &request, &responder](application::Response& head) {
    add_value_("worker:sum_http_request_number", 1);
    std::optional<std::int64_t> length;
    try {
      if (const auto header = head.headers.get("Content-Length")) length = content_length(header);
    } catch (const std::exception&) {
    }
    // An absent or unreadable header falls back to the body's size, but only for an answer sent
    // whole; a streamed one has no known size here.
    if (!length && responder.whole()) length = static_cast<std::int64_t>(head.body.size());
    if (length) {
      add_value_("worker:avg_http_response_bytes", static_cast<double>(*length));
    } else if (request.method != "OPTIONS" && head.status >= 200 && head.status <= 299 && !request.scope.reverse_proxied) {
      log().warning("Header 'Content-Length' missing: {} {} {}", head.status, request.method, request.path);
    }
    (*timings)["request_processing"] = std::floor(milliseconds_since(start));
    // Set after "request_processing" is entered, so the header includes it. That time is rounded
    // down: 12.7 ms is written as 12.000.
    head.headers.set("Server-Timing", server_timing_header(*timings));
  });
  if (profile_directory_) {
    co_await profiled(request, responder, next);
  } else {
    co_await next(request, responder);
  }
  // An unfinished answer gives no duration and no log line, though its start may already have been
  // counted.
  if (!responder.finished()) co_return;
  // The metric is in seconds, the timings in milliseconds: 250 ms is added as 0.25.
  add_value_("worker:avg_http_request_duration", milliseconds_since(start) / 1000.0);
  (*timings)["total"] = std::floor(milliseconds_since(start));
  if (!log().is_enabled_for(kelm::logging::INFO)) co_return;
  std::string entries;
  for (const auto& [name, milliseconds] : *timings) {
    if (!entries.empty()) entries += ", ";
    fmt::format_to(std::back_inserter(entries), "{}={:.1f}ms", name, milliseconds);
  }
  log().info("Server-Timing {} {}: {}", request.method, request.path, entries);
}

// Call only with a profile directory set, as it is dereferenced without a check.
boost::asio::awaitable<void> StatisticsMiddleware::profiled(application::Request& request,
                                                            application::Responder& responder,
                                                            const application::Endpoint& next) const {
  const auto tag = application::contextvar_request_id.get();
  std::exception_ptr failure;
  {
    // The inner block closes the root scope before the profile is taken or written. The exception
    // is therefore kept in `failure` and rethrown after the request's entries have been dropped.
    const application::ProfileScope scope(fmt::format("{} {}", request.method, request.path));
    try {
      co_await next(request, responder);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    if (tag) (void)application::CallProfiler::instance().take(*tag);
    std::rethrow_exception(failure);
  }
  if (!tag) co_return;
  // Writing the profile is secondary to the request, so a failure here is logged and goes no
  // further.
  try {
    (void)application::emit_profile(
        *tag,
        fmt::format("{} - {} - {} {}", *tag, application::contextvar_client_address.get().value_or(""), request.method,
                    request.path),
        application::kCallProfilerName, *profile_directory_);
  } catch (const std::exception& error) {
    log().error("Failed to write the call profile of request {}: {}", *tag, error.what());
  }
}

}  // namespace vozarerid::metrics
