#pragma once
// Carrying out patch instructions: a patcher copies the bytes of its instructions from one
// source into the target file. `patch_file` builds a whole file from local files and a patcher
// for the remote copy, in a temporary file that replaces the output only when every patcher
// succeeded.
//
// A patcher serves one run on the caller's thread; `abort()` may be called from any thread.
// Listeners are called under the listener lock and must not register or unregister themselves
// from within `progress_changed`; they must outlive the patcher's run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rangepatch/instructions.hpp"

namespace kelm::rangepatch {

class Patcher;

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void progress_changed(Patcher& patcher, std::uint64_t position, std::uint64_t total,
                                std::uint64_t per_second);
};

// The file being built: open for writing, written at given offsets.
class TargetFile {
 public:
  // Creates or empties the file.
  explicit TargetFile(const std::filesystem::path& path);
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write_at(std::uint64_t offset, std::string_view data);
  // Flushes and closes; errors of the last writes show here.
  void close();

 private:
  std::filesystem::path path_;
  int fd_;
};

class Patcher {
 public:
  static constexpr std::size_t chunk_size = 65536;

  Patcher(std::vector<PatchInstruction> instructions, TargetFile& target_file);
  virtual ~Patcher() = default;
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  virtual void run() = 0;
  void abort() { aborted_.store(true); }
  bool aborted() const { return aborted_.load(); }
  void register_progress_listener(ProgressListener* listener);
  void unregister_progress_listener(ProgressListener* listener);

  const std::vector<PatchInstruction>& instructions() const { return instructions_; }
  std::uint64_t total_position() const { return total_position_; }
  std::uint64_t total_size() const { return total_size_; }
  std::uint64_t per_second() const { return per_second_; }

 protected:
  // Runtime error "Aborted" once abort() was called.
  void check_aborted() const;
  void report_progress();

  std::vector<PatchInstruction> instructions_;
  TargetFile& target_file_;
  std::uint64_t total_position_ = 0;
  std::uint64_t total_size_ = 0;

 private:
  std::uint64_t per_second_ = 0;
  std::chrono::steady_clock::time_point last_report_time_;
  std::uint64_t last_report_position_ = 0;
  std::mutex listener_lock_;
  std::vector<ProgressListener*> listeners_;
  std::atomic<bool> aborted_{false};
};

// Copies from a local file, reading each distinct source range once.
class FilePatcher : public Patcher {
 public:
  FilePatcher(std::vector<PatchInstruction> instructions, TargetFile& target_file, std::filesystem::path source_file);
  void run() override;

 private:
  std::filesystem::path source_file_;
};

// Makes the patcher of the remote instructions (normally an HTTPPatcher of the remote copy).
using PatcherFactory =
    std::function<std::unique_ptr<Patcher>(std::vector<PatchInstruction> instructions, TargetFile& target_file)>;

struct PatchFileOptions {
  // Default: the first input file, which the result then replaces.
  std::optional<std::filesystem::path> output_file;
  // Deletes the inputs other than the output afterwards.
  bool delete_files = true;
  // "sha1" or "sha256" (any digest name OpenSSL knows); null: no digest.
  std::optional<std::string> return_hash = "sha1";
  // Hexadecimal SHA-1 that the built file must have before it replaces the output; empty: no check.
  std::string expected_sha1;
};

// Builds the file in "<output name>.zsync-tmp-<milliseconds since the epoch>" beside the output,
// remote instructions first, then each local file's, and moves it to the output. Returns the
// digest of the result as raw bytes, or empty bytes. A failing patcher leaves the temporary file
// and touches neither the output nor the inputs; a SHA-1 mismatch removes the temporary file.
std::string patch_file(const std::vector<std::filesystem::path>& files, std::vector<PatchInstruction> instructions,
                       const PatcherFactory& patcher_factory, const PatchFileOptions& options = {});

}  // namespace kelm::rangepatch
