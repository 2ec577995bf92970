#include "server/filetransfer/web/multipart_form.hpp"

#include <algorithm>

#include "common/exceptions/request_validation_error.hpp"
#include "common/utils/text.hpp"
#include "server/filetransfer/web/content_disposition.hpp"

namespace vozarerid::filetransfer {
namespace {

constexpr std::size_t kMaxBoundary = 200;
constexpr std::string_view kLineEnd = "\r\n";

[[noreturn]] void malformed(std::string_view what) {
  throw kelm::exceptions::RequestValidationError("Invalid multipart form: " + std::string(what));
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
  // A Content-Type has the syntax of a Content-Disposition: a type and parameters.
  const ContentDisposition parsed = parse_content_disposition(content_type);
  if (parsed.type != "multipart/form-data") return std::nullopt;
  const std::string* boundary = parsed.parameter("boundary");
  if (boundary == nullptr || boundary->empty()) return std::nullopt;
  return *boundary;
}

MultipartFormReader::MultipartFormReader(std::string_view boundary) : delimiter_("\r\n--" + std::string(boundary)) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) malformed("bad boundary");
  // The first delimiter may open the body without a line break before it.
  buffer_ = kLineEnd;
}

void MultipartFormReader::feed(std::string_view bytes, FormHandler& handler) {
  if (state_ == State::closed) return;
  buffer_.append(bytes);
  parse(handler);
}

void MultipartFormReader::finish() const {
  if (state_ != State::closed) malformed("the body ended before its closing boundary");
}

FormPart MultipartFormReader::read_part_headers(std::string_view block) const {
  FormPart part;
  std::string name;
  std::string value;
  auto take = [&] {
    if (name.empty()) return;
    if (name == "content-disposition") {
      const ContentDisposition disposition = parse_content_disposition(value);
      if (const std::string* field = disposition.parameter("name")) part.name = *field;
      part.filename = disposition.filename();
    } else if (name == "content-type") {
      const std::string_view type = kelm::utils::trim(value, kelm::utils::kSpaceAndTab);
      if (!type.empty()) part.content_type = std::string(type);
    }
    name.clear();
  };
  while (!block.empty()) {
    const std::size_t end = std::min(block.find(kLineEnd), block.size());
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(std::min(end + kLineEnd.size(), block.size()));
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded line continues the previous field.
      if (name.empty()) malformed("a part header starts with a continuation");
      value.append(" ").append(kelm::utils::trim(line, kelm::utils::kSpaceAndTab));
      continue;
    }
    take();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) malformed("a part header without a name");
    name = kelm::utils::to_lower(kelm::utils::trim(line.substr(0, colon), kelm::utils::kSpaceAndTab));
    value = std::string(kelm::utils::trim(line.substr(colon + 1), kelm::utils::kSpaceAndTab));
  }
  take();
  return part;
}

void MultipartFormReader::parse(FormHandler& handler) {
  for (;;) {
    switch (state_) {
      case State::closed:
        buffer_.clear();
        return;
      case State::preamble: {
        const auto at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          // The preamble means nothing: only what may begin a delimiter is kept.
          if (buffer_.size() >= delimiter_.size()) buffer_.erase(0, buffer_.size() - (delimiter_.size() - 1));
          return;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        continue;
      }
      case State::after_delimiter: {
        // "--" closes the body; otherwise blanks may pad the line before its end.
        if (buffer_.size() < 2) return;
        if (buffer_.compare(0, 2, "--") == 0) {
          state_ = State::closed;
          continue;
        }
        const std::size_t text = buffer_.find_first_not_of(" \t");
        if (text == std::string::npos) {
          if (buffer_.size() > kMaxPartHeaderBytes) malformed("endless padding after a boundary");
          return;
        }
        if (buffer_.size() < text + 2) return;
        if (buffer_.compare(text, 2, kLineEnd) != 0) malformed("no line end after a boundary");
        buffer_.erase(0, text + 2);
        state_ = State::headers;
        continue;
      }
      case State::headers: {
        // A part without header fields has its empty line at once.
        if (buffer_.size() < 2) return;
        std::size_t end = 0;
        std::size_t skip = 2;
        if (!buffer_.starts_with(kLineEnd)) {
          const auto blank = buffer_.find("\r\n\r\n");
          if (blank == std::string::npos) {
            if (buffer_.size() > kMaxPartHeaderBytes) malformed("part headers too large");
            return;
          }
          end = blank;
          skip = blank + 4;
        }
        if (end > kMaxPartHeaderBytes) malformed("part headers too large");
        FormPart part = read_part_headers(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, skip);
        state_ = State::body;
        handler.part_begin(std::move(part));
        continue;
      }
      case State::body: {
        const auto at = buffer_.find(delimiter_);
        if (at != std::string::npos) {
          if (at > 0) handler.part_data(std::string_view(buffer_).substr(0, at));
          buffer_.erase(0, at + delimiter_.size());
          state_ = State::after_delimiter;
          handler.part_end();
          continue;
        }
        // Only a tail that may begin the delimiter waits for the next piece.
        std::size_t ready = buffer_.size();
        const std::size_t window = std::min(buffer_.size(), delimiter_.size() - 1);
        if (const auto cr = buffer_.find('\r', buffer_.size() - window); cr != std::string::npos) ready = cr;
        if (ready > 0) {
          handler.part_data(std::string_view(buffer_).substr(0, ready));
          buffer_.erase(0, ready);
        }
        return;
      }
    }
  }
}

}  // namespace vozarerid::filetransfer
