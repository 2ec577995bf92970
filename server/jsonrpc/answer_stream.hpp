#pragma once
// Large answers sent in chunks while their rows are written: memory stays bounded for reads of
// any size. The rows are written on a pool thread; the chunks leave from the worker's loop.

#include <cstddef>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/utils/compression.hpp"
#include "server/application/http_types.hpp"
#include "server/jsonrpc/jsonrpc_records.hpp"

namespace vozarerid::jsonrpc {

// An answer that goes out with "Transfer-Encoding: chunked" once it grows past `kStreamAbove`
// bytes: the head leaves with the first chunk, then a chunk per `kChunkSize` bytes written,
// compressed on the way for gzip and deflate. One chunk is on its way while the next is written,
// so a client that reads slowly slows the writing down. A smaller answer is never touched: it
// leaves whole, in one write. MessagePack rows, whose count goes before them, wait until they are
// counted: past `kStreamAbove` bytes in an unnamed temporary file.
//
// Used from the pool thread that writes the answer, or from a fiber on the loop (whose chunks
// leave one at a time, each waited for); the responder's request is suspended meanwhile,
// waiting for that thread or fiber.
class StreamedAnswer final : public AnswerSink {
 public:
  // Measured on 1 000 hosts (374 KB of JSON): sent whole they served a little more requests per
  // second than in chunks, so answers of that size keep their one write.
  static constexpr std::size_t kStreamAbove = std::size_t{1} << 20;
  static constexpr std::size_t kChunkSize = std::size_t{256} << 10;

  // `head`: the answer's status and headers. `compression`: "gzip", "deflate" or empty; a
  // "content-encoding" header names it once the answer is streamed.
  StreamedAnswer(application::Responder& responder, boost::asio::any_io_executor loop, application::Response head,
                 const std::string& compression);
  // Waits for the chunk on its way.
  ~StreamedAnswer() override;
  StreamedAnswer(const StreamedAnswer&) = delete;
  StreamedAnswer& operator=(const StreamedAnswer&) = delete;

  void pass(std::string& out) override;
  void hold(std::string& held) override;
  void release(std::string& out) override;
  bool sent() const override { return started_; }
  // Whether a chunk failed to leave (the client went away, a time-out).
  bool write_failed() const { return write_failed_; }

  // After the last row of a streamed answer: the rest of `out` and the end, waited for. A failed
  // write (the client went away, time-out) is rethrown.
  void finish(std::string& out);
  // Waits for the chunk on its way and sends nothing more: the connection ends without the
  // answer's end, so the client sees it incomplete.
  void abandon() noexcept;

 private:
  // Sends `out` (compressed) as the next chunk; with `last` the end follows.
  void send(std::string& out, bool last);
  void wait();
  boost::asio::awaitable<void> write(std::string chunk, bool first, bool last);

  application::Responder& responder_;
  boost::asio::any_io_executor loop_;
  application::Response head_;
  std::optional<kelm::utils::StreamCompressor> compressor_;
  std::future<void> in_flight_;
  bool started_ = false;
  bool write_failed_ = false;
  // Counted MessagePack rows set aside.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> held_{nullptr, &std::fclose};
};

}  // namespace vozarerid::jsonrpc
