#include "server/jsonrpc/answer_stream.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "common/async/fiber.hpp"

namespace vozarerid::jsonrpc {
namespace {

namespace asio = boost::asio;

// An unnamed file in the temporary directory ($TMPDIR): nothing is left behind, whatever ends the
// process.
std::FILE* unnamed_temporary_file() {
  const std::string dir = std::filesystem::temp_directory_path().string();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string path = dir + "/vozarerid-answer-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Temporary file for an answer");
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "Temporary file for an answer");
  }
  return file;
}

}  // namespace

StreamedAnswer::StreamedAnswer(application::Responder& responder, asio::any_io_executor loop,
                               application::Response head, const std::string& compression)
    : responder_(responder), loop_(std::move(loop)), head_(std::move(head)) {
  if (!compression.empty()) {
    compressor_.emplace(compression);
    head_.headers.set("content-encoding", compression);
  }
}

StreamedAnswer::~StreamedAnswer() { abandon(); }

void StreamedAnswer::pass(std::string& out) {
  if (out.size() < (started_ ? kChunkSize : kStreamAbove)) return;
  send(out, false);
}

void StreamedAnswer::hold(std::string& held) {
  // Rows of an answer that may still leave whole stay in memory.
  if (held.size() < (held_ ? kChunkSize : kStreamAbove)) return;
  if (!held_) held_.reset(unnamed_temporary_file());
  if (std::fwrite(held.data(), 1, held.size(), held_.get()) != held.size()) {
    throw std::system_error(errno, std::generic_category(), "Writing an answer's temporary file");
  }
  held.clear();
}

void StreamedAnswer::release(std::string& out) {
  if (!held_) return;
  std::FILE* file = held_.get();
  if (std::fflush(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    throw std::system_error(errno, std::generic_category(), "Reading an answer's temporary file");
  }
  for (;;) {
    const std::size_t start = out.size();
    out.resize(start + kChunkSize);
    const std::size_t n = std::fread(out.data() + start, 1, kChunkSize, file);
    out.resize(start + n);
    if (n == 0) break;
    pass(out);
  }
  if (std::ferror(file)) throw std::system_error(EIO, std::generic_category(), "Reading an answer's temporary file");
  held_.reset();
}

void StreamedAnswer::finish(std::string& out) {
  send(out, true);
  wait();
}

void StreamedAnswer::abandon() noexcept {
  try {
    wait();
  } catch (...) {
    // The write's failure was seen (or is of no interest) where the answer was given up.
  }
}

void StreamedAnswer::send(std::string& out, bool last) {
  std::string chunk;
  if (compressor_) {
    compressor_->update(out, chunk);
    if (last) compressor_->finish(chunk);
    out.clear();
  } else {
    chunk.swap(out);
    out.reserve(kChunkSize + kChunkSize / 4);
  }
  // The chunk before this one has left (or failed: its failure ends the answer here).
  wait();
  const bool first = !started_;
  started_ = true;
  if (kelm::async::in_fiber()) {
    // The loop itself writes the chunk while the fiber waits for it.
    std::function<asio::awaitable<void>()> write_chunk = [this, &chunk, first, last] {
      return write(std::move(chunk), first, last);
    };
    try {
      kelm::async::fiber_await(std::move(write_chunk));
    } catch (...) {
      write_failed_ = true;
      throw;
    }
    return;
  }
  std::promise<void> written;
  in_flight_ = written.get_future();
  auto done = [promise = std::move(written)](std::exception_ptr failure) mutable {
    if (failure) {
      promise.set_exception(failure);
    } else {
      promise.set_value();
    }
  };
  asio::co_spawn(loop_, write(std::move(chunk), first, last), std::move(done));
}

void StreamedAnswer::wait() {
  if (!in_flight_.valid()) return;
  std::future<void> pending = std::move(in_flight_);
  try {
    pending.get();
  } catch (...) {
    write_failed_ = true;
    throw;
  }
}

asio::awaitable<void> StreamedAnswer::write(std::string chunk, bool first, bool last) {
  if (first) co_await responder_.start(std::move(head_));
  co_await responder_.write(std::move(chunk));
  if (last) co_await responder_.end();
}

}  // namespace vozarerid::jsonrpc
