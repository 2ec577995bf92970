// The multipart/byteranges reader on arbitrary bodies, fed in pieces whose sizes come from the
// input: it either fails with its own error or hands over part data that, joined, does not depend
// on how the body was cut. Content-Range values of the parts go through parse_content_range.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rangepatch/byteranges.hpp"

namespace {

struct Joined : kelm::rangepatch::MultipartHandler {
  void part_headers(int part_number, const kelm::rangepatch::CaseInsensitiveDict& headers) override {
    if (const std::string* range = headers.find("Content-Range")) {
      try {
        const auto parsed = kelm::rangepatch::parse_content_range(*range);
        if (parsed.end < parsed.start) __builtin_trap();
      } catch (const std::runtime_error&) {
      }
    }
    text += "|" + std::to_string(part_number) + "|";
  }
  void part_data(std::string_view data) override {
    if (data.empty()) __builtin_trap();
    text += data;
  }
  std::string text;
};

// The joined parts, or the error text.
std::string read_body(std::string_view body, std::size_t piece) {
  Joined joined;
  try {
    kelm::rangepatch::MultipartParser parser("B0undary", joined);
    for (std::size_t at = 0; at < body.size(); at += piece) parser.feed(body.substr(at, piece));
    parser.finish();
  } catch (const std::runtime_error& error) {
    return std::string("error: ") + error.what();
  }
  return joined.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 17 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = read_body(body, body.size() + 1);
  const std::string cut = read_body(body, piece);
  // Errors may come at a different piece, but data that was handed over must agree.
  const bool whole_failed = whole.starts_with("error: ");
  const bool cut_failed = cut.starts_with("error: ");
  if (!whole_failed && !cut_failed && whole != cut) __builtin_trap();
  return 0;
}
