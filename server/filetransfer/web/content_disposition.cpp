/*
 * Parses and writes Content-Disposition values and suggests media types from file-name extensions.
 * The parser moves one position through the header from ';' to ';', decoding extended parameters
 * as it meets them, while the charset of a plain file name is settled only when the name is asked
 * for. The writer puts out a plain quoted name where it can, else a lossy ASCII name with a
 * percent-encoded one, and the parser reads the latter back to the same UTF-8 text. Nothing is
 * kept between calls.
 */
#include "server/filetransfer/web/content_disposition.hpp"

#include <algorithm>
#include <array>

#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"

namespace vozarerid::filetransfer {
namespace {

constexpr std::string_view kSpaces = " \t";

bool iequal(std::string_view a, std::string_view b) { return kelm::utils::to_lower(a) == kelm::utils::to_lower(b); }

// Returns -1 for anything but a hex digit, which callers must test before combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An RFC 8187 value: charset "'" [language] "'" percent-encoded bytes.
std::optional<std::string> decode_extended(std::string_view value) {
  // The first two quotes are the delimiters, so a later one belongs to the text. The language
  // between them is ignored.
  const auto first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view charset = value.substr(0, first);
  std::string bytes;
  for (std::size_t i = second + 1; i < value.size(); ++i) {
    if (value[i] != '%') {
      bytes.push_back(value[i]);
      continue;
    }
    // Both digits must lie inside the value before they are read: in "UTF-8''%4" the '%' is at 7
    // and the size is 9, so 7 + 2 fails.
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hex_value(value[i + 1]);
    const int low = hex_value(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // The charset is applied to the collected bytes, not to single escapes, because one character
  // may span several: %C3%A4 is one letter.
  if (iequal(charset, "utf-8")) return kelm::utils::decode_utf8_strict(bytes);
  if (iequal(charset, "iso-8859-1")) return kelm::utils::decode_latin1(bytes);
  return std::nullopt;
}

// Control characters, line breaks among them, and bytes from 0x80 up fail the range test whether
// char is signed (negative) or not (above 0x7e). An empty name is not plain either and gets the
// extended form.
bool plain_safe(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
  });
}

bool attr_char(unsigned char c) {
  // RFC 8187 attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~"
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

const std::string* ContentDisposition::parameter(std::string_view name) const {
  // With duplicate names the first wins. The pointer refers into the vector and is good only until
  // that changes.
  for (const auto& [key, value] : parameters) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::string> ContentDisposition::filename() const {
  // An extended value that could not be decoded was never stored, so the plain name is reached in
  // that case too.
  if (const std::string* extended = parameter("filename*")) return *extended;
  const std::string* plain = parameter("filename");
  if (plain == nullptr) return std::nullopt;
  if (auto utf8 = kelm::utils::decode_utf8_strict(*plain)) return utf8;
  // ISO-8859-1 has a character for each byte value, which makes it the last resort: the byte E4
  // becomes the UTF-8 bytes C3 A4.
  return kelm::utils::decode_latin1(*plain);
}

ContentDisposition parse_content_disposition(std::string_view value) {
  ContentDisposition result;
  // Taking the minimum turns "not found" into the end of the value, here and below, so the
  // position never runs past it.
  std::size_t pos = std::min(value.find(';'), value.size());
  result.type = kelm::utils::to_lower(kelm::utils::trim(value.substr(0, pos), kSpaces));
  // At the top of each pass the position is at the end or on a ';'. Stepping over that ';'
  // guarantees progress, so each branch below must leave the position at one of the two.
  while (pos < value.size()) {
    ++pos;  // past ';'
    // Stopping at ';' as well keeps a name without value from taking the '=' of the next
    // parameter.
    const std::size_t end_of_name = std::min(value.find_first_of(";=", pos), value.size());
    const std::string name = kelm::utils::to_lower(kelm::utils::trim(value.substr(pos, end_of_name - pos), kSpaces));
    pos = end_of_name;
    if (pos >= value.size() || value[pos] == ';') continue;  // a name without value
    ++pos;  // past '='
    while (pos < value.size() && kSpaces.find(value[pos]) != std::string_view::npos) ++pos;
    std::string text;
    if (pos < value.size() && value[pos] == '"') {
      // A quoted string, with backslash escapes; an unterminated one runs to the end.
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        // The escaped character is taken literally, so \" does not close the string. A backslash
        // as the very last character stands for itself.
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        text.push_back(value[pos]);
      }
      if (pos < value.size()) ++pos;  // past the closing quote
      // Anything between the closing quote and the next ';' is dropped.
      pos = std::min(value.find(';', pos), value.size());
    } else {
      const std::size_t end = std::min(value.find(';', pos), value.size());
      text = std::string(kelm::utils::trim(value.substr(pos, end - pos), kSpaces));
      pos = end;
    }
    // Tested only after the value was consumed, so "=x" is skipped whole and parsing resumes at
    // the next parameter.
    if (name.empty()) continue;
    if (name.ends_with('*')) {
      auto decoded = decode_extended(text);
      if (!decoded) continue;
      text = std::move(*decoded);
    }
    result.parameters.emplace_back(name, std::move(text));
  }
  return result;
}

std::string attachment_disposition(std::string_view filename) {
  if (plain_safe(filename)) return "attachment; filename=\"" + std::string(filename) + "\"";
  std::string fallback;
  std::string encoded;
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : filename) {
    const auto byte = static_cast<unsigned char>(c);
    // The same character rule as in plain_safe; the two must change together. Replacement goes
    // byte by byte, so a two-byte letter becomes "__".
    fallback.push_back(byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' && c != '%' ? c : '_');
    if (attr_char(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      // The high four bits give the first digit: byte 0x0D becomes "%0D".
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0f]);
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::optional<std::string_view> media_type_for(std::string_view filename) {
  // The stated size must match the entries: a larger one would add empty pairs, and an empty
  // extension would then match a name ending in a dot. Extensions are in lower case because the
  // lookup is.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {"bz2", "application/x-bzip2"}, {"conf", "text/plain"},        {"csv", "text/csv"},
      {"gif", "image/gif"},           {"gz", "application/gzip"},     {"htm", "text/html"},
      {"html", "text/html"},          {"ini", "text/plain"},          {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},          {"json", "application/json"},   {"log", "text/plain"},
      {"pdf", "application/pdf"},     {"png", "image/png"},           {"svg", "image/svg+xml"},
      {"tar", "application/x-tar"},   {"txt", "text/plain"},          {"xml", "application/xml"},
      {"zip", "application/zip"},     {"zst", "application/zstd"},    {"bin", "application/octet-stream"},
      {"lz4", "application/x-lz4"},
  }};
  // Only the part after the last dot counts: "archive.tar.gz" is looked up as "gz".
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string extension = kelm::utils::to_lower(filename.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return std::nullopt;
}

}  // namespace vozarerid::filetransfer
