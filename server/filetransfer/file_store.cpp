/*
 * Keeps time-limited files as pairs of data and JSON metadata, with the store directory as the
 * shared state: nothing is indexed in memory and no lock is taken. An upload first gets its
 * metadata from prepare_upload, then UploadFile fills a partial file that commit renames to the
 * data name, and DataFileReader reads it back. Deletion, clean-up and size counting work from file
 * names, and canonical_uuid decides which names count as entry ids. Failures of system calls
 * surface as std::system_error, which out_of_space can sort.
 */
#include "server/filetransfer/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/text_file.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/uuid4.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::filetransfer {
namespace {

namespace fs = std::filesystem;
using kelm::types::Map;
using kelm::types::Value;

// Both suffixes repeat the literals in meta_file_path and partial_file_path. They have to change
// together, or the directory scans below no longer recognise the files those functions name.
constexpr std::string_view kMetaSuffix = ".meta";
constexpr std::string_view kPartialSuffix = ".part";
// Store files hold backups among others: for the daemon's user alone.
constexpr mode_t kFileMode = 0600;

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.filetransfer"); }

// Takes the reason from errno, so it has to be called right after the failed call, before anything
// else can overwrite it.
std::system_error file_error(const std::string& what, const std::string& path) {
  return std::system_error(errno, std::generic_category(), fmt::format("{} '{}'", what, path));
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An absent text is written as JSON null and its key stays, because text_or_null rejects metadata
// in which a key is missing.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

std::optional<std::string> text_or_null(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr) throw kelm::exceptions::ValueError(fmt::format("Missing key '{}' in file metadata", key));
  if (value->is_null()) return std::nullopt;
  if (!value->is_string()) throw kelm::exceptions::ValueError(fmt::format("Key '{}' of file metadata is no text", key));
  return value->as_string();
}

std::int64_t integer(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr) throw kelm::exceptions::ValueError(fmt::format("Missing key '{}' in file metadata", key));
  if (!value->is_int()) throw kelm::exceptions::ValueError(fmt::format("Key '{}' of file metadata is no integer", key));
  return value->as_int();
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes all of `bytes` to `fd`.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  // write may take fewer bytes than offered: of 10 bytes it may accept 4, and the loop then offers
  // the remaining 6. A call interrupted by a signal is repeated, and empty input makes no call at
  // all.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw file_error("Failed to write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

kelm::system::UniqueFd create_anew(const std::string& path) {
  // An existing regular file is emptied and keeps its mode, since kFileMode applies on creation. A
  // symbolic link as the last path component makes the open fail.
  kelm::system::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd.get() < 0) throw file_error("Failed to create", path);
  return fd;
}

}  // namespace

fs::path storage_dir() { return kelm::utils::fixed_path(config::FILE_TRANSFER_STORAGE_DIR); }

// Reduces both accepted forms to 32 digits, lowers them and regroups them:
// 0123456789ABCDEF0123456789ABCDEF becomes 01234567-89ab-cdef-0123-456789abcdef. The version
// digits are not checked. Callers compare the result with their input: an empty result equals no
// text, so one comparison rejects both malformed ids and ids in another spelling.
std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? text[i] != '-' : !hex_digit(text[i])) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    for (const char c : text) {
      if (!hex_digit(c)) return std::nullopt;
    }
    digits = text;
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4), digits.substr(12, 4),
                     digits.substr(16, 4), digits.substr(20));
}

std::string FileMetaData::to_json() const {
  return kelm::types::json_encode(Value(Map{{"file_id", file_id},
                                            {"created", created},
                                            {"expires", expires},
                                            {"filename", optional_text(filename)},
                                            {"content_type", optional_text(content_type)},
                                            {"username", optional_text(username)}}));
}

