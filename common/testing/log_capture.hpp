#pragma once
// For tests: collects what one logger (by default the root logger, which sees every logger's
// records) logs while the capture exists, at every level.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/capture_handler.hpp"
#include "common/logging/logger.hpp"

namespace kelm::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view logger_name = {})
      : logger_(logging::get_logger(logger_name)),
        previous_level_(logger_.level()),
        handler_(std::make_shared<logging::CaptureHandler>()) {
    logger_.set_level(logging::SECRET);
    logger_.add_handler(handler_);
  }
  ~LogCapture() {
    logger_.remove_handler(handler_.get());
    logger_.set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::LogRecord> records() const { return handler_->records(); }
  // The records at or above `level`.
  std::vector<logging::LogRecord> at_least(int level) const {
    std::vector<logging::LogRecord> out;
    for (auto& record : handler_->records()) {
      if (record.levelno >= level) out.push_back(std::move(record));
    }
    return out;
  }
  bool contains(int level, const std::string& message) const {
    for (const auto& record : handler_->records()) {
      if (record.levelno == level && record.message == message) return true;
    }
    return false;
  }

 private:
  logging::KELMLogger& logger_;
  int previous_level_;
  std::shared_ptr<logging::CaptureHandler> handler_;
};

}  // namespace kelm::testing
