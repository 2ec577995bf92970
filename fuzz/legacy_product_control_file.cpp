// The file backend's product control file on arbitrary bytes, read as the older form and as the
// TOML form: each either refuses the text with an error or gives a product; a product read from
// the older form is written and read again without a crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/util/product_control_file.hpp"
#include "legacy/util/text_encoding.hpp"

using kelm::legacy::util::PackageControlFile;

namespace {

bool read(PackageControlFile& file, const std::vector<std::string>& lines) {
  try {
    file.parse(lines);
  } catch (const std::exception&) {
    return false;
  }
  if (!file.getProduct()) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;

  PackageControlFile toml(kelm::types::Value("/nonexistent/control.toml"));
  read(toml, lines);

  PackageControlFile old(kelm::types::Value("/nonexistent/product_1.0-1.localboot"));
  if (!read(old, lines)) return 0;
  std::string text;
  try {
    text = old.old_text();
  } catch (const std::exception&) {
    return 0;  // a value the older form cannot hold
  }
  PackageControlFile again(kelm::types::Value("/nonexistent/product_1.0-1.localboot"));
  read(again, kelm::legacy::util::split_lines(text));
  return 0;
}
