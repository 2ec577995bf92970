#pragma once
// An operating-system layer of the older library: one table of operations, filled when the layer
// is selected (legacy/system/select), and the hook list the layer shares with its family.
//
// Every operation of the table takes the layer it runs in as its first argument and reaches the
// other operations only through that layer's table, never by direct calls. A layer built on
// another one copies that one's table and replaces entries, so a replacement holds for every
// caller, the replaced layer's own operations included. The embedding program selects its layer
// once and keeps it; the layer never changes afterwards and may be used from any thread.
//
// Commands are argument vectors; a shell runs only a command line that a caller hands over as
// such. Failures: ValueError for bad arguments, SystemError (a runtime error) for failed
// commands, CommandNotFoundException for programs missing from the search path.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/ssl/certificates.hpp"
#include "common/system/errors.hpp"
#include "common/system/process.hpp"
#include "common/system/subprocess_environment.hpp"
#include "common/types/value.hpp"
#include "legacy/system/hooks.hpp"

namespace kelm::legacy::system {

using kelm::system::Environment;

// An operation that the layer does not offer on this system.
class NotImplementedError : public kelm::system::SystemError {
 public:
  using kelm::system::SystemError::SystemError;
};

// A command line (a text, run by the shell) or an argument vector (the program and its arguments).
using Command = std::variant<std::string, std::vector<std::string>>;

// The command as messages show it: the command line, or the vector's elements in single quotes,
// separated by ", ", in square brackets.
std::string command_repr(const Command& cmd);

struct ExecuteOptions {
  // Start a command line detached (through bash) and return at once.
  bool nowait = false;
  // Start the command and hand out its running child with the output pipe.
  bool getHandle = false;
  // true: every exit code is a success; a list of codes: these besides 0; anything else: 0 only.
  types::Value ignoreExitCode = types::List{};
  // Any output on the error stream fails the call.
  bool exitOnStderr = false;
  // The error stream joins the output; when false it is discarded (inherited in handle mode).
  bool captureStderr = true;
  // The output's encoding; none: the locale's preferred one, "utf-8" in place of ASCII.
  std::optional<std::string> encoding;
  // Seconds after which the command is killed; 0: no limit.
  std::int64_t timeout = 0;
  // A command line runs through /bin/sh -c; false: the argument vector is started directly.
  bool shell = true;
  // When given, `nowait` becomes its negation.
  std::optional<bool> waitForEnding;
  // Variables added to (or replacing those of) the child's environment.
  Environment env;
  // Bytes written to the child's standard input, which is closed after them.
  std::string stdin_data;
};

// Whether `ignoreExitCode` accepts the exit code: 0 always; true: every code; a list: its codes.
bool exit_code_accepted(std::int64_t code, const types::Value& ignore);

struct ExecuteResult {
  // Normal mode: the output lines (a final line end gives a final empty line); detached: none.
  std::vector<std::string> lines;
  // Handle mode: the running child; its output pipe is `handle->stdout_fd()`. Dropping the
  // handle kills a child that still runs.
  std::optional<kelm::system::Popen> handle;
};

// Maps of the network operations; keys absent from a map are never used, so a key not found yet
// holds null.
using DeviceConfig = types::Map;
using NetworkConfiguration = types::Map;
using TextMap = std::map<std::string, std::string>;
// Session information: `SessionId`, `DomainName` and `UserName` (text or null).
using SessionInformation = types::Map;

class System;

// The table. Each entry is the layer's implementation; `self` is the layer it runs in.
struct Operations {
  std::function<std::string(const System& self, const std::string& cmd, const std::optional<Environment>& env)> which;
  std::function<Environment(const System& self, std::optional<Environment> env, bool add_lc_all_C, bool add_path_sbin)>
      get_subprocess_environment;
  std::function<ExecuteResult(const System& self, const Command& cmd, const ExecuteOptions& options)> execute;
  std::function<void(const System& self, std::optional<std::int64_t> processId)> terminateProcess;

  std::function<std::string(const System& self)> getHostname;
  std::function<std::string(const System& self)> getFQDN;
  std::function<std::string(const System& self)> getLocalFqdn;
  std::function<TextMap(const System& self)> getKernelParams;
  std::function<std::vector<std::string>(const System& self)> getEthernetDevices;
  std::function<std::vector<DeviceConfig>(const System& self)> getNetworkInterfaces;
  std::function<DeviceConfig(const System& self, const std::string& device)> getNetworkDeviceConfig;
  std::function<std::optional<std::string>(const System& self)> getDefaultNetworkInterfaceName;
  std::function<TextMap(const System& self, const std::string& device, const std::optional<std::string>& leasesFile)>
      getDHCPResult;
  std::function<void(const System& self, const std::string& device, const std::string& address,
                     const std::optional<std::string>& netmask)>
      configureInterface;
  std::function<void(const System& self, const std::string& device, const std::string& address,
                     const std::optional<std::string>& netmask)>
      ifconfig;
  std::function<NetworkConfiguration(const System& self, const std::optional<std::string>& ipAddress)>
      getNetworkConfiguration;
  std::function<std::optional<std::string>(const System& self)> getSystemProxySetting;
  // The wait in seconds, forced to a whole number (a text such as "5" is taken).
  std::function<void(const System& self, const types::Value& wait)> reboot;
  std::function<void(const System& self, const types::Value& wait)> halt;

