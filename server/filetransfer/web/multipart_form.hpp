#pragma once
// A streaming reader of multipart/form-data bodies (RFC 7578 on the framing of RFC 2046): fed the
// body in pieces as they arrive, it hands each part's description, then its content in pieces,
// then its end to a handler. The delimiter is found across the edges of the pieces; memory stays
// bounded by the piece fed, the delimiter and the part headers (at most kMaxPartHeaderBytes).
// Malformed bodies fail with kelm::exceptions::RequestValidationError.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vozarerid::filetransfer {

inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;

// The boundary of a "multipart/form-data" Content-Type; none for another type or without one.
std::optional<std::string> form_boundary(std::string_view content_type);

struct FormPart {
  // The "name" of its Content-Disposition; empty when it has none.
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

class FormHandler {
 public:
  virtual ~FormHandler() = default;
  virtual void part_begin(FormPart part) = 0;
  // The next bytes of the current part, never empty; valid during the call only.
  virtual void part_data(std::string_view data) = 0;
  virtual void part_end() = 0;
};

class MultipartFormReader {
 public:
  // RequestValidationError for a boundary that is empty or longer than 200 characters.
  explicit MultipartFormReader(std::string_view boundary);

  void feed(std::string_view bytes, FormHandler& handler);
  // The body ended: RequestValidationError unless the closing delimiter came.
  void finish() const;
  // True once the closing delimiter came (the rest is an epilogue that means nothing).
  bool done() const { return state_ == State::closed; }

 private:
  enum class State { preamble, after_delimiter, headers, body, closed };
  void parse(FormHandler& handler);
  FormPart read_part_headers(std::string_view block) const;

  std::string delimiter_;
  std::string buffer_;
  State state_ = State::preamble;
};

}  // namespace vozarerid::filetransfer
