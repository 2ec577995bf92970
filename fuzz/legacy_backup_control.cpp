// The backup archive's control members read from arbitrary text: what is read is either refused
// or writes back to text that reads the same again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "legacy/tools/backup_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tools = kelm::legacy::tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const tools::ChecksumList checksums = tools::read_checksums(text);
    if (tools::read_checksums(tools::write_checksums(checksums)) != checksums) __builtin_trap();
  } catch (const kelm::exceptions::KelmBackupFileError&) {
  }
  try {
    const tools::SystemFacts facts = tools::read_system_facts(text);
    if (tools::read_system_facts(tools::write_system_facts(facts)) != facts) __builtin_trap();
  } catch (const kelm::exceptions::KelmBackupFileError&) {
  }
  return 0;
}
