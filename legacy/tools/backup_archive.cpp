/*
 * Stores parts of a system in a tar archive (configuration directory, file and DHCP backends,
 * MySQL dumps) and puts them back. The public class forwards to its Impl, whose constructor opens
 * the archive and which holds the descriptor, system facts, checksums and member names that later
 * calls share. Writing appends content and collects a SHA-1 digest per file; close() has to come
 * last, as it stores the digests and facts as control members. Opening for reading scans the whole
 * archive for those two members, and verifying or restoring then starts fresh passes. File
 * restores check their members in one pass and write in a second.
 */
#include "legacy/tools/backup_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/process.hpp"
#include "common/system/unique_fd.hpp"
#include "common/utils/file_hash.hpp"
#include "common/utils/text.hpp"
#include "legacy/backend/backend_config.hpp"
#include "legacy/tools/mysql_defaults_file.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::tools {

namespace fs = std::filesystem;
using exceptions::KelmBackupBackendNotFound;
using exceptions::KelmBackupFileError;
using exceptions::KelmBackupFileNotFound;
using kelm::system::UniqueFd;
using util::general_logger;

namespace {

// Opening for reading fails unless both control members are present as regular files. Neither name
// starts with "CONTENT", so verify() and the restores pass over them.
constexpr std::string_view kChecksumsMember = "CONTROL/checksums";
constexpr std::string_view kSysinfoMember = "CONTROL/sysinfo";
// Read and write unit of member data and archive bytes.
constexpr std::size_t kArchiveIoBlock = 1 << 20;
// Control members are read into memory: larger ones are refused.
constexpr la_int64_t kMaxControlMemberSize = la_int64_t{64} << 20;
// Identical error lines of a dump in a row that stop it.
constexpr std::size_t kDumpErrorWindow = 10;

// The error number is a parameter so that a caller can save errno before a cleanup call overwrites
// it, as add_path() does around closedir().
[[noreturn]] void fail_backup_file(int error, std::string_view what, const std::string& path) {
  throw KelmBackupFileError(fmt::format("{} '{}': {}", what, path, std::strerror(error)));
}

// Whether `name` is `prefix` or lies below it, component-wise.
bool member_below(std::string_view name, std::string_view prefix) {
  // The character after the prefix decides: "CONTENT/CONF" covers itself and "CONTENT/CONF/a", but
  // not "CONTENT/CONFIG", which has an 'I' at index 12. In the same way "CONTENT/BACKENDS/FILE"
  // does not cover "CONTENT/BACKENDS/FILE_HOSTKEYS". The prefix is expected without a trailing
  // slash.
  return name.starts_with(prefix) && (name.size() == prefix.size() || name[prefix.size()] == '/');
}

// A member name without leading "./" and trailing "/", as the readers compare names.
std::string normalized_member_name(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (name.size() > 1 && name.ends_with('/')) name.pop_back();
  // "./a/b/" has become "a/b" here and "./" an empty name, while a lone "/" is kept.
  return name;
}

// Works on the text alone: "/etc//a/./b/" becomes "/etc/a/b", and links on disk are not resolved.
// Dropping the trailing slash lets member_below() match a directory against the same directory
// written with one.
std::string path_text(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// Deleters for unique_ptr, so that an exception thrown in the middle of a pass still frees the
// libarchive handle.
struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
// For entries made with archive_entry_new(). The entry that archive_read_next_header() returns
// belongs to the reading handle and must not be freed this way.
struct ArchiveEntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Hard links are counted as `other`, like devices and pipes, so check_members() refuses them
// within a restored target.
enum class BackupMemberKind { file, directory, symlink, other };

// One member's header as a restore needs it.
struct BackupMember {
  // next() sets every field for each member, so one object can serve a whole pass without keeping
  // values of the member before.
  std::string name;
  BackupMemberKind kind = BackupMemberKind::other;
  // Empty for anything but a symbolic link.
  std::string link_target;
  // Permission bits alone; the file type is in `kind`.
  mode_t mode = 0;
  time_t mtime = 0;
  // Empty when the header names no user or group; member_owner() then uses the numeric ids.
  std::string uname;
  std::string gname;
  la_int64_t uid = -1;
  la_int64_t gid = -1;
};

// One pass over the archive from its start.
class BackupReader {
 public:
  // Rewinds the descriptor and opens it as a tar archive. Readers on one descriptor share its file
  // position, so one pass has to be over before the next reader is made.
  BackupReader(int fd, const std::string& options) : handle_(archive_read_new()) {
    if (!handle_) throw std::bad_alloc();
    // Seeking back fails only on a stream, which is then read once.
    ::lseek(fd, 0, SEEK_SET);
    archive* a = handle_.get();
    // Built-in gzip and bzip2 only: a warning means libarchive would start an outside program.
    if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_filter_bzip2(a) != ARCHIVE_OK) {
      throw KelmBackupFileError("Compressed backup archives are not supported by this build");
    }
    // Tar is the one format enabled; others that libarchive knows, such as zip, are not tried.
    archive_read_support_format_tar(a);
    // Options go in before the open, once the filters and the format they may address are
    // registered. Even a warning about them counts as a failure.
    if (!options.empty() && archive_read_set_options(a, options.c_str()) != ARCHIVE_OK) fail();
    if (archive_read_open_fd(a, fd, kArchiveIoBlock) != ARCHIVE_OK) fail();
  }

  // The next member's header; false at the archive's end.
  bool next(BackupMember& member) {
    // The entry stays owned by the handle and is reused for the next header, so everything a
    // restore needs is copied into `member`.
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(handle_.get(), &entry);
    if (rc == ARCHIVE_EOF) return false;
    // The codes of libarchive fall with severity: OK is 0, WARN -20, FAILED -25 and FATAL -30. A
    // header read with a mere warning is therefore still used.
    if (rc < ARCHIVE_WARN) fail();
    const char* name = archive_entry_pathname(entry);
    member.name = normalized_member_name(name != nullptr ? name : "");
    const char* target = nullptr;
    // Tested before the file type, because the header of a hard link can look like that of a
    // regular file although it only refers to another member.
    if (archive_entry_hardlink(entry) != nullptr) {
      member.kind = BackupMemberKind::other;
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          member.kind = BackupMemberKind::file;
          break;
        case AE_IFDIR:
          member.kind = BackupMemberKind::directory;
          break;
        case AE_IFLNK:
          member.kind = BackupMemberKind::symlink;
          target = archive_entry_symlink(entry);
          break;
        default:
          member.kind = BackupMemberKind::other;
      }
    }
    // Assigned for every kind, so that the target of an earlier link does not stay behind in the
    // reused object.
    member.link_target = target != nullptr ? target : "";
    member.mode = archive_entry_perm(entry);
    member.mtime = archive_entry_mtime(entry);
    const char* uname = archive_entry_uname(entry);
    const char* gname = archive_entry_gname(entry);
    member.uname = uname != nullptr ? uname : "";
    member.gname = gname != nullptr ? gname : "";
    member.uid = archive_entry_uid(entry);
    member.gid = archive_entry_gid(entry);
    // -1 marks a header without a size. Such a member passes the size test on the header in
    // open_for_reading() and is limited there while its data arrives.
    size_ = archive_entry_size_is_set(entry) != 0 ? archive_entry_size(entry) : -1;
    return true;
  }

  la_int64_t size() const { return size_; }

