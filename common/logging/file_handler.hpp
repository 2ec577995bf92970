#pragma once
// File outputs: each formatted record and a line feed appended to a file in UTF-8, written with
// one write call so that several processes appending to the same file do not interleave lines.
//
// The file is opened when the output is made (failures are thrown to the maker) and never
// through a symbolic link in its last component: log files often sit in directories that other
// accounts can write, where a planted link would redirect our writes.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/logging/handler.hpp"

namespace kelm::logging {

// Opens `path` for appending (created with mode 0644 when missing), refusing a symbolic link in
// its last component. Throws std::filesystem::filesystem_error.
int open_log_file(const std::filesystem::path& path);

class FileHandler : public Handler {
 public:
  explicit FileHandler(std::filesystem::path path, int level = NOTSET);
  ~FileHandler() override;

  const std::filesystem::path& path() const { return path_; }
  void close() override;

 protected:
  void emit(LogRecord& record) override;
  // Appends the text; reopens the file when an earlier close or rotation left it closed.
  void write(const std::string& text);
  // The open descriptor, or -1.
  int fd() const { return fd_; }
  void close_file() noexcept;
  void open_file();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A file output that rotates before a record would bring the file to its maximum size or
// beyond: "<file>" becomes "<file>.1" (the newest backup), "<file>.1" becomes "<file>.2" and so
// on up to "<file>.<backup_count>", the oldest. With a maximum of 0 or a backup count of 0 it
// never rotates. An empty file and a path that is no regular file (a device) are never rotated.
class RotatingFileHandler : public FileHandler {
 public:
  RotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes, int backup_count, int level = NOTSET);

  std::uint64_t max_bytes() const { return max_bytes_; }
  int backup_count() const { return backup_count_; }

  // Whether writing `text` (the formatted record with its line feed) calls for a rotation first.
  bool should_rollover(std::size_t text_size) const;
  void do_rollover();

 protected:
  void emit(LogRecord& record) override;

 private:
  std::uint64_t max_bytes_;
  int backup_count_;
};

}  // namespace kelm::logging