  // Sessions: the POSIX defaults know none; the Linux layer's are X displays.
  std::function<std::vector<std::string>(const System& self, const types::Value& protocol, const types::Value& states)>
      getActiveSessionIds;
  std::function<SessionInformation(const System& self, const std::string& sessionId)> getSessionInformation;
  std::function<Environment(const System& self, const std::string& username, const std::string& session_id)>
      grant_session_access;

  // Disks and mounts.
  std::function<types::Map(const System& self, const std::string& path)> getDiskSpaceUsage;
  std::function<bool(const System& self, const std::string& devOrMountpoint)> is_mounted;
  std::function<void(const System& self, const std::string& dev, const std::string& mountpoint,
                     const types::Map& options)>
      mount;
  std::function<void(const System& self, const std::string& devOrMountpoint, std::int64_t max_attempts)> umount;
  std::function<std::optional<std::string>(const System& self, const std::string& device)> getBlockDeviceBusType;
  std::function<std::optional<types::Map>(const System& self, const std::string& device,
                                          const std::optional<std::vector<std::string>>& lshwoutput)>
      getBlockDeviceContollerInfo;

  // The hardware inventory for the hardware-audit configuration (legacy/system/posix/inventory.hpp);
  // the macOS layer has its own.
  std::function<types::Map(const System& self, const types::List& config)> hardwareInventory;

  // Firmware facts; empty in layers that do not offer them (the POSIX layer).
  std::function<bool(const System& self)> inUEFIMode;
  std::function<bool(const System& self)> getUEFISecureBootEnabled;
  std::function<std::vector<ssl::Certificate>(const System& self)> getUEFISecureBootCertificates;
};

// The selected layer: its name, its table and the hook list of its family. The operations below
// call the table's entries with this layer; the file-system helpers are the layer-neutral part,
// built on the hook list.
class System {
 public:
  System(std::string name, Operations operations, HookList& hooks)
      : name_(std::move(name)), operations_(std::move(operations)), hooks_(&hooks) {}

  // The lower-cased system name the layer was selected for ("linux").
  const std::string& name() const { return name_; }
  const Operations& operations() const { return operations_; }
  HookList& hooks() const { return *hooks_; }

  // Command execution.
  std::string which(const std::string& cmd, const std::optional<Environment>& env = std::nullopt) const {
    return operations_.which(*this, cmd, env);
  }
  Environment get_subprocess_environment(std::optional<Environment> env = std::nullopt, bool add_lc_all_C = false,
                                         bool add_path_sbin = false) const {
    return operations_.get_subprocess_environment(*this, std::move(env), add_lc_all_C, add_path_sbin);
  }
  ExecuteResult execute(const Command& cmd, const ExecuteOptions& options = {}) const {
    return operations_.execute(*this, cmd, options);
  }
  void terminateProcess(std::optional<std::int64_t> processId) const {
    operations_.terminateProcess(*this, processId);
  }

  // Network facts and interface control.
  std::string getHostname() const { return operations_.getHostname(*this); }
  std::string getFQDN() const { return operations_.getFQDN(*this); }
  std::string getLocalFqdn() const { return operations_.getLocalFqdn(*this); }
  TextMap getKernelParams() const { return operations_.getKernelParams(*this); }
  std::vector<std::string> getEthernetDevices() const { return operations_.getEthernetDevices(*this); }
  std::vector<DeviceConfig> getNetworkInterfaces() const { return operations_.getNetworkInterfaces(*this); }
  DeviceConfig getNetworkDeviceConfig(const std::string& device) const {
    return operations_.getNetworkDeviceConfig(*this, device);
  }
  std::optional<std::string> getDefaultNetworkInterfaceName() const {
    return operations_.getDefaultNetworkInterfaceName(*this);
  }
  TextMap getDHCPResult(const std::string& device, const std::optional<std::string>& leasesFile = std::nullopt) const {
    return operations_.getDHCPResult(*this, device, leasesFile);
  }
  void configureInterface(const std::string& device, const std::string& address,
                          const std::optional<std::string>& netmask = std::nullopt) const {
    operations_.configureInterface(*this, device, address, netmask);
  }
  void ifconfig(const std::string& device, const std::string& address,
                const std::optional<std::string>& netmask = std::nullopt) const {
    operations_.ifconfig(*this, device, address, netmask);
  }
  NetworkConfiguration getNetworkConfiguration(const std::optional<std::string>& ipAddress = std::nullopt) const {
    return operations_.getNetworkConfiguration(*this, ipAddress);
  }
  std::optional<std::string> getSystemProxySetting() const { return operations_.getSystemProxySetting(*this); }
  void reboot(const types::Value& wait = 10) const { operations_.reboot(*this, wait); }
  void halt(const types::Value& wait = 10) const { operations_.halt(*this, wait); }
  void shutdown(const types::Value& wait = 10) const { halt(wait); }

