// The file-system helpers every layer offers. Each visited entry is one full hooked call, so a
// hook sees every file and directory below the starting path.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "legacy/system/layer.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/quantities.hpp"
#include "legacy/util/subjects.hpp"

namespace kelm::legacy::system {
namespace fs = std::filesystem;

namespace {

using util::general_logger;

// The path made absolute against the current directory, "." and ".." and repeated separators
// resolved as text, without a final separator.
std::string absolute_path(const std::string& path) {
  // The final separator has to go because lstat on "link/" would look at the link's target, and
  // base_name would return an empty text. The length test keeps "/" itself. Resolving ".." as text
  // means "link/.." is the directory holding the link, not the parent of its target.
  std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The root is a special case so that "etc" below "/" gives "/etc" and not "//etc".
std::string entry_path(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// The entry names of a directory in the order the system lists them; failures are raised.
std::vector<std::string> list_directory(const std::string& path) {
  // The listing is read to its end before the caller handles the first name. A recursive walk
  // therefore holds no directory open while it descends, and entries created afterwards are not
  // picked up.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
  return names;
}

// With the defaults left in place this describes a path that leads to nothing. `link` can be true
// together with `file` or `directory`, so a caller that must not follow links has to test `link`
// first.
struct PathKind {
  bool link = false;
  bool file = false;
  bool directory = false;
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// What the path is: `link` from the path itself, the rest from what it leads to.
PathKind kind_of(const std::string& path) {
  PathKind kind;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) kind.link = true;
  // A failing stat is not raised: a missing path looks like one that is neither file nor
  // directory, and a dangling link keeps only `link` set.
  if (::stat(path.c_str(), &st) != 0) return kind;
  kind.file = S_ISREG(st.st_mode);
  kind.directory = S_ISDIR(st.st_mode);
  // The size the system reports for a directory describes the directory itself and not its files,
  // so it stays out of the sums.
  kind.size = kind.file ? static_cast<std::uint64_t>(st.st_size) : 0;
  kind.device = st.st_dev;
  kind.inode = st.st_ino;
  return kind;
}

// The directories a walk that follows links is inside of, by device and inode: a link that leads
// to one of them would make the walk endless.
class Walk {
 public:
  // Only a true result records the directory, so a caller pairs leave() with a successful enter()
  // and must not call it after a refusal. The list holds just the chain of open directories: one
  // reached twice through sibling paths, such as sub and a link to sub, is entered both times.
  bool enter(const PathKind& kind, const std::string& path) {
    for (const auto& [device, inode] : directories_) {
      if (device == kind.device && inode == kind.inode) {
        general_logger().error("Not entering '{}': it leads back into a directory that is being walked", path);
        return false;
      }
    }
    directories_.emplace_back(kind.device, kind.inode);
    return true;
  }
  void leave() { directories_.pop_back(); }

 private:
  std::vector<std::pair<dev_t, ino_t>> directories_;
};

// A placeholder result of the operations that return nothing.
struct Done {};

std::uint64_t directory_size(const System& system, const std::string& path) {
  // The sum lives outside the work function so that the error hook can report what had been added
  // before the failure.
  std::uint64_t partial = 0;
  return run_hooked<SystemHook>(
      system.hooks(), path,
      [&](const std::string& dir) {
        // The starting path is listed without checking its kind, so a missing path or a regular
        // file raises here, while getSize gives 0 for a missing one.
        for (const auto& name : list_directory(dir)) {
          const std::string entry = entry_path(dir, name);
          const PathKind kind = kind_of(entry);
          // This test comes before the file test because a link to a file also has `file` set.
          // Skipping links also keeps the recursion from running in a cycle.
          if (kind.link) continue;
          if (kind.file) partial += kind.size;
          else if (kind.directory) partial += directory_size(system, entry);
        }
        return partial;
      },
      [](SystemHook& hook, std::string p) { return hook.pre_getDirectorySize(std::move(p)); },
      [](SystemHook& hook, const std::string& p, std::uint64_t result) { return hook.post_getDirectorySize(p, result); },
      [&](SystemHook& hook, const std::string& p, const std::exception& failure) {
        hook.error_getDirectorySize(p, partial, failure);
      });
}

// getSize and countFiles: a link gives 0, a regular file `of_file`, a directory the sum over its
// entries, anything else 0.
enum class Measure { size, count };

// One work function serves both measures. With a 10-byte file a, a 5-byte file sub/b and some
// links, the size is 10 + (5 + 0) + 0 = 15 and the count 2. No Walk is needed, since a link ends
// the descent at once.
std::uint64_t measure(const System& system, const std::string& path, Measure what) {
  std::uint64_t partial = 0;
  auto work = [&](const std::string& p) {
    const PathKind kind = kind_of(p);
    if (kind.link) return partial;
    if (kind.file) return partial = what == Measure::size ? kind.size : 1;
    if (!kind.directory) return partial;
    if (what == Measure::size) general_logger().debug("Getting size of files in dir '{}'", p);
    else general_logger().debug("Counting files in dir '{}'", p);
    for (const auto& name : list_directory(p)) partial += measure(system, entry_path(p, name), what);
    return partial;
  };
  // The branches differ only in which hook methods they call; each recursive call comes through
  // here again and so runs the hooks for its own entry.
  if (what == Measure::size) {
    return run_hooked<SystemHook>(
        system.hooks(), path, work, [](SystemHook& hook, std::string p) { return hook.pre_getSize(std::move(p)); },
        [](SystemHook& hook, const std::string& p, std::uint64_t result) { return hook.post_getSize(p, result); },
        [&](SystemHook& hook, const std::string& p, const std::exception& failure) {
          hook.error_getSize(p, partial, failure);
        });
  }
  return run_hooked<SystemHook>(
      system.hooks(), path, work, [](SystemHook& hook, std::string p) { return hook.pre_countFiles(std::move(p)); },
      [](SystemHook& hook, const std::string& p, std::uint64_t result) { return hook.post_countFiles(p, result); },
      [&](SystemHook& hook, const std::string& p, const std::exception& failure) {
        hook.error_countFiles(p, partial, failure);
      });
}

// Unlike measure, this follows links, so a file counts once for each path that reaches it. The
// same `walk` is handed down the whole recursion, as a cycle can only be seen from the directories
// further up.
CountAndSize count_and_size(const System& system, const std::string& path, Walk& walk) {
  CountAndSize partial;
  return run_hooked<SystemHook>(
      system.hooks(), path,
      [&](const std::string& p) {
        const PathKind kind = kind_of(p);
        if (kind.file) {
          general_logger().trace("Is file: {}", p);
          return partial = CountAndSize{1, kind.size};
        }
        if (!kind.directory) return partial;
        general_logger().trace("Is dir: {}", p);
        general_logger().debug("Counting and getting sizes of files in dir {}", p);
        // A directory that would close a cycle contributes a count and size of 0; the rest of the
        // walk goes on.
        if (!walk.enter(kind, p)) return partial;
        try {
          for (const auto& name : list_directory(p)) {
            const CountAndSize entry = count_and_size(system, entry_path(p, name), walk);
            partial.count += entry.count;
            partial.size += entry.size;
          }
        } catch (...) {
          walk.leave();
          throw;
        }
        walk.leave();
        return partial;
      },
      [](SystemHook& hook, std::string p) { return hook.pre_getCountAndSize(std::move(p)); },
      [](SystemHook& hook, const std::string& p, CountAndSize result) { return hook.post_getCountAndSize(p, result); },
      [&](SystemHook& hook, const std::string& p, const std::exception& failure) {
        hook.error_getCountAndSize(p, partial, failure);
      });
}

// A path ending in a separator, "/" included, gives an empty name.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b" gives "a", "/a" gives "/", and a bare "a" gives an empty text, which callers take as
// having no parent to create. The parent of "/" is "/" again.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_directory(const std::string& path) { return kind_of(path).directory; }

// Raising the same exception type as std::filesystem lets copy_step judge failures of chmod and
// utimensat by their error code, just like those of copy_file.
void raise_errno(const std::string& path, int error) {
  throw fs::filesystem_error("Failed to copy file metadata", path, std::error_code(error, std::generic_category()));
}

// Content, permission bits and access and modification times of `src`; links are followed.
void copy_file_with_metadata(const std::string& src, const std::string& target) {
  fs::copy_file(src, target, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) raise_errno(src, errno);
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) raise_errno(target, errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The times come last because writing the content changes the modification time of the target.
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) raise_errno(target, errno);
}

// State shared by the steps of one copy: `files` numbers the files across all directories, and
// `total_files` stays 0 when nobody watches the progress. `progress` is borrowed and may be null.
struct CopyRun {
  std::uint64_t total_files = 0;
  util::ProgressSubject* progress = nullptr;
  std::uint64_t files = 0;
  Walk walk;
};

// `content` tells whether the entries of a directory go straight into `dst` or, if `dst` is
// already a directory, below it under the source's own name. Copying s to an existing t turns
// `dst` into t/s; its file f is then copied to t/s/f with `content` true, because that path
// already carries the name.
void copy_step(const std::string& src, std::string dst, bool content, CopyRun& run) {
  const PathKind kind = kind_of(src);
  if (kind.file) {
    ++run.files;
    // symlink_status looks at the destination itself, so even a dangling link there counts as
    // existing and no parents are created.
    if (!fs::exists(fs::symlink_status(dst))) {
      const std::string parent = parent_of(dst);
      if (!parent.empty() && !is_directory(parent)) fs::create_directories(parent);
    }
    if (run.progress != nullptr) {
      // The running number is padded to the width of the total: file 3 of 120 shows as "[
      // 3/120]".
      const std::size_t width = std::to_string(run.total_files).size();
      run.progress->setMessage(fmt::format("[{:>{}}/{}] {} ({})", run.files, width, run.total_files, base_name(src),
                                           util::formatFileSize(kind.size)));
    }
    const std::string target = is_directory(dst) ? entry_path(dst, base_name(src)) : dst;
    try {
      copy_file_with_metadata(src, target);
    } catch (const fs::filesystem_error& error) {
      // A refused operation, for instance changing the mode of a target owned by another user, is
      // only logged, and the file still counts towards the progress. Other failures end the copy.
      if (error.code() != std::errc::operation_not_permitted) throw;
      general_logger().debug("{}", error.what());
    }
    if (run.progress != nullptr) run.progress->addToState(static_cast<std::int64_t>(kind.size));
    return;
  }
  // Sources that are neither file nor directory, including missing ones and dangling links, are
  // passed over without a message; a directory that closes a cycle is refused by the walk, which
  // logs it.
  if (!kind.directory || !run.walk.enter(kind, src)) return;
  try {
    if (!is_directory(dst)) {
      fs::create_directories(dst);
    } else if (!content) {
      // The new level is not created here but by the entries copied into it, so an empty directory
      // copied into an existing one leaves nothing behind.
      dst = entry_path(dst, base_name(src));
    }
    for (const auto& name : list_directory(src)) copy_step(entry_path(src, name), entry_path(dst, name), true, run);
  } catch (...) {
    run.walk.leave();
    throw;
  }
  run.walk.leave();
}

bool ends_with(const std::string& text, std::string_view end) {
  // The length is compared first because the subtraction would wrap around for a text shorter than
  // `end`.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::uint64_t System::getDirectorySize(const std::string& path) const {
  return directory_size(*this, absolute_path(path));
}

std::uint64_t System::getSize(const std::string& path) const {
  return measure(*this, absolute_path(path), Measure::size);
}

std::uint64_t System::countFiles(const std::string& path) const {
  return measure(*this, absolute_path(path), Measure::count);
}

CountAndSize System::getCountAndSize(const std::string& path) const {
  // Each call starts with an empty walk, so cycles are judged from its own starting path.
  Walk walk;
  return count_and_size(*this, absolute_path(path), walk);
}

void System::mkdir(const std::string& newDir, unsigned mode) const {
  const std::string path = absolute_path(newDir);
  const PathKind kind = kind_of(path);
  // Returning before the permissions are touched keeps the mode of an existing directory.
  if (kind.directory) return;
  if (kind.file) {
    throw kelm::system::SystemError(
        fmt::format("A file with the same name as the desired dir, '{}', already exists.", path));
  }
  const std::string parent = parent_of(path);
  // Missing parents are created from the top down with the same mode. A regular file in the place
  // of a parent makes the nested call raise, with the parent's path in the message.
  if (!parent.empty() && !is_directory(parent)) mkdir(parent, mode);
  if (base_name(path).empty()) return;
  fs::create_directory(path);
  // The process's umask applies to the creation above, so the mode is set again explicitly: with
  // umask 077, a wanted 0755 would otherwise end up without its group and other bits.
  fs::permissions(path, static_cast<fs::perms>(mode & 07777), fs::perm_options::replace);
}

void System::copy(const std::string& src, const std::string& dst, util::ProgressSubject* progressSubject) const {
  run_hooked<SystemHook>(
      hooks(), CopyArguments{src, dst, progressSubject},
      [&](const CopyArguments& arguments) {
        std::string source = arguments.src;
        bool content = false;
        if (ends_with(source, "/*.*") || ends_with(source, "\\*.*")) {
          source.resize(source.size() - 4);
          content = true;
        } else if (ends_with(source, "/*") || ends_with(source, "\\*")) {
          source.resize(source.size() - 2);
          content = true;
        }
        if (content && !is_directory(source)) {
          throw util::IOError(fmt::format("Source directory '{}' not found", source));
        }
        general_logger().info("Copying from '{}' to '{}'", source, arguments.dst);
        CopyRun run;
        run.progress = arguments.progressSubject;
        CountAndSize totals;
        // The totals cost a complete extra walk, with its own hook calls, so they are gathered
        // only for a progress subject. That walk follows links as the copy does.
        if (run.progress != nullptr) {
          run.progress->reset();
          totals = getCountAndSize(source);
          run.progress->setEnd(static_cast<std::int64_t>(totals.size));
        }
        run.total_files = totals.count;
        copy_step(source, arguments.dst, content, run);
        general_logger().info("Copy done");
        // The state is set to the end value even if the sizes added along the way came to
        // something else, for example because files changed in the meantime.
        if (run.progress != nullptr) run.progress->setState(static_cast<std::int64_t>(totals.size));
        return Done{};
      },
      [](SystemHook& hook, CopyArguments arguments) { return hook.pre_copy(std::move(arguments)); },
      [](SystemHook& hook, const CopyArguments& arguments, Done done) {
        hook.post_copy(arguments);
        return done;
      },
      [](SystemHook& hook, const CopyArguments& arguments, const std::exception& failure) {
        hook.error_copy(arguments, failure);
      });
}

}  // namespace kelm::legacy::system
