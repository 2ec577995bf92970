#pragma once
// Helpers of the object-model tests: building objects by type name and catching the log lines
// of the object model.

#include <memory>
#include <string>
#include <vector>

#include "common/logging/handler.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/objects.hpp"

namespace kelm::objects::testing {

inline BaseObject make(std::string_view type, const types::Map& arguments) { return make_object(type, arguments); }

// Collects the records of the "kelm.objects" logger (all levels) while it lives.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string message;
  };

  LogCapture() : handler_(std::make_shared<Collector>(lines_)), logger_(logging::get_logger("kelm.objects")) {
    saved_level_ = logger_.level();
    logger_.set_level(logging::SECRET);
    logger_.add_handler(handler_);
  }
  ~LogCapture() {
    logger_.remove_handler(handler_.get());
    logger_.set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines at or above `level`.
  std::vector<Line> at_least(int level) const {
    std::vector<Line> out;
    for (const auto& line : lines_) {
      if (line.level >= level) out.push_back(line);
    }
    return out;
  }

 private:
  class Collector : public logging::Handler {
   public:
    explicit Collector(std::vector<Line>& lines) : lines_(lines) {}

   protected:
    void emit(logging::LogRecord& record) override { lines_.push_back({record.levelno, record.message}); }

   private:
    std::vector<Line>& lines_;
  };

  std::vector<Line> lines_;
  std::shared_ptr<Collector> handler_;
  logging::KELMLogger& logger_;
  int saved_level_ = 0;
};

}  // namespace kelm::objects::testing
