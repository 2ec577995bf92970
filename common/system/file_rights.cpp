#include "common/system/file_rights.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/privileges.hpp"
#include "common/system/unique_fd.hpp"
#include "common/utils/fixed_paths.hpp"

namespace kelm::system {
namespace {

logging::KELMLogger& rights_log() { return logging::get_logger("kelm.system.rights"); }

constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);
constexpr mode_t kModeMask = 07777;

[[noreturn]] void throw_errno(int error, std::string_view what, std::string_view path) {
  throw SystemError(fmt::format("[Errno {}] {}: '{}'", error, what.empty() ? std::strerror(error) : what, path));
}

// Id lookups are cached per name for the life of the process, misses included.
struct IdCache {
  std::mutex mutex;
  std::map<std::string, std::optional<uid_t>, std::less<>> users;
  std::map<std::string, std::optional<gid_t>, std::less<>> groups;
};

IdCache& id_cache() {
  static IdCache cache;
  return cache;
}

template <class Id>
std::optional<Id> cached_id(std::map<std::string, std::optional<Id>, std::less<>>& cache, const std::string& name,
                            std::optional<Id> (*find)(const std::string&)) {
  {
    std::lock_guard lock(id_cache().mutex);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  std::optional<Id> id = find(name);
  std::lock_guard lock(id_cache().mutex);
  cache.emplace(name, id);
  return id;
}

bool lies_within(std::string_view path, std::string_view base) {
  if (base == "/") return true;
  return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

// The "/proc/self/fd/<fd>" link of a descriptor: changing the mode through it changes the very
// inode the descriptor holds, which an O_PATH descriptor cannot do itself.
struct FdLink {
  explicit FdLink(int fd) {
    constexpr std::string_view kPrefix = "/proc/self/fd/";
    std::memcpy(text, kPrefix.data(), kPrefix.size());
    auto [end, error] = std::to_chars(text + kPrefix.size(), text + sizeof text - 1, fd);
    (void)error;
    *end = '\0';
  }
  char text[40];
};

// fchmodat2, the kernel's fchmodat with AT_SYMLINK_NOFOLLOW (Linux 6.6; one number on every
// architecture): it refuses a symbolic link instead of following it. The C library's emulation of
// that flag costs an O_PATH open and a path lookup through /proc per entry.
constexpr long kFchmodat2 = 452;
std::atomic<bool> g_fchmodat2_missing{false};

// Sets the mode of the entry `name` of the directory `dir_fd` without following a link there.
int chmod_nofollow(int dir_fd, const char* name, mode_t mode) {
  if (!g_fchmodat2_missing.load(std::memory_order_relaxed)) {
    if (::syscall(kFchmodat2, dir_fd, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOSYS) return -1;
    g_fchmodat2_missing.store(true, std::memory_order_relaxed);
  }
  const UniqueFd fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  return ::chmod(FdLink(fd.get()).text, mode);
}

// How an entry is reached: through a descriptor of its own (an O_PATH one unless `opened`), or by
// name within an open directory, never following a link at that name.
struct Entry {
  int fd = -1;
  bool opened = false;
  int dir_fd = -1;
  const char* name = nullptr;

  int change_mode(mode_t mode) const {
    if (fd < 0) return chmod_nofollow(dir_fd, name, mode);
    return opened ? ::fchmod(fd, mode) : ::chmod(FdLink(fd).text, mode);
  }
  int change_owner(uid_t uid, gid_t gid) const {
    if (fd < 0) return ::fchownat(dir_fd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
    return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
  }
};

// One rule's application in one set_rights call: the ids are looked up once.
class Applier {
 public:
  Applier(const FilePermission& rule, bool change_owners)
      : rule_(rule), uid_(change_owners ? rule.uid() : kNoUid), gid_(rule.gid()) {}

  // Mode, then owner, of `entry` with status `st`. Links are left alone, except the owner of a
  // link (on the link itself) for a rule that corrects links.
  void apply(const Entry& entry, const struct stat& st, const std::string& path) const {
    if (S_ISLNK(st.st_mode)) {
      if (rule_.correct_links()) set_owner(entry, st, path);
      return;
    }
    const mode_t current = st.st_mode & kModeMask;
    const mode_t wanted = rule_.wanted_mode(st) & kModeMask;
    if (current != wanted) {
      rights_log().trace("Setting permissions of '{}' from {:o} to {:o}", path, current, wanted);
      if (entry.change_mode(wanted) != 0) throw_errno(errno, {}, path);
    }
    set_owner(entry, st, path);
  }

 private:
  void set_owner(const Entry& entry, const struct stat& st, const std::string& path) const {
    const bool user = uid_ != kNoUid && uid_ != st.st_uid;
    const bool group = gid_ != kNoGid && gid_ != st.st_gid;
    if (!user && !group) return;
    rights_log().trace("Setting owner of '{}' from {}:{} to {}:{}", path, st.st_uid, st.st_gid, static_cast<int>(uid_),
                       static_cast<int>(gid_));
    if (entry.change_owner(uid_, gid_) != 0) throw_errno(errno, {}, path);
  }

  const FilePermission& rule_;
  uid_t uid_;
  gid_t gid_;
};

void walk(const Applier& applier, int directory, std::string& path, const std::set<std::string, std::less<>>& skip);

// The entry `name` of `dir_fd` through an O_PATH descriptor: its mode is changed before a
// directory is entered, so that a directory the caller may not read yet is entered all the same.
void apply_through_path_fd(const Applier& applier, int dir_fd, const char* name, std::string& path,
                           const std::set<std::string, std::less<>>& skip) {
  UniqueFd fd(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, {}, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, {}, path);
  applier.apply(Entry{.fd = fd.get()}, st, path);
  if (S_ISDIR(st.st_mode)) {
    const int sub = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd.reset();
    if (sub >= 0) walk(applier, sub, path, skip);
  }
}

// Applies `applier` to every entry below the directory `directory` (an open directory descriptor,
// taken over) whose logical path is `path`, top down. Entries whose path is in `skip` are left
// alone and not entered; directories that cannot be opened are skipped.
//
// As chmod -R and chgrp -R do, an entry is changed by name relative to the open directory, with
// calls that never follow a link there; a directory is opened (O_NOFOLLOW) and changed through
// its descriptor before it is walked. An entry swapped for a link meanwhile is thus never followed.
void walk(const Applier& applier, int directory, std::string& path, const std::set<std::string, std::less<>>& skip) {
  DIR* listing = ::fdopendir(directory);
  if (listing == nullptr) {
    ::close(directory);
    return;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  const int dir_fd = ::dirfd(listing);
  const std::size_t base = path.size();
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) throw_errno(errno, {}, path);
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    path.resize(base);
    if (base != 1) path += '/';
    path += name;
    if (!skip.empty() && skip.contains(path)) continue;
    struct stat st {};
    if (entry->d_type == DT_DIR) {
      UniqueFd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        // Not readable before its mode is set, or no directory any more.
        apply_through_path_fd(applier, dir_fd, name, path, skip);
        continue;
      }
      if (::fstat(sub.get(), &st) != 0) throw_errno(errno, {}, path);
      applier.apply(Entry{.fd = sub.get(), .opened = true}, st, path);
      walk(applier, sub.release(), path, skip);
      continue;
    }
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(errno, {}, path);
    if (S_ISDIR(st.st_mode)) {
      apply_through_path_fd(applier, dir_fd, name, path, skip);
      continue;
    }
    applier.apply(Entry{.dir_fd = dir_fd, .name = name}, st, path);
  }
  path.resize(base);
}

std::string link_target(const std::string& real_path) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(real_path, error);
  return error ? std::string("?") : target.string();
}

}  // namespace

std::string normalize_rights_path(std::string_view path) {
  std::string text = std::filesystem::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // ".." above the root stays at the root.
  while (text.starts_with("/../")) text.erase(0, 3);
  if (text == "/..") text = "/";
  return text;
}

FilePermission::FilePermission(std::string path, std::optional<std::string> username,
                               std::optional<std::string> groupname, mode_t file_permissions)
    : path_(normalize_rights_path(path)),
      username_(std::move(username)),
      groupname_(std::move(groupname)),
      file_permissions_(file_permissions) {}

uid_t FilePermission::uid() const {
  if (!username_ || username_->empty()) return kNoUid;
  const auto id = cached_id<uid_t>(id_cache().users, *username_, find_user_id);
  if (!id) throw SystemError(fmt::format("User '{}' not found", *username_));
  return *id;
}

gid_t FilePermission::gid() const {
  if (!groupname_ || groupname_->empty()) return kNoGid;
  const auto id = cached_id<gid_t>(id_cache().groups, *groupname_, find_group_id);
  if (!id) {
    rights_log().debug("Group '{}' not found", *groupname_);
    return kNoGid;
  }
  return *id;
}

mode_t FilePermission::wanted_mode(const struct stat&) const { return file_permissions_; }

DirPermission::DirPermission(std::string path, std::optional<std::string> username,
                             std::optional<std::string> groupname, mode_t file_permissions, mode_t dir_permissions,
                             Options options)
    : FilePermission(std::move(path), std::move(username), std::move(groupname), file_permissions),
      dir_permissions_(dir_permissions),
      options_(options) {}

mode_t DirPermission::wanted_mode(const struct stat& st) const {
  if (S_ISDIR(st.st_mode)) return dir_permissions_;
  mode_t wanted = file_permissions();
  if (S_ISREG(st.st_mode) && !options_.modify_file_exe) {
    // An execute bit that is set survives where the wanted mode grants the matching read bit.
    wanted |= st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH) & ((wanted & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2);
  }
  return wanted;
}

PermissionRegistry::PermissionRegistry(std::function<std::vector<PermissionRule>()> defaults,
                                       std::optional<bool> change_owners)
    : defaults_(std::move(defaults)), change_owners_(change_owners.value_or(::geteuid() == 0)) {
  register_default_permissions();
}

void PermissionRegistry::register_permission(std::vector<PermissionRule> rules) {
  std::lock_guard lock(mutex_);
  for (auto& rule : rules) {
    const std::string path = rule->path();
    permissions_.insert_or_assign(path, std::move(rule));
  }
}

void PermissionRegistry::reinit() {
  remove_permissions();
  register_default_permissions();
}

void PermissionRegistry::remove_permissions() {
  std::lock_guard lock(mutex_);
  permissions_.clear();
}

void PermissionRegistry::register_default_permissions() {
  if (defaults_) register_permission(defaults_());
}

std::map<std::string, PermissionRule> PermissionRegistry::permissions() const {
  std::lock_guard lock(mutex_);
  return permissions_;
}

void PermissionRegistry::set_rights(std::string_view start_path) const {
  const std::string start = normalize_rights_path(start_path);
  rights_log().debug("Setting rights on {}", start);
  const std::map<std::string, PermissionRule> rules = permissions();

  std::vector<const PermissionRule*> work;
  const PermissionRule* parent = nullptr;
  for (const auto& [path, rule] : rules) {
    if (lies_within(path, start)) {
      work.push_back(&rule);
    } else if (lies_within(start, path) && (parent == nullptr || path.size() > (*parent)->path().size())) {
      parent = &rule;
    }
  }
  if (parent != nullptr) work.push_back(parent);

  std::set<std::string, std::less<>> handled;
  for (const PermissionRule* entry : work) {
    const FilePermission& rule = **entry;
    const std::string target = lies_within(rule.path(), start) ? rule.path() : start;
    if (handled.contains(target)) continue;
    const std::string real = utils::fixed_path(target);
    UniqueFd fd(::open(real.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      throw_errno(errno, {}, target);
    }
    handled.insert(target);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno(errno, {}, target);
    const auto* dir_rule = dynamic_cast<const DirPermission*>(&rule);
    const bool link = S_ISLNK(st.st_mode);
    struct stat followed {};
    const bool directory = S_ISDIR(st.st_mode) || (link && ::stat(real.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode));
    const bool recursive = dir_rule != nullptr && dir_rule->recursive() && directory;
    rights_log().info("Setting rights {}on '{}'", recursive ? "recursively " : "", target);

    const Applier applier(rule, change_owners_);
    if (link && dir_rule == nullptr) {
      // Root would otherwise give the target of a link that someone else planted the rule's mode.
      rights_log().warning("Not setting rights on '{}': it is a symbolic link to '{}'", target, link_target(real));
    } else {
      applier.apply(Entry{.fd = fd.get()}, st, target);
    }
    if (!recursive) continue;

    std::set<std::string, std::less<>> skip;
    for (const auto& [path, other] : rules) {
      if (path != target && lies_within(path, target)) skip.insert(path);
    }
    // A link given as the target itself is entered; links below it never are.
    const int directory_fd = link ? ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd.reset();
    if (directory_fd < 0) continue;
    std::string path = target;
    walk(applier, directory_fd, path, skip);
  }
}

}  // namespace kelm::system
