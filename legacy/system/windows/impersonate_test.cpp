/*
 * Checks how Impersonate parses names, in which order it acquires and releases resources, and what
 * happens when a step fails. A fake WinApi writes each relevant call as one line of text, and the
 * tests compare whole lists of these lines, so the order itself is under test. Acquired handles
 * count up from 100 and enter a set that releases take them out of; an empty set at the end means
 * nothing leaked. Destroying an Impersonate calls end() once more, which can add lines after a
 * comparison was made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/log_capture.hpp"
#include "legacy/system/windows/windows.hpp"

namespace kelm::legacy::system::windows {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every call; handles are numbered from 100 and each release is checked against the
// handles given out. A function named in `failing` raises a Windows error.
class ImpersonationWinApi : public WinApi {
 public:
  std::vector<std::string> calls;
  // Compared with the first word of a recorded line, so an entry is the bare function name without
  // arguments.
  std::set<std::string> failing;
  std::set<Handle> open;

  std::string computer_name() override { return "WS-17"; }
  Handle logon_user(const std::string& user, const std::string& domain, const std::string& password,
                    std::uint32_t type, std::uint32_t provider) override {
    return acquire(fmt::format("LogonUser {} {} {} {} {}", user, domain, password, type, provider));
  }
  // The fixed handles 1 and 2 for the current station and desktop never enter the open set.
  // Closing one of them, rather than restoring it, would fail the test.
  Handle get_process_window_station() override { return record("GetProcessWindowStation", 1); }
  std::uint32_t get_current_thread_id() override { return 77; }
  Handle get_thread_desktop(std::uint32_t tid) override { return record(fmt::format("GetThreadDesktop {}", tid), 2); }
  Handle open_window_station(const std::string& name, bool inherit, std::uint32_t access) override {
    return acquire(fmt::format("OpenWindowStation {} {} {:#x}", name, inherit, access));
  }
  void set_process_window_station(Handle winsta) override { record(fmt::format("SetProcessWindowStation {}", winsta)); }
  void set_thread_desktop(Handle desktop) override { record(fmt::format("SetThreadDesktop {}", desktop)); }
  Handle open_desktop(const std::string& name, std::uint32_t flags, bool inherit, std::uint32_t access) override {
    return acquire(fmt::format("OpenDesktop {} {} {} {:#x}", name, flags, inherit, access));
  }
  // The returned text is just the object's number; the access list below is made without looking
  // at it.
  std::string get_user_object_security(Handle object, std::uint32_t) override {
    return std::to_string(record(fmt::format("GetUserObjectSecurity {}", object), object));
  }
  Handle create_desktop(const std::string& name, std::uint32_t, std::uint32_t,
                        const std::optional<std::string>&) override {
    return acquire("CreateDesktop " + name);
  }
  // An empty list rather than none, so that the code under test has a list to add its entries to.
  std::optional<AccessList> get_security_descriptor_dacl(const std::string&) override { return AccessList{}; }
  void add_access_allowed_ace(AccessList& list, std::uint32_t, std::uint32_t, const std::string& sid) override {
    list.entries.push_back({});
    record("AddAccessAllowedAce " + sid);
  }
  void add_access_allowed_ace_ex(AccessList& list, std::uint32_t, std::uint8_t, std::uint32_t,
                                 const std::string& sid) override {
    list.entries.push_back({});
    record("AddAccessAllowedAceEx " + sid);
  }
  std::string make_security_descriptor(const AccessList&) override { return "sd"; }
  void set_user_object_security(Handle object, std::uint32_t, const std::string&) override {
    record(fmt::format("SetUserObjectSecurity {}", object));
  }
  // One group carrying the logon id attribute. Its sid is what the grants in the expected calls
  // must name.
  std::vector<TokenGroup> get_token_groups(Handle) override { return {{"S-1-5-5-0-99", SE_GROUP_LOGON_ID}}; }
  Handle load_user_profile(Handle token, const std::string& user) override {
    return acquire(fmt::format("LoadUserProfile {} {}", token, user));
  }
  Environment create_environment_block(Handle token, bool inherit) override {
    record(fmt::format("CreateEnvironmentBlock {} {}", token, inherit));
    // A single variable, which shows up as env:1 when this block is passed on to a started
    // process.
    return Environment{{"USERPROFILE", "C:\\Users\\alice"}};
  }
  void impersonate_logged_on_user(Handle token) override { record(fmt::format("ImpersonateLoggedOnUser {}", token)); }
  void revert_to_self() override { record("RevertToSelf"); }
  ProcessInformation create_process_as_user(Handle token, const std::string& command, bool inherit,
                                            std::uint32_t flags, const StartupInfo& startup) override {
    // A missing environment is written as 0 variables, which separates it from the block above.
    record(fmt::format("CreateProcessAsUser {} {} {} {:#x} {} {:#x} {} env:{}", token, command, inherit, flags,
                       startup.desktop, startup.flags, startup.show_window,
                       startup.environment ? startup.environment->size() : 0));
    // Braced initialisers are evaluated from left to right, so the process gets the lower number
    // and the thread the next.
    return {acquire("process"), acquire("thread"), 5000, 5001};
  }
  // Reports the end at once, so waiting for a process takes no time.
  std::uint32_t wait_for_single_object(Handle, std::uint32_t) override { return WAIT_OBJECT_0; }
  std::uint32_t get_exit_code_process(Handle) override { return 0; }
  void close_desktop(Handle desktop) override { release(desktop, "CloseDesktop"); }
  void close_window_station(Handle winsta) override { release(winsta, "CloseWindowStation"); }
  // The line names the token as well, so the expected list shows which token served for the
  // unloading.
  void unload_user_profile(Handle token, Handle profile) override {
    release(profile, fmt::format("UnloadUserProfile {}", token));
  }
  void close_handle(Handle handle) override { release(handle, "CloseHandle"); }

 private:
  // The call is written down before a scripted failure throws, so failed attempts also appear in
  // the list.
  Handle record(const std::string& call, Handle result = 0) {
    calls.push_back(call);
    const std::string function = call.substr(0, call.find(' '));
    if (failing.contains(function)) throw WindowsError(5, function, "Access is denied.");
    return result;
  }
  // A scripted failure throws in record() before a number is drawn, so a failed acquisition leaves
  // nothing to release. On success the new handle is appended to the line, as in "LogonUser ... ->
  // 100".
  Handle acquire(const std::string& call) {
    record(call);
    const Handle handle = next_++;
    open.insert(handle);
    calls.back() += fmt::format(" -> {}", handle);
    return handle;
  }
  // Doesn't consult the list of failures, so releases succeed here; a handle released twice or
  // never given out fails the test.
  void release(Handle handle, const std::string& function) {
    calls.push_back(fmt::format("{} {}", function, handle));
    if (open.erase(handle) != 1) ADD_FAILURE() << function << " of a handle that is not open: " << handle;
  }
  // Starts well above the fixed handles 1 and 2 so that the two kinds can't be confused.
  Handle next_ = 100;
};

// The fake comes first because the system is initialised from it. Each test gets a fresh pair, so
// numbering starts at 100 again.
struct WindowsImpersonation : ::testing::Test {
  std::shared_ptr<ImpersonationWinApi> api = std::make_shared<ImpersonationWinApi>();
  WindowsSystem windows{api};
};

TEST_F(WindowsImpersonation, NamesAndDesktops) {
  const Impersonate corp(windows, "corp\\alice", "pw-imp-1");
  EXPECT_EQ(corp.domain(), "CORP");
  EXPECT_EQ(corp.username(), "alice");
  // Construction alone must make the password known to the filter; start() isn't called in this
  // test.
  EXPECT_EQ(logging::secret_filter().masked("pw-imp-1"), "***secret***");
  const Impersonate local(windows, "alice", "", std::nullopt, "");
  EXPECT_EQ(local.domain(), "WS-17");
  EXPECT_EQ(local.winsta(), "winsta0");
  EXPECT_EQ(local.desktop(), "default");
  // Both parts are given here, so the default station isn't put in front, and both come back in
  // lower case.
  const Impersonate other(windows, "alice", "", std::nullopt, "Service-0x0\\Kelm");
  EXPECT_EQ(other.winsta(), "service-0x0");
  EXPECT_EQ(other.desktop(), "kelm");
  try {
    Impersonate nobody(windows);
    FAIL() << "created";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Neither username nor user token given");
  }
}

TEST_F(WindowsImpersonation, StartRunAndEndOnANewDesktop) {
  {
    Impersonate user(windows, "corp\\alice", "pw-imp-2", std::nullopt, "winsta0\\Kelm");
    user.start("INTERACTIVE", true, true);
    // Waiting for the end closes the process handles inside the call, so the result holds none.
    EXPECT_EQ(user.runCommand("setup.exe /q"), WindowsSystem::LaunchResult{});
    // A marker in the list that separates the releases of the command from those of end().
    api->calls.push_back("-- end");
    user.end();
    user.end();  // nothing is released twice (the fake checks every release)
  }
  EXPECT_THAT(api->open, IsEmpty());
  // Token 100, station 101, desktop 103 and profile 104 stay open until end(). Handle 102 belongs
  // to the default desktop, opened for its security data and closed before the new one is created.
  // Process 105 and thread 106 are closed ahead of the marker. The three RevertToSelf lines come
  // from the two explicit calls and the destructor; the last two stand alone because nothing was
  // left to release.
  EXPECT_THAT(api->calls,
              ElementsAre("LogonUser alice CORP pw-imp-2 2 0 -> 100", "GetProcessWindowStation", "GetThreadDesktop 77",
                          "OpenWindowStation winsta0 false 0x60000 -> 101", "SetProcessWindowStation 101",
                          "OpenDesktop default 0 false 0x2000000 -> 102", "GetUserObjectSecurity 102",
                          "CloseDesktop 102", "CreateDesktop kelm -> 103", "SetThreadDesktop 103",
                          "GetUserObjectSecurity 101", "AddAccessAllowedAceEx S-1-5-5-0-99",
                          "AddAccessAllowedAceEx S-1-5-5-0-99", "SetUserObjectSecurity 101",
                          "GetUserObjectSecurity 103", "AddAccessAllowedAce S-1-5-5-0-99", "SetUserObjectSecurity 103",
                          "LoadUserProfile 100 alice -> 104", "CreateEnvironmentBlock 100 false",
                          "ImpersonateLoggedOnUser 100",
                          "CreateProcessAsUser 100 setup.exe /q false 0x10 winsta0\\kelm 0x101 1 env:1",
                          "process -> 105", "thread -> 106", "CloseHandle 106", "CloseHandle 105", "-- end",
                          "RevertToSelf", "SetProcessWindowStation 1", "SetThreadDesktop 2", "CloseDesktop 103",
                          "CloseWindowStation 101", "UnloadUserProfile 100 104", "CloseHandle 100", "RevertToSelf",
                          "RevertToSelf"));
}

TEST_F(WindowsImpersonation, AFailedStepReleasesWhatWasAcquired) {
  // The impersonation itself fails: the new window station, desktop, profile and token go back.
  api->failing = {"ImpersonateLoggedOnUser"};
  // The default desktop is opened rather than created. By the time the impersonation fails, all
  // four kinds of resource are held.
  Impersonate user(windows, "alice", "pw", std::nullopt, "winsta0\\default");
  EXPECT_THROW(user.start("INTERACTIVE", true, true), WindowsError);
  EXPECT_THAT(api->open, IsEmpty());

  // Restoring the saved window station fails: the other resources are released all the same.
  api->failing = {"SetProcessWindowStation"};
  // The same object can start again: end() cleared its token, so a new log-on takes place.
  api->calls.clear();
  // The scripted failure strikes twice, once when start() switches the station and again when
  // end() restores it. The second is logged inside end(), and the first reaches the caller.
  EXPECT_THROW(user.start("INTERACTIVE", true), WindowsError);
  EXPECT_THAT(api->open, IsEmpty());

  // An unknown logon type acquires nothing; a given token is owned and closed.
  api->failing.clear();
  api->calls.clear();
  Impersonate with_token(windows, "", "", Handle{55});
  // The fake didn't give out this handle, so it is entered by hand; otherwise its release would be
  // reported as an error.
  api->open.insert(55);
  try {
    with_token.start("BATCH");
    FAIL() << "started";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid logon type 'BATCH'");
  }
  // Reverting is attempted even though no impersonation took place. No log-on appears, as the type
  // is rejected before that step.
  EXPECT_THAT(api->calls, ElementsAre("RevertToSelf", "CloseHandle 55"));
  EXPECT_THAT(api->open, IsEmpty());
}

TEST_F(WindowsImpersonation, NetworkCredentialsWithoutGrants) {
  kelm::testing::LogCapture log("kelm.general");
  Impersonate user(windows, "corp\\alice", "pw");
  // With this type and no new desktop, neither station nor desktop is queried and no access entry
  // is added, so the log-on is followed directly by the impersonation.
  user.start("NEW_CREDENTIALS");
  const auto started = user.runCommand("net use", false);
  EXPECT_EQ(started.pid, 5000);
  // The 9 is the new credentials type, where the interactive log-on above has 2. No environment
  // was created, hence env:0, and no CloseHandle follows because the call didn't wait.
  EXPECT_THAT(api->calls, ElementsAre("LogonUser alice CORP pw 9 0 -> 100", "ImpersonateLoggedOnUser 100",
                                      "CreateProcessAsUser 100 net use false 0x10 winsta0\\default 0x101 1 env:0",
                                      "process -> 101", "thread -> 102"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Running command 'net use' on desktop 'winsta0\\default', using network "
                                            "credentials of user 'alice'"));
  // The handles were passed to the caller, so the test closes them itself, and the fake checks
  // that they were still open.
  api->close_handle(*started.process);
  api->close_handle(*started.thread);
}

}  // namespace
}  // namespace kelm::legacy::system::windows
