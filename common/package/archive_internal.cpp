#include "common/package/archive_internal.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/package/cpio_headers.hpp"
#include "common/system/unique_fd.hpp"
#include "common/types/value.hpp"
#include "common/utils/text_encoding.hpp"

namespace kelm::package {
namespace fs = std::filesystem;

namespace {

// Links within links within links: more than this many is a loop.
constexpr int kMaxLinkDepth = 40;
// Read and write unit of file contents and archive bytes.
constexpr std::size_t kArchiveBlock = 1 << 20;
constexpr la_int64_t kNobodyId = 65534;

[[noreturn]] void refuse_member(const std::string& name, std::string_view reason) {
  throw std::runtime_error(fmt::format("Refused archive member {}: {}", types::quote(name), reason));
}

std::string join_components(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& c : components) {
    if (!path.empty()) path += '/';
    path += c;
  }
  return path;
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadHandle = std::unique_ptr<archive, ArchiveReadDeleter>;
using WriteHandle = std::unique_ptr<archive, ArchiveWriteDeleter>;

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryHandle = std::unique_ptr<archive_entry, EntryDeleter>;

// libarchive converts names between the thread's locale and UTF-8. In the C locale it cannot: a
// non-ASCII name gets a pax "hdrcharset=BINARY" record (GNU tar warns about it), and a name set
// as UTF-8 has no narrow form, which the tar writer of libarchive 3.6 dereferences. So archives
// are written under a UTF-8 character type on this thread only; the other categories stay.
class Utf8NamesScope {
 public:
  Utf8NamesScope() {
    static const locale_t utf8 = [] {
      const locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
      if (base == static_cast<locale_t>(nullptr)) return base;
      const locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
      if (made == static_cast<locale_t>(nullptr)) ::freelocale(base);
      return made;
    }();
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
  }
  ~Utf8NamesScope() {
    if (active()) ::uselocale(previous_);
  }
  Utf8NamesScope(const Utf8NamesScope&) = delete;
  Utf8NamesScope& operator=(const Utf8NamesScope&) = delete;

  bool active() const { return previous_ != static_cast<locale_t>(nullptr); }

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// Names and link targets go in as UTF-8 where the scope above is active; a name that is not
// UTF-8 (or a system without a UTF-8 locale) keeps the bytes and the BINARY record.
bool as_utf8(const Utf8NamesScope& scope, const char* text) {
  return scope.active() && utils::decode_utf8_strict(text).has_value();
}

void set_entry_pathname(const Utf8NamesScope& scope, archive_entry* entry, const char* name) {
  if (as_utf8(scope, name)) {
    archive_entry_set_pathname_utf8(entry, name);
  } else {
    archive_entry_set_pathname(entry, name);
  }
}

void set_entry_symlink(const Utf8NamesScope& scope, archive_entry* entry, const char* target) {
  if (as_utf8(scope, target)) {
    archive_entry_set_symlink_utf8(entry, target);
  } else {
    archive_entry_set_symlink(entry, target);
  }
}

void set_entry_hardlink(const Utf8NamesScope& scope, archive_entry* entry, const char* target) {
  if (as_utf8(scope, target)) {
    archive_entry_set_hardlink_utf8(entry, target);
  } else {
    archive_entry_set_hardlink(entry, target);
  }
}

[[noreturn]] void fail_file(std::string_view what, const fs::path& path, int error) {
  throw fs::filesystem_error(std::string(what), path, std::error_code(error, std::generic_category()));
}

// Only the compressions of package archives: libarchive's other filters would start outside
// programs.
ReadHandle new_reader(bool with_cpio) {
  ReadHandle reader(archive_read_new());
  if (!reader) throw std::bad_alloc();
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  if (with_cpio) archive_read_support_format_cpio(reader.get());
  return reader;
}

// Feeds a file to libarchive in blocks, counting them for the progress.
struct FileSource {
  int fd = -1;
  ProgressFileWrapper* counter = nullptr;
  std::vector<char> buffer = std::vector<char>(kArchiveBlock);

