// The older library's INI reader on arbitrary bytes: the bytes are decoded as its files are, and
// either refused with its parse error or read into a document that, written out and read again,
// gives the same sections and values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy/util/ini_file.hpp"
#include "legacy/util/text_encoding.hpp"

using kelm::legacy::util::IniDocument;
using kelm::legacy::util::IniError;
using kelm::legacy::util::IniFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;  // no lines would make the reader read its (nonexistent) file
  IniFile file("/nonexistent/fuzz.ini");
  IniDocument document;
  try {
    document = file.parse(lines);
  } catch (const IniError&) {
    return 0;
  }
  const auto written = IniFile::ini_lines(document, {}, {}, nullptr);
  if (written.empty()) return 0;
  IniFile again("/nonexistent/fuzz.ini");
  const IniDocument reread = again.parse(written);
  // Writing sorts sections and options, so they are compared in sorted order.
  auto sorted = [](auto items) {
    std::sort(items.begin(), items.end());
    return items;
  };
  if (sorted(reread.sections()) != sorted(document.sections())) __builtin_trap();
  for (const auto& section : document.sections()) {
    if (sorted(reread.items(section)) != sorted(document.items(section))) __builtin_trap();
  }
  return 0;
}
