/*
 * Builds a file from byte ranges of local files and a remote copy. patch_file groups the
 * instructions by source, opens one temporary target file and runs one patcher per source against
 * it, one after the other. The patchers write at absolute offsets, so they can share the target
 * without a common file position. The target is renamed over the output only after it has closed
 * without an error and passed the digest check, if one was asked for. Inputs are deleted last
 * because the patchers read from them.
 */
#include "rangepatch/patcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"

namespace kelm::rangepatch {
namespace {

logging::KELMLogger& patch_log() { return logging::get_logger("kelm.rangepatch"); }

// Takes the error code from errno, so a caller must not make another call that can change errno
// between the failure and this one.
[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The digest of a file by OpenSSL digest name, as raw bytes.
std::string file_digest(const std::filesystem::path& path, const std::string& algorithm) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (md == nullptr) throw exceptions::ValueError(fmt::format("Unsupported hash algorithm '{}'", algorithm));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
    throw std::runtime_error(fmt::format("Digest '{}' is not available", algorithm));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error("Failed to open file", path);
  std::vector<unsigned char> block(65536);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the error of read() is kept aside and put back for the
      // exception.
      const int error = errno;
      ::close(fd);
      errno = error;
      throw_file_error("Failed to read file", path);
    }
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string to_hex(std::string_view bytes) {
  std::string hex;
  // As unsigned char, the byte 0xff becomes "ff" and 0x0a becomes "0a"; the letters are lower
  // case, and patch_file compares them case-sensitively.
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

void ProgressListener::progress_changed(Patcher&, std::uint64_t, std::uint64_t, std::uint64_t) {}

TargetFile::TargetFile(const std::filesystem::path& path)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  if (fd_ < 0) throw_file_error("Failed to open file for writing", path);
}

TargetFile::~TargetFile() {
  // An error from close() is lost here, so a writer calls close() first; after that fd_ is -1 and
  // nothing is closed twice.
  if (fd_ >= 0) ::close(fd_);
}

void TargetFile::write_at(std::uint64_t offset, std::string_view data) {
  // pwrite() may take only part of the data: if 60 of 100 bytes go to offset 10, the next round
  // writes the other 40 at offset 70.
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error("Failed to write file", path_);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void TargetFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before the result is checked, so that neither the destructor nor a second close()
  // touches the descriptor after a failure.
  fd_ = -1;
  if (::close(fd) != 0) throw_file_error("Failed to write file", path_);
}

Patcher::Patcher(std::vector<PatchInstruction> instructions, TargetFile& target_file)
    : instructions_(std::move(instructions)),
      target_file_(target_file),
      last_report_time_(std::chrono::steady_clock::now()) {
  for (const PatchInstruction& instruction : instructions_) total_size_ += instruction.size;
}

void Patcher::register_progress_listener(ProgressListener* listener) {
  std::lock_guard lock(listener_lock_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void Patcher::unregister_progress_listener(ProgressListener* listener) {
  // Reports hold this lock while they call listeners, so once this returns no call to the listener
  // is still running on another thread.
  std::lock_guard lock(listener_lock_);
  std::erase(listeners_, listener);
}

void Patcher::check_aborted() const {
  if (aborted_.load()) throw std::runtime_error("Aborted");
}

void Patcher::report_progress() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - last_report_time_).count();
  const double rate =
      elapsed > 0 ? static_cast<double>(total_position_ - last_report_position_) / elapsed : 0.0;
  // Smoothed speed: 30% of the latest rate and 70% of the previous value. With 1000 before and 500
  // bytes in 0.25 s, a rate of 2000, the result is 1300.
  per_second_ = static_cast<std::uint64_t>(0.7 * static_cast<double>(per_second_) + 0.3 * rate);
  last_report_time_ = now;
  last_report_position_ = total_position_;
  std::lock_guard lock(listener_lock_);
  for (ProgressListener* listener : listeners_) {
    // A std::exception from a listener is logged and the loop goes on, so it neither stops the
    // copy nor keeps later listeners from being called.
    try {
      listener->progress_changed(*this, total_position_, total_size_, per_second_);
    } catch (const std::exception& error) {
      patch_log().warning("Progress listener failed: {}", error.what());
    }
  }
}

FilePatcher::FilePatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file,
                         std::filesystem::path source_file)
    : Patcher(std::move(instructions), target_file), source_file_(std::move(source_file)) {}

void FilePatcher::run() {
  const int fd = ::open(source_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_file_error("Failed to open file", source_file_);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string piece(chunk_size, '\0');
  for (const auto& [range, group] : instructions_by_source_range(instructions_)) {
    // An abort is noticed between ranges; a range already begun is copied to its end first.
    check_aborted();
    std::uint64_t done = 0;
    while (done < range.size()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, range.size() - done));
      std::size_t got = 0;
      // pread() may return less than asked, so it is repeated until the piece is full; end of file
      // and a read error both leave it short and end in the exception below.
      while (got < want) {
        const ssize_t n = ::pread(fd, piece.data() + got, want - got, static_cast<off_t>(range.start + done + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < want) {
        throw std::runtime_error(
            fmt::format("Failed to read bytes {}-{} from {}", range.start, range.end, source_file_.string()));
      }
      for (const PatchInstruction& instruction : group) {
        // Each instruction of the group gets the piece at the same distance from its own start:
        // with done = 65536 and target_offset = 10, it goes to 65546.
        target_file_.write_at(instruction.target_offset + done, std::string_view(piece.data(), got));
      }
      done += got;
      total_position_ += got;
      report_progress();
    }
  }
}

std::string patch_file(const std::vector<std::filesystem::path>& files, std::vector<PatchInstruction> instructions,
                       const PatcherFactory& patcher_factory, const PatchFileOptions& options) {
  namespace fs = std::filesystem;
  if (files.empty() && !options.output_file) throw exceptions::ValueError("No output file");
  const fs::path output = fs::absolute(options.output_file ? *options.output_file : files.front());
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  // Kept in the output's directory so that the final rename stays within one filesystem.
  const fs::path temporary =
      output.parent_path() / fmt::format("{}.zsync-tmp-{}", output.filename().string(), milliseconds);
  std::vector<fs::path> inputs;
  for (const fs::path& file : files) {
    inputs.push_back(fs::absolute(file));
    if (inputs.back() == temporary) throw exceptions::ValueError(fmt::format("Invalid filename {}", inputs.back().string()));
  }

  std::map<int, std::vector<PatchInstruction>> by_source;
  for (const PatchInstruction& instruction : instructions) by_source[instruction.source].push_back(instruction);
  {
    patch_log().debug("Patching temp file '{}'", temporary.string());
    TargetFile target(temporary);
    for (auto& [source, group] : by_source) {
      std::unique_ptr<Patcher> patcher;
      if (source == SOURCE_REMOTE) {
        patcher = patcher_factory(std::move(group), target);
      } else {
        if (source < 0 || static_cast<std::size_t>(source) >= inputs.size()) {
          throw exceptions::ValueError(fmt::format("Instruction source {} is not one of {} files", source, inputs.size()));
        }
        patcher = std::make_unique<FilePatcher>(std::move(group), target, inputs[static_cast<std::size_t>(source)]);
      }
      patcher->run();
    }
    // Closed here rather than by the destructor, which would hide an error and let a damaged file
    // reach the rename.
    target.close();
  }

  std::string digest;
  if (!options.expected_sha1.empty()) {
    const std::string sha1 = to_hex(file_digest(temporary, "sha1"));
    if (sha1 != options.expected_sha1) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw std::runtime_error(
          fmt::format("SHA-1 of the patched file {} does not match the expected {}", sha1, options.expected_sha1));
    }
  }
  // Taken before the rename, so an unsupported digest name throws while the output is still
  // unchanged.
  if (options.return_hash) digest = file_digest(temporary, *options.return_hash);
  fs::rename(temporary, output);

  if (options.delete_files) {
    std::error_code ignored;
    const fs::path resolved_output = fs::weakly_canonical(output, ignored);
    for (const fs::path& input : inputs) {
      if (!fs::exists(input)) continue;
      std::error_code error;
      // Symbolic links and ".." are resolved first, so the output is kept even when an input names
      // it by another path.
      if (fs::weakly_canonical(input, error) == resolved_output) continue;
      fs::remove(input);
    }
  }
  return digest;
}

}  // namespace kelm::rangepatch
