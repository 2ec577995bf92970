#pragma once
// The executable's dispatch on the action word and the daemon control actions. The entry point
// (vozarerid_main.cpp) turns the outcome into the exit code.

#include <string>
#include <vector>

#include "server/redis/redis_access.hpp"

namespace vozarerid::main {

// "<daemon version> [kelm-common=<library version>]".
std::string get_version_string();

// An explicit end of the process with an exit code (a front end, a control action).
class ExitRequest {
 public:
  explicit ExitRequest(int code) : code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Reads the options from `args` (the words after the program name) and runs the action; returns
// the exit code. `redis` is the process's Redis handle, on the settings of the options once read.
// Raises ExitRequest, the option parser's HelpRequested and UsageError, and the errors of the
// daemon start.
int main(const std::vector<std::string>& args, const redis::RedisAccess& redis);

// The control actions start, stop, force-stop, status, restart and reload.
int vozarerid_main(const redis::RedisAccess& redis);

}  // namespace vozarerid::main
