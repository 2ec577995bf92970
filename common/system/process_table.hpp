#pragma once
// The processes of the host as "/proc" (below the system root) lists them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/system/subprocess_environment.hpp"

namespace kelm::system {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  // The program name; the kernel cuts it to 15 characters, so a longer one is taken from the
  // first argument of the command line when that begins with the cut name.
  std::string name;
  // The kernel's one-letter state ("R", "S", "Z" for a zombie, ...); 0 when it was not given.
  char state = 0;
  // The user name of the process's real user id ("Uid:" of its status file); the id as text when
  // the user database has no such user, empty when the status names no user.
  std::string user;
};

// Every process; one that ends while the table is read is left out. A "/proc" that cannot be
// listed fails with SystemError.
std::vector<ProcessEntry> list_processes();
// The process, or no value when it does not exist (any more).
std::optional<ProcessEntry> read_process(pid_t pid);
// The environment the process started with; fails with SystemError when it cannot be read
// (no permission, process gone).
Environment read_process_environment(pid_t pid);

// Children, grandchildren and so on, level by level.
std::vector<pid_t> descendants_of(pid_t pid, const std::vector<ProcessEntry>& table);
// Parent, grandparent and so on up to the first process.
std::vector<pid_t> ancestors_of(pid_t pid, const std::vector<ProcessEntry>& table);

}  // namespace kelm::system
