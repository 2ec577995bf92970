// decode_backup_data on arbitrary bytes, with and without a password, bounded to 1 MiB of data:
// it either refuses them with its own error or gives a record that encodes and decodes back to
// the same MessagePack bytes when encoded, decoded and encoded again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"
#include "server/backup/format/backup_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vozarerid::backup::BackupReadLimits limits;
  limits.max_data_size = std::size_t{1} << 20;
  // Only a short container reaches the key derivation: its 200000 rounds would slow fuzzing.
  const std::string_view password = size < 200 ? "fuzz" : "";
  kelm::types::Value record;
  try {
    record = vozarerid::backup::decode_backup_data(bytes, password, nullptr, limits);
  } catch (const kelm::exceptions::ValueError&) {
    return 0;
  }
  const auto once = vozarerid::backup::encode_backup_data(record, "msgpack", {}, "");
  const auto twice = vozarerid::backup::encode_backup_data(
      vozarerid::backup::decode_backup_data(once, "", nullptr, limits), "msgpack", {}, "");
  if (once != twice) __builtin_trap();
  return 0;
}
