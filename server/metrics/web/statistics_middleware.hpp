#pragma once
// The statistics middleware: gives each request a new server-timing map (request context,
// server/application/request_context.hpp) and writes it as the `Server-Timing` header of the
// answer, whole or streamed, with the request's whole time as "request_processing".

#include "server/application/app.hpp"
#include "server/application/request_context.hpp"

namespace vozarerid::metrics {

inline constexpr std::string_view kStatisticsMiddleware = "statistics";

boost::asio::awaitable<void> statistics_middleware(application::Request& request, application::Responder& responder,
                                                   const application::Endpoint& next);

// "<name>;dur=<milliseconds, 3 decimals>" entries joined by ", ".
std::string server_timing_header(const application::ServerTimings& timings);

}  // namespace vozarerid::metrics
