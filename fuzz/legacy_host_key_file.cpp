// The host key file reader on arbitrary bytes: bad lines are skipped, and what it keeps, written
// out and read again, is the same set of entries.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "legacy/util/host_key_file.hpp"
#include "legacy/util/text_encoding.hpp"

using kelm::legacy::util::HostKeyFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;
  HostKeyFile file("/nonexistent/pckeys");
  const HostKeyFile::HostKeys& keys = file.parse(lines);
  if (keys.empty()) return 0;
  std::vector<std::string> written;
  for (const auto& [host_id, host_key] : keys) written.push_back(host_id + ":" + host_key + "\n");
  HostKeyFile again("/nonexistent/pckeys");
  if (again.parse(written) != keys) __builtin_trap();
  return 0;
}
