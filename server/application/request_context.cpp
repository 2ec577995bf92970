#include "server/application/request_context.hpp"

#include <exception>

namespace vozarerid::application {

ServerTiming::ServerTiming(std::string name)
    : name_(std::move(name)),
      timings_(contextvar_server_timing.get() ? contextvar_server_timing.get() : std::make_shared<ServerTimings>()),
      uncaught_exceptions_(std::uncaught_exceptions()) {
  (*timings_)[name_] = 0.0;
  start_ = std::chrono::steady_clock::now();
}

ServerTiming::~ServerTiming() {
  if (std::uncaught_exceptions() > uncaught_exceptions_) return;
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
  (*timings_)[name_] += elapsed.count();
  contextvar_server_timing.set(timings_);
}

}  // namespace vozarerid::application