  static la_ssize_t read(archive* a, void* client, const void** data) {
    auto* self = static_cast<FileSource*>(client);
    ssize_t n;
    do {
      n = ::read(self->fd, self->buffer.data(), self->buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    if (self->counter != nullptr) self->counter->count(n);
    *data = self->buffer.data();
    return n;
  }
};

std::string reader_error(archive* a, const fs::path& source) {
  const char* text = archive_error_string(a);
  return fmt::format("Failed to read archive '{}': {}", source.string(), text != nullptr ? text : "unknown error");
}

MemberKind member_kind(archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr) return MemberKind::hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return MemberKind::file;
    case AE_IFDIR:
      return MemberKind::directory;
    case AE_IFLNK:
      return MemberKind::symlink;
    default:
      return MemberKind::other;
  }
}

ArchiveMember member_of(archive_entry* entry) {
  ArchiveMember member;
  const char* name = archive_entry_pathname(entry);
  member.name = name != nullptr ? name : "";
  member.kind = member_kind(entry);
  const char* target = member.kind == MemberKind::hardlink ? archive_entry_hardlink(entry)
                       : member.kind == MemberKind::symlink ? archive_entry_symlink(entry)
                                                            : nullptr;
  if (target != nullptr) member.link_target = target;
  member.size = archive_entry_size(entry);
  return member;
}

// Walks the cpio headers of the archive's data, decompressed as the reader will see it, before
// the reader gets it (cpio_headers.hpp); `open` opens a raw reader on the same data. The walk of a
// tar archive ends after its first bytes. Data that cannot be read ends the walk without an error:
// the reader that follows meets the same fault at the same byte and reports it, and every header
// before that byte has been checked.
template <typename Open>
void check_cpio_headers(Open&& open, const fs::path& source) {
  ReadHandle raw(archive_read_new());
  if (!raw) throw std::bad_alloc();
  archive_read_support_filter_gzip(raw.get());
  archive_read_support_filter_bzip2(raw.get());
  archive_read_support_filter_zstd(raw.get());
  archive_read_support_format_raw(raw.get());
  archive_entry* entry = nullptr;
  if (open(raw.get()) != ARCHIVE_OK || archive_read_next_header(raw.get(), &entry) != ARCHIVE_OK) return;
  CpioHeaderWalker walker;
  while (!walker.done()) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(raw.get(), &block, &size, &offset);
    if (rc < ARCHIVE_WARN) return;
    try {
      if (rc == ARCHIVE_EOF) {
        walker.finish();
      } else {
        walker.feed(std::string_view(static_cast<const char*>(block), size));
      }
    } catch (const std::runtime_error& error) {
      throw std::runtime_error(fmt::format("Failed to read archive '{}': {}", source.string(), error.what()));
    }
  }
}

std::vector<ArchiveMember> list_members(archive* reader, const fs::path& source) {
  std::vector<ArchiveMember> members;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw std::runtime_error(reader_error(reader, source));
    members.push_back(member_of(entry));
  }
  return members;
}

void copy_entry_data(archive* reader, archive* writer, const fs::path& source) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return;
    if (rc < ARCHIVE_WARN) throw std::runtime_error(reader_error(reader, source));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      throw std::runtime_error(fmt::format("Failed to extract from '{}': {}", source.string(),
                                           archive_error_string(writer)));
    }
  }
}

// Compression workers beside the reading thread: enough to keep up with reading from disk, few
// enough to leave the other cores to the daemon's requests.
unsigned zstd_workers() {
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 2u);
}

