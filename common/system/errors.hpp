#pragma once
// Errors of the operating-system layer. They are runtime failures of an operation (a command that
// failed, a lock that could not be taken), not invalid values, so they derive from
// std::runtime_error; their text is the message alone.

#include <stdexcept>
#include <string>

namespace kelm::system {

// Any failed operation of the system layer.
class SystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program of a command does not exist: "Command '<program>' not found".
class CommandNotFoundError : public SystemError {
 public:
  explicit CommandNotFoundError(const std::string& program);
  const std::string& program() const noexcept { return program_; }

 private:
  std::string program_;
};

// A command ended with an exit code that the caller does not allow:
// "Command failed: <exit code> - <error output><standard output>".
class CommandFailedError : public SystemError {
 public:
  CommandFailedError(int exit_code, std::string standard_error, std::string standard_output);
  int exit_code() const noexcept { return exit_code_; }
  const std::string& standard_error() const noexcept { return standard_error_; }
  const std::string& standard_output() const noexcept { return standard_output_; }

 private:
  int exit_code_;
  std::string standard_error_;
  std::string standard_output_;
};

// A child that did not end within its time-out; it has been killed when this is raised.
class CommandTimeoutError : public SystemError {
 public:
  using SystemError::SystemError;
};

}  // namespace kelm::system
