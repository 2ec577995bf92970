/*
 * Writes the log lines of the retry loop, outside the template so that they are compiled once for
 * all operations.
 */
#include "common/utils/retry.hpp"

#include "common/logging/logger.hpp"

namespace kelm::utils::detail {

std::string error_kind(const std::exception& error) {
  // "Exception" is too general to be useful in a log, so std::out_of_range, for example, is shown
  // by its demangled dynamic type instead.
  if (auto name = exceptions::error_class_name(error); name != "Exception") return std::string(name);
  return boost::core::demangle(typeid(error).name());
}

void log_failed_attempt(int attempt, int total, const std::exception& error) {
  logging::logger().warning("Attempt {} of {} failed with [{}] {}", attempt, total, error_kind(error),
                            exceptions::error_text(error));
}

void log_no_more_attempts(int total) {
  logging::logger().debug("No retry because the maximum number of {} attempts has been reached", total);
}

void log_not_retried_kind(const std::exception& error, const std::string& kinds) {
  logging::logger().debug("No retry because excetion type {} is not in {}", error_kind(error), kinds);
}

}  // namespace kelm::utils::detail
