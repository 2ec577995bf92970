#include "common/system/errors.hpp"

#include <fmt/format.h>

namespace kelm::system {

CommandNotFoundError::CommandNotFoundError(const std::string& program)
    : SystemError(fmt::format("Command '{}' not found", program)), program_(program) {}

CommandFailedError::CommandFailedError(int exit_code, std::string standard_error, std::string standard_output)
    : SystemError(fmt::format("Command failed: {} - {}{}", exit_code, standard_error, standard_output)),
      exit_code_(exit_code),
      standard_error_(std::move(standard_error)),
      standard_output_(std::move(standard_output)) {}

}  // namespace kelm::system
