#pragma once
// Ownership and mode rules for the server's files and directories, and `set_rights`, which brings a
// path and everything below it into line with them.
//
// A `PermissionRegistry` maps a path to one rule: a `FilePermission` for one entry, or a
// `DirPermission` for a directory (and, recursive, the tree below it). Rule paths are the paths of
// the real system ("/etc/kelm"); the entries changed are those at `kelm::utils::fixed_path()` of
// them, so tests work on a temporary tree.
//
// No link is ever followed below a rule's path: entries in a tree are changed by name relative to
// their open directory with calls that refuse to follow a link (fchmodat2 and fchownat with
// AT_SYMLINK_NOFOLLOW), directories through the descriptor opened (O_NOFOLLOW) to walk them, and a
// rule's own path through an O_PATH | O_NOFOLLOW descriptor. An entry swapped for a symbolic link
// between the status read and the change is thus never followed. Symbolic links are left alone: a
// file rule whose path is a link logs a warning naming link and target.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::system {

class FilePermission {
 public:
  // `username` and `groupname`: none or empty leaves the owner or group unchanged.
  FilePermission(std::string path, std::optional<std::string> username, std::optional<std::string> groupname,
                 mode_t file_permissions);
  virtual ~FilePermission() = default;

  // The path as registered, lexically normalised.
  const std::string& path() const { return path_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& groupname() const { return groupname_; }
  mode_t file_permissions() const { return file_permissions_; }

  // -1 without a user name, else its id; SystemError "User '<name>' not found" for a name the user
  // database does not hold.
  uid_t uid() const;
  // -1 without a group name or for a name the group database does not hold (logged at debug level).
  gid_t gid() const;

  // The mode an entry of status `st` should have.
  virtual mode_t wanted_mode(const struct stat& st) const;
  // Whether the rule changes symbolic links (their owner, on the link itself).
  virtual bool correct_links() const { return false; }

 private:
  std::string path_;
  std::optional<std::string> username_;
  std::optional<std::string> groupname_;
  mode_t file_permissions_;
};

class DirPermission : public FilePermission {
 public:
  struct Options {
    bool recursive = true;
    bool correct_links = false;
    // False: execute bits already set on regular files stay where the wanted mode grants the
    // matching read bit.
    bool modify_file_exe = true;
  };
  DirPermission(std::string path, std::optional<std::string> username, std::optional<std::string> groupname,
                mode_t file_permissions, mode_t dir_permissions, Options options);
  DirPermission(std::string path, std::optional<std::string> username, std::optional<std::string> groupname,
                mode_t file_permissions, mode_t dir_permissions)
      : DirPermission(std::move(path), std::move(username), std::move(groupname), file_permissions, dir_permissions,
                      Options{}) {}

  mode_t dir_permissions() const { return dir_permissions_; }
  bool recursive() const { return options_.recursive; }
  bool modify_file_exe() const { return options_.modify_file_exe; }
  bool correct_links() const override { return options_.correct_links; }
  mode_t wanted_mode(const struct stat& st) const override;

 private:
  mode_t dir_permissions_;
  Options options_;
};

using PermissionRule = std::shared_ptr<const FilePermission>;

class PermissionRegistry {
 public:
  // `defaults` gives the rules registered at construction and by reinit() (none: no defaults).
  // `change_owners`: whether owners are changed at all; by default when the process runs with
  // effective user id 0. Groups and modes are changed either way.
  explicit PermissionRegistry(std::function<std::vector<PermissionRule>()> defaults = {},
                              std::optional<bool> change_owners = std::nullopt);

  // Stores rules under their paths; a path that has a rule gets the new one.
  void register_permission(std::vector<PermissionRule> rules);
  void register_permission(PermissionRule rule) { register_permission(std::vector<PermissionRule>{std::move(rule)}); }
  // Empties the registry and registers the defaults again.
  void reinit();
  void remove_permissions();
  void register_default_permissions();
  // A copy of the map from path to rule.
  std::map<std::string, PermissionRule> permissions() const;
  bool change_owners() const { return change_owners_; }

  // Applies the rules at and below `start_path`, and the nearest rule above it to `start_path` and
  // its tree. Errors of the system calls propagate as SystemError; entries not yet reached keep
  // their rights.
  void set_rights(std::string_view start_path = "/") const;

 private:
  std::function<std::vector<PermissionRule>()> defaults_;
  bool change_owners_;
  mutable std::mutex mutex_;
  std::map<std::string, PermissionRule> permissions_;
};

// The lexical normal form of an absolute path: repeated separators, "." and ".." removed, no
// trailing separator (links are not resolved).
std::string normalize_rights_path(std::string_view path);

}  // namespace kelm::system
