// append_grub_value on arbitrary script and value (split at the first NUL byte): a value is either
// refused or written so that the script's lexer ends where it stood before the value, and so is
// script made elsewhere that lands inside quotes; a kernel word, and a kernel parameter name that
// is accepted, always end as a plain word.
#include "server/backend/objects/boot/grub_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vozarerid::backend::boot::GrubPosition;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view script = input.substr(0, split);
  const std::string_view value = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  try {
    std::string written(script);
    const GrubPosition before = vozarerid::backend::boot::grub_position_after(written);
    vozarerid::backend::boot::append_grub_value(written, value);
    if (vozarerid::backend::boot::grub_position_after(written) != before) __builtin_trap();
  } catch (const kelm::exceptions::ValueError&) {
  }
  try {
    std::string written(script);
    const GrubPosition before = vozarerid::backend::boot::grub_position_after(written);
    vozarerid::backend::boot::GrubValueWriter().write_source(written, value);
    const bool quoted = before == GrubPosition::single_quoted || before == GrubPosition::double_quoted;
    if (quoted && vozarerid::backend::boot::grub_position_after(written) != before) __builtin_trap();
  } catch (const kelm::exceptions::ValueError&) {
  }
  if (vozarerid::backend::boot::grub_kernel_parameter_name(value) &&
      vozarerid::backend::boot::grub_position_after("x " + std::string(value)) != GrubPosition::word) {
    __builtin_trap();
  }
  try {
    const std::string word = "x=" + vozarerid::backend::boot::grub_kernel_word(value);
    if (vozarerid::backend::boot::grub_position_after(word) != GrubPosition::word) __builtin_trap();
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
