/*
 * Attaches a capture handler to the root logger on construction and undoes this on destruction, so
 * a test holds one object for the span it wants to look at.
 */
#pragma once
// For tests: collects what is logged through the root logger while it exists, at every level.

#include <memory>
#include <string>

#include "common/logging/capture_handler.hpp"
#include "common/logging/logger.hpp"

namespace kelm::utils {

class LogCapture {
 public:
  LogCapture() : previous_level_(logging::logger().level()), handler_(std::make_shared<logging::CaptureHandler>()) {
    logging::logger().set_level(logging::SECRET);
    logging::logger().add_handler(handler_);
  }
  ~LogCapture() {
    // Captures that overlap must end in reverse order of creation, since each puts back the level
    // it found at its start.
    logging::logger().remove_handler(handler_.get());
    logging::logger().set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::LogRecord> records() const { return handler_->records(); }
  bool contains(int level, const std::string& message) const {
    for (const auto& record : handler_->records()) {
      if (record.levelno == level && record.message == message) return true;
    }
    return false;
  }

 private:
  int previous_level_;
  std::shared_ptr<logging::CaptureHandler> handler_;
};

}  // namespace kelm::utils
