#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" fill).

#include <optional>
#include <string>
#include <string_view>

namespace kelm::utils {

std::string base64_encode(std::string_view bytes);
// Strict: the length is a multiple of four and nothing but the alphabet and at most two "=" at
// the end; anything else gives std::nullopt rather than being skipped.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelm::utils
