/*
 * Replaces entries of the POSIX operations table with macOS behaviour, most of it for mounting
 * network shares. mount prepares the directory, frees it when in use and has mount_command turn
 * the URL and options into a command; run_mounter then starts it on a pseudo-terminal, where
 * Terminal waits for the prompts and types the answers. The password goes to the mounter only
 * through that terminal and is masked in the output that is logged or thrown. The session list and
 * the firmware answers are constants.
 */
#include "legacy/system/macos/macos.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/errors.hpp"
#include "common/system/process.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"
#include "legacy/system/macos/inventory.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {
namespace macos {
namespace {

using types::Map;
using types::Value;
using util::general_logger;

// How long the mounter may take to prompt or to end.
constexpr std::chrono::seconds kPromptWait{60};

// Missing and null count alike and give the fallback; other values are converted to text.
std::string option_text(const Map& options, std::string_view name, std::string_view fallback) {
  const Value* value = options.find(name);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return types::forceString(*value);
}

// The conversation with a program on a pseudo-terminal: waits for a pattern (or the end of the
// output) in what the program writes, and answers.
class Terminal {
 public:
  explicit Terminal(kelm::system::Popen& process) : process_(process) {}

  // Waits for `pattern` (or, when `or_end`, for the end of the output); true at the pattern. What
  // was written before the match (or all of it at the end) becomes `before()`.
  bool expect(const types::Pattern* pattern, bool or_end) {
    // The deadline belongs to one call, so a mount with two prompts may wait up to three times 60
    // seconds: for each prompt and for the end.
    const auto deadline = std::chrono::steady_clock::now() + kPromptWait;
    for (;;) {
      // Tried before reading and before the `ended_` check, so a prompt that came along with
      // earlier text, or as the last output, is still found.
      if (pattern != nullptr && pattern->match(buffer_, groups_)) {
        // The group points into buffer_, so its offset is taken before erase moves the text. With
        // "abcPassword: " the start is 3, "abc" goes to before_ and the buffer is left empty.
        const std::size_t start = static_cast<std::size_t>(groups_[0].data() - buffer_.data());
        before_ = buffer_.substr(0, start);
        buffer_.erase(0, start + groups_[0].size());
        return true;
      }
      if (ended_) {
        if (!or_end) throw kelm::system::SystemError("End of output before the prompt");
        before_ = std::move(buffer_);
        buffer_.clear();
        return false;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw kelm::system::SystemError("Timeout waiting for the mount command");
      pollfd watched{process_.terminal_fd(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) throw kelm::system::SystemError("Failed to wait for the mount command");
      // An interrupted or expired poll goes round again, and the time check above decides whether
      // to give up.
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(process_.terminal_fd(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The slave side is closed (EIO on Linux): the program has ended its output.
        ended_ = true;
      }
    }
  }

  // A write may take only part of the line, so the loop goes on from `written`; when the terminal
  // has no room it waits up to 100 ms and tries again. The newline completes the answer, so an
  // empty text still answers a prompt.
  void send_line(const std::string& text) {
    const std::string line = text + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = kelm::system::write_without_sigpipe(process_.terminal_fd(), line.data() + written,
                                                            line.size() - written);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          pollfd watched{process_.terminal_fd(), POLLOUT, 0};
          ::poll(&watched, 1, 100);
          continue;
        }
        throw kelm::system::SystemError("Failed to answer the mount command");
      }
      written += static_cast<std::size_t>(n);
    }
  }

  const std::string& before() const { return before_; }

 private:
  kelm::system::Popen& process_;
  // Text read but not yet matched. It carries over to the next expect, since one read can bring
  // more than one prompt.
  std::string buffer_;
  std::string before_;
  types::MatchGroups groups_;
  bool ended_ = false;
};

// `text` with every occurrence of `secret` masked: a terminal may echo what was typed.
std::string masked(std::string text, const std::string& secret) {
  // An empty secret is found at each position and would make the text grow without end.
  if (secret.empty()) return text;
  // Moves on past the three asterisks just written; a secret such as "*" would otherwise be found
  // in its own mask forever.
  for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3)
    text.replace(at, secret.size(), "***");
  return text;
}

void run_mounter(const System& self, const MountCommand& command) {
  static const types::Pattern kUsername("Username.*: ", types::PatternMode::search);
  static const types::Pattern kPassword("Password.*: ", types::PatternMode::search);
  general_logger().info("Executing: {}", command.text);
  kelm::system::ProcessOptions options;
  options.args = command.args;
  options.env = self.get_subprocess_environment();
  options.terminal = kelm::system::TerminalSize{};
  kelm::system::Popen process(std::move(options));
  Terminal terminal(process);
  if (command.asks_username) {
    // This prompt is required: output that ends before it throws.
    terminal.expect(&kUsername, false);
    terminal.send_line(command.username);
  }
  // This prompt is optional. When the output ends without it, before() already holds what was
  // written; otherwise the second wait collects what follows the prompt, up to the end.
  if (terminal.expect(&kPassword, true)) {
    terminal.send_line(command.password);
    terminal.expect(nullptr, true);
  }
  const std::string output = masked(utils::decode_text(terminal.before(), "utf-8", "replace"), command.password);
  const int code = process.wait();
  general_logger().debug("Command exit code is {}, output: {}", code, output);
  if (code != 0) {
    throw kelm::system::SystemError(
        fmt::format("Command \"{}\" failed with exit code {}: {}", command.text, code, output));
  }
}

}  // namespace

