/*
 * Passes finished messages to one logger, fetched at first use and kept. Each text is an argument
 * to a fixed "{}" format, so braces inside it stay literal.
 */
#include "common/objects/object_log.hpp"

#include "common/logging/logger.hpp"

namespace kelm::objects::object_log {
namespace {

logging::KELMLogger& log() {
  static logging::KELMLogger& instance = logging::get_logger("kelm.objects");
  return instance;
}

}  // namespace

void error(std::string_view message) { log().error("{}", message); }
void warning(std::string_view message) { log().warning("{}", message); }
void trace(std::string_view message) { log().trace("{}", message); }
void exception(std::string_view message) { log().exception("{}", message); }

}  // namespace kelm::objects::object_log