// Writes the archive as pax tar through the chosen compression.
WriteHandle new_writer(const std::optional<std::string>& compression) {
  WriteHandle writer(archive_write_new());
  if (!writer) throw std::bad_alloc();
  archive_write_set_format_pax_restricted(writer.get());
  int rc = ARCHIVE_OK;
  if (compression == "gz") {
    rc = archive_write_add_filter_gzip(writer.get());
  } else if (compression == "bz2") {
    rc = archive_write_add_filter_bzip2(writer.get());
  } else if (compression == "zstd") {
    rc = archive_write_add_filter_zstd(writer.get());
    if (rc == ARCHIVE_OK) rc = archive_write_set_filter_option(writer.get(), "zstd", "compression-level", "3");
    // zstd's own worker threads compress while this thread reads the files; they write one
    // ordinary zstd frame. A libzstd without threads compresses here instead, just slower.
    const std::string threads = std::to_string(zstd_workers());
    if (rc == ARCHIVE_OK &&
        archive_write_set_filter_option(writer.get(), "zstd", "threads", threads.c_str()) != ARCHIVE_OK) {
      archive_log().debug("zstd compresses without worker threads: {}", archive_error_string(writer.get()));
    }
  }
  if (rc != ARCHIVE_OK) {
    throw std::runtime_error(fmt::format("Failed to set up compression: {}", archive_error_string(writer.get())));
  }
  return writer;
}

// Adds files and directory trees to an archive being written.
class TarWriter {
 public:
  TarWriter(archive* writer, const Utf8NamesScope& names, const fs::path& archive_path, bool dereference,
            ArchiveProgress* progress)
      : writer_(writer), names_(names), archive_path_(archive_path), dereference_(dereference), progress_(progress) {}

  // `path` under `name`; a directory with everything below it, in name order.
  void add(const fs::path& path, const std::string& name, bool counted_by_caller) {
    struct stat st {};
    int rc = dereference_ ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) fail_file("Cannot add to archive", path, errno);
    if (S_ISSOCK(st.st_mode)) {
      archive_log().warning("Socket '{}' is not archived", path.string());
      return;
    }
    EntryHandle entry(archive_entry_new());
    set_entry_pathname(names_, entry.get(), name.empty() ? "." : name.c_str());
    archive_entry_set_mode(entry.get(), st.st_mode);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    archive_entry_set_uid(entry.get(), kNobodyId);
    archive_entry_set_gid(entry.get(), kNobodyId);
    archive_entry_set_uname(entry.get(), "nobody");
    archive_entry_set_gname(entry.get(), "nogroup");
    archive_entry_set_size(entry.get(), 0);

    bool regular = S_ISREG(st.st_mode);
    if (regular && st.st_nlink > 1) {
      auto [it, fresh] = hard_links_.emplace(std::make_pair(st.st_dev, st.st_ino), name);
      if (!fresh) {
        set_entry_hardlink(names_, entry.get(), it->second.c_str());
        regular = false;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code error;
      fs::path target = fs::read_symlink(path, error);
      if (error) fail_file("Cannot read link", path, error.value());
      set_entry_symlink(names_, entry.get(), target.c_str());
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      archive_entry_set_rdev(entry.get(), st.st_rdev);
    }
    if (regular) archive_entry_set_size(entry.get(), st.st_size);

    if (archive_write_header(writer_, entry.get()) < ARCHIVE_WARN) fail_write();
    if (regular) write_content(path, st.st_size, counted_by_caller);
    if (S_ISDIR(st.st_mode)) add_children(path, name);
  }

 private:
  void add_children(const fs::path& dir, const std::string& name) {
    std::vector<std::string> children;
    for (const auto& child : fs::directory_iterator(dir)) children.push_back(child.path().filename().string());
    std::sort(children.begin(), children.end());
    for (const auto& child : children) add(dir / child, name.empty() ? child : name + "/" + child, false);
  }

