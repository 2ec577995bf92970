#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "legacy/system/windows/windows.hpp"

namespace kelm::legacy::system::windows {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A machine with a few processes in sessions 1 and 2, one active session (2) and a launcher that
// records its calls; handles are numbered and every close is recorded, so a test can check that
// each acquired handle was released once.
class ProcessWinApi : public WinApi {
 public:
  std::vector<ProcessEntry> processes = {{4, "System"},          {600, "winlogon.exe"}, {700, "WINLOGON.EXE"},
                                         {800, "notepad.exe"},   {801, "NOTEPAD.EXE"},  {900, "caf\xE9.exe"},
                                         {901, "notepad.exe"},   {902, "\x84\x85\x80.exe"}};
  std::map<std::uint32_t, std::uint32_t> sessions = {{600, 1}, {700, 2}, {800, 1}, {801, 2}, {900, 2}};
  bool snapshot_readable = true;
  std::uint32_t exit_code = 0;
  bool never_ends = false;
  std::set<std::string> failing;
  // Top-level windows and the processes that made them.
  std::vector<std::pair<Handle, std::uint32_t>> windows = {{0x10, 800}, {0x20, 4}, {0x30, 800}, {0x40, 801}};
  std::vector<std::string> calls;
  std::multiset<Handle> open;

