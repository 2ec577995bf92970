// render_template on arbitrary template text: it renders or refuses the text with a value or
// type error, within the output bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/utils/jinja_template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kelm::types::Map values{{"name", "a"},
                                {"list", kelm::types::List{1, "b", true}},
                                {"map", kelm::types::Map{{"k", kelm::types::List{"v"}}}}};
  try {
    const std::string out = kelm::utils::render_template(text, values);
    if (out.size() > kelm::utils::kMaxTemplateOutput + size + 1024 * 1024) __builtin_trap();
  } catch (const kelm::exceptions::ValueError&) {
  } catch (const kelm::exceptions::TypeError&) {
  }
  return 0;
}