  void write_content(const fs::path& path, std::int64_t size, bool counted_by_caller) {
    system::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_file("Cannot open", path, errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Files named in the list count their announced size; files found below a listed
    // directory are not part of the total.
    ProgressFileWrapper counter(size, counted_by_caller ? progress_ : nullptr);
    std::int64_t left = size;
    while (left > 0) {
      ssize_t n = ::read(fd.get(), buffer_.data(), std::min<std::size_t>(buffer_.size(), static_cast<std::size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_file("Cannot read", path, errno);
      if (n == 0) break;  // shrank while being read: tar pads with zeros
      if (archive_write_data(writer_, buffer_.data(), static_cast<std::size_t>(n)) < 0) fail_write();
      counter.count(n);
      left -= n;
    }
    counter.finish();
  }

  [[noreturn]] void fail_write() {
    throw std::runtime_error(
        fmt::format("Failed to write archive '{}': {}", archive_path_.string(), archive_error_string(writer_)));
  }

  archive* writer_;
  const Utf8NamesScope& names_;
  fs::path archive_path_;
  bool dereference_;
  ArchiveProgress* progress_;
  std::map<std::pair<dev_t, ino_t>, std::string> hard_links_;
  std::vector<char> buffer_ = std::vector<char>(kArchiveBlock);
};

}  // namespace

ArchiveMemberGuard::Checked ArchiveMemberGuard::check(const ArchiveMember& member) {
  std::string_view name = member.name;
  while (name.starts_with('/')) name.remove_prefix(1);
  auto path = resolve({}, name, false, 0);
  if (!path) refuse_member(member.name, "its path leaves the destination");
  Checked checked;
  checked.path = join_components(*path);
  if (checked.path.empty() && member.kind != MemberKind::directory) {
    refuse_member(member.name, "it would replace the destination");
  }
  links_.erase(checked.path);
  if (member.kind == MemberKind::symlink || member.kind == MemberKind::hardlink) {
    const std::string& target = member.link_target;
    if (target.starts_with('/')) refuse_member(member.name, fmt::format("link target '{}' is absolute", target));
    Components base;
    if (member.kind == MemberKind::symlink) {
      base = *path;
      base.pop_back();
    }
    auto resolved = resolve(std::move(base), target, true, 0);
    if (!resolved) refuse_member(member.name, fmt::format("link target '{}' leaves the destination", target));
    if (member.kind == MemberKind::symlink) {
      links_[checked.path] = target;
    } else {
      checked.hardlink_path = join_components(*resolved);
    }
  }
  return checked;
}

std::optional<ArchiveMemberGuard::Components> ArchiveMemberGuard::resolve(Components base, std::string_view path,
                                                                          bool follow_last, int depth) const {
  if (depth > kMaxLinkDepth) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  Components stack = std::move(base);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
      continue;
    }
    stack.emplace_back(parts[i]);
    if (i + 1 == parts.size() && !follow_last) break;
    auto link = links_.find(join_components(stack));
    if (link == links_.end()) continue;
    if (link->second.starts_with('/')) return std::nullopt;
    stack.pop_back();
    auto target = resolve(std::move(stack), link->second, true, depth + 1);
    if (!target) return std::nullopt;
    stack = std::move(*target);
  }
  return stack;
}

std::vector<ArchiveMember> list_archive_members(const fs::path& archive) {
  system::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_file("Cannot open archive", archive, errno);
  FileSource source{.fd = fd.get()};
  const auto open = [&source](struct archive* reader) {
    return archive_read_open(reader, &source, nullptr, &FileSource::read, nullptr);
  };
  check_cpio_headers(open, archive);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) fail_file("Cannot read archive", archive, errno);
  ReadHandle reader = new_reader(true);
  if (open(reader.get()) != ARCHIVE_OK) throw std::runtime_error(reader_error(reader.get(), archive));
  return list_members(reader.get(), archive);
}

std::vector<ArchiveMember> list_archive_members_in_memory(std::string_view data) {
  const auto open = [data](struct archive* reader) {
    return archive_read_open_memory(reader, data.data(), data.size());
  };
  check_cpio_headers(open, "<memory>");
  ReadHandle reader = new_reader(true);
  if (open(reader.get()) != ARCHIVE_OK) throw std::runtime_error(reader_error(reader.get(), "<memory>"));
  return list_members(reader.get(), "<memory>");
}

void check_archive_members(const fs::path& archive) {
  ArchiveMemberGuard guard;
  for (const auto& member : list_archive_members(archive)) guard.check(member);
}

