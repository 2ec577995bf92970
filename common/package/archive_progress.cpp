/*
 * Turns byte counts into percentages and hands them to registered listeners. `ProgressFileWrapper`
 * gathers the bytes of one file and passes them on in larger steps through `advance`, which ends
 * in `set_completed`, the one place that computes the percentage and notifies. `finish` has to
 * follow the last `count` so that the remainder below one step is added too.
 */
#include "common/package/archive_progress.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::package {

void ArchiveProgressListener::progress_changed(const ArchiveProgress&) {}

ArchiveProgress::ArchiveProgress(std::int64_t total, std::int64_t completed) : total_(total) {
  if (completed != 0) set_completed(completed);
}

void ArchiveProgress::set_completed(std::int64_t completed) {
  completed_ = std::min(total_, completed);
  double percent = 1.0;
  // Rounds to two decimals: 1 of 3 becomes 33.33. Small steps of a large total thus often leave
  // the percentage equal and end at the next check, before the clock is read.
  if (total_ > 0) percent = std::round(static_cast<double>(completed_) * 100.0 / static_cast<double>(total_) * 100.0) / 100.0;
  if (percent == percent_completed_) return;
  percent_completed_ = percent;
  auto now = std::chrono::steady_clock::now();
  if (last_notification_ && now - *last_notification_ < kNotifyInterval) return;
  last_notification_ = now;
  std::lock_guard lock(listener_lock_);
  for (ArchiveProgressListener* listener : listeners_) listener->progress_changed(*this);
}

void ArchiveProgress::set_total(std::int64_t total) {
  total_ = total;
  completed_ = std::min(completed_, total_);
}

void ArchiveProgress::advance(std::int64_t amount) { set_completed(completed_ + amount); }

void ArchiveProgress::register_progress_listener(ArchiveProgressListener* listener) {
  std::lock_guard lock(listener_lock_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void ArchiveProgress::unregister_progress_listener(ArchiveProgressListener* listener) {
  std::lock_guard lock(listener_lock_);
  std::erase(listeners_, listener);
}

ProgressFileWrapper::ProgressFileWrapper(std::int64_t file_size, ArchiveProgress* progress)
    : file_size_(file_size), progress_(progress) {}

void ProgressFileWrapper::count(std::int64_t bytes) {
  if (progress_ == nullptr) return;
  read_ += bytes;
  if (read_ - reported_ > kReportStep) {
    progress_->advance(read_ - reported_);
    reported_ = read_;
  }
}

void ProgressFileWrapper::finish() {
  if (progress_ == nullptr || finished_) return;
  finished_ = true;
  // With a size of 2,500,000 and 1,500,000 reported, this adds 1,000,000. The difference is
  // negative when more was reported than the file announced, and then lowers the count.
  progress_->advance(file_size_ - reported_);
}

ArchiveFile::ArchiveFile(const std::filesystem::path& path_, std::int64_t size_, const std::string& archive_path_)
    : path(std::filesystem::absolute(path_)), size(size_) {
  archive_path = archive_path_.starts_with('/') ? archive_path_ : "/" + archive_path_;
}

std::string ArchiveFile::member_name() const { return archive_path.substr(1); }

}  // namespace kelm::package
