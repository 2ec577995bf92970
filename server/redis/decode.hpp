#pragma once
// Turning reply values into text.

#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace vozarerid::redis {

enum class DecodeErrors {
  Strict,   // undecodable bytes throw kelm::exceptions::ValueError
  Replace,  // each undecodable sequence becomes U+FFFD
};

// Bytes become UTF-8 text; lists and maps are converted element by element at any depth; other
// values are returned unchanged.
kelm::types::Value decode_redis_result(const kelm::types::Value& value, DecodeErrors errors = DecodeErrors::Strict);

// UTF-8 check of `bytes`: the text itself, or with `Replace` every maximal invalid subsequence
// replaced by U+FFFD.
std::string decode_utf8(std::string_view bytes, DecodeErrors errors = DecodeErrors::Strict);

}  // namespace vozarerid::redis