  // Hands the current member's data to `sink(data, size)` in order, holes of sparse members as
  // zeros; returns the byte count.
  template <typename Sink>
  std::uint64_t read_data(Sink&& sink) {
    // Counts the bytes given to `sink` so far, zeros for holes included, and is thus also the
    // offset at which the next block is expected.
    std::uint64_t position = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int rc = archive_read_data_block(handle_.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) return position;
      if (rc < ARCHIVE_WARN) fail();
      // The sinks digest or append what they get and cannot go back, so a block that starts before
      // the current position ends the pass.
      if (offset < 0 || static_cast<std::uint64_t>(offset) < position) {
        throw KelmBackupFileError("Failed to read backup archive: member data out of order");
      }
      // One block of zeros shared by all readers; a hole is handed out in pieces of at most its
      // size. With position 0 and a first block at offset 2,500,000 the pieces are 1,048,576,
      // 1,048,576 and 402,848 bytes.
      static const std::vector<char> zeros(kArchiveIoBlock);
      while (position < static_cast<std::uint64_t>(offset)) {
        const std::size_t gap = std::min<std::uint64_t>(zeros.size(), static_cast<std::uint64_t>(offset) - position);
        sink(zeros.data(), gap);
        position += gap;
      }
      sink(static_cast<const char*>(block), size);
      position += size;
    }
  }

 private:
  // The message lives in the handle and can be null, for which a fixed text is used. Formatting
  // copies it before the handle goes away with the exception.
  [[noreturn]] void fail() {
    const char* text = archive_error_string(handle_.get());
    throw KelmBackupFileError(fmt::format("Failed to read backup archive: {}", text != nullptr ? text : "unknown error"));
  }

  // Freeing the handle leaves the descriptor open, since archive_read_open_fd() does not take it
  // over. That is what lets verify() and each restore pass make a new reader on the same
  // descriptor.
  std::unique_ptr<archive, ArchiveReadFree> handle_;
  la_int64_t size_ = -1;
};

// The components of `relative` (a member name after its prefix) below a destination, empty and
// "." ones dropped; a ".." refuses the member.
std::vector<std::string> destination_components(const std::string& member_name, std::string_view relative) {
  // "/a/./b//c" gives a, b and c. An empty result means the destination itself, as for a member
  // whose name is exactly the prefix.
  std::vector<std::string> components;
  for (std::string& part : utils::split(relative, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      throw KelmBackupFileError(fmt::format("Refused archive member {}: it leads outside the destination", member_name));
    }
    components.push_back(std::move(part));
  }
  return components;
}

// A file removed at the end of the scope.
struct RemovedPath {
  // An empty path removes nothing, so clearing it hands the file on to someone else, as
  // extract_to_temporary() does. Copying is deleted because each copy would unlink the same path.
  std::string path;
  RemovedPath() = default;
  explicit RemovedPath(std::string p) : path(std::move(p)) {}
  RemovedPath(const RemovedPath&) = delete;
  RemovedPath& operator=(const RemovedPath&) = delete;
  ~RemovedPath() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// A new owner-only file in `dir`, created exclusively.
std::pair<UniqueFd, std::string> new_temporary_file(const fs::path& dir, std::string_view stem) {
  // mkostemp() replaces the six X in the string itself, so `path` holds the real name afterwards.
  // Nothing removes the file here; callers put its path into a RemovedPath.
  std::string path = (dir / fmt::format("{}-XXXXXX", stem)).string();
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) fail_backup_file(errno, "Failed to create temporary file", path);
  return {std::move(fd), std::move(path)};
}

