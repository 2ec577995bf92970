#pragma once
// A handler that keeps what it is given, for tests that check what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "common/logging/handler.hpp"

namespace kelm::logging {

class CaptureHandler : public Handler {
 public:
  using Handler::Handler;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void emit(LogRecord& record) override {
    std::string line = format(record);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    records_.push_back(record);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<LogRecord> records_;
};

}  // namespace kelm::logging
