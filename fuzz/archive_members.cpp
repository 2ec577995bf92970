// Listing the members of an archive from arbitrary bytes and running the member guard over them:
// refusals and read errors are errors, never crashes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "common/package/archive_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    kelm::package::ArchiveMemberGuard guard;
    for (const auto& member : kelm::package::list_archive_members_in_memory(
             std::string_view(reinterpret_cast<const char*>(data), size))) {
      guard.check(member);
    }
  } catch (const std::exception&) {
    return 0;
  }
  return 0;
}