// write() may take less than it is given: if 600 of 1000 bytes are taken, the loop goes on with
// the remaining 400. An interrupted call is repeated, and `path` only serves the error message.
void write_fully(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_backup_file(errno, "Failed to write", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The user and group ids a restored member gets: those of its owner names where this system
// knows them, else its numeric ids.
std::pair<uid_t, gid_t> member_owner(const BackupMember& member) {
  // User and group are resolved separately, so one can come from its name and the other from its
  // number. A member stored with uid 33 and the name "www-data" gets whatever uid "www-data" has
  // on this system, and 33 if the name is unknown or the lookup fails.
  uid_t uid = static_cast<uid_t>(member.uid);
  gid_t gid = static_cast<gid_t>(member.gid);
  // Holds the strings of a looked-up record. The group lookup may overwrite those of the user
  // lookup, as only the numeric id is kept from each.
  std::vector<char> buffer(16384);
  if (!member.uname.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(member.uname.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      uid = found->pw_uid;
    }
  }
  if (!member.gname.empty()) {
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(member.gname.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      gid = found->gr_gid;
    }
  }
  return {uid, gid};
}

// Sets owner, mode and (for files) times of a restored entry; failures are warnings.
void restore_metadata(int fd, const BackupMember& member, const std::string& path, bool with_times) {
  // The owner is set first because changing it can clear the set-user-ID and set-group-ID bits,
  // which the mode set afterwards puts back. The first failure skips the later steps: a file whose
  // owner cannot be set keeps the mode it had instead of getting the stored one under the wrong
  // owner.
  const auto [uid, gid] = member_owner(member);
  int error = 0;
  if (::fchown(fd, uid, gid) != 0) error = errno;
  if (error == 0 && ::fchmod(fd, member.mode & 07777) != 0) error = errno;
  if (error == 0 && with_times) {
    // Access time and modification time, in this order. Both get the stored modification time in
    // whole seconds, since no access time is kept.
    const timespec times[2] = {{member.mtime, 0}, {member.mtime, 0}};
    if (::futimens(fd, times) != 0) error = errno;
  }
  if (error != 0) general_logger().warning("Failed to restore file permissions on {}: {}", path, std::strerror(error));
}

// The argument that tells a MySQL client where the server is.
std::string mysql_address_option(const std::string& address) {
  // "/run/mysqld/mysqld.sock" becomes "--socket=/run/mysqld/mysqld.sock", and "db1" becomes
  // "--host=db1". Callers leave the option out for an empty address.
  return address.starts_with('/') ? "--socket=" + address : "--host=" + address;
}

// A MySQL identifier in backticks, a backtick inside doubled.
std::string quoted_identifier(std::string_view name) {
  // The name a`b comes out as `a``b`. Without the doubling a backtick in the name would end the
  // identifier early in the statements that drop and create the database.
  std::string quoted = "`";
  for (char c : name) {
    quoted += c;
    if (c == '`') quoted += '`';
  }
  return quoted + "`";
}

// A missing key and a value that is not a string, such as a number, both give an empty text, so a
// caller cannot tell them from a setting left empty.
std::string setting_text(const types::Map& config, std::string_view key) {
  const types::Value* value = config.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Reads the backend table of the running system.
std::vector<BackupBackend> read_backend_table(const BackupLocations& where) {
  // A missing directory and two backends of one name stop the reading. A dispatch file or a single
  // backend file that cannot be read costs a warning, and the rest of the table is still built.
  std::error_code ec;
  if (!fs::is_directory(where.backend_config_dir, ec)) {
    throw KelmBackupFileError(fmt::format("Could not read backend configuration: Missing directory \"{}\"",
                                          where.backend_config_dir.string()));
  }
  // Stays empty when the dispatch configuration cannot be read. Every backend then counts as not
  // in use, and a call limited to dispatched backends selects none.
  std::set<std::string> dispatched;
  try {
    backend::BackendDispatchConfigFile dispatch(types::Value(where.dispatch_file.string()));
    dispatched = dispatch.getUsedBackends();
  } catch (const std::exception& error) {
    general_logger().warning("Could not read dispatch configuration: {}", error.what());
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(where.backend_config_dir, ec)) {
    const std::string file_name = entry.path().filename().string();
    if (file_name.ends_with(".conf") && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // Directory listings come in no defined order; sorting gives the table, and with it the order of
  // backup and restore, a fixed one.
  std::sort(files.begin(), files.end());
  std::vector<BackupBackend> table;
  for (const fs::path& file : files) {
    const std::string file_name = file.filename().string();
    BackupBackend backend;
    // The name ends at the first dot and is lowercased, so "File.conf" and "file.old.conf" both
    // give "file" and are caught as duplicates below.
    backend.name = utils::to_lower(file_name.substr(0, file_name.find('.')));
    try {
      const types::Map settings = backend::loadBackendConfig(file.string());
      backend.module = utils::to_lower(setting_text(settings, "module"));
      if (const types::Value* config = settings.find("config"); config != nullptr && config->is_map()) {
        backend.config = config->as_map();
      }
    } catch (const std::exception& error) {
      general_logger().warning("Failed to read backend config \"{}\": {}", file_name, error.what());
      // A backend that fails to load is left out of the table and takes no part in the test for
      // duplicate names.
      continue;
    }
    // The name is the backend's directory in the archive, so two backends of one module with the
    // same name would store their members in one place.
    if (std::any_of(table.begin(), table.end(), [&](const BackupBackend& b) { return b.name == backend.name; })) {
      throw KelmBackupFileError("Multiple backends with the same name are not supported.");
    }
    backend.dispatch = dispatched.contains(backend.name);
    table.push_back(std::move(backend));
  }
  return table;
}

// One part of the archive that a restore writes: the members named `prefix` or below it, each
// restored below the directory `destination` (a tree) or, for a single file, to `destination`.
struct RestoreTarget {
  // Given without a trailing slash, as member_below() expects it.
  std::string prefix;
  fs::path destination;
  // When set, directories below the prefix are skipped and the file goes to `destination` whatever
  // it is called in the archive.
  bool single_file = false;
  // Filled by the check pass.
  std::size_t members = 0;
};

// The target a member belongs to; targets.size() for none.
std::size_t target_of(const std::vector<RestoreTarget>& targets, const std::string& name) {
  // The first target that matches wins. The component-wise comparison keeps a backend "a" from
  // claiming the members of a backend "ab".
  std::size_t index = 0;
  while (index < targets.size() && !member_below(name, targets[index].prefix)) ++index;
  return index;
}

}  // namespace

// Builds "<hostname>_<kelmVersion>_<local time>.tar", followed by the compression after a dot if
// there is one. A fact that is not in the list leaves its part empty, and the underscores stay.
std::string backup_archive_file_name(const SystemFacts& facts, const std::string& compression,
                                     std::chrono::system_clock::time_point now) {
  auto fact = [&](std::string_view key) {
    for (const auto& [k, v] : facts) {
      if (k == key) return v;
    }
    return std::string();
  };
  // The remainder is the part below one second: a count of 5,000,250 microseconds gives 250.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // std::tm counts years from 1900 and months from 0, hence the two additions.
  std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Padded to six digits, so that names of the same second sort by time: 250 microseconds after
  // 07:08:09 gives "07-08-09.000250". On a full second the fraction is left out.
  if (micros != 0) stamp += fmt::format(".{:06}", micros);
  std::string name = fmt::format("{}_{}_{}.tar", fact("hostname"), fact("kelmVersion"), stamp);
  if (!compression.empty()) name += "." + compression;
  return name;
}

// The state and the steps behind KelmBackupArchive. `mode` and `closed` decide which operations
// are allowed, and members reach the archive through write_header() or leave it through a
// BackupReader.
struct KelmBackupArchive::Impl {
  // Held by reference, so the system layer has to outlive the archive object.
  const system::System& layer;
  BackupArchiveOptions options;
  fs::path tempdir;
  std::string name;
  std::string mode;
  std::string compression;
  // Empty when the caller passed a descriptor, which is then neither synced nor closed here.
  // Declared before the writer and so destroyed after it: freeing an unclosed writer may still
  // write to the descriptor, which has to be open at that time.
  UniqueFd owned_fd;
  // The descriptor in use, either that of `owned_fd` or the caller's.
  int fd = -1;
  // Freeing it unclosed ends the archive without control members, so that an archive never
  // closed never passes for a whole one.
  std::unique_ptr<archive, ArchiveWriteFree> writer;
  // Set as the last step of close(); require_writing() and require_reading() refuse from then on.
  bool closed = false;
  // Collected from the running system for a new archive, taken from the sysinfo member for an
  // existing one.
  SystemFacts facts;
  // Keeps the order of recording and is what close() writes out. `checksum_index` holds the
  // digests by name for lookups, and record_checksum() fills both.
  ChecksumList checksum_list;
  std::unordered_map<std::string, std::string> checksum_index;
  // Every member's name, in archive order.
  std::vector<std::string> member_names;
  // Unset after opening for reading if the backend configuration could not be read; backends()
  // then tries again.
  std::optional<std::vector<BackupBackend>> backend_table;
  // Names found so far by id. An id without a name is kept as an empty string, so that a tree of
  // such files does not repeat the lookup for each of them.
  std::map<uid_t, std::string> user_names;
  std::map<gid_t, std::string> group_names;
  // Shared by add_file() and restore_file_to(), so neither may run while the other is using it.
  std::vector<char> buffer = std::vector<char>(kArchiveIoBlock);

  // Sorts out target and mode, then opens the archive. An exception from here leaves no object,
  // and members already set up, such as `owned_fd`, are released.
  Impl(const system::System& system_layer, BackupArchiveOptions given) : layer(system_layer), options(std::move(given)) {
    tempdir = options.tempdir.value_or(fs::temp_directory_path());
    const bool has_target = options.name.has_value() || options.fileobj >= 0;
    if (has_target && !options.mode) throw exceptions::ValueError("A mode is required with a backup archive");
    // "w:gz" splits into mode "w" and compression "gz", and a plain "w" leaves the compression
    // empty. "w:" is refused, because a colon has to be followed by gz or bz2. When reading, the
    // compression part has no effect: the reader enables both filters and finds out by itself.
    const std::string full_mode = options.mode.value_or("w");
    const std::size_t colon = full_mode.find(':');
    mode = full_mode.substr(0, colon);
    compression = colon == std::string::npos ? "" : full_mode.substr(colon + 1);
    if ((mode != "r" && mode != "w") || (colon != std::string::npos && compression != "gz" && compression != "bz2")) {
      throw exceptions::ValueError(fmt::format("Invalid backup archive mode '{}'", full_mode));
    }
    if (!has_target && mode != "w") throw exceptions::ValueError("Only a new backup archive is opened without a path");

    if (mode == "w") {
      // Both before the file exists, so that a failure leaves none behind.
      facts = getSysInfo(layer);
      backend_table = read_backend_table(options.locations);
      open_for_writing();
    } else {
      // Sysinfo, checksums and verify() do not need the configuration of this system, so an
      // archive can be opened where that is missing. A restore that works on backends asks for the
      // table again and fails there.
      open_for_reading();
      try {
        backend_table = read_backend_table(options.locations);
      } catch (const KelmBackupFileError& error) {
        general_logger().warning("{}", error.what());
      }
    }
  }

  // Three kinds of target: a descriptor from the caller, a given path, or a generated name in the
  // temporary directory. All three then share the same writer setup.
  void open_for_writing() {
    if (options.fileobj >= 0) {
      fd = options.fileobj;
      name = options.name.value_or("");
    } else if (options.name) {
      name = *options.name;
      std::error_code ec;
      // symlink_status() looks at the name itself, so even a link that leads nowhere counts as
      // existing.
      if (fs::exists(fs::symlink_status(name, ec))) throw KelmBackupFileError("Backup files are immutable.");
      // O_EXCL settles the case of a file that appears after the test above: the open then fails
      // with EEXIST. The mode 0600 leaves the archive to its owner alone.
      owned_fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (owned_fd.get() < 0) {
        if (errno == EEXIST) throw KelmBackupFileError("Backup files are immutable.");
        fail_backup_file(errno, "Failed to create backup archive", name);
      }
      fd = owned_fd.get();
    } else {
      // Two archives of the same microsecond: the later one takes the next free moment.
      for (int attempt = 0; fd < 0; ++attempt) {
        name = (tempdir / backup_archive_file_name(facts, compression, std::chrono::system_clock::now())).string();
        owned_fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (owned_fd.get() >= 0) {
          fd = owned_fd.get();
        } else if (errno != EEXIST || attempt > 100) {
          // Each round builds the name from the clock anew. Names already taken are passed over up
          // to attempt 100, so the 102nd collision in a row is reported, while any other error is
          // reported at once.
          fail_backup_file(errno, "Failed to create backup archive", name);
        }
      }
    }
    writer.reset(archive_write_new());
    if (!writer) throw std::bad_alloc();
    archive* a = writer.get();
    // Restricted pax writes plain ustar headers and adds extended ones just for entries that need
    // them, such as very long names. Format, filter and options all have to be set before the open
    // below.
    archive_write_set_format_pax_restricted(a);
    int rc = ARCHIVE_OK;
    if (compression == "gz") rc = archive_write_add_filter_gzip(a);
    if (compression == "bz2") rc = archive_write_add_filter_bzip2(a);
    if (rc != ARCHIVE_OK) throw KelmBackupFileError("Compressed backup archives are not supported by this build");
    archive_write_set_bytes_per_block(a, static_cast<int>(kArchiveIoBlock));
    // A last block size of 1 leaves the end of the output unpadded; otherwise it could be filled
    // up to the full 1 MiB block set in the line before.
    archive_write_set_bytes_in_last_block(a, 1);
    if (!options.tar_options.empty() && archive_write_set_options(a, options.tar_options.c_str()) != ARCHIVE_OK) {
      fail_write();
    }
    if (archive_write_open_fd(a, fd) != ARCHIVE_OK) fail_write();
  }

  // Makes a full pass, because the control members come last in archives written by close() and
  // the name of each member is wanted for the has-operations.
  void open_for_reading() {
    if (options.fileobj >= 0) {
      fd = options.fileobj;
      name = options.name.value_or("");
    } else {
      // The constructor refuses mode "r" without a name or descriptor, so a name is set in this
      // branch.
      name = *options.name;
      owned_fd.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
      if (owned_fd.get() < 0) {
        if (errno == ENOENT) throw KelmBackupFileNotFound("Cannot read from nonexisting file.");
        fail_backup_file(errno, "Failed to open backup archive", name);
      }
      fd = owned_fd.get();
    }
    // Optional, so that a missing member can be told from an empty one.
    std::optional<std::string> sysinfo_text;
    std::optional<std::string> checksums_text;
    BackupReader reader(fd, options.tar_options);
    BackupMember member;
    while (reader.next(member)) {
      member_names.push_back(member.name);
      const bool sysinfo = member.name == kSysinfoMember;
      // A control member that is not a regular file is ignored and thus reported as missing below.
      // If a name occurs twice, the later member replaces the text of the earlier one.
      if ((!sysinfo && member.name != kChecksumsMember) || member.kind != BackupMemberKind::file) continue;
      if (reader.size() > kMaxControlMemberSize) {
        throw KelmBackupFileError(fmt::format("Backup archive member {} is too large", member.name));
      }
      std::string text;
      reader.read_data([&](const char* data, std::size_t size) {
        // The limit of 67,108,864 bytes is applied again to the data as it arrives, since a header
        // without a size reports -1 and passes the test above.
        if (text.size() + size > static_cast<std::size_t>(kMaxControlMemberSize)) {
          throw KelmBackupFileError(fmt::format("Backup archive member {} is too large", member.name));
        }
        text.append(data, size);
      });
      (sysinfo ? sysinfo_text : checksums_text) = std::move(text);
    }
    if (!sysinfo_text) throw KelmBackupFileError(fmt::format("Backup archive has no member {}", kSysinfoMember));
    if (!checksums_text) throw KelmBackupFileError(fmt::format("Backup archive has no member {}", kChecksumsMember));
    facts = read_system_facts(*sysinfo_text);
    for (auto& [member_name, digest] : read_checksums(*checksums_text)) record_checksum(member_name, digest);
  }

  // If a name is recorded twice, the list keeps both entries while the index keeps the later
  // digest.
  void record_checksum(const std::string& member_name, const std::string& digest) {
    checksum_list.emplace_back(member_name, digest);
    checksum_index.insert_or_assign(member_name, digest);
  }

  // Writes a member's header; its name counts for the has-operations from now on.
  void write_header(archive_entry* entry) {
    // The name is listed once its header is written, in the normalized form a reader would
    // produce, so has-operations answer alike for an archive being written and one read back.
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) fail_write();
    member_names.push_back(normalized_member_name(archive_entry_pathname(entry)));
  }

  [[noreturn]] void fail_write() {
    const char* text = archive_error_string(writer.get());
    throw KelmBackupFileError(
        fmt::format("Failed to write backup archive '{}': {}", name, text != nullptr ? text : "unknown error"));
  }

  // Once loaded the table is kept for the life of the object, so later changes to the backend
  // configuration go unnoticed.
  const std::vector<BackupBackend>& backends() {
    if (!backend_table) backend_table = read_backend_table(options.locations);
    return *backend_table;
  }

  // The backends of one module the backup or restore works on.
  std::vector<BackupBackend> backends_of(std::string_view module, bool dispatched_only, bool backing_up) {
    // Returns copies in table order. Module names are lowercased in the table, so `module` has to
    // be given in lower case. Backends not in use are included unless `dispatched_only` is set,
    // with a warning when they are backed up.
    std::vector<BackupBackend> chosen;
    for (const BackupBackend& backend : backends()) {
      if (backend.module != module || (dispatched_only && !backend.dispatch)) continue;
      if (backing_up && !backend.dispatch) {
        general_logger().warning("Backing up backend {} although it's currently not in use.", backend.name);
      }
      chosen.push_back(backend);
    }
    return chosen;
  }

  // No member may follow the two that close() writes, so each backup operation calls this before
  // it does anything else.
  void require_writing() const {
    if (mode != "w" || closed) throw KelmBackupFileError("Backup archive is not open for writing.");
  }

  // close() gives up the owned descriptor that a new pass would have to rewind, so reading after
  // it is refused.
  void require_reading() const {
    if (mode != "r" || closed) throw KelmBackupFileError("Backup archive is not open for reading.");
  }

  // ---- Writing ----

  const std::string& user_name(uid_t uid) {
    // try_emplace() inserts an empty name for an id not seen before, and a successful lookup fills
    // it in. The returned reference stays valid, since later insertions into a std::map do not
    // move its elements.
    auto [it, fresh] = user_names.try_emplace(uid);
    if (fresh) {
      std::vector<char> scratch(16384);
      passwd entry{};
      passwd* found = nullptr;
      if (::getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
        it->second = found->pw_name;
      }
    }
    return it->second;
  }

  // Same scheme as user_name(), with the group database.
  const std::string& group_name(gid_t gid) {
    auto [it, fresh] = group_names.try_emplace(gid);
    if (fresh) {
      std::vector<char> scratch(16384);
      group entry{};
      group* found = nullptr;
      if (::getgrgid_r(gid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
        it->second = found->gr_name;
      }
    }
    return it->second;
  }

  // Fills the header from `st`, whose st_mode carries the file type along with the permission
  // bits.
  std::unique_ptr<archive_entry, ArchiveEntryFree> new_entry(const std::string& member_name, const struct stat& st) {
    std::unique_ptr<archive_entry, ArchiveEntryFree> entry(archive_entry_new());
    if (!entry) throw std::bad_alloc();
    archive_entry_set_pathname(entry.get(), member_name.c_str());
    archive_entry_set_mode(entry.get(), st.st_mode);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    archive_entry_set_uid(entry.get(), st.st_uid);
    archive_entry_set_gid(entry.get(), st.st_gid);
    archive_entry_set_uname(entry.get(), user_name(st.st_uid).c_str());
    archive_entry_set_gname(entry.get(), group_name(st.st_gid).c_str());
    // Right for directories and links, which carry no data; add_file() puts in the real size
    // before the header is written.
    archive_entry_set_size(entry.get(), 0);
    return entry;
  }

  // Adds `path` under the archive name made by replacing the leading `source` of the path by
  // `target` below "CONTENT/".
  void add_content(const fs::path& path, const fs::path& source, const std::string& target) {
    // With path "/etc/dhcp/dhcpd.conf", source "/etc/dhcp" and target "BACKENDS/DHCP/x" the member
    // is "CONTENT/BACKENDS/DHCP/x/dhcpd.conf". When path and source are equal nothing is left
    // over, and the member is named exactly after the target.
    const std::string path_string = path_text(path);
    const std::string source_string = path_text(source);
    std::string relative;
    if (member_below(path_string, source_string)) {
      relative = path_string.substr(source_string.size());
    } else {
      // Used when the path does not lie below the source, such as a bare "dhcpd.conf", whose
      // parent path is empty: it becomes "/dhcpd.conf".
      relative = "/" + path_string;
    }
    std::vector<std::pair<dev_t, ino_t>> walk;
    add_path(path_string, "CONTENT/" + target + relative, walk);
  }

  // Stores one path and, for a directory, everything below it by recursion. `walk` holds device
  // and inode of the directories being stored from the starting point down to this one.
  void add_path(const std::string& path, const std::string& member_name,
                std::vector<std::pair<dev_t, ino_t>>& walk) {
    struct stat st {};
    struct stat target {};
    // lstat() describes the entry itself, and for a link stat() looks at its target too, so a link
    // that leads nowhere is skipped like a missing file.
    if (::lstat(path.c_str(), &st) != 0 || (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) != 0)) {
      general_logger().info("'{}' does not exist. Skipping.", path);
      return;
    }
    // add_file() opens the file and takes the header data from the open descriptor, so `st` is not
    // passed on.
    if (S_ISREG(st.st_mode)) return add_file(path, member_name);
    auto entry = new_entry(member_name, st);
    bool descend = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path link = fs::read_symlink(path, ec);
      if (ec) fail_backup_file(ec.value(), "Cannot read link", path);
      archive_entry_set_symlink(entry.get(), link.c_str());
      // A link to a file is stored as a link alone. For a link to a directory the entries of that
      // directory follow under the name of the link; restore_members() skips them when it has
      // restored the link itself.
      descend = S_ISDIR(target.st_mode);
    } else if (!S_ISDIR(st.st_mode)) {
      general_logger().warning("'{}' is neither a file, a directory nor a link. Skipping.", path);
      return;
    }
    write_header(entry.get());
    if (!descend) return;

    const struct stat& dir = S_ISLNK(st.st_mode) ? target : st;
    const std::pair<dev_t, ino_t> id{dir.st_dev, dir.st_ino};
    // Compares with the directories above, not with all stored ones: a link back to an ancestor is
    // stored but not entered, while a directory reached over two separate branches is stored
    // twice.
    if (std::find(walk.begin(), walk.end(), id) != walk.end()) {
      general_logger().warning("Not descending into '{}': it leads back into a directory being stored", path);
      return;
    }
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) fail_backup_file(errno, "Cannot list directory", path);
    // All names are read and the listing is closed before the recursion starts, so a deep tree
    // does not keep one open directory per level.
    std::vector<std::string> entries;
    // readdir() returns null both at the end and on an error, and just the error sets errno.
    // Clearing it first makes the two distinguishable.
    errno = 0;
    while (const dirent* item = ::readdir(listing)) {
      const std::string_view item_name = item->d_name;
      if (item_name != "." && item_name != "..") entries.emplace_back(item_name);
    }
    // Saved at once, as closedir() may change errno.
    const int error = errno;
    ::closedir(listing);
    if (error != 0) fail_backup_file(error, "Cannot list directory", path);
    // The directory counts as an ancestor just while its entries are being stored.
    walk.push_back(id);
    for (const std::string& item : entries) add_path(path + "/" + item, member_name + "/" + item, walk);
    walk.pop_back();
  }

  // A file with its digest, read once: what is stored is what is digested.
  void add_file(const std::string& path, const std::string& member_name) {
    // add_path() saw a regular file; if a link has taken its place since, O_NOFOLLOW makes the
    // open fail.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) fail_backup_file(errno, "Cannot add to backup archive", path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail_backup_file(errno, "Cannot add to backup archive", path);
    // Size, owner and mode come from the open descriptor, so they belong to the very file whose
    // data is read below.
    auto entry = new_entry(member_name, st);
    archive_entry_set_size(entry.get(), st.st_size);
    write_header(entry.get());
    utils::Sha1Digest digest;
    // The header has announced this size, so exactly as many bytes are written. What is appended
    // to the file in the meantime is left out of both archive and digest.
    auto remaining = static_cast<std::uint64_t>(st.st_size);
    while (remaining > 0) {
      const ssize_t n = ::read(file.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), remaining));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_backup_file(errno, "Cannot read", path);
      // A file that shrank while being stored is filled up with zeros, digested as stored.
      const std::size_t size = n == 0 ? std::min<std::uint64_t>(buffer.size(), remaining) : static_cast<std::size_t>(n);
      if (n == 0) std::fill_n(buffer.begin(), size, '\0');
      digest.update(buffer.data(), size);
      if (archive_write_data(writer.get(), buffer.data(), size) < 0) fail_write();
      remaining -= size;
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) fail_write();
    // Recorded after the member is complete, under the name verify() and check_digest() look up
    // later.
    record_checksum(member_name, digest.hexdigest());
  }

  // Writes a member from memory, owned by the current process. No digest is recorded for it,
  // because the checksum list is itself one of the texts written this way.
  void add_text_member(std::string_view member_name, const std::string& text) {
    std::unique_ptr<archive_entry, ArchiveEntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), std::string(member_name).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    archive_entry_set_uid(entry.get(), ::getuid());
    archive_entry_set_gid(entry.get(), ::getgid());
    archive_entry_set_uname(entry.get(), user_name(::getuid()).c_str());
    archive_entry_set_gname(entry.get(), group_name(::getgid()).c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
    write_header(entry.get());
    if (!text.empty() && archive_write_data(writer.get(), text.data(), text.size()) < 0) fail_write();
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) fail_write();
  }

  // A second call does nothing. For an archive being read this merely releases the owned
  // descriptor.
  void close() {
    if (closed) return;
    if (mode == "w") {
      // The list is complete only now that no more content can follow, which is why the control
      // members end the archive.
      add_text_member(kChecksumsMember, write_checksums(checksum_list));
      add_text_member(kSysinfoMember, write_system_facts(facts));
      // Closing writes out what is still buffered in the filter and the format, so a full disk may
      // show up just here; freeing the writer alone would not report it.
      if (archive_write_close(writer.get()) != ARCHIVE_OK) fail_write();
      writer.reset();
      // Waits until the data has reached the disk before close() reports success. A descriptor
      // lent by the caller is not synced.
      if (owned_fd.get() >= 0 && ::fsync(owned_fd.get()) != 0) fail_backup_file(errno, "Failed to write", name);
    }
    owned_fd.reset();
    closed = true;
  }

  // ---- Reading ----

  bool has_member_below(const std::string& prefix) const {
    // Searches the list of names in memory, so it reads nothing and also works while writing and
    // after close().
    return std::any_of(member_names.begin(), member_names.end(),
                       [&](const std::string& member) { return member_below(member, prefix); });
  }

  // Compares in both directions: each content file must match its recorded digest, and each
  // recorded digest must have been met in the archive. The result is true or an exception.
  bool verify() {
    if (mode == "w") throw KelmBackupFileError("Backup archive is not finalized.");
    require_reading();
    std::unordered_set<std::string> seen;
    BackupReader reader(fd, options.tar_options);
    BackupMember member;
    while (reader.next(member)) {
      // Directories and links have no digest, so just regular files are compared.
      if (member.kind != BackupMemberKind::file || !member.name.starts_with("CONTENT")) continue;
      utils::Sha1Digest digest;
      const std::uint64_t bytes = reader.read_data([&](const char* data, std::size_t size) { digest.update(data, size); });
      const std::string actual = digest.hexdigest();
      general_logger().trace("Read {} bytes from file {}, resulting in checksum {}", bytes, member.name, actual);
      const auto expected = checksum_index.find(member.name);
      if (expected == checksum_index.end()) {
        throw KelmBackupFileError(fmt::format("Backup Archive is not valid: File {} has no checksum", member.name));
      }
      if (expected->second != actual) {
        throw KelmBackupFileError(fmt::format("Backup Archive is not valid: File {} is corrupted", member.name));
      }
      seen.insert(member.name);
    }
    // Finds files that are in the checksum list but have disappeared from the archive, which the
    // pass above cannot notice.
    for (const auto& [member_name, digest] : checksum_list) {
      if (!seen.contains(member_name)) {
        throw KelmBackupFileError(fmt::format("Backup Archive is not valid: File {} is missing", member_name));
      }
    }
    return true;
  }

  // Copies the current member's data into a new owner-only temporary file while digesting it; a
  // digest other than the recorded one fails before anything else is written.
  std::pair<UniqueFd, std::string> extract_to_temporary(BackupReader& reader, const BackupMember& member) {
    auto [file, path] = new_temporary_file(tempdir, "kelm-restore");
    // Removes the file if reading, writing or the digest check throws.
    RemovedPath removed(path);
    utils::Sha1Digest digest;
    reader.read_data([&](const char* data, std::size_t size) {
      digest.update(data, size);
      write_fully(file.get(), data, size, path);
    });
    check_digest(member.name, digest.hexdigest());
    // From here on the caller has to remove the file. Its position is at the end, so it must be
    // rewound before being read.
    removed.path.clear();
    return {std::move(file), std::move(path)};
  }

  // A file without a recorded digest fails the same way as one whose digest differs.
  void check_digest(const std::string& member_name, const std::string& actual) const {
    const auto expected = checksum_index.find(member_name);
    if (expected == checksum_index.end() || expected->second != actual) {
      throw KelmBackupFileError(fmt::format("Error restoring file {}: checksum missmatch.", member_name));
    }
  }

  // The check pass of a restore: every member it will restore is of a kind it restores, stays
  // inside its destination and has its recorded digest. Counts the members of each target.
  void check_members(std::vector<RestoreTarget>& targets) {
    BackupReader reader(fd, options.tar_options);
    BackupMember member;
    while (reader.next(member)) {
      const std::size_t index = target_of(targets, member.name);
      // Members of no target are passed over; their data is skipped when the next header is read.
      if (index == targets.size()) continue;
      RestoreTarget* target = &targets[index];
      // A single file's target takes its file; the directories above it are not restored.
      if (target->single_file && member.kind == BackupMemberKind::directory) continue;
      ++target->members;
      // Called for its exception alone: a ".." below the prefix refuses the member here, before
      // the restore pass writes anything.
      destination_components(member.name, std::string_view(member.name).substr(target->prefix.size()));
      const bool file = member.kind == BackupMemberKind::file;
      // A single-file target accepts nothing but a file, so a link is refused there. A tree target
      // accepts files, directories and links.
      if (target->single_file ? !file : member.kind == BackupMemberKind::other) {
        throw KelmBackupFileError(
            fmt::format("Refused archive member {}: {}", member.name,
                        target->single_file ? "it must be a file" : "only files, directories and links are restored"));
      }
      if (!file) continue;
      utils::Sha1Digest digest;
      reader.read_data([&](const char* data, std::size_t size) { digest.update(data, size); });
      check_digest(member.name, digest.hexdigest());
    }
  }

  // The restore pass: each member of a target written to its place.
  void restore_members(const std::vector<RestoreTarget>& targets) {
    // Names of the links restored in this pass. Skipping what lies below them relies on add_path()
    // writing the header of a link before the entries under it.
    std::vector<std::string> links;
    BackupReader reader(fd, options.tar_options);
    BackupMember member;
    while (reader.next(member)) {
      const std::size_t index = target_of(targets, member.name);
      if (index == targets.size()) continue;
      const RestoreTarget* target = &targets[index];
      if (target->single_file) {
        // The name in the archive plays no part: a file stored as "old.conf" goes to the path
        // configured now, even if that ends in "new.conf".
        if (member.kind == BackupMemberKind::file) restore_file_to(reader, member, target->destination);
        continue;
      }
      // Entries stored below a directory link are its target's: the link restores them.
      if (std::any_of(links.begin(), links.end(), [&](const std::string& link) {
            return member.name.size() > link.size() && member_below(member.name, link);
          })) {
        general_logger().debug("Not restoring {} through the link stored before it", member.name);
        continue;
      }
      const std::vector<std::string> components =
          destination_components(member.name, std::string_view(member.name).substr(target->prefix.size()));
      // The destination itself is a configured place: when it was stored as a link, the entries
      // below it go where the place is now.
      if (components.empty() && member.kind == BackupMemberKind::symlink) continue;
      restore_in_tree(reader, member, target->destination, components);
      // A link that stands for the destination itself was passed over above and is not listed
      // here, so the entries below it are restored.
      if (member.kind == BackupMemberKind::symlink) links.push_back(member.name);
    }
  }

  // Opens the directory that holds the last of `components` below `root`, creating missing
  // directories, never through a link; returns it with the last component. For no components
  // the parent of `root` and its name.
  std::pair<UniqueFd, std::string> open_parent(const BackupMember& member, const fs::path& root,
                                               const std::vector<std::string>& components) {
    // No component below the root means the root itself is to be written, so its parent directory
    // has to exist already.
    if (components.empty()) {
      const fs::path parent = root.parent_path().empty() ? fs::path(".") : root.parent_path();
      UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) fail_backup_file(errno, "Cannot open directory", parent.string());
      return {std::move(dir), root.filename().string()};
    }
    // The root comes from the configuration and may itself be reached through links; the ban on
    // links applies to the components below it.
    fs::create_directories(root);
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail_backup_file(errno, "Cannot open directory", root.string());
    // Leaves out the last component: for a, b, c it opens a, then b inside it, and returns that
    // descriptor with "c". Each step starts from the open directory before it, so a renamed path
    // cannot lead the walk elsewhere.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      const char* part = components[i].c_str();
      UniqueFd next(::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0 && errno == ENOENT) {
        // EEXIST is accepted because another process may have created the entry since the open
        // above; the second open decides whether it is a real directory.
        if (::mkdirat(dir.get(), part, 0755) != 0 && errno != EEXIST) {
          fail_backup_file(errno, "Cannot create directory", (root / components[i]).string());
        }
        next.reset(::openat(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      if (next.get() < 0) {
        throw KelmBackupFileError(
            fmt::format("Refused archive member {}: its path passes through a link or a file", member.name));
      }
      dir = std::move(next);
    }
    return {std::move(dir), components.back()};
  }

  void restore_in_tree(BackupReader& reader, const BackupMember& member, const fs::path& root,
                       const std::vector<std::string>& components) {
    // Serves the messages; the writing itself goes through the directory descriptor and leaf name
    // from open_parent().
    fs::path destination = root;
    for (const std::string& part : components) destination /= part;
    if (member.kind == BackupMemberKind::file) return restore_file_to(reader, member, destination, &components, &root);
    auto [dir, leaf] = open_parent(member, root, components);
    struct stat st {};
    // Looks at the entry itself and not at what a link points to, so an existing link is seen as a
    // link.
    const bool exists = ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (member.kind == BackupMemberKind::symlink) {
      // Replacing a directory would mean deleting all that is in it, so it is kept and the link is
      // given up with a warning.
      if (exists && S_ISDIR(st.st_mode)) {
        general_logger().warning("Not replacing directory {} by a link", destination.string());
        return;
      }
      // symlinkat() does not overwrite, so an old file or link has to go first. Owner, mode and
      // times of the link are not restored.
      if (exists && ::unlinkat(dir.get(), leaf.c_str(), 0) != 0) {
        fail_backup_file(errno, "Cannot replace", destination.string());
      }
      if (::symlinkat(member.link_target.c_str(), dir.get(), leaf.c_str()) != 0) {
        fail_backup_file(errno, "Cannot create link", destination.string());
      }
      return;
    }
    if (exists && !S_ISDIR(st.st_mode)) {
      throw KelmBackupFileError(
          fmt::format("Refused archive member {}: {} is not a directory", member.name, destination.string()));
    }
    // A directory that is already there keeps its present owner and mode.
    if (exists) return;
    if (::mkdirat(dir.get(), leaf.c_str(), member.mode & 07777) != 0) {
      fail_backup_file(errno, "Cannot create directory", destination.string());
    }
    UniqueFd made(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // mkdirat() is subject to the umask, so the exact mode is set afterwards. Times are left out,
    // because restoring the entries below would change the directory's modification time again.
    if (made.get() >= 0) restore_metadata(made.get(), member, destination.string(), false);
  }

  // Extracts a file member over `destination`, which is opened without following a link; when
  // `components` are given it lies that way below `root`.
  void restore_file_to(BackupReader& reader, const BackupMember& member, const fs::path& destination,
                       const std::vector<std::string>* components = nullptr, const fs::path* root = nullptr) {
    // The data is read and its digest checked before the destination is opened, so a damaged
    // member leaves the present file untouched.
    auto [temporary, temporary_path] = extract_to_temporary(reader, member);
    RemovedPath removed(temporary_path);
    auto [dir, leaf] = components != nullptr ? open_parent(member, *root, *components)
                                             : open_parent(member, destination, {});
    // O_TRUNC rewrites an existing file in place, which keeps its present mode for now. A new one
    // starts with 0600 until restore_metadata() sets the stored mode.
    UniqueFd out(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      // ELOOP is how O_NOFOLLOW reports that the last component is a symbolic link.
      if (errno == ELOOP) {
        throw KelmBackupFileError(
            fmt::format("Refused archive member {}: {} is a link", member.name, destination.string()));
      }
      fail_backup_file(errno, "Cannot write", destination.string());
    }
    // Extraction left the position at the end of the temporary file, so without rewinding the copy
    // would be empty.
    if (::lseek(temporary.get(), 0, SEEK_SET) != 0) fail_backup_file(errno, "Cannot read", temporary_path);
    for (;;) {
      const ssize_t n = ::read(temporary.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_backup_file(errno, "Cannot read", temporary_path);
      if (n == 0) break;
      write_fully(out.get(), buffer.data(), static_cast<std::size_t>(n), destination.string());
    }
    // Comes last, because writing to the file would change its modification time again and can
    // clear the set-user-ID bit.
    restore_metadata(out.get(), member, destination.string(), true);
  }

  // ---- MySQL ----

  void dump_mysql(const BackupBackend& backend, bool flush_logs) {
    // Runs mysqldump into a temporary file, watches its error output and adds the file to the
    // archive once the client has succeeded.
    const std::string database = setting_text(backend.config, "database");
    check_database_name(backend, database);
    // User name and password reach the client through a file rather than its arguments, which
    // process listings show. The guard keeps that file until the function ends, after the client
    // has finished.
    const RemovedPath defaults(createMySQLDefaultsFile(
        "mysqldump", setting_text(backend.config, "username"), setting_text(backend.config, "password")));
    // MySQL clients accept --defaults-file only as the first option, so later arguments have to be
    // appended behind it.
    std::vector<std::string> args = {layer.which("mysqldump"), "--defaults-file=" + defaults.path};
    if (const std::string address = setting_text(backend.config, "address"); !address.empty()) {
      args.push_back(mysql_address_option(address));
    }
    args.insert(args.end(), {"--lock-tables", "--add-drop-table"});
    if (flush_logs) {
      general_logger().debug("Flushing mysql table logs.");
      args.emplace_back("--flush-log");
    }
    args.push_back(database);
    general_logger().trace("Prepared mysqldump command: '{}'", system::command_repr(args));

    auto [dump, dump_path] = new_temporary_file(tempdir, "kelm-mysqldump");
    const RemovedPath removed(dump_path);
    kelm::system::ProcessOptions process;
    process.args = std::move(args);
    process.env = layer.get_subprocess_environment();
    // No input, so the client cannot wait for an answer.
    process.stdin_mode = kelm::system::Stdio::null;
    process.stdout_mode = kelm::system::Stdio::descriptor;
    process.descriptors[1] = dump.get();
    process.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen child(std::move(process));

    // The dump goes straight into its file; its error lines are read here. Ten identical lines in
    // a row mean it is stuck repeating one failure: it is stopped and nothing is stored.
    std::string errors;
    // The latest messages, at most ten.
    std::vector<std::string> window;
    // Holds an incomplete line between reads: "err" from one read and "or" with a newline from the
    // next are joined to one message.
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(child.stderr_fd(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        const std::string message(utils::trim(line));
        // Blank lines are left out, so they do not interrupt a run of identical messages either.
        if (message.empty()) continue;
        errors += line;
        window.push_back(message);
        // Drops the oldest message. One differing line among the ten keeps the dump going until
        // ten equal ones have followed it.
        if (window.size() > kDumpErrorWindow) window.erase(window.begin());
        if (window.size() == kDumpErrorWindow &&
            std::all_of(window.begin(), window.end(), [&](const std::string& m) { return m == window.front(); })) {
          general_logger().debug("Aborting: Only one message in stderr: '{}'", message);
          child.kill();
          // Collects the exit status of the killed client, so that no zombie process remains.
          child.wait();
          throw KelmBackupFileError(fmt::format("MySQL dump failed for backend {}: stopped after the same error {} times: {}",
                                                backend.name, kDumpErrorWindow, message));
        }
      }
    }
    // Adds a last line that came without a newline.
    errors += pending;
    // The exit status alone decides here: messages of a client that ends with 0, such as warnings,
    // do not fail the backup.
    if (child.wait() != 0) {
      throw KelmBackupFileError(fmt::format("MySQL dump failed for backend {}: {}", backend.name, utils::trim(errors)));
    }
    // Path and source are the same, so the random name of the temporary file does not appear and
    // the member gets exactly the target name. restoreMySQLBackend() builds the same name to find
    // it.
    add_content(dump_path, dump_path, "BACKENDS/MYSQL/" + backend.name + "/database.sql");
  }

  static void check_database_name(const BackupBackend& backend, const std::string& database) {
    // A name read as an option by the clients would change what they do.
    if (database.empty() || database.starts_with('-')) {
      throw KelmBackupFileError(fmt::format("Invalid database name '{}' for backend {}", database, backend.name));
    }
  }

  // Runs a MySQL client with standard input from `input_fd` (or `input` through a pipe) and fails
  // with its output when it fails.
  void run_mysql(const std::vector<std::string>& args, int input_fd, std::string_view input) {
    general_logger().trace("Running command: '{}'", system::command_repr(args));
    kelm::system::ProcessOptions process;
    process.args = args;
    process.env = layer.get_subprocess_environment();
    // With a descriptor the client reads its input directly from that file, and `input` is empty;
    // a negative `input_fd` selects the pipe.
    if (input_fd >= 0) {
      process.stdin_mode = kelm::system::Stdio::descriptor;
      process.descriptors[0] = input_fd;
    } else {
      process.stdin_mode = kelm::system::Stdio::pipe;
    }
    process.stdout_mode = kelm::system::Stdio::pipe;
    // Joined with standard output, so the one captured text includes the error messages for the
    // exception.
    process.stderr_mode = kelm::system::Stdio::to_stdout;
    kelm::system::Popen child(std::move(process));
    const kelm::system::ProcessOutput output = child.communicate(input);
    if (output.exit_code != 0) {
      throw KelmBackupFileError(
          fmt::format("Failed to restore MySQL Backend: {}", utils::trim(output.standard_output)));
    }
  }

  void restore_mysql(const BackupBackend& backend, const std::string& member_name) {
    const std::string database = setting_text(backend.config, "database");
    check_database_name(backend, database);
    // The dump is checked against its digest before the database is touched.
    std::optional<std::pair<UniqueFd, std::string>> dump;
    BackupReader reader(fd, options.tar_options);
    BackupMember member;
    // Stops at the first file of that name, so the rest of the archive is not read.
    while (!dump && reader.next(member)) {
      if (member.name == member_name && member.kind == BackupMemberKind::file) {
        dump = extract_to_temporary(reader, member);
      }
    }
    if (!dump) throw KelmBackupFileError(fmt::format("Backup archive has no file {}", member_name));
    const RemovedPath removed(dump->second);
    const RemovedPath defaults(createMySQLDefaultsFile("mysql", setting_text(backend.config, "username"),
                                                       setting_text(backend.config, "password")));
    std::vector<std::string> args = {layer.which("mysql"), "--defaults-file=" + defaults.path};
    if (const std::string address = setting_text(backend.config, "address"); !address.empty()) {
      args.push_back(mysql_address_option(address));
    }
    const std::string identifier = quoted_identifier(database);
    // Runs without a database argument, since the database may not exist yet. Dropping it first
    // also removes tables that the dump does not contain.
    run_mysql(args, -1, fmt::format("DROP DATABASE IF EXISTS {};\nCREATE DATABASE {};\n", identifier, identifier));
    args.push_back(database);
    // The client inherits the file position along with the descriptor. Extraction left it at the
    // end, where the client would find no statements to run.
    if (::lseek(dump->first.get(), 0, SEEK_SET) != 0) fail_backup_file(errno, "Cannot read", dump->second);
    run_mysql(args, dump->first.get(), {});
  }
};

KelmBackupArchive::KelmBackupArchive(const system::System& system, BackupArchiveOptions options)
    : impl_(std::make_unique<Impl>(system, std::move(options))) {}

// Does not call close(): a new archive has to be closed explicitly, or it stays without its
// control members and cannot be opened for reading.
KelmBackupArchive::~KelmBackupArchive() = default;

// The accessors return references into the Impl, valid as long as this object exists.
const std::string& KelmBackupArchive::name() const { return impl_->name; }
const std::string& KelmBackupArchive::mode() const { return impl_->mode; }
const SystemFacts& KelmBackupArchive::sysinfo() const { return impl_->facts; }
const ChecksumList& KelmBackupArchive::checksums() const { return impl_->checksum_list; }
const std::vector<BackupBackend>& KelmBackupArchive::backends() { return impl_->backends(); }

bool KelmBackupArchive::verify() { return impl_->verify(); }
void KelmBackupArchive::close() { impl_->close(); }

void KelmBackupArchive::backupConfiguration() {
  impl_->require_writing();
  const fs::path& dir = impl_->options.locations.configuration_dir;
  // Path and source are the same directory, so it is stored as "CONTENT/CONF" with its entries
  // below.
  impl_->add_content(dir, dir, "CONF");
}

bool KelmBackupArchive::hasConfiguration() const { return impl_->has_member_below("CONTENT/CONF"); }

void KelmBackupArchive::restoreConfiguration() {
  impl_->require_reading();
  const fs::path& dir = impl_->options.locations.configuration_dir;
  std::vector<RestoreTarget> targets = {{"CONTENT/CONF", dir}};
  // Every member is checked before the configuration directory is emptied.
  impl_->check_members(targets);
  // An archive without configuration members leaves the present directory as it is.
  if (targets.front().members == 0) return;
  std::error_code ignored;
  // Emptying the directory removes files that the archive does not hold, which the restore pass
  // alone would leave in place.
  fs::remove_all(dir, ignored);
  fs::create_directories(dir, ignored);
  impl_->restore_members(targets);
}

void KelmBackupArchive::backupFileBackend(bool dispatchedOnly) {
  impl_->require_writing();
  for (const BackupBackend& backend : impl_->backends_of("file", dispatchedOnly, true)) {
    const std::string base_dir = setting_text(backend.config, "baseDir");
    if (base_dir.empty()) {
      general_logger().warning("File backend {} has no baseDir. Skipping.", backend.name);
      continue;
    }
    // The base directory becomes "CONTENT/BACKENDS/FILE/<name>", whatever its path, so a restore
    // can put it at the place configured then.
    impl_->add_content(base_dir, base_dir, "BACKENDS/FILE/" + backend.name);
    const std::string host_key_file = setting_text(backend.config, "hostKeyFile");
    if (host_key_file.empty()) continue;
    const std::string host_key_dir = fs::path(host_key_file).parent_path().string();
    // A host key below the base directory has been stored with it. With base "/srv/data", a key in
    // "/srv/keys" is stored on its own, while one in "/srv/data/keys" is not added a second time.
    if (host_key_dir.find(base_dir) == std::string::npos) {
      impl_->add_content(host_key_file, host_key_dir, "BACKENDS/FILE_HOSTKEYS/" + backend.name);
    }
  }
}

// Host keys lie below "FILE_HOSTKEYS", which this prefix does not cover, so an archive with
// nothing but host keys counts as having no file backend.
bool KelmBackupArchive::hasFileBackend(const std::optional<std::string>& backendName) const {
  return impl_->has_member_below("CONTENT/BACKENDS/FILE" + (backendName ? "/" + *backendName : std::string()));
}

void KelmBackupArchive::restoreFileBackend(bool dispatchedOnly) {
  impl_->require_reading();
  if (!hasFileBackend()) throw KelmBackupBackendNotFound("No File Backend found in backup archive");
  // The targets of all backends are collected first, so that the check pass covers every one of
  // them before the first file is written.
  std::vector<RestoreTarget> targets;
  for (const BackupBackend& backend : impl_->backends_of("file", dispatchedOnly, false)) {
    const std::string base_dir = setting_text(backend.config, "baseDir");
    if (!base_dir.empty()) targets.push_back({"CONTENT/BACKENDS/FILE/" + backend.name, base_dir});
    const std::string host_key_file = setting_text(backend.config, "hostKeyFile");
    if (!host_key_file.empty()) {
      // Matches nothing when the key was stored within the base directory; the tree target above
      // restores it then.
      targets.push_back({"CONTENT/BACKENDS/FILE_HOSTKEYS/" + backend.name, host_key_file, true});
    }
  }
  impl_->check_members(targets);
  // The base directory is not emptied beforehand, unlike the configuration directory: files that
  // the archive does not hold stay.
  impl_->restore_members(targets);
}

void KelmBackupArchive::backupDHCPBackend(bool dispatchedOnly) {
  impl_->require_writing();
  for (const BackupBackend& backend : impl_->backends_of("dhcpd", dispatchedOnly, true)) {
    const std::string config_file = setting_text(backend.config, "dhcpdConfigFile");
    if (config_file.empty()) continue;
    // With the parent directory as source, just the file name is kept below the backend's name.
    impl_->add_content(config_file, fs::path(config_file).parent_path(), "BACKENDS/DHCP/" + backend.name);
  }
}

bool KelmBackupArchive::hasDHCPBackend(const std::optional<std::string>& backendName) const {
  return impl_->has_member_below("CONTENT/BACKENDS/DHCP" + (backendName ? "/" + *backendName : std::string()));
}

void KelmBackupArchive::restoreDHCPBackend(bool dispatchedOnly) {
  impl_->require_reading();
  if (!hasDHCPBackend()) throw KelmBackupBackendNotFound("No DHCPD Backend found in backup archive");
  std::vector<RestoreTarget> targets;
  for (const BackupBackend& backend : impl_->backends_of("dhcpd", dispatchedOnly, false)) {
    const std::string config_file = setting_text(backend.config, "dhcpdConfigFile");
    if (config_file.empty()) continue;
    // The test above covers DHCP backends as a whole; this one leaves alone a backend that is
    // configured here but was not part of the backup.
    if (!hasDHCPBackend(backend.name)) {
      general_logger().warning("Backup archive holds no configuration of DHCP backend {}: left as it is",
                               backend.name);
      continue;
    }
    targets.push_back({"CONTENT/BACKENDS/DHCP/" + backend.name, config_file, true});
  }
  impl_->check_members(targets);
  impl_->restore_members(targets);
}

void KelmBackupArchive::backupMySQLBackend(bool flushLogs, bool dispatchedOnly) {
  impl_->require_writing();
  // A dump that fails throws, so the backends after it are not dumped, while those stored before
  // stay in the archive.
  for (const BackupBackend& backend : impl_->backends_of("mysql", dispatchedOnly, true)) {
    impl_->dump_mysql(backend, flushLogs);
  }
}

bool KelmBackupArchive::hasMySQLBackend(const std::optional<std::string>& backendName) const {
  return impl_->has_member_below("CONTENT/BACKENDS/MYSQL" + (backendName ? "/" + *backendName : std::string()));
}

void KelmBackupArchive::restoreMySQLBackend(bool dispatchedOnly) {
  impl_->require_reading();
  if (!hasMySQLBackend()) throw KelmBackupBackendNotFound("No MySQL Backend found in backup archive");
  // Databases are restored one after another, each dump being checked just before its own database
  // is dropped. A failure at the second backend therefore leaves the first already replaced,
  // unlike the file restores, which check all their targets first.
  for (const BackupBackend& backend : impl_->backends_of("mysql", dispatchedOnly, false)) {
    const std::string member_name = "CONTENT/BACKENDS/MYSQL/" + backend.name + "/database.sql";
    if (!hasMySQLBackend(backend.name)) {
      general_logger().warning("Backup archive holds no database of MySQL backend {}: left as it is", backend.name);
      continue;
    }
    impl_->restore_mysql(backend, member_name);
  }
}

}  // namespace kelm::legacy::tools
