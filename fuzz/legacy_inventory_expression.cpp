// The restricted evaluator of the hardware inventories on arbitrary text: the first line is a
// value, the rest a chain of operations (and, on its own, a whole expression). It runs nothing but
// its table and fails only with a value error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "legacy/system/inventory_expression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace system = kelm::legacy::system;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = text.find('\n');
  const std::string value(text.substr(0, line_end));
  const std::string_view chain = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  try {
    system::apply_value_operation(kelm::types::Value(value), chain);
  } catch (const kelm::exceptions::ValueError&) {
  }
  try {
    system::evaluate_value_expression(chain);
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
