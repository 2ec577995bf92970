// The older library's reader of WIM tool output on arbitrary text: every image it keeps has a
// name, and language lists hold no empty or blank-holding codes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/text.hpp"
#include "legacy/tools/wim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = kelm::utils::split(text, '\n');
  for (const kelm::types::Map& image : kelm::legacy::tools::read_image_information(lines)) {
    if (!image.contains("name")) __builtin_trap();
    if (const kelm::types::Value* languages = image.find("languages")) {
      for (const kelm::types::Value& code : languages->as_list()) {
        const std::string& value = code.as_string();
        if (value.empty() || value.find(' ') != std::string::npos) __builtin_trap();
      }
    }
  }
  return 0;
}
