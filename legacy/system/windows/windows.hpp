#pragma once
// The Windows layer: the operations of the library on a Windows computer, written once against
// the Windows facade (win_api.hpp) that the layer is constructed with. The layer is built on no
// other layer and keeps its own hook list; no Windows operation calls a hook.
//
// The version resource of `getFileVersionInfo` is read from the file's bytes and the firmware
// facts run PowerShell through the launcher, so these work on any system.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "legacy/system/layer.hpp"
#include "legacy/system/windows/win_api.hpp"

namespace kelm::legacy::system::windows {

// The Windows hook list, apart from the POSIX one: empty at start, living as long as the process.
HookList& windows_hooks();
void addSystemHook(HookPointer hook);
void removeSystemHook(const SystemSpecificHook* hook);
std::vector<HookPointer> hooks();

// The prefix word of the hotfix package names.
inline constexpr const char* kHotfixPrefix = "kelm-hotfix";

// The release token of the hotfix package for a Windows version and architecture ("x86", "x64").
std::string hotfix_release_token(int major, int minor, const std::string& architecture);

// The twelve keys every file version map holds.
const std::vector<std::string>& file_version_keys();

// A command of `WindowsSystem::execute` that failed: the error number of the operating system
// (0 for a time-out or for error output), or the exit code the caller does not accept.
class ExecuteError : public kelm::system::SystemError {
 public:
  ExecuteError(std::int64_t number, const std::string& message) : kelm::system::SystemError(message), number_(number) {}
  std::int64_t number() const noexcept { return number_; }

 private:
  std::int64_t number_;
};

// The command line of an argument vector, quoted so that the C runtime's argument parser of the
// child splits it back into the same elements.
std::string windows_command_line(const std::vector<std::string>& args);

class WindowsSystem {
 public:
  explicit WindowsSystem(std::shared_ptr<WinApi> api) : api_(std::move(api)) {}

  WinApi& api() const { return *api_; }

  // The program's full path; CommandNotFoundException "Command '<cmd>' not found in PATH". Found
  // paths are remembered for up to kWhichMemo commands, the least recently used forgotten first.
  std::string which(const std::string& cmd) const;
  static constexpr std::size_t kWhichMemo = 100;

  // Runs the command and answers its output lines (decoded from code page 850, without carriage
  // returns and without the empty piece after a final line break); with `getHandle` the started
  // child, whose output pipe the caller reads and whose handles the caller closes. The call
  // always waits for the command; `nowait`, `waitForEnding` and `encoding` are accepted and not
  // used. A command line runs through the command interpreter (%COMSPEC%) when `shell` is set.
  // Failures: ExecuteError.
  struct Execution {
    std::vector<std::string> lines;
    std::optional<ChildProcess> handle;
  };
  Execution execute(const Command& cmd, const ExecuteOptions& options = {}) const;

  // System facts.
  std::string getArchitecture() const;
  std::string getKelmHotfixName() const;
  std::string getHostname() const;
  std::string getFQDN() const;
  std::map<std::string, std::string> getFileVersionInfo(const std::string& filename) const;
  types::Value getProgramFilesDir() const;
  std::string getSystemDrive() const;
  std::optional<std::string> getSystemProxySetting() const { return std::nullopt; }

  // Registry; the view is "32bit", "64bit" or "sysnative".
  types::Value getRegistryValue(Handle key, const std::string& subKey, const std::string& valueName,
                                const std::string& view = "sysnative") const;
  void setRegistryValue(Handle key, const std::string& subKey, const std::string& valueName,
                        const types::Value& value, const std::string& view = "sysnative") const;
  void createRegistryKey(Handle key, const std::string& subKey) const;

  // Privileges, power and the clock.
  void adjustPrivilege(const std::string& priv, bool enable = true) const;
  void reboot(const types::Value& wait = 10) const;
  void shutdown(const types::Value& wait = 10) const;
  void abortShutdown() const;
  void setLocalSystemTime(const std::optional<std::string>& timestring) const;

  // Firmware facts, through PowerShell.
  bool inUEFIMode() const;
  bool getUEFISecureBootEnabled() const;
  // The X.509 certificates of the signature database "db"; empty when it cannot be read.
  std::vector<ssl::Certificate> getUEFISecureBootCertificates() const;

