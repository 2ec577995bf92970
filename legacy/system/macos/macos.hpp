#pragma once
// The macOS layer: the POSIX table with the macOS replacements (the hardware inventory of
// inventory.hpp, one console session, the mount test over `mount`'s listing, SMB and WebDAV mounts
// through `mount_smbfs` and `mount_webdav` under a pseudo-terminal) and the firmware facts of a
// Mac (booted through UEFI, Secure Boot reported off, no certificates). Its hooks are the POSIX
// hook list.
//
// The layer's operations only run outside programs and a pseudo-terminal, so it is built and
// tested on Linux with stand-ins for those programs.

#include "legacy/system/posix/posix.hpp"

namespace kelm::legacy::system {

// The macOS table; each call gives a table of its own.
Operations macos_operations();

namespace macos {

// The one session of the console: ["1"].
std::vector<std::string> getActiveSessionIds(const System& self, const types::Value& protocol,
                                             const types::Value& states);
// Whether a line of `mount`'s listing names the device or mount point (any case).
bool is_mounted(const System& self, const std::string& devOrMountpoint);
// Mounts "smb://", "cifs://", "webdav[s]://" or "http[s]://<server>/<share>" on the directory
// (created when missing; unmounted first when in use). Options "username" (default "guest", a
// domain before a backslash) and "password" (default empty), which is only ever typed at the
// mounter's prompt. ValueError "Cannot mount unknown fs type '<dev>'" and "Bad <scheme> uri
// '<dev>'"; SystemError "Failed to mount '<dev>': <error>".
void mount(const System& self, const std::string& dev, const std::string& mountpoint, const types::Map& options);
// The mounter's command and the text that messages show of it.
struct MountCommand {
  std::vector<std::string> args;
  std::string text;
  bool asks_username = false;
  std::string username;
  std::string password;
};
// The command for the device and options, without running it; the errors of `mount`'s checks.
MountCommand mount_command(const std::string& dev, const std::string& mountpoint, const types::Map& options);

}  // namespace macos
}  // namespace kelm::legacy::system
