/*
 * Turns answers to HTTP range requests into numbers and byte pieces. The value parsers are
 * stateless; the multipart parser is a state machine that keeps unread bytes in one buffer between
 * calls. feed() appends a piece and parse() consumes what it can: it looks for a delimiter,
 * collects the part's header block, then passes body bytes to the handler until the next
 * delimiter. finish() belongs after the last piece, as it reports a body that stopped early.
 */
#include "rangepatch/byteranges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "common/utils/text.hpp"

namespace kelm::rangepatch {
namespace {

// Longest part header block and longest stretch outside parts that are waited through.
constexpr std::size_t kMaxHeaderBytes = 65536;

// from_chars takes no plus sign, and the end check refuses leftovers, so "+5", "12x" and a value
// beyond 64 bits fail just as an empty text does.
std::uint64_t position_number(std::string_view text) {
  text = utils::trim(text);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(fmt::format("invalid number '{}'", text));
  }
  return number;
}

}  // namespace

ContentRange parse_content_range(std::string_view value) {
  const auto blank = value.find(' ');
  const std::string_view unit = utils::trim(value.substr(0, blank));
  // This check is outside the try block, so a wrong unit keeps its own error text. Without a blank
  // the whole value is taken as the unit: "bytes" passes here and fails below with "no range".
  if (unit != "bytes") throw std::runtime_error(fmt::format("Invalid Content-Range unit {}", unit));
  try {
    if (blank == std::string_view::npos) throw std::invalid_argument("no range");
    const std::string_view rest = value.substr(blank + 1);
    const auto slash = rest.find('/');
    const std::string_view positions = rest.substr(0, slash);
    const auto dash = positions.find('-');
    if (dash == std::string_view::npos) throw std::invalid_argument(fmt::format("no '-' in '{}'", positions));
    ContentRange range;
    range.start = position_number(positions.substr(0, dash));
    range.end = position_number(positions.substr(dash + 1));
    // Both ends are inclusive, so 5-5 is one byte.
    if (range.end < range.start) throw std::invalid_argument(fmt::format("range '{}' ends before it starts", positions));
    if (slash != std::string_view::npos && utils::trim(rest.substr(slash + 1)) != "*") {
      range.complete_length = position_number(rest.substr(slash + 1));
    }
    return range;
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("Failed to parse Content-Range: {}", error.what()));
  }
}

bool is_multipart_byteranges(std::string_view content_type) {
  content_type = utils::trim(content_type);
  static constexpr std::string_view kType = "multipart/byteranges";
  // Only the input is lowered, as kType is lower case already. The size check keeps std::equal
  // from reading past a shorter input.
  return content_type.size() >= kType.size() &&
         std::equal(kType.begin(), kType.end(), content_type.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::string multipart_boundary(std::string_view content_type) {
  std::size_t start = 0;
  while (start <= content_type.size()) {
    const auto end = std::min(content_type.find(';', start), content_type.size());
    const std::string_view parameter = utils::trim(content_type.substr(start, end - start));
    if (parameter.starts_with("boundary=")) {
      std::string_view boundary = utils::trim(parameter.substr(9));
      // A quoted boundary is quoted for the header only.
      if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
      }
      if (!boundary.empty()) return std::string(boundary);
    }
    // After the last parameter, end is the text's size, so start becomes size + 1 and the loop
    // stops.
    start = end + 1;
  }
  throw std::runtime_error("No boundary found in Content-Type");
}

// The line break put into the buffer lets a body that opens directly with "--B" match the
// delimiter "\r\n--B".
MultipartParser::MultipartParser(std::string boundary, MultipartHandler& handler)
    : delimiter_("\r\n--" + boundary), handler_(handler), buffer_("\r\n") {}

void MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::closed) return;  // the epilogue means nothing
  buffer_.append(bytes);
  parse();
}

void MultipartParser::parse() {
  // A state that lacks bytes returns and is resumed by the next feed().
  for (;;) {
    switch (state_) {
      case State::closed:
        buffer_.clear();
        return;
      case State::outside: {
        const auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          if (buffer_.size() > kMaxHeaderBytes + delimiter_.size()) throw std::runtime_error("Failed to read multipart");
          return;
        }
        if (buffer_.size() < at + delimiter_.size() + 2) return;  // closing "--" or not
        if (buffer_.compare(at + delimiter_.size(), 2, "--") == 0) {
          state_ = State::closed;
          continue;
        }
        // The line break after the delimiter stays in the buffer. It gives the header block an
        // empty first line, which has no colon and is skipped, and lets a part without headers end
        // at once with "\r\n\r\n".
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::headers;
        continue;
      }
      case State::headers: {
        const auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buffer_.size() > kMaxHeaderBytes) throw std::runtime_error("Failed to read multipart");
          return;
        }
        CaseInsensitiveDict headers;
        std::string_view block(buffer_.data(), end);
        while (!block.empty()) {
          const auto line_end = std::min(block.find("\r\n"), block.size());
          const std::string_view line = block.substr(0, line_end);
          block.remove_prefix(std::min(line_end + 2, block.size()));
          const auto colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          headers.set(utils::trim(line.substr(0, colon)), std::string(utils::trim(line.substr(colon + 1))));
        }
        buffer_.erase(0, end + 4);
        state_ = State::body;
        handler_.part_headers(++part_number_, headers);
        continue;
      }
      case State::body: {
        const auto at = buffer_.find(delimiter_);
        if (at != std::string::npos) {
          if (at > 0) handler_.part_data(std::string_view(buffer_.data(), at));
          // The delimiter itself stays, so the outside state finds it at 0 and decides whether it
          // closes the body.
          buffer_.erase(0, at);
          state_ = State::outside;
          continue;
        }
        // Bytes that could begin a delimiter wait for the next piece.
        const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        // With the 5-byte delimiter "\r\n--B" the last 4 bytes are held back, so a buffer of 10
        // passes on 6.
        const std::size_t ready = buffer_.size() - keep;
        if (ready > 0) {
          handler_.part_data(std::string_view(buffer_.data(), ready));
          buffer_.erase(0, ready);
        }
        return;
      }
    }
  }
}

// A body cut right after a part's delimiter also ends in "Failed to read multipart", since the
// state is outside or headers by then.
void MultipartParser::finish() {
  switch (state_) {
    case State::closed:
      return;
    case State::body:
      throw std::runtime_error("Failed to read data");
    case State::headers:
    case State::outside:
      throw std::runtime_error("Failed to read multipart");
  }
}

}  // namespace kelm::rangepatch