  // Network adapters: kAdapterRecords records (network.hpp), and the description of the one
  // with the default gateway.
  std::vector<AdapterInfo> getNetworkInterfaces() const;
  std::optional<std::string> getDefaultNetworkInterfaceName() const;

  // Sessions (sessions.cpp). A protocol or state is its Windows value or its name ("rdp",
  // "active"); states absent: active and disconnected.
  std::int64_t getActiveConsoleSessionId() const;
  std::vector<std::int64_t> getActiveSessionIds(const types::Value& protocol = nullptr,
                                                const std::optional<types::List>& states = std::nullopt) const;
  std::optional<std::int64_t> getActiveSessionId() const;
  types::Map getSessionInformation(std::int64_t sessionId) const;
  std::vector<types::Map> getActiveSessionInformation() const;
  std::vector<std::int64_t> getUserSessionIds(const std::string& username) const;
  // An absent or 0 id: the user's session when a name is given, else the console session.
  void logoffSession(std::optional<std::int64_t> session_id = std::nullopt,
                     const std::optional<std::string>& username = std::nullopt) const;
  void logoffCurrentUser(std::optional<std::int64_t> session_id = std::nullopt,
                         const std::optional<std::string>& username = std::nullopt) const {
    logoffSession(session_id, username);
  }
  void lockSession(std::optional<std::int64_t> session_id = std::nullopt,
                   const std::optional<std::string>& username = std::nullopt) const;
  void lockWorkstation(std::optional<std::int64_t> session_id = std::nullopt,
                       const std::optional<std::string>& username = std::nullopt) const {
    lockSession(session_id, username);
  }

  // Window stations, desktops and their access lists (desktops.cpp).
  std::string getActiveDesktopName() const;
  std::optional<Handle> createWindowStation(const std::string& name) const;
  // Lower-case names; without a window station those of the process's one.
  std::vector<std::string> getDesktops(std::optional<Handle> winsta = std::nullopt) const;
  void switchDesktop(const std::string& name) const;
  // The indexes of the new access entries.
  std::vector<std::size_t> addUserToDesktop(Handle desktop, const std::string& userSid) const;
  std::vector<std::size_t> addUserToWindowStation(Handle winsta, const std::string& userSid) const;
  // Appends copies of the source's entries of known types; returns the source's entry count.
  std::size_t copyACL(const AccessList& src, AccessList& dest) const;
  std::optional<std::string> getUserSidFromHandle(Handle userHandle) const;

  // Processes, user tokens and launching in a session (processes.cpp). No value from getPids and
  // getProcessName when the process snapshot cannot be read.
  std::optional<std::vector<std::int64_t>> getPids(const std::string& process,
                                                   std::optional<std::int64_t> sessionId = std::nullopt) const;
  std::int64_t getPid(const std::string& process, std::optional<std::int64_t> sessionId = std::nullopt) const;
  std::optional<std::string> getProcessName(std::int64_t processId) const;
  Handle getProcessHandle(std::int64_t processId) const;
  // The top-level windows the process created, in the order the system lists them.
  std::vector<Handle> getProcessWindowHandles(std::int64_t processId) const;
  // Asks each of those windows to close (WM_CLOSE), one after the other.
  void closeProcessWindows(std::int64_t processId) const;
  void terminateProcess(std::optional<Handle> processHandle, std::optional<std::int64_t> processId = std::nullopt) const;
  // A primary token of the session (absent or negative: the active one), duplicated from a
  // process running there; the caller owns it.
  Handle getUserToken(std::optional<std::int64_t> sessionId = std::nullopt,
                      const std::string& duplicateFrom = "winlogon.exe") const;
  // A new desktop with the access list of "default", optionally with a command started on it;
  // no value when the desktop cannot be created.
  std::optional<Handle> createDesktop(const std::string& name,
                                      const std::optional<std::string>& runCommand = std::nullopt) const;
  struct LaunchResult {
    std::optional<Handle> process;
    std::optional<Handle> thread;
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> tid;
    bool operator==(const LaunchResult&) const = default;
  };
  // The command line is started directly, whatever `shell` says.
  LaunchResult runCommandInSession(const std::string& command, std::optional<std::int64_t> sessionId = std::nullopt,
                                   const std::string& desktop = "default",
                                   const std::string& duplicateFrom = "winlogon.exe",
                                   bool waitForProcessEnding = true, std::int64_t timeoutSeconds = 0,
                                   bool noWindow = false, bool shell = true) const;