void extract_archive_internal(const fs::path& archive_in, const fs::path& destination_in,
                              const ExtractOptions& options) {
  const fs::path archive = fs::absolute(archive_in);
  const fs::path destination = fs::absolute(destination_in).lexically_normal();
  archive_log().info("Extracting archive {} to destination {}", archive.string(), destination.string());
  fs::create_directories(destination);

  if (in_last_two_suffixes(archive, ".cpio") || get_file_type(archive) == kTypeCpio) {
    throw std::runtime_error("Extracting cpio archives is not available on this platform.");
  }

  std::unique_ptr<ArchiveProgress> progress;
  const auto archive_size = static_cast<std::int64_t>(fs::file_size(archive));
  if (options.progress_listener != nullptr) {
    progress = std::make_unique<ArchiveProgress>(archive_size);
    progress->register_progress_listener(options.progress_listener);
  }
  ProgressFileWrapper counter(archive_size, progress.get());

  ReadHandle reader = new_reader(false);
  system::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_file("Cannot open archive", archive, errno);
  FileSource source{.fd = fd.get(), .counter = &counter};
  if (archive_read_open(reader.get(), &source, nullptr, &FileSource::read, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(reader_error(reader.get(), archive));
  }
  WriteHandle disk(archive_write_disk_new());
  archive_write_disk_set_options(disk.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  ArchiveMemberGuard guard;
  bool extracted_any = false;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw std::runtime_error(reader_error(reader.get(), archive));
    ArchiveMember member = member_of(entry);
    if (options.file_pattern && ::fnmatch(options.file_pattern->c_str(), member.name.c_str(), FNM_NOESCAPE) != 0) {
      archive_log().debug("Member does not match file pattern {}: {}", types::quote(*options.file_pattern),
                          types::quote(member.name));
      continue;
    }
    archive_log().debug("Extracting member: {}", types::quote(member.name));
    auto checked = guard.check(member);
    // Written by absolute path: the process's working directory is shared and stays as it is.
    archive_entry_set_pathname(entry, (destination / checked.path).c_str());
    if (member.kind == MemberKind::hardlink) {
      archive_entry_set_hardlink(entry, (destination / checked.hardlink_path).c_str());
    }
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) {
      throw std::runtime_error(fmt::format("Failed to extract member {}: {}", types::quote(member.name),
                                           archive_error_string(disk.get())));
    }
    if (archive_entry_size(entry) > 0) copy_entry_data(reader.get(), disk.get(), archive);
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) {
      throw std::runtime_error(fmt::format("Failed to extract member {}: {}", types::quote(member.name),
                                           archive_error_string(disk.get())));
    }
    extracted_any = true;
  }
  // Restores the times of the directories, which their members changed.
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) {
    throw std::runtime_error(
        fmt::format("Failed to extract '{}': {}", archive.string(), archive_error_string(disk.get())));
  }
  counter.finish();
  if (options.file_pattern && !extracted_any) {
    throw exceptions::FileNotFoundError(fmt::format("Did not find file pattern {} in tar file", *options.file_pattern));
  }
}

void create_archive_internal(const fs::path& archive_in, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options) {
  if (files.empty()) throw exceptions::ValueError("No files to archive");
  const fs::path archive = fs::absolute(archive_in);
  archive_log().info("Creating archive '{}'", archive.string());
  if (options.compression == "bz2") archive_log().warning("Creating unsyncable package (no zsync or rsync support)");
  fs::remove(archive);

  std::int64_t total = 0;
  for (const auto& file : files) total += file.size;
  std::unique_ptr<ArchiveProgress> progress;
  if (options.progress_listener != nullptr) {
    progress = std::make_unique<ArchiveProgress>(total);
    progress->register_progress_listener(options.progress_listener);
  }

  const Utf8NamesScope names;  // outlives the writer, which keeps the locale's character set
  WriteHandle writer = new_writer(options.compression);
  if (archive_write_open_filename(writer.get(), archive.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(
        fmt::format("Failed to write archive '{}': {}", archive.string(), archive_error_string(writer.get())));
  }
  TarWriter tar(writer.get(), names, archive, options.dereference, progress.get());
  for (const auto& file : files) tar.add(file.path, file.member_name(), true);
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    throw std::runtime_error(
        fmt::format("Failed to write archive '{}': {}", archive.string(), archive_error_string(writer.get())));
  }
  if (progress) progress->set_completed(total);
}

}  // namespace kelm::package