FileMetaData FileMetaData::from_json(std::string_view text) {
  const Value value = kelm::types::json_decode(text);
  if (!value.is_map()) throw kelm::exceptions::ValueError("File metadata is no JSON object");
  const Map& map = value.as_map();
  FileMetaData meta;
  const auto id = text_or_null(map, "file_id");
  // A null id is rejected first. An upper-case or undashed id fails too, because file names are
  // built from this text and have to match the canonical spelling.
  if (!id || canonical_uuid(*id) != *id) throw kelm::exceptions::ValueError("Invalid file id in file metadata");
  meta.file_id = *id;
  meta.created = integer(map, "created");
  meta.expires = integer(map, "expires");
  meta.filename = text_or_null(map, "filename");
  meta.content_type = text_or_null(map, "content_type");
  meta.username = text_or_null(map, "username");
  return meta;
}

void FileMetaData::write_meta(const fs::path& store) const {
  const std::string path = meta_path(store).string();
  kelm::system::UniqueFd fd = create_anew(path);
  write_all(fd.get(), to_json(), path);
  // Some file systems report a failed write no earlier than at close, so the result is checked.
  // The descriptor is released first so that the destructor does not close it a second time.
  if (::close(fd.release()) != 0) throw file_error("Failed to write", path);
}

FileMetaData read_meta(const fs::path& path) {
  const auto text = kelm::system::read_text_file_if_exists(path.string());
  if (!text) throw std::system_error(ENOENT, std::generic_category(), fmt::format("No file '{}'", path.string()));
  return FileMetaData::from_json(*text);
}

namespace {

// The metadata of a new entry, written to the store (made when missing).
FileMetaData new_entry(const fs::path& store, const std::string& username, std::optional<std::string> filename,
                       std::optional<std::string> content_type, std::int64_t validity, bool with_data_file) {
  // Checked before the disk is touched, so a refused call leaves nothing behind.
  if (username.empty()) throw kelm::exceptions::KelmServicePermissionError("Permission denied");
  FileMetaData meta;
  // The fraction of the second is dropped. With created at 1000 and a validity of 86400, expires
  // is 87400, and the clean-up treats the entry as expired from that second on.
  meta.created = static_cast<std::int64_t>(now_seconds());
  meta.expires = meta.created + validity;
  meta.file_id = kelm::utils::new_uuid4();
  meta.filename = std::move(filename);
  meta.content_type = std::move(content_type);
  meta.username = username;
  std::error_code ec;
  if (!fs::is_directory(store, ec)) {
    // Only the last level: a missing parent means the machine is not set up for the store.
    if (!fs::create_directory(store, ec) && !fs::is_directory(store)) {
      // create_directory also returns false when another caller made the directory in the
      // meantime, so the second is_directory check decides whether this is a failure.
      throw std::system_error(ec, fmt::format("Failed to create directory '{}'", store.string()));
    }
  }
  // The data file comes first, so metadata written here never precedes it. A stop between the two
  // steps leaves data without metadata, which cleanup_file_storage removes. The explicit close
  // lets a failure throw.
  if (with_data_file) DataFileWriter(meta.file_path(store)).close();
  meta.write_meta(store);
  return meta;
}

// The entry id of a partial file's name, or none for other names.
std::optional<std::string> partial_file_id(const std::string& name) {
  constexpr std::string_view kBackupPartial = ".partial";
  std::string id;
  if (name.ends_with(kPartialSuffix)) {
    id = name.substr(0, name.size() - kPartialSuffix.size());
  } else if (name.starts_with('.') && name.ends_with(kBackupPartial)) {
    // A backup's name has 1 + 36 + 8 = 45 characters, which leaves the 36 of the id. For the bare
    // name ".partial" the length wraps around to a huge value, substr yields "partial", and the
    // UUID check below turns it down.
    id = name.substr(1, name.size() - 1 - kBackupPartial.size());
  } else {
    return std::nullopt;
  }
  if (canonical_uuid(id) != id) return std::nullopt;
  return id;
}

bool written_before(const fs::path& path, double time) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9 < time;
}

void remove_logged(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) log().error("Failed to delete '{}': {}", path.string(), ec.message());
}

}  // namespace

FileMetaData prepare_file(const fs::path& store, const std::string& username, std::optional<std::string> filename,
                          std::optional<std::string> content_type, std::int64_t validity) {
  return new_entry(store, username, std::move(filename), std::move(content_type), validity, true);
}

