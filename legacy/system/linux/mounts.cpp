/*
 * Turns a source address and an option map into one run of the `mount` program, or of
 * `kelm-rclone` for WebDAV when that is found. `mount` first frees the mount point, then picks a
 * branch by the source's prefix; the branch rewrites the device, moves credentials out of the
 * options into files or standard input, and leaves the rest to become the `-o` list. A `Scratch`
 * object owns the files and must outlive the programs that read them. Programs are looked up and
 * run through `self`, so replaced table entries take effect here too.
 */
#include "legacy/system/linux/mounts.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/process.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"
#include "legacy/system/posix/disks.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::linux_layer {
namespace {

namespace fs = std::filesystem;
using types::Map;
using types::Value;
using util::general_logger;

// The temporary files and directories of one call, removed when it returns or fails.
class Scratch {
 public:
  Scratch() = default;
  // A copy would delete the same paths at its own end, while the other object's files may still be
  // in use.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    for (const auto& path : paths_) {
      // The error code overload reports failure without throwing; the destructor may run while
      // another exception is already unwinding.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }

  // A new file holding `content`, with the given permissions from its creation on.
  std::string file(const std::string& content, mode_t mode) {
    std::string path = (fs::temp_directory_path() / "kelm-mount-XXXXXX").string();
    // mkstemp replaces the X's inside `path` itself, so afterwards the string names the file that
    // was created.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw kelm::system::SystemError("Failed to create a temporary file");
    // Recorded before the writing starts, so that a failed write still gets its file removed.
    paths_.push_back(path);
    ::fchmod(fd, mode);
    std::size_t written = 0;
    // write may take fewer bytes than asked for; each round goes on behind those already written.
    while (written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n <= 0) {
        ::close(fd);
        throw kelm::system::SystemError("Failed to write the temporary file " + path);
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
  }

  // A new directory that only its owner may enter.
  std::string directory() {
    std::string path = (fs::temp_directory_path() / "kelm-mount-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) throw kelm::system::SystemError("Failed to create a temporary directory");
    paths_.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

// Only `text` is lower-cased, so `prefix` must be given in lower case. A text shorter than the
// prefix gives false.
bool starts_with_nocase(const std::string& text, std::string_view prefix) {
  return utils::to_lower(text.substr(0, prefix.size())) == prefix;
}

std::string option_text(const Value& value) {
  if (value.is_string()) return value.as_string();
  // Bools are handled before the general conversion, which fixes their spelling as "True" and
  // "False".
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  return types::forceString(value);
}

// Missing and null options both give an empty text, so callers need only test for empty.
std::string text_option(const Map& options, std::string_view name) {
  const Value* value = options.find(name);
  return value == nullptr || value->is_null() ? std::string() : option_text(*value);
}

void hide(const std::string& secret) {
  if (!secret.empty()) logging::secret_filter().add_secrets({secret});
}

// The first output line of `kelm-rclone obscure -` for the password; run through the launcher so
// that neither the password nor its obscured form reaches the command log.
std::string obscure(const System& self, const std::string& rclone, const std::string& password) {
  kelm::system::ProcessOptions options;
  options.args = {rclone, "obscure", "-"};
  options.env = self.get_subprocess_environment();
  options.stdin_mode = kelm::system::Stdio::pipe;
  options.stdout_mode = kelm::system::Stdio::pipe;
  options.stderr_mode = kelm::system::Stdio::null;
  kelm::system::Popen child(std::move(options));
  // The password travels through standard input and so stays out of the argument vector, which
  // other processes could list.
  const auto output = child.communicate(password + "\n");
  if (output.exit_code != 0) {
    throw kelm::system::SystemError(fmt::format("Command '{} obscure -' failed ({})", rclone, output.exit_code));
  }
  // Without a line end, find gives npos and substr takes the whole output.
  std::string obscured = output.standard_output.substr(0, output.standard_output.find('\n'));
  if (!obscured.empty() && obscured.back() == '\r') obscured.pop_back();
  // Registered before the value is handed out, so it is known to the filter before anything can
  // log it.
  hide(obscured);
  return obscured;
}

// Mounts through a configuration file with a single remote, `kelm_depot`, which the arguments then
// name as the source. Of the options only `username`, `password` and `ca_cert_file` are read. The
// file is deleted on return, after `self.execute` has come back.
void rclone_mount(const System& self, const std::string& rclone, const std::string& device,
                  const std::string& mountpoint, const Map& options) {
  Scratch scratch;
  const std::string obscured = obscure(self, rclone, text_option(options, "password"));
  // mkdtemp gives the directory mode 0700, so other users cannot reach the file inside, whatever
  // mode the umask gives it.
  const std::string config = scratch.directory() + "/rclone.conf";
  {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out << "[kelm_depot]\ntype = webdav\nurl = " << device << "\nvendor = other\nuser = "
        << text_option(options, "username") << "\npass = " << obscured << "\n";
    // The explicit flush brings a write error, such as a full disk, to light before the program is
    // started on a truncated file.
    if (!out.flush()) throw kelm::system::SystemError("Failed to write " + config);
  }
  std::vector<std::string> args = {rclone,   "mount",         "--config",     config, "--daemon", "--vfs-cache-mode",
                                   "writes", "--use-cookies"};
  if (const std::string ca = text_option(options, "ca_cert_file"); !ca.empty()) {
    args.push_back("--ca-cert");
    args.push_back(ca);
  }
  args.push_back("kelm_depot:");
  args.push_back(mountpoint);
  ExecuteOptions run;
  // Started without a shell, so a mount point with blanks or quotes stays one argument.
  run.shell = false;
  self.execute(args, run);
}

}  // namespace

bool is_mounted(const System&, const std::string& devOrMountpoint) {
  return posix::listed_in_proc_mounts(devOrMountpoint);
}

void mount(const System& self, const std::string& dev, const std::string& mountpoint_argument, const Map& given) {
  static const types::Pattern kCifs(R"((?i)^(smb|cifs)://([^/]+\/.+)$)");
  // Group 2 is the "s" or empty, group 3 runs from "://" to the end; the branch below rebuilds the
  // address from these two.
  static const types::Pattern kWebdav(R"((?i)^(http|webdav)(s?)(://[^/]+\/.+)$)");
  const std::string mountpoint = types::forceFilename(Value(mountpoint_argument));
  if (!fs::is_directory(mountpoint)) fs::create_directories(mountpoint);
  // Linux would stack a second mount on top of the first, so the old one goes first. This happens
  // before the source is examined.
  if (self.is_mounted(mountpoint)) {
    general_logger().debug("Mountpoint '{}' already mounted, umounting before mount", mountpoint);
    self.umount(mountpoint);
  }

  // Declared outside the retry loop, so that the credentials file is still there for a second
  // attempt.
  Scratch scratch;
  Map options = given;
  std::string device = dev;
  std::string fs_type;
  std::string input;
  types::MatchGroups groups;
  if (starts_with_nocase(dev, "smb://") || starts_with_nocase(dev, "cifs://")) {
    if (!kCifs.match(dev, groups)) throw exceptions::ValueError(fmt::format("Bad smb/cifs uri '{}'", dev));
    fs_type = "cifs";
    const auto parts = utils::split(groups[2], '/');
    // Only host and share are used: "server/share/dir/sub" gives "//server/share".
    device = "//" + parts[0] + "/" + parts[1];
    // Missing or null means guest; an explicitly empty name stays empty.
    if (!options.contains("username") || options.at("username").is_null()) options["username"] = "guest";
    if (!options.contains("password") || options.at("password").is_null()) options["password"] = "";
    std::string username = text_option(options, "username");
    const std::string password = text_option(options, "password");
    hide(password);
    if (username.find('\\') != std::string::npos) {
      std::string single;
      for (char c : username) {
        if (c != '\\' || single.empty() || single.back() != '\\') single += c;
      }
      const auto cut = single.find('\\');
      options["domain"] = single.substr(0, cut);
      username = single.substr(cut + 1);
    }
    // Characters that ISO-8859-15 lacks are replaced instead of failing the mount.
    const std::string credentials = utils::encode_text(
        "username=" + username + "\npassword=" + password + "\n", "iso-8859-15", "replace");
    options["credentials"] = scratch.file(credentials, 0600);
    // An empty domain would otherwise reach the option list as the bare word "domain".
    if (const Value* domain = options.find("domain"); domain != nullptr && !domain->truthy()) options.erase("domain");
    // Whatever stays in `options` ends up on the command line, so both must go once the file holds
    // them.
    options.erase("username");
    options.erase("password");
  } else if (starts_with_nocase(dev, "webdav://") || starts_with_nocase(dev, "webdavs://") ||
             starts_with_nocase(dev, "http://") || starts_with_nocase(dev, "https://")) {
    if (!kWebdav.match(dev, groups)) throw exceptions::ValueError(fmt::format("Bad webdav url '{}'", dev));
    fs_type = "davfs";
    device = "http" + std::string(groups[2]) + std::string(groups[3]);
    if (!options.contains("username") || options.at("username").is_null()) options["username"] = "";
    if (!options.contains("password") || options.at("password").is_null()) options["password"] = "";
    const std::string username = text_option(options, "username");
    const std::string password = text_option(options, "password");
    hide(password);
    std::optional<std::string> rclone;
    // A missing program only selects the davfs2 fallback; other exceptions pass on to the caller.
    try {
      rclone = self.which("kelm-rclone");
    } catch (const util::CommandNotFoundException&) {
    }
    if (rclone) {
      rclone_mount(self, *rclone, device, mountpoint, options);
      return;
    }
    general_logger().debug("kelm-rclone not found, using fallback behaviour with davfs2");
    std::string config = "n_cookies 1\ncache_size 0\ntable_size 16384\nuse_locks 0\n";
    if (const std::string ca = text_option(options, "ca_cert_file"); !ca.empty()) {
      const std::string absolute = fs::absolute(ca).string();
      if (!fs::exists(absolute)) throw kelm::system::SystemError(fmt::format("ca_cert_file {} not found", absolute));
      std::ifstream in(absolute, std::ios::binary);
      // The configuration names this copy, not the caller's file; like the configuration it lasts
      // until `mount` returns.
      const std::string copy = scratch.file(std::string(std::istreambuf_iterator<char>(in), {}), 0644);
      config += "trust_ca_cert " + copy + "\n";
    }
    options["conf"] = scratch.file(config, 0644);
    // davfs2 asks whether to accept a server certificate it cannot verify: only a caller that
    // turned verification off explicitly gets "y".
    const Value* verify = options.find("verify_server_cert");
    // Missing and null count as not turned off, and so give "n".
    const bool unverified = verify != nullptr && !verify->is_null() && !types::forceBool(*verify);
    // One line for each question, in the order user name, password, certificate; a changed order
    // would answer the wrong question.
    input = username + "\n" + password + "\n" + (unverified ? "y" : "n") + "\n";
    options.erase("username");
    options.erase("password");
  } else if (dev.rfind('/', 0) == 0) {
  } else if (starts_with_nocase(dev, "file://")) {
    device = dev.substr(7);
  } else {
    throw exceptions::ValueError(fmt::format("Cannot mount unknown fs type '{}'", dev));
  }

  std::vector<std::string> option_list;
  for (const auto& [name, value] : options.entries()) {
    // These are settings for the code above, not mount options, so they are kept off the command
    // line.
    if (name == "trust_ca_cert" || name == "ca_cert_file" || name == "verify_server_cert") continue;
    option_list.push_back(value.truthy() ? name + "=" + option_text(value) : name);
  }
  // Runs at most twice: the retry adds "vers=2.0", and its presence rules out another one.
  while (true) {
    // Stands outside the try block, so a missing `mount` program is reported as such and not as a
    // failed mount.
    std::vector<std::string> args = {self.which("mount")};
    if (!fs_type.empty()) args.insert(args.end(), {"-t", fs_type});
    if (!option_list.empty()) {
      std::string joined;
      for (const auto& option : option_list) joined += (joined.empty() ? "" : ",") + option;
      args.insert(args.end(), {"-o", joined});
    }
    args.insert(args.end(), {device, mountpoint});
    ExecuteOptions run;
    run.shell = false;
    // Keeps the program's messages untranslated, since the handler below searches their text.
    run.env = {{"LC_ALL", "C"}};
    run.stdin_data = input;
    try {
      self.execute(args, run);
      return;
    } catch (const std::exception& failure) {
      const std::string text = failure.what();
      // Error 95 is "operation not supported", which a server gives when it does not speak the
      // dialect tried. An option list that already has "vers=2.0" goes straight to the error.
      if (fs_type == "cifs" && std::find(option_list.begin(), option_list.end(), "vers=2.0") == option_list.end() &&
          text.find("error(95)") != std::string::npos) {
        general_logger().warning("Failed to mount '{}': {}, retrying with option vers=2.0", device, text);
        option_list.push_back("vers=2.0");
        continue;
      }
      general_logger().error("Failed to mount '{}': {}", device, text);
      throw kelm::system::SystemError(fmt::format("Failed to mount '{}': {}", device, text));
    }
  }
}

}  // namespace kelm::legacy::system::linux_layer
