#pragma once
// Progress of one archive operation and the files that go into an archive.
//
// An operation that is given a listener makes an `ArchiveProgress`, registers the listener and
// drops the progress at its end. Listeners hear of a change at most every 0.5 s; the final
// `set_completed(total)` of an operation may therefore go unreported, while `completed()` holds
// the total all the same. Listeners are called on the operation's thread with the listener lock
// held: a listener must not register or unregister listeners of the same progress from within
// `progress_changed`. An exception from a listener passes to the caller of the operation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelm::package {

class ArchiveProgress;

class ArchiveProgressListener {
 public:
  virtual ~ArchiveProgressListener() = default;
  virtual void progress_changed(const ArchiveProgress& progress);
};

class ArchiveProgress {
 public:
  static constexpr std::chrono::milliseconds kNotifyInterval{500};

  explicit ArchiveProgress(std::int64_t total = 100, std::int64_t completed = 0);

  std::int64_t total() const { return total_; }
  std::int64_t completed() const { return completed_; }
  double percent_completed() const { return percent_completed_; }

  // completed = min(total, n); listeners are told when the percentage changed and the last
  // notification is at least 0.5 s ago.
  void set_completed(std::int64_t completed);
  // A new total (completed capped to it), for progress that sums several operations; listeners
  // are not told.
  void set_total(std::int64_t total);
  void advance(std::int64_t amount);

  // Listeners are not owned; each is added once and must outlive its registration.
  void register_progress_listener(ArchiveProgressListener* listener);
  void unregister_progress_listener(ArchiveProgressListener* listener);

 private:
  std::int64_t total_;
  std::int64_t completed_ = 0;
  double percent_completed_ = 0.0;
  std::mutex listener_lock_;
  std::vector<ArchiveProgressListener*> listeners_;
  std::optional<std::chrono::steady_clock::time_point> last_notification_;
};

// Counts the bytes of one file as they are read into an archive operation: every time more than
// 1,000,000 bytes came through since the last report the progress advances by them, and at
// `finish` by the file's size minus what was reported, so a file counts exactly its announced
// size. Without a progress it does nothing.
class ProgressFileWrapper {
 public:
  ProgressFileWrapper(std::int64_t file_size, ArchiveProgress* progress);
  ProgressFileWrapper(const ProgressFileWrapper&) = delete;
  ProgressFileWrapper& operator=(const ProgressFileWrapper&) = delete;

  void count(std::int64_t bytes);
  void finish();

 private:
  static constexpr std::int64_t kReportStep = 1000000;
  std::int64_t file_size_;
  ArchiveProgress* progress_;
  std::int64_t read_ = 0;
  std::int64_t reported_ = 0;
  bool finished_ = false;
};

// A file to archive: `path` is the local path (absolute), `size` its bytes (0 for directories and
// for symbolic links that are not followed), `archive_path` the POSIX path inside the archive,
// always beginning with "/".
struct ArchiveFile {
  ArchiveFile(const std::filesystem::path& path, std::int64_t size, const std::string& archive_path);

  std::filesystem::path path;
  std::int64_t size;
  std::string archive_path;

  // `archive_path` without its leading "/": the member's name.
  std::string member_name() const;
  bool operator==(const ArchiveFile&) const = default;
};

}  // namespace kelm::package