FileMetaData prepare_upload(const fs::path& store, const std::string& username, std::optional<std::string> filename,
                            std::optional<std::string> content_type, std::int64_t validity) {
  return new_entry(store, username, std::move(filename), std::move(content_type), validity, false);
}

// Works in two passes over one list of names: the first sorts the partial files by age, the second
// decides about each metadata file. The second needs both sets complete, so the passes cannot be
// merged.
void remove_unfinished_uploads(const fs::path& store, double started) {
  std::error_code ec;
  fs::directory_iterator entries(store, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw std::system_error(ec, fmt::format("Failed to read directory '{}'", store.string()));
  }
  // The names are copied before anything is deleted, so removals do not disturb the directory
  // iteration.
  std::set<std::string> names;
  for (const fs::directory_entry& entry : entries) names.insert(entry.path().filename().string());
  std::set<std::string> unfinished;
  std::set<std::string> under_way;
  for (const std::string& name : names) {
    const auto id = partial_file_id(name);
    if (!id) continue;
    if (written_before(store / name, started)) {
      unfinished.insert(*id);
      remove_logged(store / name);
    } else {
      under_way.insert(*id);
    }
  }
  for (const std::string& name : names) {
    if (!name.ends_with(kMetaSuffix)) continue;
    const std::string id = name.substr(0, name.size() - kMetaSuffix.size());
    // An id can be in both sets when it has an old and a new partial file; the transfer under way
    // wins and the entry stays.
    if (canonical_uuid(id) != id || under_way.contains(id)) continue;
    // The age test protects an upload whose metadata exists but whose partial file does not yet.
    // With started at 1000, metadata from 1005 without data is kept, while metadata from 990 is
    // removed.
    const bool without_data = !names.contains(id) && written_before(store / name, started);
    if (!unfinished.contains(id) && !without_data) continue;
    log().notice("Removing the unfinished upload '{}' of a stopped process", id);
    // Data goes before metadata: if the process stops in between, the next start finds old
    // metadata without data and finishes the removal.
    remove_logged(data_file_path(store, id));
    remove_logged(store / name);
  }
}

void delete_file(const fs::path& store, std::string_view file_id) {
  if (canonical_uuid(file_id) != file_id) throw kelm::exceptions::ValueError("Invalid file ID");
  // The data file is removed first. If that fails, the metadata is still there and the call can be
  // repeated.
  for (const fs::path& path : {data_file_path(store, file_id), meta_file_path(store, file_id)}) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw std::system_error(ec, fmt::format("Failed to delete '{}'", path.string()));
  }
}

// Collects the files and the names worth keeping first, then deletes the difference. Deletion goes
// by the collected list, so a name that appears after the scan is left alone.
void cleanup_file_storage(const fs::path& store) {
  const double now = now_seconds();
  fs::create_directories(store);
  std::vector<fs::path> noted;
  std::set<std::string> kept;
  for (const fs::directory_entry& entry : fs::directory_iterator(store)) {
    std::error_code ec;
    // Symbolic links are files of the directory too, whatever they point at.
    if (!entry.is_regular_file(ec) && !entry.is_symlink(ec)) continue;
    noted.push_back(entry.path());
    const std::string name = entry.path().filename().string();
    // Metadata behind a symbolic link is not read, so it keeps nothing: the link is removed, but
    // not its target.
    if (!name.ends_with(kMetaSuffix) || entry.is_symlink(ec)) continue;
    const std::string id = name.substr(0, name.size() - kMetaSuffix.size());
    if (canonical_uuid(id) != id) continue;
    try {
      if (static_cast<double>(read_meta(entry.path()).expires) > now) {
        // An unexpired entry protects three names, whether or not the files exist: its metadata,
        // its data and its partial file.
        kept.insert(name);
        kept.insert(id);
        kept.insert(id + std::string(kPartialSuffix));
      }
    } catch (const std::exception& error) {
      log().debug("Removing unreadable file metadata '{}': {}", entry.path().string(), error.what());
    }
  }
  for (const fs::path& path : noted) {
    if (kept.contains(path.filename().string())) continue;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) log().error("Failed to delete '{}': {}", path.string(), ec.message());
  }
}

