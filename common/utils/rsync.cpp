#include "common/utils/rsync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <librsync.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/value.hpp"
#include "common/utils/base64.hpp"

namespace kelm::utils {
namespace {

// "[Errno 2] No such file or directory: '<path>'", the usual wording of a failed file operation.
std::string file_error_text(int error, const std::filesystem::path& path) {
  return fmt::format("[Errno {}] {}: {}", error, std::strerror(error), types::quote(path.string()));
}

class FileError : public std::runtime_error {
 public:
  FileError(int error, const std::filesystem::path& path) : std::runtime_error(file_error_text(error, path)) {}
};

// An open file descriptor, closed when it goes.
class File {
 public:
  static File open_for_reading(const std::filesystem::path& path) { return File(path, O_RDONLY); }
  // Created with the usual 0666 & ~umask, or emptied; a symbolic link in its place is not followed.
  static File create(const std::filesystem::path& path) {
    return File(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  }

  File(File&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Up to `size` bytes; 0 at the end of the file.
  std::size_t read(char* data, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw FileError(errno, path_);
    }
  }

  // Up to `size` bytes at `offset`, fewer only at the end of the file.
  std::size_t read_at(char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, data + done, size - done, offset + static_cast<off_t>(done));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError(errno, path_);
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError(errno, path_);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Closes now, so that a failure of the last write-back is reported.
  void close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw FileError(errno, path_);
  }

 private:
  File(const std::filesystem::path& path, int flags) : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw FileError(errno, path_);
  }

  std::filesystem::path path_;
  int fd_;
};

using JobInput = std::function<std::size_t(char*, std::size_t)>;
using JobOutput = std::function<void(const char*, std::size_t)>;

struct JobDeleter {
  void operator()(rs_job_t* job) const { rs_job_free(job); }
};
using Job = std::unique_ptr<rs_job_t, JobDeleter>;

struct SignatureDeleter {
  void operator()(rs_signature_t* signature) const { rs_free_sumset(signature); }
};

Job checked_job(rs_job_t* job) {
  if (job == nullptr) throw LibrsyncError(RS_MEM_ERROR);
  return Job(job);
}

// Runs a job to its end: reads the input in steps of RS_JOB_BLOCKSIZE, keeps what the job did not
// consume for the next step, and writes each step's output at once (or drops it without output).
void drive_job(rs_job_t* job, const JobInput& input, const JobOutput* output) {
  std::vector<char> in(RS_JOB_BLOCKSIZE);
  std::vector<char> out(RS_JOB_BLOCKSIZE);
  std::size_t held = 0;
  bool eof = false;
  for (;;) {
    if (!eof && held < in.size()) {
      const std::size_t n = input(in.data() + held, in.size() - held);
      if (n == 0) eof = true;
      held += n;
    }
    rs_buffers_t buffers{};
    buffers.next_in = in.data();
    buffers.avail_in = held;
    buffers.eof_in = eof ? 1 : 0;
    buffers.next_out = out.data();
    buffers.avail_out = out.size();
    const rs_result result = rs_job_iter(job, &buffers);
    const std::size_t produced = out.size() - buffers.avail_out;
    if (output != nullptr && produced > 0) (*output)(out.data(), produced);
    if (result == RS_DONE) return;
    if (result != RS_BLOCKED) throw LibrsyncError(result);
    // At the end of the input a step that neither consumes nor produces would repeat forever.
    if (eof && buffers.avail_in == held && produced == 0) throw LibrsyncError(RS_INPUT_ENDED);
    if (buffers.avail_in > 0) std::memmove(in.data(), buffers.next_in, buffers.avail_in);
    held = buffers.avail_in;
  }
}

JobInput file_input(File& file) {
  return [&file](char* data, std::size_t size) { return file.read(data, size); };
}

std::string base64_lines(std::string_view bytes) {
  constexpr std::size_t kLineBytes = 57;  // 76 characters
  std::string text;
  text.reserve((bytes.size() + kLineBytes - 1) / kLineBytes * 77);
  for (std::size_t done = 0; done < bytes.size(); done += kLineBytes) {
    text += base64_encode(bytes.substr(done, kLineBytes));
    text.push_back('\n');
  }
  return text;
}

// The path without "." components and repeated separators; ".." and links stay as they are.
std::string plain_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string result = text.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!result.empty() && result.back() != '/') result.push_back('/');
      result.append(part);
    }
    start = end + 1;
  }
  return result;
}

// Same path by text, or two names of one existing file (a link): writing one would destroy the
// other while it is read.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (plain_path(a) == plain_path(b)) return true;
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// librsync writes its own messages to standard error; they go to this directory's log instead.
// Its errors reach the caller as exceptions, so its lines are debug detail.
void log_librsync_message(rs_loglevel, const char* message) {
  std::string_view text(message);
  while (text.ends_with('\n')) text.remove_suffix(1);
  logging::logger().debug("librsync: {}", text);
}

