#include "legacy/system/linux/linux.hpp"

namespace kelm::legacy::system {

Operations linux_operations() {
  // Every operation of this table so far is the POSIX one; Linux replaces the session and mount
  // operations, which build on the POSIX table in the same way.
  return posix_operations();
}

}  // namespace kelm::legacy::system
