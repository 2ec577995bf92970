#pragma once
// The file-transfer store: files kept for a limited time under a random id, so that a file can
// travel between a client of the HTTPS service and a service method without passing through a
// JSON-RPC body. Each entry is a pair in the store directory: "<file id>" (the data) and
// "<file id>.meta" (its `FileMetaData` as JSON).
//
// Everything here blocks on the file system: callers on an event loop run it in their pool. The
// store directory is handed in (`storage_dir()` is the machine's); the routes live in
// server/filetransfer/web.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/system/unique_fd.hpp"

namespace vozarerid::filetransfer {

// Seconds an entry stays valid unless the caller chooses otherwise.
inline constexpr std::int64_t kDefaultValidity = 86400;

// FILE_TRANSFER_STORAGE_DIR below the fixed-path root.
std::filesystem::path storage_dir();

// The canonical lower-case form of a UUID text ("8-4-4-4-12" hex digits in either case, or the 32
// digits alone); none for anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

// "<file id>" and "<file id>.meta" in the store.
inline std::filesystem::path data_file_path(const std::filesystem::path& store, std::string_view file_id) {
  return store / file_id;
}
inline std::filesystem::path meta_file_path(const std::filesystem::path& store, std::string_view file_id) {
  return store / (std::string(file_id) + ".meta");
}
// "<file id>.part": an upload's data until its body is complete.
inline std::filesystem::path partial_file_path(const std::filesystem::path& store, std::string_view file_id) {
  return store / (std::string(file_id) + ".part");
}

struct FileMetaData {
  // A random (version 4) UUID in its canonical form.
  std::string file_id;
  // Unix seconds.
  std::int64_t created = 0;
  std::int64_t expires = 0;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::optional<std::string> username;

  std::filesystem::path file_path(const std::filesystem::path& store) const { return data_file_path(store, file_id); }
  std::filesystem::path meta_path(const std::filesystem::path& store) const { return meta_file_path(store, file_id); }

  // Compact JSON with the keys "file_id", "created", "expires", "filename", "content_type",
  // "username" in this order.
  std::string to_json() const;
  // kelm::exceptions::ValueError unless all six keys are there with their types and "file_id"
  // is a UUID text.
  static FileMetaData from_json(std::string_view text);

  void write_meta(const std::filesystem::path& store) const;
};

// The metadata file at `path`: kelm::exceptions::ValueError when it is not valid, std::system_error
// when it cannot be read.
FileMetaData read_meta(const std::filesystem::path& path);

// Creates an entry of `username` with an empty data file and returns its metadata; the store
// directory is created when missing (its parent must exist). KelmServicePermissionError without a
// user name.
FileMetaData prepare_file(const std::filesystem::path& store, const std::string& username,
                          std::optional<std::string> filename = std::nullopt,
                          std::optional<std::string> content_type = std::nullopt,
                          std::int64_t validity = kDefaultValidity);

// Creates the entry of an upload of `username`: its metadata alone. The data file appears only when
// the whole body has come (UploadFile::commit), so an upload that never ends is never served.
// Fails as prepare_file does.
FileMetaData prepare_upload(const std::filesystem::path& store, const std::string& username,
                            std::optional<std::string> filename = std::nullopt,
                            std::optional<std::string> content_type = std::nullopt,
                            std::int64_t validity = kDefaultValidity);

// Removes, at the daemon's start, what uploads and backups left when their process ended before
// they were done: each partial file ("<id>.part", the backup's ".<id>.partial") last written before
// `started` (Unix seconds) with its whole entry, and each entry that has neither data nor a partial
// file and whose metadata was written before `started`. Newer files belong to transfers under way.
// A missing store holds nothing; a file that cannot be removed is logged and skipped.
void remove_unfinished_uploads(const std::filesystem::path& store, double started);

// Removes both files of an entry; files that are not there are no error. `file_id` must be a
// canonical UUID text (kelm::exceptions::ValueError otherwise), so it names nothing outside the store.
void delete_file(const std::filesystem::path& store, std::string_view file_id);

// Removes every regular file of the store directory that is not part of a valid, unexpired entry
// (expired pairs, unreadable metadata, data without metadata, anything else); sub-directories stay.
// The partial file of an unexpired entry belongs to it: an upload may still be writing it.
// Creates the directory with its parents. A file that cannot be removed is logged and skipped.
void cleanup_file_storage(const std::filesystem::path& store);

// The bytes that the entries of `username` hold in the store: their data and partial files,
// expired or not (they hold the disk until the clean-up). A missing store holds none.
std::uint64_t stored_bytes(const std::filesystem::path& store, std::string_view username);

// Whether a failed file operation ran out of room (a full disk, a disk quota, a size limit).
bool out_of_space(const std::system_error& error);

// The data file of an entry opened for writing: created anew (O_CREAT | O_TRUNC) and never through
// a symbolic link (O_NOFOLLOW).
class DataFileWriter {
 public:
  explicit DataFileWriter(const std::filesystem::path& path);
  // All of `bytes`; std::system_error on failure.
  void write(std::string_view bytes);
  // Closes the file, reporting a failure that only the close shows.
  void close();

 private:
  std::string path_;
  kelm::system::UniqueFd fd_;
};

// An upload's data on its way into an entry: written to the entry's partial file, which becomes
// the data file only through `commit`, so the data file never holds part of a body. Without a
// commit the partial file is removed (by `discard`, else by the destructor).
class UploadFile {
 public:
  UploadFile(const std::filesystem::path& store, std::string_view file_id);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // All of `bytes`; std::system_error on failure.
  void write(std::string_view bytes);
  // Closes the partial file and renames it over the data file.
  void commit();
  // Closes and removes the partial file; no error when it is gone already.
  void discard();

 private:
  std::filesystem::path partial_;
  std::filesystem::path data_;
  std::optional<DataFileWriter> writer_;
  bool done_ = false;
};

// The data file of an entry opened for reading, with its size and modification time.
class DataFileReader {
 public:
  // std::system_error when it cannot be opened (a symbolic link is not followed).
  explicit DataFileReader(const std::filesystem::path& path);
  // Up to `size` bytes at the current position; empty at the end.
  std::string read(std::size_t size);
  std::uint64_t size() const { return size_; }
  // Unix seconds.
  std::int64_t modified() const { return modified_; }

 private:
  std::string path_;
  kelm::system::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::int64_t modified_ = 0;
};

}  // namespace vozarerid::filetransfer