void route_librsync_messages() {
  static std::once_flag once;
  std::call_once(once, [] { rs_trace_to(log_librsync_message); });
}

rs_result copy_from_old_file(void* opaque, rs_long_t pos, std::size_t* len, void** buf) {
  auto* old_file = static_cast<File*>(opaque);
  try {
    const std::size_t got = old_file->read_at(static_cast<char*>(*buf), *len, static_cast<off_t>(pos));
    // A delta that reads past the end of the old file does not belong to it.
    if (got == 0 && *len > 0) return RS_INPUT_ENDED;
    *len = got;
    return RS_DONE;
  } catch (const std::exception&) {
    return RS_IO_ERROR;  // librsync turns this into the job's failure
  }
}

}  // namespace

LibrsyncError::LibrsyncError(int result)
    : std::runtime_error(rs_strerror(static_cast<rs_result>(result))), result_(result) {}

std::string librsync_signature(const std::filesystem::path& filename, bool base64_encoded) {
  route_librsync_messages();
  logging::logger().debug("Creating librsync signature of {}", filename.string());
  std::string signature;
  try {
    File file = File::open_for_reading(filename);
    Job job = checked_job(rs_sig_begin(kLibrsyncBlockLength, kLibrsyncStrongSumLength, RS_MD4_SIG_MAGIC));
    const JobOutput collect = [&signature](const char* data, std::size_t size) { signature.append(data, size); };
    drive_job(job.get(), file_input(file), &collect);
  } catch (const std::exception& error) {
    throw std::runtime_error(
        fmt::format("Failed to get librsync signature from {}: {}", filename.string(), error.what()));
  }
  return base64_encoded ? base64_lines(signature) : signature;
}

void librsync_delta_file(const std::filesystem::path& filename, std::string_view signature,
                         const std::filesystem::path& deltafile) {
  if (same_file(filename, deltafile)) throw exceptions::ValueError("filename and deltafile are the same file");
  route_librsync_messages();
  logging::logger().debug("Creating librsync deltafile {} on base of {}", deltafile.string(), filename.string());
  try {
    // The loading job makes the signature set at its start and leaves it to the caller.
    // Declared first so that it outlives the jobs that use it.
    std::unique_ptr<rs_signature_t, SignatureDeleter> sums;
    rs_signature_t* loaded = nullptr;
    Job load_job = checked_job(rs_loadsig_begin(&loaded));
    sums.reset(loaded);
    std::size_t offset = 0;
    const JobInput from_memory = [&](char* data, std::size_t size) {
      const std::size_t n = std::min(size, signature.size() - offset);
      std::memcpy(data, signature.data() + offset, n);
      offset += n;
      return n;
    };
    drive_job(load_job.get(), from_memory, nullptr);
    load_job.reset();
    if (const rs_result result = rs_build_hash_table(sums.get()); result != RS_DONE) throw LibrsyncError(result);

    File source = File::open_for_reading(filename);
    File delta = File::create(deltafile);
    Job job = checked_job(rs_delta_begin(sums.get()));
    const JobOutput write = [&delta](const char* data, std::size_t size) { delta.write(data, size); };
    drive_job(job.get(), file_input(source), &write);
    job.reset();
    delta.close();
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("Failed to write delta file {}: {}", deltafile.string(), error.what()));
  }
}

void librsync_patch_file(const std::filesystem::path& oldfile, const std::filesystem::path& deltafile,
                         const std::filesystem::path& newfile) {
  if (same_file(oldfile, newfile)) throw exceptions::ValueError("oldfile and newfile are the same file");
  if (same_file(deltafile, newfile)) throw exceptions::ValueError("deltafile and newfile are the same file");
  if (same_file(oldfile, deltafile)) throw exceptions::ValueError("oldfile and deltafile are the same file");
  route_librsync_messages();
  logging::logger().debug("Patching with librync: old file {}, delta file {}, new file {}", oldfile.string(),
                          deltafile.string(), newfile.string());
  try {
    File old_file = File::open_for_reading(oldfile);
    File delta = File::open_for_reading(deltafile);
    File result = File::create(newfile);
    Job job = checked_job(rs_patch_begin(copy_from_old_file, &old_file));
    const JobOutput write = [&result](const char* data, std::size_t size) { result.write(data, size); };
    drive_job(job.get(), file_input(delta), &write);
    job.reset();
    result.close();
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("Failed to patch file {}: {}", oldfile.string(), error.what()));
  }
}

}  // namespace kelm::utils
