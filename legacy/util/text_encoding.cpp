/*
 * Converts between the UTF-8 used inside the program and the encodings of files, by two separate
 * routes. The guessing route tries strict UTF-8, strict UTF-16 and then Latin-1 with hand-written
 * decoders; the strict ones report bad input as an empty optional, which lets the next one try.
 * The named route opens an ICU converter, passes through UTF-16 in an icu::UnicodeString and
 * throws ValueError on failure. Line splitting expects UTF-8. No state is kept between calls.
 */
#include "legacy/util/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force_internal.hpp"

namespace kelm::legacy::util {
namespace {

// Packs six bits into each trailing byte: U+00E4 gives 0xC0 | 3 and 0x80 | 0x24, so C3 A4.
// Surrogates and values above U+10FFFF are not checked for; the callers here pass neither.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

using Converter = std::unique_ptr<UConverter, decltype(&ucnv_close)>;

Converter open_converter(std::string_view encoding, bool strict) {
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open needs a terminated string, which a view does not promise, hence the copy. The
  // unique_ptr closes the converter on a throw as well.
  Converter converter(ucnv_open(std::string(encoding).c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !converter) {
    throw exceptions::ValueError(fmt::format("Unknown encoding: '{}'", encoding));
  }
  if (!strict) {
    // Encoding replaces what the target lacks by "?", as the older library's files have it.
    status = U_ZERO_ERROR;
    ucnv_setSubstChars(converter.get(), "?", 1, &status);
  } else {
    // ICU substitutes by default; with the stop callbacks an unconvertible character becomes a
    // failure status, which encode_text and decode_text turn into ValueError.
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  return converter;
}

// Drops hyphens and underscores and folds ASCII capitals, so "UTF-8", "utf_8" and "Utf8" all
// match.
bool is_utf8_name(std::string_view encoding) {
  std::string folded;
  for (char c : encoding) {
    if (c != '-' && c != '_') folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return folded == "utf8";
}

}  // namespace

std::optional<std::string> decode_utf8_strict(std::string_view bytes) {
  if (!types::force_detail::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> decode_utf16_strict(std::string_view bytes) {
  // An even size also keeps unit_at inside the bytes, as it reads two at a time.
  if (bytes.size() % 2 != 0) return std::nullopt;
  bool big_endian = false;
  std::size_t pos = 0;
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      pos = 2;
    } else if (b0 == 0xFE && b1 == 0xFF) {
      big_endian = true;
      pos = 2;
    }
  }
  auto unit_at = [&](std::size_t i) -> std::uint32_t {
    const auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    const auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    return static_cast<std::uint32_t>(hi) << 8 | lo;
  };
  std::string out;
  out.reserve(bytes.size());
  while (pos < bytes.size()) {
    std::uint32_t unit = unit_at(pos);
    pos += 2;
    // A low surrogate here has no high one before it.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (pos >= bytes.size()) return std::nullopt;
      const std::uint32_t low = unit_at(pos);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      pos += 2;
      // Joins the pair's ten-bit halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_code_point(out, unit);
  }
  return out;
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Without the cast, a signed char such as 0xE4 would widen to a huge code point.
  for (char c : bytes) append_code_point(out, static_cast<unsigned char>(c));
  return out;
}

// The order matters: "ab" is also well-formed UTF-16 (U+6261), so UTF-8 must come first, and
// Latin-1 accepts any bytes, so it must come last.
std::string decode_with_fallbacks(std::string_view bytes) {
  if (auto text = decode_utf8_strict(bytes)) return std::move(*text);
  if (auto text = decode_utf16_strict(bytes)) return std::move(*text);
  return decode_latin1(bytes);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t end_length = 0;
    if (c == '\r') {
      // CR LF counts as one line end, otherwise it would yield an extra line holding just "\n".
      end_length = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
      end_length = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      end_length = 2;  // NEL
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      end_length = 3;  // LINE SEPARATOR, PARAGRAPH SEPARATOR
    }
    if (end_length == 0) {
      ++i;
      continue;
    }
    i += end_length;
    lines.emplace_back(text.substr(start, i - start));
    start = i;
  }
  // Text that ends in a line end gets no empty last line, and empty text gives no lines.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string encode_text(std::string_view text, std::string_view encoding, std::string_view errors) {
  const bool strict = errors == "strict";
  // Well-formed UTF-8 needs no conversion; ill-formed text goes on to ICU.
  if (is_utf8_name(encoding) && types::force_detail::is_valid_utf8(text)) return std::string(text);
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  Converter converter = open_converter(encoding, strict);
  UErrorCode status = U_ZERO_ERROR;
  // A call with no buffer measures the output: ICU reports an overflow and returns the length
  // needed, so that one status is expected here.
  const int32_t needed = ucnv_fromUChars(converter.get(), nullptr, 0, unicode.getBuffer(), unicode.length(), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    throw exceptions::ValueError(fmt::format("Text cannot be encoded as {}", encoding));
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  // ICU functions return at once when handed a failure status, so the overflow must be cleared
  // before the real call.
  status = U_ZERO_ERROR;
  ucnv_fromUChars(converter.get(), out.data(), needed, unicode.getBuffer(), unicode.length(), &status);
  // The buffer has no room for a terminator, hence the warning let through here.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    throw exceptions::ValueError(fmt::format("Text cannot be encoded as {}", encoding));
  }
  return out;
}

std::string decode_text(std::string_view bytes, std::string_view encoding, std::string_view errors) {
  const bool strict = errors == "strict";
  if (is_utf8_name(encoding) && types::force_detail::is_valid_utf8(bytes)) return std::string(bytes);
  Converter converter = open_converter(encoding, strict);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed =
      ucnv_toUChars(converter.get(), nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    throw exceptions::ValueError(fmt::format("Bytes cannot be decoded as {}", encoding));
  }
  icu::UnicodeString unicode;
  // The string cannot be used while its buffer is open; releaseBuffer must follow, and it sets the
  // length, 0 after a failure.
  UChar* buffer = unicode.getBuffer(needed);
  status = U_ZERO_ERROR;
  const int32_t written =
      ucnv_toUChars(converter.get(), buffer, needed, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  unicode.releaseBuffer(U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING ? written : 0);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    throw exceptions::ValueError(fmt::format("Bytes cannot be decoded as {}", encoding));
  }
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace kelm::legacy::util