  Handle create_process_snapshot() override { return acquire("snapshot"); }
  std::optional<ProcessEntry> process32_first(Handle) override {
    next_ = 0;
    if (!snapshot_readable) return std::nullopt;
    return next();
  }
  std::optional<ProcessEntry> process32_next(Handle) override { return next(); }
  std::uint32_t process_id_to_session_id(std::uint32_t pid) override {
    const auto found = sessions.find(pid);
    if (found == sessions.end()) throw WindowsError(5, "ProcessIdToSessionId", "Access is denied.");
    return found->second;
  }
  std::uint32_t get_active_console_session_id() override { return 2; }
  std::vector<SessionEntry> enumerate_sessions() override { return {{1, "Console", WTSDisconnected}, {2, "RDP", WTSActive}}; }
  std::string query_session_user_name(std::uint32_t id) override { return id == 2 ? "anna" : ""; }
  std::uint32_t query_session_protocol(std::uint32_t) override { return WTS_PROTOCOL_TYPE_RDP; }
  Handle open_process(std::uint32_t access, bool inherit, std::uint32_t pid) override {
    calls.push_back(fmt::format("OpenProcess {:#x} {} {}", access, inherit, pid));
    return acquire("process");
  }
  void terminate_process(Handle process, std::uint32_t code) override {
    calls.push_back(fmt::format("TerminateProcess {} {}", process, code));
  }
  std::uint32_t wait_for_single_object(Handle, std::uint32_t) override { return never_ends ? 258 : WAIT_OBJECT_0; }
  std::uint32_t get_exit_code_process(Handle) override { return exit_code; }
  Handle open_process_token_of(Handle process, std::uint32_t access) override {
    calls.push_back(fmt::format("OpenProcessToken {} {:#x}", process, access));
    return acquire("token");
  }
  std::uint64_t lookup_privilege_value(const std::string& name) override {
    calls.push_back("LookupPrivilegeValue " + name);
    return 20;
  }
  Handle duplicate_token_ex(Handle token, std::uint32_t access, std::uint32_t level, std::uint32_t type) override {
    calls.push_back(fmt::format("DuplicateTokenEx {} {:#x} {} {}", token, access, level, type));
    return acquire("DuplicateTokenEx");
  }
  void set_token_session_id(Handle token, std::uint32_t session) override {
    calls.push_back(fmt::format("SetTokenInformation {} {}", token, session));
    if (failing.contains("SetTokenInformation")) throw WindowsError(1314, "SetTokenInformation", "Privilege not held.");
  }
  void adjust_token_privileges(Handle token, bool all, std::uint64_t luid, std::uint32_t attributes) override {
    calls.push_back(fmt::format("AdjustTokenPrivileges {} {} {} {}", token, all, luid, attributes));
  }
  ProcessInformation create_process_as_user(Handle token, const std::string& command, bool inherit,
                                            std::uint32_t flags, const StartupInfo& startup) override {
    calls.push_back(
        fmt::format("CreateProcessAsUser {} {} {} {:#x} {}", token, command, inherit, flags, startup.desktop));
    return {acquire("new process"), acquire("new thread"), 4242, 4343};
  }
  ProcessInformation create_process(const std::string& command, bool inherit, std::uint32_t flags,
                                    const std::string& directory, const std::string& desktop) override {
    calls.push_back(fmt::format("CreateProcess {} {} {:#x} {} {}", command, inherit, flags, directory, desktop));
    return {acquire("new process"), acquire("new thread"), 4244, 4345};
  }
  Handle open_desktop(const std::string& name, std::uint32_t flags, bool inherit, std::uint32_t access) override {
    calls.push_back(fmt::format("OpenDesktop {} {} {} {:#x}", name, flags, inherit, access));
    return acquire("desktop");
  }
  std::string get_user_object_security(Handle object, std::uint32_t information) override {
    calls.push_back(fmt::format("GetUserObjectSecurity {} {}", object, information));
    if (failing.contains("GetUserObjectSecurity")) throw WindowsError(5, "GetUserObjectSecurity", "Access is denied.");
    return "dacl-of-default";
  }
  Handle create_desktop(const std::string& name, std::uint32_t flags, std::uint32_t access,
                        const std::optional<std::string>& descriptor) override {
    calls.push_back(fmt::format("CreateDesktop {} {} {:#x} {}", name, flags, access, descriptor.value_or("-")));
    return acquire("desktop");
  }
  std::vector<Handle> enum_windows() override {
    std::vector<Handle> handles;
    for (const auto& [window, pid] : windows) handles.push_back(window);
    return handles;
  }
  std::uint32_t get_window_process_id(Handle window) override {
    for (const auto& [handle, pid] : windows) {
      if (handle == window) return pid;
    }
    throw WindowsError(1400, "GetWindowThreadProcessId", "Invalid window handle.");
  }
  std::int64_t send_message(Handle window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override {
    calls.push_back(fmt::format("SendMessage {:#x} {:#x} {} {}", window, message, wparam, lparam));
    return 0;
  }
  void close_desktop(Handle desktop) override { release(desktop, "CloseDesktop"); }
  void close_handle(Handle handle) override { release(handle, "CloseHandle"); }

 private:
  std::optional<ProcessEntry> next() {
    if (next_ >= processes.size()) return std::nullopt;
    return processes[next_++];
  }
  Handle acquire(const std::string&) {
    const Handle handle = ++last_handle_;
    open.insert(handle);
    return handle;
  }
  void release(Handle handle, const std::string& function) {
    calls.push_back(fmt::format("{} {}", function, handle));
    if (open.erase(handle) != 1) ADD_FAILURE() << function << " of a handle that is not open: " << handle;
  }
  std::size_t next_ = 0;
  Handle last_handle_ = 0;
};

struct WindowsProcesses : ::testing::Test {
  std::shared_ptr<ProcessWinApi> api = std::make_shared<ProcessWinApi>();
  WindowsSystem windows{api};
};

TEST_F(WindowsProcesses, SearchByNameAndSession) {
  EXPECT_EQ(windows.getPids("notepad.exe"), (std::vector<std::int64_t>{800, 801, 901}));
  EXPECT_EQ(windows.getPids("NOTEPAD.EXE", 2), (std::vector<std::int64_t>{801}));
  EXPECT_EQ(windows.getPids("notepad.exe", 3), (std::vector<std::int64_t>{}));  // 901 is in session "unknown"
  EXPECT_EQ(windows.getPid("winlogon.exe", 2), 700);
  EXPECT_EQ(windows.getPid("explorer.exe"), 0);
  EXPECT_EQ(windows.getPids("CAF\xC3\x89.EXE"), (std::vector<std::int64_t>{}));  // case rules of ASCII only
  EXPECT_EQ(windows.getProcessName(900), "caf\xC3\xA9.exe");
  EXPECT_EQ(windows.getProcessName(12345), "");
  // Windows-1252 names: the low quotation mark, the ellipsis and the euro sign.
  EXPECT_EQ(windows.getProcessName(902), "\u201E\u2026\u20AC.exe");
  api->snapshot_readable = false;
  kelm::testing::LogCapture log("kelm.general");
  EXPECT_EQ(windows.getPids("notepad.exe"), std::nullopt);
  EXPECT_EQ(windows.getPid("notepad.exe"), 0);
  EXPECT_EQ(windows.getProcessName(900), std::nullopt);
  EXPECT_TRUE(log.contains(logging::ERROR, "Failed to get first process"));
  EXPECT_TRUE(api->open.empty());  // every snapshot closed
}

TEST_F(WindowsProcesses, WindowsOfAProcessAreFoundAndClosedInOrder) {
  EXPECT_EQ(windows.getProcessWindowHandles(800), (std::vector<Handle>{0x10, 0x30}));
  EXPECT_EQ(windows.getProcessWindowHandles(801), (std::vector<Handle>{0x40}));
  EXPECT_TRUE(windows.getProcessWindowHandles(12345).empty());
  windows.closeProcessWindows(800);
  windows.closeProcessWindows(12345);
  EXPECT_THAT(api->calls, ElementsAre("SendMessage 0x10 0x10 0 0", "SendMessage 0x30 0x10 0 0"));
}

TEST_F(WindowsProcesses, Termination) {
  windows.terminateProcess(77);
  windows.terminateProcess(std::nullopt, 800);
  EXPECT_THAT(api->calls, ElementsAre("TerminateProcess 77 0", "OpenProcess 0x1 false 800", "TerminateProcess 1 0",
                                      "CloseHandle 1"));
  try {
    windows.terminateProcess(std::nullopt);
    FAIL() << "terminated";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Neither process handle not process id given");
  }
}

TEST_F(WindowsProcesses, UserTokenOfTheActiveSession) {
  const Handle token = windows.getUserToken();
  // The snapshot of the process search is closed first.
  EXPECT_THAT(api->calls, ElementsAre("CloseHandle 1", "OpenProcess 0x2000000 false 700", "OpenProcessToken 2 0x200eb",
                                      "LookupPrivilegeValue SeDebugPrivilege", "DuplicateTokenEx 3 0x2000000 1 1",
                                      "SetTokenInformation 4 2", "AdjustTokenPrivileges 4 false 20 2",
                                      "CloseHandle 3", "CloseHandle 2"));
  EXPECT_THAT(api->open, ElementsAre(token));  // the duplicate is the caller's

  try {
    windows.getUserToken(1, "explorer.exe");
    FAIL() << "token";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_STREQ(error.what(), "Failed to get user token, pid of 'explorer.exe' not found in session '1'");
  }
  // A failing step releases the duplicate too.
  api->close_handle(token);
  api->failing.insert("SetTokenInformation");
  EXPECT_THROW(windows.getUserToken(1), WindowsError);
  EXPECT_THAT(api->open, IsEmpty());
}

TEST_F(WindowsProcesses, RunCommandInSession) {
  kelm::testing::LogCapture log("kelm.general");
  const auto started = windows.runCommandInSession("notepad.exe c:\\a.txt", 2, "Default", "winlogon.exe", false);
  EXPECT_EQ(started.pid, 4242);
  EXPECT_EQ(started.tid, 4343);
  EXPECT_THAT(api->calls, ::testing::Contains("CreateProcessAsUser 4 notepad.exe c:\\a.txt true 0x20 winsta0\\default"));
  EXPECT_EQ(api->open, (std::multiset<Handle>{*started.process, *started.thread}));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Executing: 'notepad.exe c:\\a.txt' in session '2' on desktop "
                                            "'winsta0\\default'"));
  api->close_handle(*started.process);
  api->close_handle(*started.thread);