// The protocol and state filters have no effect on the answer.
std::vector<std::string> getActiveSessionIds(const System&, const Value&, const Value&) { return {"1"}; }

bool is_mounted(const System& self, const std::string& devOrMountpoint) {
  static const types::Pattern kLine(R"(^(.*)\s+on\s+(.*)\s\(.*$)");
  ExecuteOptions options;
  options.shell = false;
  const std::string wanted = types::lower_text(devOrMountpoint);
  types::MatchGroups groups;
  for (const std::string& line : self.execute(std::vector<std::string>{"mount"}, options).lines) {
    const std::string lower = types::lower_text(utils::trim(line));
    // "/dev/disk1s1 on / (apfs, local)" gives "/dev/disk1s1" and "/". A whole name must be equal,
    // so "/volumes" is not found through "/volumes/share".
    if (kLine.match(lower, groups) && (groups[1] == wanted || groups[2] == wanted)) return true;
  }
  return false;
}

MountCommand mount_command(const std::string& dev, const std::string& mountpoint, const Map& options) {
  static const types::Pattern kDevice(R"((?i)^(smb|cifs|webdav|webdavs|http|https)://([^/]+)/([^/].*)$)");
  const std::string lower = types::lower_text(dev);
  bool known = false;
  for (const std::string_view prefix : {"smb://", "cifs://", "webdav://", "webdavs://", "http://", "https://"}) {
    known = known || lower.rfind(prefix, 0) == 0;
  }
  if (!known) throw exceptions::ValueError(fmt::format("Cannot mount unknown fs type '{}'", dev));
  types::MatchGroups groups;
  if (!kDevice.match(dev, groups)) {
    throw exceptions::ValueError(fmt::format("Bad {} uri '{}'", dev.substr(0, dev.find("://")), dev));
  }
  std::string scheme = types::lower_text(groups[1]);
  // Only the first six letters change, so "webdav" becomes "http" and "webdavs" becomes "https".
  if (scheme.rfind("webdav", 0) == 0) scheme.replace(0, 6, "http");
  const std::string server(groups[2]);
  const std::string share(groups[3]);

  MountCommand command;
  // Every run of backslashes becomes one ";" (the domain;user form of the SMB mounter).
  const std::string given_user = option_text(options, "username", "guest");
  for (std::size_t i = 0; i < given_user.size(); ++i) {
    if (given_user[i] != '\\') {
      command.username += given_user[i];
    } else if (i == 0 || given_user[i - 1] != '\\') {
      // With three backslashes between DOM and user the result is "DOM;user": the first gives the
      // semicolon, and the other two each see a backslash before them.
      command.username += ';';
    }
  }
  command.password = option_text(options, "password", "");
  if (scheme == "smb" || scheme == "cifs") {
    command.args = {"mount_smbfs", fmt::format("//{}@{}/{}", command.username, server, share), mountpoint};
    command.text = fmt::format("mount_smbfs '{}' '{}'", command.args[1], mountpoint);
  } else {
    command.args = {"mount_webdav", "-i", fmt::format("{}://{}/{}", scheme, server, share), mountpoint};
    command.text = fmt::format("mount_webdav -i '{}' '{}'", command.args[2], mountpoint);
    // This URL carries no user name, so run_mounter has to type it at the prompt; mount_smbfs gets
    // it in its argument.
    command.asks_username = true;
  }
  return command;
}

void mount(const System& self, const std::string& dev, const std::string& mountpoint_argument, const Map& options) {
  const std::string mountpoint = types::forceFilename(mountpoint_argument);
  std::error_code error;
  // A check that fails counts as no directory; create_directories then throws if the path cannot
  // be made.
  if (!std::filesystem::is_directory(mountpoint, error)) std::filesystem::create_directories(mountpoint);
  if (self.is_mounted(mountpoint)) {
    general_logger().debug("Mountpoint '{}' already mounted, umounting before mount", mountpoint);
    self.umount(mountpoint);
  }
  // Stands outside the try, so its ValueError reaches the caller unchanged, while a failure of
  // run_mounter is logged and becomes a SystemError.
  const MountCommand command = mount_command(dev, mountpoint, options);
  if (!command.password.empty()) logging::secret_filter().add_secrets({command.password});
  try {
    run_mounter(self, command);
  } catch (const std::exception& failure) {
    general_logger().error("Failed to mount '{}': {}", dev, failure.what());
    throw kelm::system::SystemError(fmt::format("Failed to mount '{}': {}", dev, failure.what()));
  }
}

}  // namespace macos

Operations macos_operations() {
  // Starts from the full POSIX table; an operation not assigned below keeps its POSIX behaviour.
  Operations table = posix_operations();
  table.hardwareInventory = macos::hardwareInventory;
  table.getActiveSessionIds = macos::getActiveSessionIds;
  table.is_mounted = macos::is_mounted;
  table.mount = macos::mount;
  table.inUEFIMode = [](const System&) { return true; };
  table.getUEFISecureBootEnabled = [](const System&) { return false; };
  table.getUEFISecureBootCertificates = [](const System&) { return std::vector<ssl::Certificate>{}; };
  return table;
}

}  // namespace kelm::legacy::system