  // Waits for the process's end, checking every tenth of a second; past the timeout (above 0)
  // the process is terminated and SystemError "Timed out after <seconds> seconds while waiting
  // for process <pid>" raised.
  void wait_for_process(const ProcessInformation& process, std::int64_t timeoutSeconds) const;

  // Drives and network shares.
  std::string getFreeDrive(const std::string& startLetter = "a") const;
  std::optional<std::string> get_available_drive_letter(const std::string& start = "c",
                                                        const std::string& end = "z") const;
  types::Map getDiskSpaceUsage(const std::string& path) const;
  // Options: "username", "password", "domain".
  void mount(const std::string& dev, const std::string& mountpoint, const types::Map& options = {}) const;
  void umount(const std::string& mountpoint) const;

  // Local accounts.
  void createUser(const std::string& username, const std::string& password,
                  const std::vector<std::string>& groups = {}) const;
  void deleteUser(const std::string& username, bool deleteProfile = true) const;
  bool existsUser(const std::string& username) const;
  std::string getUserSid(const std::string& username) const;
  std::string getAdminGroupName() const;

 private:
  std::uint32_t registry_access(std::uint32_t access, const std::string& view) const;
  void power_off(const types::Value& wait, bool reboot) const;
  // Domain (upper case) and user of an account name; only the local computer is accepted.
  std::pair<std::string, std::string> local_account(const std::string& username) const;
  types::Map session_information(const SessionEntry& session) const;
  // The object's access list with the copied entries plus those `append` adds, written back;
  // the indexes of the added entries.
  template <class Append>
  std::vector<std::size_t> grant(Handle object, Append&& append) const;

  std::uint32_t session_to_act_on(std::optional<std::int64_t> session_id,
                                  const std::optional<std::string>& username) const;

  std::shared_ptr<WinApi> api_;
  // The remembered paths of `which`, most recently used first.
  mutable std::mutex which_mutex_;
  mutable std::list<std::pair<std::string, std::string>> which_memo_;
};

// Acting as another user on the calling thread (impersonate.cpp): `start` logs the user on
// (unless a token was given), optionally moves the process to the user's window station and the
// thread to a desktop granted to the user, loads the profile and environment, and impersonates;
// `end` (also run by a failed `start` and by destruction) reverts and releases everything `start`
// acquired, each resource once. The object owns the token, a given one included.
class Impersonate {
 public:
  // A name "<domain>\\<user>" gives its domain; without one the domain is the computer's. The
  // desktop text "<window station>\\<desktop>" defaults to the window station "winsta0". The
  // password is registered as a secret first.
  Impersonate(const WindowsSystem& windows, const std::string& username = "", const std::string& password = "",
              std::optional<Handle> userToken = std::nullopt, const std::string& desktop = "default");
  ~Impersonate();
  Impersonate(const Impersonate&) = delete;
  Impersonate& operator=(const Impersonate&) = delete;

  // Logon types: "INTERACTIVE", "NEW_CREDENTIALS".
  void start(const std::string& logonType = "INTERACTIVE", bool newDesktop = false, bool createEnvironment = false);
  WindowsSystem::LaunchResult runCommand(const std::string& command, bool waitForProcessEnding = true,
                                         std::int64_t timeoutSeconds = 0,
                                         const std::optional<Environment>& environment = std::nullopt);
  void end();

  const std::string& username() const { return username_; }
  const std::string& domain() const { return domain_; }
  const std::string& winsta() const { return winsta_; }
  const std::string& desktop() const { return desktop_; }

 private:
  void grant_user(Handle winsta, Handle desktop);

  const WindowsSystem& windows_;
  WinApi& api_;
  std::string username_;
  std::string domain_;
  std::string password_;
  std::string winsta_;
  std::string desktop_;
  std::string logon_type_;
  std::optional<Handle> user_token_;
  std::optional<Handle> user_profile_;
  std::optional<Environment> user_environment_;
  std::optional<Handle> save_window_station_;
  std::optional<Handle> save_desktop_;
  std::optional<Handle> new_window_station_;
  std::optional<Handle> new_desktop_;
};

// The table of the library's shared operations on the Windows layer; an operation Windows does
// not offer fails with NotImplementedError.
Operations windows_operations(std::shared_ptr<const WindowsSystem> windows);

// The Windows layer on the facade.
System windows_layer(std::shared_ptr<WinApi> api);

}  // namespace kelm::legacy::system::windows