  // A new desktop first, with the access list of "default"; waiting; a warning for exit code 3.
  api->calls.clear();
  api->exit_code = 3;
  EXPECT_EQ(windows.runCommandInSession("setup.exe", std::nullopt, "WinSta0\\Setup", "winlogon.exe", true, 0, true),
            WindowsSystem::LaunchResult{});
  EXPECT_EQ(api->calls[0], "OpenDesktop default 0 false 0x2000000");
  EXPECT_EQ(api->calls[1], "GetUserObjectSecurity 7 4");
  EXPECT_EQ(api->calls[2], "CloseDesktop 7");
  EXPECT_EQ(api->calls[3], "CreateDesktop setup 0 0x2000000 dacl-of-default");
  EXPECT_THAT(api->calls, ::testing::Contains("CreateProcessAsUser 12 setup.exe true 0x8000020 winsta0\\setup"));
  EXPECT_EQ(api->calls.back(), "CloseDesktop 8");  // the new desktop stays open until the process ended
  EXPECT_TRUE(log.contains(logging::WARNING, "Process 4242 ended with exit code 3"));
  EXPECT_THAT(api->open, IsEmpty());

  // Without the default desktop's access list the desktop is created without one.
  api->calls.clear();
  api->failing.insert("GetUserObjectSecurity");
  const auto desktop = windows.createDesktop("kiosk", "kiosk.exe");
  EXPECT_THAT(api->calls, ::testing::Contains("CreateDesktop kiosk 0 0x2000000 -"));
  EXPECT_THAT(api->calls, ::testing::Contains("CreateProcess kiosk.exe true 0x10 c:\\ kiosk"));
  EXPECT_THAT(api->open, ElementsAre(*desktop));
}

TEST_F(WindowsProcesses, ATimeoutTerminatesTheProcess) {
  api->never_ends = true;
  try {
    windows.runCommandInSession("hang.exe", 2, "default", "winlogon.exe", true, 1);
    FAIL() << "ended";
  } catch (const kelm::system::SystemError& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("Timed out after 1"));
    EXPECT_THAT(error.what(), ::testing::EndsWith(" seconds while waiting for process 4242"));
  }
  EXPECT_THAT(api->calls, ::testing::Contains(::testing::StartsWith("TerminateProcess")));
  EXPECT_THAT(api->open, IsEmpty());
}

}  // namespace
}  // namespace kelm::legacy::system::windows