  // Sessions. Both arguments of getActiveSessionIds are accepted and ignored.
  std::vector<std::string> getActiveSessionIds(const types::Value& protocol = nullptr,
                                               const types::Value& states = nullptr) const {
    return operations_.getActiveSessionIds(*this, protocol, states);
  }
  SessionInformation getSessionInformation(const std::string& sessionId) const {
    return operations_.getSessionInformation(*this, sessionId);
  }
  // The environment for starting a process in the session, `username` granted access to it.
  Environment grant_session_access(const std::string& username, const std::string& session_id) const {
    return operations_.grant_session_access(*this, username, session_id);
  }

  // Disks and mounts (legacy/system/posix/disks.hpp, legacy/system/linux/mounts.hpp).
  // `capacity`, `available`, `used` in bytes and `usage`, the used share.
  types::Map getDiskSpaceUsage(const std::string& path) const { return operations_.getDiskSpaceUsage(*this, path); }
  bool is_mounted(const std::string& devOrMountpoint) const { return operations_.is_mounted(*this, devOrMountpoint); }
  void mount(const std::string& dev, const std::string& mountpoint, const types::Map& options = {}) const {
    operations_.mount(*this, dev, mountpoint, options);
  }
  void umount(const std::string& devOrMountpoint, std::int64_t max_attempts = 10) const {
    operations_.umount(*this, devOrMountpoint, max_attempts);
  }
  std::optional<std::string> getBlockDeviceBusType(const std::string& device) const {
    return operations_.getBlockDeviceBusType(*this, device);
  }
  std::optional<types::Map> getBlockDeviceContollerInfo(
      const std::string& device, const std::optional<std::vector<std::string>>& lshwoutput = std::nullopt) const {
    return operations_.getBlockDeviceContollerInfo(*this, device, lshwoutput);
  }

  // The hardware inventory; NotImplementedError in a layer that does not offer one.
  types::Map hardwareInventory(const types::List& config) const {
    return offered(operations_.hardwareInventory, "hardwareInventory")(*this, config);
  }

  // Firmware facts; NotImplementedError in a layer that does not offer them.
  bool inUEFIMode() const { return offered(operations_.inUEFIMode, "inUEFIMode")(*this); }
  bool getUEFISecureBootEnabled() const {
    return offered(operations_.getUEFISecureBootEnabled, "getUEFISecureBootEnabled")(*this);
  }
  std::vector<ssl::Certificate> getUEFISecureBootCertificates() const {
    return offered(operations_.getUEFISecureBootCertificates, "getUEFISecureBootCertificates")(*this);
  }

  // File-system helpers (legacy/system/file_helpers.cpp). Paths are made absolute lexically;
  // links to directories that lead back into the tree being walked are logged and not entered.
  // Bytes of the regular files below a directory, links not followed; fails on a path that
  // cannot be listed.
  std::uint64_t getDirectorySize(const std::string& path) const;
  // Bytes of a file or of the regular files below a directory, links not followed; 0 for a
  // missing path.
  std::uint64_t getSize(const std::string& path) const;
  // Regular files, links not followed.
  std::uint64_t countFiles(const std::string& path) const;
  // Regular files and their bytes, links followed.
  CountAndSize getCountAndSize(const std::string& path) const;
  // Creates the directory and its missing parents, each with exactly `mode`.
  void mkdir(const std::string& newDir, unsigned mode = 0750) const;
  // Copies a file or a tree; a source ending in "/*" or "/*.*" copies the directory's entries.
  void copy(const std::string& src, const std::string& dst, util::ProgressSubject* progressSubject = nullptr) const;

 private:
  template <class Function>
  const Function& offered(const Function& operation, const char* operation_name) const {
    if (!operation) throw NotImplementedError(std::string(operation_name) + " not implemented on " + name_);
    return operation;
  }

  std::string name_;
  Operations operations_;
  HookList* hooks_;
};

}  // namespace kelm::legacy::system