// Finds a user's entries through their metadata and adds up the lengths of the data and partial
// files: 100 bytes of data and 50 in a partial file count as 150. Data without metadata belongs to
// no user and is not counted.
std::uint64_t stored_bytes(const fs::path& store, std::string_view username) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator entries(store, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    throw std::system_error(ec, fmt::format("Failed to read directory '{}'", store.string()));
  }
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kMetaSuffix) || entry.is_symlink(ec)) continue;
    const std::string id = name.substr(0, name.size() - kMetaSuffix.size());
    if (canonical_uuid(id) != id) continue;
    try {
      // A null user name differs from every given name, even an empty one, so such entries are
      // skipped.
      if (read_meta(entry.path()).username != username) continue;
    } catch (const std::exception&) {
      // Unreadable metadata is nobody's; the clean-up removes it.
      continue;
    }
    for (const fs::path& path : {data_file_path(store, id), partial_file_path(store, id)}) {
      struct stat status {};
      // A file that is not there adds nothing, and neither does a symbolic link.
      if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) total += static_cast<std::uint64_t>(status.st_size);
    }
  }
  return total;
}

bool out_of_space(const std::system_error& error) {
  const std::error_code& code = error.code();
  // The numbers below are errno values, which mean something else in other categories. file_error
  // uses the generic category, while file system calls may report in the system one.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return code.value() == ENOSPC || code.value() == EDQUOT || code.value() == EFBIG;
}

// path_ is declared before fd_ and so is initialised first; create_anew relies on that order.
DataFileWriter::DataFileWriter(const fs::path& path) : path_(path.string()), fd_(create_anew(path_)) {}

void DataFileWriter::write(std::string_view bytes) { write_all(fd_.get(), bytes, path_); }

void DataFileWriter::close() {
  if (fd_.get() < 0) return;
  if (::close(fd_.release()) != 0) throw file_error("Failed to write", path_);
}

// Creates the partial file at once. If that throws, the destructor does not run.
UploadFile::UploadFile(const fs::path& store, std::string_view file_id)
    : partial_(partial_file_path(store, file_id)), data_(data_file_path(store, file_id)) {
  writer_.emplace(partial_);
}

UploadFile::~UploadFile() {
  if (done_) return;
  // An exception leaving a destructor would end the process, so a failed removal is logged
  // instead.
  try {
    discard();
  } catch (const std::exception& error) {
    log().error("Failed to remove '{}': {}", partial_.string(), error.what());
  }
}

void UploadFile::write(std::string_view bytes) { writer_->write(bytes); }

void UploadFile::commit() {
  // Closing comes first so that a write error reported late stops the rename. If either step
  // throws, done_ stays false and the destructor removes the partial file.
  writer_->close();
  if (::rename(partial_.c_str(), data_.c_str()) != 0) throw file_error("Failed to rename", partial_.string());
  done_ = true;
}

void UploadFile::discard() {
  // Set before the steps that can fail, so the destructor does not try again after an error. The
  // writer is gone afterwards, so neither write nor commit may follow. After a commit this finds
  // no partial file and leaves the data alone.
  done_ = true;
  writer_.reset();
  if (::unlink(partial_.c_str()) != 0 && errno != ENOENT) throw file_error("Failed to delete", partial_.string());
}

DataFileReader::DataFileReader(const fs::path& path)
    : path_(path.string()), fd_(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
  if (fd_.get() < 0) throw file_error("Failed to open", path_);
  struct stat status {};
  // Asks the open descriptor, not the path, so type, size and time describe the file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd_.get(), &status) != 0) throw file_error("Failed to read", path_);
  // Opening a directory for reading succeeds, so the type has to be checked separately.
  if (!S_ISREG(status.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "Not a regular file");
  size_ = static_cast<std::uint64_t>(status.st_size);
  modified_ = static_cast<std::int64_t>(status.st_mtim.tv_sec);
}

// Repeats short reads until `size` bytes are there or the file ends, so a shorter result means the
// end was reached. Asked for 10 bytes with 6 left, it gets 6, then 0, and cuts the buffer to 6.
std::string DataFileReader::read(std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd_.get(), bytes.data() + filled, size - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw file_error("Failed to read", path_);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace vozarerid::filetransfer
