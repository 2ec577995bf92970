#pragma once
// The bridge between the blocking WebDAV handler (server/webdav/engine/dav_handler.hpp) and the
// worker's asynchronous web application. A request's handler runs in the worker's thread pool;
// the request body reaches it through an `InputBuffer` of at most 5 chunks, filled on the event
// loop as the body arrives, and its answer leaves through a send queue of at most 5 messages, so
// neither body is held whole and the loop stays free while the handler works.
//
// The body is read from the connection only once the handler first reads it: "100 Continue" goes
// out then, and a request that the handler answers without reading its body is answered at once.
// Whatever of the body the handler leaves unread is dropped; the HTTP layer then drains the rest
// or ends the connection.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/application/app.hpp"
#include "server/application/http_types.hpp"
#include "server/webdav/engine/dav_handler.hpp"

namespace vozarerid::webdav {

// The request body as the handler reads it. Written on the event loop, read in a pool thread.
class InputBuffer final : public InputStream {
 public:
  static constexpr std::size_t kMaxChunks = 5;
  static constexpr std::size_t kReadLineSize = 16384;

  // `wake_writer` is called (from the reading thread) when a chunk leaves a full queue;
  // `first_read` once, when the handler reads for the first time. Either may be empty.
  InputBuffer(bool memory_view, std::function<void()> wake_writer = {}, std::function<void()> first_read = {});

  // Queues a non-empty chunk unless 5 are queued; false when full (the chunk stays with the caller).
  // Empty chunks are taken and dropped.
  bool try_write(std::string& chunk);
  void end_of_data();
  // Ends the body as broken off: once the queued chunks are read, reads throw `error`. A reader
  // that took a short body for the whole one would store a cut file as complete.
  void fail(std::exception_ptr error);
  // Drops the queued chunks and every later one, and ends the body; further reads throw (the
  // request is over, so whoever still reads has not seen its whole body).
  void discard();
  // Whether the queue holds 5 chunks.
  bool full() const;

  // At most `size` bytes of one chunk; empty once the body has ended. Waits for a chunk.
  std::string_view read(std::size_t size) override;
  std::string_view readline() { return read(kReadLineSize); }
  void close() override {}
  // Reads of POST and PUT bodies may be views into the received chunk; in this implementation
  // every read is a view that stays valid until the next read.
  bool memory_view() const { return memory_view_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> queue_;
  std::string current_;
  std::size_t position_ = 0;
  bool end_ = false;
  bool discarded_ = false;
  std::exception_ptr error_;
  bool read_before_ = false;
  bool memory_view_;
  std::function<void()> wake_writer_;
  std::function<void()> first_read_;
};

struct BridgeSettings {
  // The worker's thread pool, where the handlers run.
  boost::asio::any_io_executor pool;
  // The scheme the daemon serves ("https": it terminates TLS itself).
  std::string url_scheme = "https";
};

// The environment of one request (see the table of keys in the engine's Environ). Fails with
// DavError 400 for a query string that is not ASCII, 403 "Access to '<path>' denied" for a path
// with "." or ".." segments or an encoded "/".
Environ build_environ(const application::Request& request, std::string_view mount_prefix, std::string_view url_scheme,
                      std::shared_ptr<InputStream> input);

// Text in the file-system encoding (UTF-8) read back as Latin-1.
std::string unicode_to_wsgi(std::string_view text);

class WSGIMiddleware {
 public:
  WSGIMiddleware(DavHandler handler, BridgeSettings settings);

  // Serves one request of the mount at `mount_prefix`; WebSocket requests fail.
  boost::asio::awaitable<void> operator()(application::Request& request, application::Responder& responder,
                                          std::string_view mount_prefix) const;

  // A mount route at `path` that streams its bodies through this bridge.
  static application::Route mount_route(std::string path, std::shared_ptr<const WSGIMiddleware> bridge);

 private:
  DavHandler handler_;
  BridgeSettings settings_;
};

}  // namespace vozarerid::webdav
