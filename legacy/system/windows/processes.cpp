// The process operations of the Windows layer: the process snapshot, user tokens and launching
// a command in a user's session.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/windows/windows.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::windows {
namespace {

using util::general_logger;

// Windows-1252 text as UTF-8.
std::string from_windows_1252(std::string_view bytes) {
  static constexpr char16_t kHigh[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                         0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const char32_t code = byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : byte;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::string session_text(std::optional<std::int64_t> session) {
  return session ? std::to_string(*session) : "None";
}

// Closes a handle when the scope ends, unless it was released to the caller.
class HandleGuard {
 public:
  HandleGuard(WinApi& api, Handle handle) : api_(api), handle_(handle) {}
  ~HandleGuard() {
    if (!handle_) return;
    try {
      api_.close_handle(*handle_);
    } catch (const std::exception& error) {
      general_logger().debug("Failed to close handle {}: {}", *handle_, error.what());
    }
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  Handle get() const { return *handle_; }
  Handle release() {
    const Handle handle = *handle_;
    handle_.reset();
    return handle;
  }

 private:
  WinApi& api_;
  std::optional<Handle> handle_;
};

}  // namespace

std::optional<std::vector<std::int64_t>> WindowsSystem::getPids(const std::string& process,
                                                                std::optional<std::int64_t> sessionId) const {
  general_logger().info("Searching pids of process name {} (session id: {})", process, session_text(sessionId));
  const HandleGuard snapshot(*api_, api_->create_process_snapshot());
  general_logger().trace("Getting first process");
  std::optional<ProcessEntry> entry = api_->process32_first(snapshot.get());
  if (!entry) {
    general_logger().error("Failed to get first process");
    return std::nullopt;
  }
  const std::string wanted = utils::to_lower(process);
  std::vector<std::int64_t> pids;
  for (; entry; entry = api_->process32_next(snapshot.get())) {
    const std::string name = from_windows_1252(entry->exe_file);
    std::optional<std::int64_t> session;
    try {
      session = api_->process_id_to_session_id(entry->pid);
    } catch (const std::exception&) {
    }
    const std::string shown_session = session ? std::to_string(*session) : "unknown";
    general_logger().trace("   got process {} with pid {} in session {}", name, entry->pid, shown_session);
    if (utils::to_lower(name) != wanted) continue;
    general_logger().info("Found process {} with matching name (pid {}, session {})", utils::to_lower(name),
                          entry->pid, shown_session);
    if (!sessionId || session == sessionId) pids.push_back(entry->pid);
  }
  if (pids.empty()) {
    general_logger().debug("No process with name {} found (session id: {})", process, session_text(sessionId));
  }
  return pids;
}

std::int64_t WindowsSystem::getPid(const std::string& process, std::optional<std::int64_t> sessionId) const {
  const auto pids = getPids(process, sessionId);
  return pids && !pids->empty() ? pids->front() : 0;
}

std::optional<std::string> WindowsSystem::getProcessName(std::int64_t processId) const {
  general_logger().notice("Searching name of process {}", processId);
  const HandleGuard snapshot(*api_, api_->create_process_snapshot());
  general_logger().info("Getting first process");
  std::optional<ProcessEntry> entry = api_->process32_first(snapshot.get());
  if (!entry) {
    general_logger().error("Failed getting first process");
    return std::nullopt;
  }
  for (; entry; entry = api_->process32_next(snapshot.get())) {
    if (entry->pid == processId) return from_windows_1252(entry->exe_file);
  }
  return std::string();
}

Handle WindowsSystem::getProcessHandle(std::int64_t processId) const {
  return api_->open_process(PROCESS_TERMINATE, false, static_cast<std::uint32_t>(processId));
}

std::vector<Handle> WindowsSystem::getProcessWindowHandles(std::int64_t processId) const {
  std::vector<Handle> windows;
  for (const Handle window : api_->enum_windows()) {
    if (api_->get_window_process_id(window) == processId) windows.push_back(window);
  }
  return windows;
}

void WindowsSystem::closeProcessWindows(std::int64_t processId) const {
  for (const Handle window : getProcessWindowHandles(processId)) api_->send_message(window, WM_CLOSE, 0, 0);
}

void WindowsSystem::terminateProcess(std::optional<Handle> processHandle, std::optional<std::int64_t> processId) const {
  if (processHandle) {
    api_->terminate_process(*processHandle, 0);
    return;
  }
  if (!processId) throw exceptions::ValueError("Neither process handle not process id given");
  const HandleGuard handle(*api_, getProcessHandle(*processId));
  api_->terminate_process(handle.get(), 0);
}

Handle WindowsSystem::getUserToken(std::optional<std::int64_t> sessionId, const std::string& duplicateFrom) const {
  if (!sessionId || *sessionId < 0) sessionId = getActiveSessionId();
  const std::int64_t pid = getPid(duplicateFrom, sessionId);
  if (pid == 0) {
    throw kelm::system::SystemError(fmt::format("Failed to get user token, pid of '{}' not found in session '{}'",
                                                duplicateFrom, session_text(sessionId)));
  }
  if (!sessionId) throw kelm::system::SystemError("Failed to get user token, no active session");
  const HandleGuard process(*api_, api_->open_process(MAXIMUM_ALLOWED, false, static_cast<std::uint32_t>(pid)));
  const HandleGuard token(*api_, api_->open_process_token_of(process.get(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY |
                                                                                TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                                                                                TOKEN_READ | TOKEN_WRITE));
  const std::uint64_t debug = api_->lookup_privilege_value(SE_DEBUG_NAME);
  HandleGuard duplicate(*api_, api_->duplicate_token_ex(token.get(), MAXIMUM_ALLOWED, SecurityIdentification,
                                                        TokenPrimary));
  api_->set_token_session_id(duplicate.get(), static_cast<std::uint32_t>(*sessionId));
  api_->adjust_token_privileges(duplicate.get(), false, debug, SE_PRIVILEGE_ENABLED);
  return duplicate.release();
}

std::optional<Handle> WindowsSystem::createDesktop(const std::string& name,
                                                   const std::optional<std::string>& runCommand) const {
  std::optional<std::string> descriptor;
  try {
    const Handle default_desktop = api_->open_desktop("default", 0, false, MAXIMUM_ALLOWED);
    struct Closer {
      WinApi& api;
      Handle desktop;
      ~Closer() {
        try {
          api.close_desktop(desktop);
        } catch (const std::exception&) {
        }
      }
    } closer{*api_, default_desktop};
    descriptor = api_->get_user_object_security(default_desktop, DACL_SECURITY_INFORMATION);
  } catch (const std::exception& error) {
    general_logger().error("Failed to read the access list of the desktop 'default': {}", error.what());
  }
  std::optional<Handle> desktop;
  try {
    desktop = api_->create_desktop(name, 0, MAXIMUM_ALLOWED, descriptor);
  } catch (const std::exception& error) {
    general_logger().error("Failed to create desktop '{}': {}", name, error.what());
  }
  if (runCommand) {
    const ProcessInformation started = api_->create_process(*runCommand, true, CREATE_NEW_CONSOLE, "c:\\", name);
    const HandleGuard process(*api_, started.process);
    const HandleGuard thread(*api_, started.thread);
  }
  return desktop;
}

void WindowsSystem::wait_for_process(const ProcessInformation& process, std::int64_t timeoutSeconds) const {
  double counted = 0.0;
  while (api_->wait_for_single_object(process.process, 0) != WAIT_OBJECT_0) {
    if (timeoutSeconds > 0 && counted >= static_cast<double>(timeoutSeconds)) {
      terminateProcess(std::nullopt, process.pid);
      throw kelm::system::SystemError(
          fmt::format("Timed out after {} seconds while waiting for process {}", counted, process.pid));
    }
    if (timeoutSeconds > 0) counted += 0.1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

WindowsSystem::LaunchResult WindowsSystem::runCommandInSession(const std::string& command,
                                                               std::optional<std::int64_t> sessionId,
                                                               const std::string& desktop,
                                                               const std::string& duplicateFrom,
                                                               bool waitForProcessEnding, std::int64_t timeoutSeconds,
                                                               bool noWindow, bool /*shell*/) const {
  std::string full_desktop = utils::to_lower(desktop);
  if (full_desktop.find('\\') == std::string::npos) full_desktop = "winsta0\\" + full_desktop;
  general_logger().debug("Session id given: {}", session_text(sessionId));
  if (!sessionId || *sessionId < 0) {
    general_logger().debug("No session id given, running in active session");
    sessionId = getActiveSessionId();
  }
  const std::string bare_desktop = full_desktop.substr(full_desktop.rfind('\\') + 1);
  // A desktop created here is kept open until the launch (and its wait) is over.
  struct DesktopCloser {
    WinApi& api;
    std::optional<Handle> desktop;
    ~DesktopCloser() {
      try {
        if (desktop) api.close_desktop(*desktop);
      } catch (const std::exception& error) {
        general_logger().debug("Failed to close Desktop: {}", error.what());
      }
    }
  } created{*api_, std::nullopt};
  if (bare_desktop != "default" && bare_desktop != "winlogon") {
    general_logger().info("Creating new desktop '{}'", bare_desktop);
    try {
      created.desktop = createDesktop(bare_desktop);
    } catch (const std::exception& error) {
      general_logger().warning("{}", error.what());
    }
  }
  const HandleGuard token(*api_, getUserToken(sessionId, duplicateFrom));
  const std::uint32_t flags = NORMAL_PRIORITY_CLASS | (noWindow ? CREATE_NO_WINDOW : 0);
  general_logger().notice("Executing: '{}' in session '{}' on desktop '{}'", command, session_text(sessionId),
                          full_desktop);
  const ProcessInformation started =
      api_->create_process_as_user(token.get(), command, true, flags, StartupInfo{full_desktop, 0, 0, std::nullopt});
  general_logger().info("Process startet, pid: {}", started.pid);
  if (!waitForProcessEnding) {
    return {started.process, started.thread, std::int64_t{started.pid}, std::int64_t{started.tid}};
  }
  const HandleGuard process(*api_, started.process);
  const HandleGuard thread(*api_, started.thread);
  general_logger().info("Waiting for process ending: {} (timeout: {} seconds)", started.pid, timeoutSeconds);
  wait_for_process(started, timeoutSeconds);
  const std::uint32_t exit_code = api_->get_exit_code_process(started.process);
  general_logger().log(exit_code == 0 ? logging::NOTICE : logging::WARNING, "Process {} ended with exit code {}",
                       started.pid, exit_code);
  return {};
}

}  // namespace kelm::legacy::system::windows
