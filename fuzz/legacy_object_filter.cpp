// The legacy object filter on arbitrary JSON: a list of an attribute map and a filter. A filter
// that cannot be tested fails as a backend error; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kelm::types::Value input;
  try {
    input = kelm::types::json_decode(text);
  } catch (const std::exception&) {
    return 0;
  }
  if (!input.is_list() || input.as_list().size() != 2) return 0;
  const auto& pair = input.as_list();
  if (!pair[0].is_map() || !pair[1].is_map()) return 0;
  try {
    const kelm::legacy::backend::ObjectFilter filter(pair[1].as_map());
    static_cast<void>(filter.matches(pair[0].as_map()));
    static_cast<void>(filter.matches(pair[0].as_map()));  // the second run uses the compiled patterns
  } catch (const kelm::exceptions::BackendError&) {
  }
  return 0;
}
