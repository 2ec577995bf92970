#pragma once
// Reading answers to HTTP range requests: the "Content-Range" value and the parts of a
// "multipart/byteranges" body, fed in pieces as they arrive. Errors are std::runtime_error with
// the texts the range patcher reports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rangepatch/case_insensitive_dict.hpp"

namespace kelm::rangepatch {

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // No value for "*".
  std::optional<std::uint64_t> complete_length;
};

// "bytes <start>-<end>/<length or *>". Fails with "Invalid Content-Range unit <unit>" or
// "Failed to parse Content-Range: <error>".
ContentRange parse_content_range(std::string_view value);

// True when the media type is "multipart/byteranges".
bool is_multipart_byteranges(std::string_view content_type);
// The boundary parameter of a Content-Type; fails with "No boundary found in Content-Type".
std::string multipart_boundary(std::string_view content_type);

class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  // A part begins; `part_number` counts from 0.
  virtual void part_headers(int part_number, const CaseInsensitiveDict& headers) = 0;
  // The next bytes of the current part's body, never empty.
  virtual void part_data(std::string_view data) = 0;
};

// A streaming parser of a multipart/byteranges body. The first delimiter may come without the
// line break in front of it. Memory stays bounded: a body without delimiters or with endless
// part headers fails with "Failed to read multipart".
class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartHandler& handler);

  void feed(std::string_view bytes);
  // The body ended: fails with "Failed to read data" inside a part body and with "Failed to read
  // multipart" inside part headers or when no delimiter was found.
  void finish();

  int parts() const { return part_number_ + 1; }

 private:
  enum class State { outside, headers, body, closed };
  void parse();

  std::string delimiter_;
  MultipartHandler& handler_;
  std::string buffer_;
  State state_ = State::outside;
  int part_number_ = -1;
};

}  // namespace kelm::rangepatch
