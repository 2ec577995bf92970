#pragma once
// The Linux layer: the POSIX table with the Linux replacements of the replaceable operations, and
// the operations only Linux offers. Its hooks are the POSIX hook list.

#include "legacy/system/posix/posix.hpp"

namespace kelm::legacy::system {

// The Linux table; each call gives a table of its own.
Operations linux_operations();

}  // namespace kelm::legacy::system
