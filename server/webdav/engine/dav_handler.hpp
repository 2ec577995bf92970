#pragma once
// The blocking request-handler interface of the WebDAV engine: a handler is called in a pool
// thread with the request's environment and a start operation, calls the start operation with the
// status line and the header fields, and returns the body as a sequence of byte chunks. The
// daemon's bridge (server/webdav) connects it to the asynchronous web application; tests call it
// directly.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vozarerid::webdav {

// The request body as a blocking stream.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // At most `size` (> 0) bytes, possibly fewer although more follows; empty at the end of the body.
  // The view stays valid until the next read.
  virtual std::string_view read(std::size_t size) = 0;
  virtual void close() {}
};

// The environment of one request. The text entries are those of a CGI environment
// ("REQUEST_METHOD", "PATH_INFO", "HTTP_DEPTH", ...); texts that stand for bytes (paths, header
// values) hold one character per byte (Latin-1), written as UTF-8.
struct Environ {
  std::map<std::string, std::string, std::less<>> vars;
  // "wsgi.input".
  std::shared_ptr<InputStream> input;
  // The full request path as the client sent it, mount prefix included (from the request scope);
  // error texts name it.
  std::string request_path;
  // "wsgi.version", "wsgi.multithread", "wsgi.multiprocess", "wsgi.run_once".
  std::pair<int, int> version{1, 0};
  bool multithread = true;
  bool multiprocess = true;
  bool run_once = false;

  // The entry, empty when missing.
  std::string_view get(std::string_view key) const {
    const auto found = vars.find(key);
    return found == vars.end() ? std::string_view() : std::string_view(found->second);
  }
  bool has(std::string_view key) const { return vars.find(key) != vars.end(); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// start(status line "207 Multi-Status", header fields, error information of a failed answer).
using StartResponse = std::function<void(std::string_view status, const HeaderList& headers, std::exception_ptr error)>;

// The answer's body: chunks until none is left.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual std::optional<std::string> next() = 0;
  // Called once the chunks have been taken (or taking them failed).
  virtual void close() {}
};

using DavHandler = std::function<std::unique_ptr<ResponseBody>(Environ& environ, const StartResponse& start)>;

// A body of chunks held in memory.
class ChunksBody final : public ResponseBody {
 public:
  explicit ChunksBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::optional<std::string> next() override {
    if (at_ == chunks_.size()) return std::nullopt;
    return std::move(chunks_[at_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t at_ = 0;
};

// A failure that the engine answers with its status and text.
class DavError : public std::runtime_error {
 public:
  DavError(int status, std::string text) : std::runtime_error(std::move(text)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Bytes (one character each) as Latin-1 text in UTF-8, and back; the way paths cross the handler
// interface. `from_latin1` fails with std::invalid_argument on a character above U+00FF.
std::string to_latin1(std::string_view bytes);
std::string from_latin1(std::string_view text);

}  // namespace vozarerid::webdav
