/*
 * Turns the raw bytes of Redis replies into text. decode_redis_result walks a value recursively
 * and passes the bytes it meets to decode_utf8, together with the caller's DecodeErrors.
 * decode_utf8 scans once from left to right, copying ASCII at once and checking longer sequences
 * against the limits that lead_of gives. What fails the check either ends the whole conversion
 * with a ValueError or leaves a replacement character, after which the scan goes on.
 */
#include "server/redis/decode.hpp"

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::redis {

namespace {

using kelm::types::Value;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that `lead` starts and the range its second byte must lie
// in (Unicode Table 3-7); length 0 for a byte that starts none.
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

// The narrowed second-byte ranges keep out overlong forms (after 0xE0 and 0xF0), surrogates (after
// 0xED) and code points above U+10FFFF (after 0xF4). 0xC0 and 0xC1 could only start overlong
// forms, so they start nothing here.
Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string decode_utf8(std::string_view bytes, DecodeErrors errors) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    // j stops at the first byte that does not fit, and the scan resumes there, so that byte is
    // tried again as a start: E2 82 62 gives one replacement and then "b".
    std::size_t j = i + 1;
    const char* reason = "invalid start byte";
    if (lead.length > 0) {
      reason = nullptr;
      for (int k = 1; k < lead.length; ++k, ++j) {
        if (j >= bytes.size()) {
          reason = "unexpected end of data";
          break;
        }
        const auto c = static_cast<unsigned char>(bytes[j]);
        const bool ok = k == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
          reason = "invalid continuation byte";
          break;
        }
      }
    }
    if (reason == nullptr) {
      out.append(bytes.substr(i, j - i));
    } else if (errors == DecodeErrors::Replace) {
      out.append(kReplacement);
    } else {
      throw kelm::exceptions::ValueError(
          fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", b, i, reason));
    }
    i = j;
  }
  return out;
}

Value decode_redis_result(const Value& value, DecodeErrors errors) {
  switch (value.kind()) {
    case kelm::types::Kind::Bytes: return Value(decode_utf8(value.as_bytes().data, errors));
    case kelm::types::Kind::List: {
      kelm::types::List list;
      list.reserve(value.as_list().size());
      for (const Value& v : value.as_list()) list.push_back(decode_redis_result(v, errors));
      return Value(std::move(list));
    }
    case kelm::types::Kind::Map: {
      kelm::types::Map map;
      map.reserve(value.as_map().size());
      // Only the values are decoded. The keys come unchanged from another map, so they are
      // distinct, as append_unique needs.
      for (const auto& [k, v] : value.as_map()) map.append_unique(k, decode_redis_result(v, errors));
      return Value(std::move(map));
    }
    default: return value;
  }
}

}  // namespace vozarerid::redis
