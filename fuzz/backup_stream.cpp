// BackupFileReader walking arbitrary bytes as a restore walks a file, with and without a password,
// bounded to 1 MiB of data: it either refuses them with its own error or gives a record whose
// MessagePack encoding decodes and encodes back to the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"
#include "server/backup/format/backup_file.hpp"

namespace {

using vozarerid::backup::BackupFileReader;

kelm::types::Value walk(BackupFileReader& reader) {
  switch (reader.peek()) {
    case BackupFileReader::Next::map: {
      reader.begin_map();
      kelm::types::Map map;
      while (const auto key = reader.next_key()) map.insert_or_assign(*key, walk(reader));
      return map;
    }
    case BackupFileReader::Next::list: {
      reader.begin_list();
      kelm::types::List list;
      // Every other list is skipped unread, as a restore skips the parts it does not want.
      const bool skip = reader.position() % 2 == 1;
      while (reader.next_item()) {
        if (skip) {
          reader.skip();
        } else {
          list.push_back(walk(reader));
        }
      }
      return list;
    }
    default:
      return reader.value();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("backup", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  vozarerid::backup::BackupReadLimits limits;
  limits.max_data_size = std::size_t{1} << 20;
  // Only a short container reaches the key derivation: its 200000 rounds would slow fuzzing.
  const std::string_view password = size < 200 ? "fuzz" : "";
  kelm::types::Value record;
  try {
    BackupFileReader reader("/proc/self/fd/" + std::to_string(fd), password, nullptr, limits);
    try {
      record = walk(reader);
      reader.finish();
    } catch (const kelm::exceptions::ValueError&) {
      reader.check_authentic();
      throw;
    }
  } catch (const kelm::exceptions::ValueError&) {
    return 0;
  }
  const auto once = vozarerid::backup::encode_backup_data(record, "msgpack", {}, "");
  const auto twice = vozarerid::backup::encode_backup_data(
      vozarerid::backup::decode_backup_data(once, "", nullptr, limits), "msgpack", {}, "");
  if (once != twice) __builtin_trap();
  return 0;
}
