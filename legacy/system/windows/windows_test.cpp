/*
 * Checks the Windows layer without a real Windows behind it. A test sets the fields of a scripted
 * facade, calls WindowsSystem or the table made by windows_layer, and compares the returned value,
 * the recorded call lines and the captured log. The call lines also carry the order of the calls,
 * so they show that handles are closed after a failure and that nothing further is asked of the
 * system. The firmware tests go another way: they replace the powershell command with a stub,
 * since those facts come from a launched program. The call record grows through a test until it is
 * cleared, so most steps clear it before they compare.
 */
#include "legacy/system/windows/windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/stub_system.hpp"
#include "common/utils/base64.hpp"
#include "legacy/system/efi_test_util.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::windows {
namespace {

using ::testing::ElementsAre;

// A scripted Windows facade: records every call with its arguments and answers from the fields
// the test sets. A function named in `failing` raises WindowsError with `failing_code`.
class ScriptedWinApi : public WinApi {
 public:
  // One line per call: the Windows function name, then its arguments, each after a space. A call
  // that is scripted to fail is listed too.
  std::vector<std::string> calls;
  // Holds Windows function names as `call` receives them. The one other entry in use is
  // "SystemDrive", which raises nothing and makes that environment variable absent.
  std::set<std::string> failing;
  // One code serves every name in `failing`, and it comes first in the error text, as in "(5,
  // 'NetUserDel', 'Scripted failure')".
  std::uint32_t failing_code = 5;

  // Without a value the query itself fails with error 6, which is how a test reaches the fallback
  // architecture.
  std::optional<bool> wow64 = false;
  std::pair<int, int> version{10, 0};
  std::string computer = "WS-17";
  std::string fqdn = "ws-17.branch.example.org";
  // The root key and the view are not part of the map key, so tests check those through the
  // recorded call lines instead.
  std::map<std::string, RegistryData> registry;  // "<sub key>|<value name>"
  // Roots are looked up exactly as passed, for example "q:". A root that is not listed answers 3,
  // which the layer takes as a drive in use.
  std::map<std::string, std::uint32_t> drive_types;
  std::vector<std::string> logical_drives = {"C:\\", "D:\\"};
  // In order: sectors per cluster, bytes per sector, free clusters, all clusters. One cluster is 8
  // * 512 = 4096 bytes.
  DiskFreeSpace space{8, 512, 1000, 4000};
  std::vector<std::string> users = {"Administrator", "Guest"};
  // Keyed by the full account name, such as "CORP\\anna", and matched by exact case, so a test
  // also sees how the layer spells the name.
  std::map<std::string, std::string> sids;

  bool is_wow64_process() override {
    call("IsWow64Process");
    if (!wow64) throw WindowsError(6, "IsWow64Process", "The handle is invalid.");
    return *wow64;
  }
  // Not recorded, like the resolver name, the environment and the drive list, so expected call
  // lists have no entry for these.
  std::pair<int, int> windows_version() override { return version; }
  std::string computer_name() override {
    call("GetComputerName");
    return computer;
  }
  std::string resolver_fqdn() override { return fqdn; }
  std::optional<std::string> environment_variable(const std::string& name) override {
    if (name == "SystemDrive" && !failing.contains("SystemDrive")) return "D:";
    return std::nullopt;
  }
  // The access mask is recorded in hexadecimal because the registry view shows only there. The
  // fixed handles differ by origin (100 opened, 101 and 102 created, 200 a token), so a close line
  // tells which handle was released.
  Handle reg_open_key_ex(Handle key, const std::string& sub_key, std::uint32_t reserved,
                         std::uint32_t access) override {
    call("RegOpenKeyEx", fmt::format("{:#x}", key), sub_key, std::to_string(reserved), fmt::format("{:#x}", access));
    // A single slot, enough while one key is open at a time; the query and the write use it and
    // ignore their handle argument.
    open_key_ = sub_key;
    return 100;
  }
  RegistryData reg_query_value_ex(Handle key, const std::string& value_name) override {
    call("RegQueryValueEx", std::to_string(key), value_name);
    const auto found = registry.find(open_key_ + "|" + value_name);
    // Stands for a value that does not exist. The query is already recorded here, so the test can
    // check that the key is closed afterwards.
    if (found == registry.end()) throw WindowsError(2, "RegQueryValueEx", "The system cannot find the file specified.");
    return found->second;
  }
  Handle reg_create_key_ex(Handle key, const std::string& sub_key, std::uint32_t access) override {
    call("RegCreateKeyEx", fmt::format("{:#x}", key), sub_key, fmt::format("{:#x}", access));
    open_key_ = sub_key;
    return 101;
  }
  // The call line shows only the type number; the data itself lands in `registry`, where tests
  // read it back. A scripted failure throws before the store, so a failed write leaves the old
  // value.
  void reg_set_value_ex(Handle key, const std::string& value_name, const RegistryData& data) override {
    call("RegSetValueEx", std::to_string(key), value_name, std::to_string(data.type));
    registry[open_key_ + "|" + value_name] = data;
  }
  Handle reg_create_key(Handle key, const std::string& sub_key) override {
    call("RegCreateKey", fmt::format("{:#x}", key), sub_key);
    return 102;
  }
  void reg_close_key(Handle key) override { call("RegCloseKey", std::to_string(key)); }
  Handle open_process_token(std::uint32_t access) override {
    call("OpenProcessToken", fmt::format("{:#x}", access));
    return 200;
  }
  std::uint64_t lookup_privilege_value(const std::string& name) override {
    call("LookupPrivilegeValue", name);
    // An arbitrary fixed identifier; it reappears in the AdjustTokenPrivileges lines and so ties
    // the look-up to the adjustment.
    return 19;
  }
  void adjust_token_privileges(Handle token, bool disable_all, std::uint64_t luid, std::uint32_t attributes) override {
    call("AdjustTokenPrivileges", std::to_string(token), disable_all ? "true" : "false", std::to_string(luid),
         std::to_string(attributes));
  }
  void close_handle(Handle handle) override { call("CloseHandle", std::to_string(handle)); }
  void initiate_system_shutdown(const std::string& message, std::int64_t timeout, bool force_apps_closed,
                                bool reboot) override {
    call("InitiateSystemShutdown", message, std::to_string(timeout), force_apps_closed ? "force" : "ask",
         reboot ? "reboot" : "power-off");
  }
  void abort_system_shutdown() override { call("AbortSystemShutdown"); }
  void set_system_time(const SystemTime& t) override {
    call("SetSystemTime", fmt::format("{}-{}-{} {} {}:{}:{}.{}", t.year, t.month, t.day, t.day_of_week, t.hour,
                                      t.minute, t.second, t.milliseconds));
  }
  std::uint32_t get_drive_type(const std::string& root) override {
    call("GetDriveType", root);
    const auto found = drive_types.find(root);
    return found == drive_types.end() ? 3 : found->second;
  }
  std::vector<std::string> get_logical_drive_strings() override { return logical_drives; }
  DiskFreeSpace get_disk_free_space(const std::string& path) override {
    call("GetDiskFreeSpace", path);
    return space;
  }
  // Without `force` the argument is an empty text, so the line ends in a space after the flags.
  void wnet_cancel_connection2(const std::string& name, std::uint32_t flags, bool force) override {
    call("WNetCancelConnection2", name, std::to_string(flags), force ? "force" : "");
  }
  // Optional texts that are absent are written "-", so an absent password can be told from an
  // empty one, which would leave two spaces in a row.
  void wnet_add_connection2(const NetResource& resource, const std::optional<std::string>& password,
                            const std::optional<std::string>& username, std::uint32_t flags) override {
    call("WNetAddConnection2", std::to_string(resource.type), resource.local_name, resource.remote_name,
         resource.provider.value_or("-"), password.value_or("-"), username.value_or("-"), std::to_string(flags));
  }
  void net_user_add(const std::string& server, const UserInfo1& user) override {
    call("NetUserAdd", server, user.name, user.password, std::to_string(user.privilege),
         user.home_dir.value_or("-"), fmt::format("{:#x}", user.flags));
  }
  void net_local_group_add_members(const std::string& server, const std::string& group,
                                   const std::string& member) override {
    call("NetLocalGroupAddMembers", server, group, member);
  }
  void net_user_del(const std::string& server, const std::string& name) override {
    call("NetUserDel", server, name);
  }
  std::vector<std::string> net_user_enum(const std::string& server) override {
    call("NetUserEnum", server);
    return users;
  }
  std::string lookup_account_name(const std::string& name) override {
    call("LookupAccountName", name);
    const auto found = sids.find(name);
    // Error 1332 is what Windows reports for an account name it cannot map, so accounts are
    // unknown until a test adds them to `sids`.
    if (found == sids.end()) throw WindowsError(1332, "LookupAccountName", "No mapping was done.");
    return found->second;
  }
  std::string lookup_account_sid(const std::vector<std::uint32_t>& sub_authorities) override {
    call("LookupAccountSid", fmt::format("{}", fmt::join(sub_authorities, ",")));
    return "Administratoren";
  }
  void delete_profile(const std::string& sid) override { call("DeleteProfile", sid); }
  std::optional<std::string> find_executable(const std::string& cmd) override {
    call("SearchPath", cmd);
    // "missing" is the one name that is not found; other names give a path built from the name, so
    // tests can invent as many commands as they need.
    if (cmd == "missing") return std::nullopt;
    return "C:\\Windows\\System32\\" + cmd + ".exe";
  }

 private:
  // Arguments must convert to std::string, so callers format numbers and flags first. Most
  // overrides call this before they change or return anything, which makes a scripted failure free
  // of side effects.
  template <class... Args>
  void call(const std::string& function, const Args&... args) {
    std::string line = function;
    ((line += " " + std::string(args)), ...);
    // Recorded before the failure check; the other way round, failed calls would be missing from
    // the expected sequences.
    calls.push_back(line);
    if (failing.contains(function)) throw WindowsError(failing_code, function, "Scripted failure");
  }
  std::string open_key_;
};

// GoogleTest builds a new fixture for each test, so scripted fields, recorded calls and the memo
// of `which` start fresh.
struct Fixture : ::testing::Test {
  // Declared before `windows`, which is initialised from it; members are built in declaration
  // order. Both share the facade, so a field changed later in a test takes effect at the next
  // call.
  std::shared_ptr<ScriptedWinApi> api = std::make_shared<ScriptedWinApi>();
  WindowsSystem windows{api};
};

using WindowsFacts = Fixture;

// The name is the prefix, a release token, the architecture and "glb". The token depends on both
// version and architecture: 6.1 gives "win7" for x86 but "win7-win2008r2" for x64, while Vista
// keeps its server name on both. Versions outside the table, such as 5.1 and 6.4, give "unknown"
// instead of an error.
TEST_F(WindowsFacts, HotfixNamePerVersionAndArchitecture) {
  struct Case {
    int major, minor;
    bool wow64;
    const char* name;
  };
  const Case cases[] = {
      {6, 0, false, "kelm-hotfix-vista-win2008-x86-glb"}, {6, 0, true, "kelm-hotfix-vista-win2008-x64-glb"},
      {6, 1, false, "kelm-hotfix-win7-x86-glb"},          {6, 1, true, "kelm-hotfix-win7-win2008r2-x64-glb"},
      {6, 2, false, "kelm-hotfix-win8-x86-glb"},          {6, 2, true, "kelm-hotfix-win8-win2012-x64-glb"},
      {6, 3, false, "kelm-hotfix-win81-x86-glb"},         {6, 3, true, "kelm-hotfix-win81-win2012r2-x64-glb"},
      {10, 0, false, "kelm-hotfix-win10-x86-glb"},        {10, 0, true, "kelm-hotfix-win10-win2016-x64-glb"},
      {11, 2, true, "kelm-hotfix-win11-x64-glb"},         {5, 1, false, "kelm-hotfix-unknown-x86-glb"},
      {6, 4, true, "kelm-hotfix-unknown-x64-glb"},
  };
  for (const Case& c : cases) {
    api->version = {c.major, c.minor};
    api->wow64 = c.wow64;
    EXPECT_EQ(windows.getKelmHotfixName(), c.name) << c.major << "." << c.minor;
  }
}

// A failed query does not reach the caller: it is logged as an error and the answer is "x86".
TEST_F(WindowsFacts, ArchitectureFallsBackToX86) {
  api->wow64 = std::nullopt;
  kelm::testing::LogCapture log("kelm.general");
  EXPECT_EQ(windows.getArchitecture(), "x86");
  EXPECT_TRUE(log.contains(logging::ERROR,
                           "Error determining OS-Architecture: '(6, 'IsWow64Process', 'The handle is invalid.')'; "
                           "returning default: 'x86'"));
}

TEST_F(WindowsFacts, HostnameFqdnAndSystemDrive) {
  EXPECT_EQ(windows.getHostname(), "ws-17");
  // The host part is always the computer name; the resolver contributes only the domain. So
  // "other.example.org" gives "ws-17.example.org", while the domain "local" and a name without a
  // dot add nothing. The result is in lower case.
  for (const auto& [resolved, expected] : std::vector<std::pair<std::string, std::string>>{
           {"WS-17.Branch.Example.ORG", "ws-17.branch.example.org"},
           {"other.example.org", "ws-17.example.org"},
           {"ws-17.local", "ws-17"},
           {"localhost", "ws-17"}}) {
    api->fqdn = resolved;
    EXPECT_EQ(windows.getFQDN(), expected) << resolved;
  }
  EXPECT_EQ(windows.getSystemDrive(), "D:");
  // With the variable absent the layer answers the fixed "c:".
  api->failing.insert("SystemDrive");
  EXPECT_EQ(windows.getSystemDrive(), "c:");
}

TEST_F(WindowsFacts, RegistryReadsEveryValueKindAndClosesTheKey) {
  api->registry["Software\\Kelm|text"] = {REG_SZ, std::string("C:\\Program Files")};
  // The largest 32-bit number must come back positive, as a signed 64-bit value. The largest
  // 64-bit number does not fit there, so the qword stays unsigned.
  api->registry["Software\\Kelm|dword"] = {REG_DWORD, std::uint64_t{4294967295ULL}};
  api->registry["Software\\Kelm|qword"] = {REG_QWORD, std::uint64_t{18446744073709551615ULL}};
  api->registry["Software\\Kelm|multi"] = {REG_MULTI_SZ, std::vector<std::string>{"a", "b"}};
  // The explicit length 2 is needed: built from the literal alone, the string would end at the
  // leading zero byte and be empty.
  api->registry["Software\\Kelm|binary"] = {REG_BINARY, types::Bytes(std::string("\x00\x01", 2))};
  EXPECT_EQ(windows.getRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Kelm", "text"), types::Value("C:\\Program Files"));
  EXPECT_EQ(windows.getRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Kelm", "dword"),
            types::Value(std::int64_t{4294967295LL}));
  EXPECT_EQ(windows.getRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Kelm", "qword"),
            types::Value(std::uint64_t{18446744073709551615ULL}));
  EXPECT_EQ(windows.getRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Kelm", "multi"), types::Value(types::List{"a", "b"}));
  EXPECT_EQ(windows.getRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Kelm", "binary"),
            types::Value(types::Bytes(std::string("\x00\x01", 2))));

  // The views: a 64-bit program reads the 64-bit view under "sysnative"; other texts add nothing.
  api->calls.clear();
  // The default view is "sysnative"; it gives the first three of the twelve expected calls, and
  // the loop gives three more per view.
  EXPECT_THROW(windows.getRegistryValue(HKEY_CURRENT_USER, "Software\\Kelm", "missing"), WindowsError);
  for (const std::string view : {"32bit", "64bit", "any"}) {
    EXPECT_THROW(windows.getRegistryValue(HKEY_CURRENT_USER, "Software\\Kelm", "missing", view), WindowsError);
  }
  // Under "sysnative" the mask follows the width of the program, so a 32-bit build stops here
  // instead of failing on the masks.
  static_assert(sizeof(void*) == 8, "the view expectations below are those of a 64-bit program");
  // The plain read mask is 0x20019, seen with the unknown view "any". The 64-bit view adds 0x100,
  // giving 0x20119, and the 32-bit view adds 0x200, giving 0x20219. Each failed query is still
  // followed by the close of handle 100.
  EXPECT_THAT(api->calls, ElementsAre("RegOpenKeyEx 0x80000001 Software\\Kelm 0 0x20119", "RegQueryValueEx 100 missing",
                                      "RegCloseKey 100", "RegOpenKeyEx 0x80000001 Software\\Kelm 0 0x20219",
                                      "RegQueryValueEx 100 missing", "RegCloseKey 100",
                                      "RegOpenKeyEx 0x80000001 Software\\Kelm 0 0x20119",
                                      "RegQueryValueEx 100 missing", "RegCloseKey 100",
                                      "RegOpenKeyEx 0x80000001 Software\\Kelm 0 0x20019",
                                      "RegQueryValueEx 100 missing", "RegCloseKey 100"));
}

TEST_F(WindowsFacts, RegistryWritesPickTheValueKind) {
  // The first two cases sit on the border: 4294967295 still fits 32 bits and becomes a DWORD, one
  // more becomes a QWORD. A boolean is stored as the number 0 or 1, and a fraction as its text,
  // "1.5".
  const std::vector<std::pair<types::Value, RegistryData>> cases = {
      {types::Value(std::int64_t{4294967295LL}), {REG_DWORD, std::uint64_t{4294967295ULL}}},
      {types::Value(std::int64_t{4294967296LL}), {REG_QWORD, std::uint64_t{4294967296ULL}}},
      {types::Value(true), {REG_DWORD, std::uint64_t{1}}},
      {types::Value("text"), {REG_SZ, std::string("text")}},
      {types::Value(1.5), {REG_SZ, std::string("1.5")}},
  };
  for (const auto& [value, stored] : cases) {
    windows.setRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Kelm", "v", value, "32bit");
    EXPECT_EQ(api->registry.at("Software\\Kelm|v"), stored) << types::repr(value);
  }
  // Only the first of the five writes is checked in full. The mask 0x20206 holds the bit 0x200 of
  // the 32-bit view, and type 4 is the DWORD.
  EXPECT_THAT(std::vector<std::string>(api->calls.begin(), api->calls.begin() + 3),
              ElementsAre("RegCreateKeyEx 0x80000002 Software\\Kelm 0x20206", "RegSetValueEx 101 v 4",
                          "RegCloseKey 101"));
  // Both integer kinds are unsigned, so a negative number is refused rather than wrapped round.
  EXPECT_THROW(windows.setRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Kelm", "v", types::Value(std::int64_t{-1})),
               exceptions::ValueError);

  // A failed write still closes the key and lets the Windows error through.
  api->calls.clear();
  api->failing.insert("RegSetValueEx");
  EXPECT_THROW(windows.setRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Kelm", "v", "x"), WindowsError);
  // No view was given, so the mask has 0x100 in place of 0x200. Type 1 is the text kind.
  EXPECT_THAT(api->calls, ElementsAre("RegCreateKeyEx 0x80000002 Software\\Kelm 0x20106", "RegSetValueEx 101 v 1",
                                      "RegCloseKey 101"));

  api->calls.clear();
  windows.createRegistryKey(HKEY_CURRENT_USER, "Software\\Kelm\\New");
  // Creating a key alone takes no access mask or view; the returned handle 102 is closed at once.
  EXPECT_THAT(api->calls, ElementsAre("RegCreateKey 0x80000001 Software\\Kelm\\New", "RegCloseKey 102"));
}

TEST_F(WindowsFacts, RebootShutdownAndAbortEnableTheShutdownPrivilege) {
  kelm::testing::LogCapture log("kelm.general");
  // The wait may come as text or as a number; both reach Windows as seconds, and 0 is passed on as
  // it is.
  windows.reboot("5");
  windows.shutdown(0);
  windows.abortShutdown();
  // Each of the three operations goes through the same four steps first: open the process token,
  // look up the privilege, enable it, close the token. The request itself comes last, since
  // Windows refuses it to a caller without the privilege.
  EXPECT_THAT(api->calls,
              ElementsAre("OpenProcessToken 0x28", "LookupPrivilegeValue SeShutdownPrivilege",
                          "AdjustTokenPrivileges 200 false 19 2", "CloseHandle 200",
                          "InitiateSystemShutdown Kelm reboot 5 force reboot", "OpenProcessToken 0x28",
                          "LookupPrivilegeValue SeShutdownPrivilege", "AdjustTokenPrivileges 200 false 19 2",
                          "CloseHandle 200", "InitiateSystemShutdown Kelm shutdown 0 force power-off",
                          "OpenProcessToken 0x28", "LookupPrivilegeValue SeShutdownPrivilege",
                          "AdjustTokenPrivileges 200 false 19 2", "CloseHandle 200", "AbortSystemShutdown"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Rebooting in 5 seconds"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Shutting down in 0 seconds"));
  EXPECT_TRUE(log.contains(logging::NOTICE, "Aborting system shutdown"));

  // Disabling; a failed look-up still closes the token and stops the reboot.
  api->calls.clear();
  // The attribute becomes 0 instead of 2, while the "disable all" argument stays false, so only
  // the named privilege is touched.
  windows.adjustPrivilege("SeDebugPrivilege", false);
  api->failing.insert("LookupPrivilegeValue");
  EXPECT_THROW(windows.reboot(), WindowsError);
  // The second sequence has neither an adjustment nor a shutdown request after the failed look-up,
  // only the close of the token.
  EXPECT_THAT(api->calls, ElementsAre("OpenProcessToken 0x28", "LookupPrivilegeValue SeDebugPrivilege",
                                      "AdjustTokenPrivileges 200 false 19 0", "CloseHandle 200",
                                      "OpenProcessToken 0x28", "LookupPrivilegeValue SeShutdownPrivilege",
                                      "CloseHandle 200"));

  // Through the layer's table: reboot, and shutdown (the table's halt).
  api->failing.clear();
  api->calls.clear();
  const System layer = windows_layer(api);
  layer.reboot(7);
  layer.shutdown(3);
  // Each power call makes five entries, four for the privilege and one for the request, so the
  // requests stand at indexes 4 and 9.
  EXPECT_EQ(api->calls[4], "InitiateSystemShutdown Kelm reboot 7 force reboot");
  EXPECT_EQ(api->calls[9], "InitiateSystemShutdown Kelm shutdown 3 force power-off");
  EXPECT_EQ(layer.getFQDN(), "ws-17.branch.example.org");
}

TEST_F(WindowsFacts, SystemTimeIsTakenStrictly) {
  kelm::testing::LogCapture log("kelm.general");
  // An absent and an empty time are errors of the caller and raise. Texts of the wrong form,
  // further down, are only logged.
  for (const std::optional<std::string>& empty : {std::optional<std::string>(), std::optional<std::string>("")}) {
    try {
      windows.setLocalSystemTime(empty);
      FAIL() << "accepted";
    } catch (const exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(),
                   "Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
    }
  }
  windows.setLocalSystemTime("2014-07-15 13:20:24.085661");
  EXPECT_TRUE(log.contains(logging::INFO, "Setting Systemtime Time to 2014-07-15 13:20:24.085661"));
  // Each text breaks one rule: no fraction, a month without its leading zero, a day that does not
  // exist, hour 24, and seven fraction digits where six are the limit.
  for (const std::string bad : {"2014-07-15 13:20:24", "2014-7-15 13:20:24.1", "2014-02-30 13:20:24.1",
                                "2014-07-15 24:00:00.1", "2014-07-15 13:20:24.1234567"}) {
    windows.setLocalSystemTime(bad);
  }
  // One entry for six calls: the clock was set for the good text and none of the bad ones got as
  // far as Windows.
  EXPECT_THAT(api->calls, ElementsAre("SetSystemTime 2014-7-15 0 13:20:24.0"));
  EXPECT_TRUE(log.contains(logging::ERROR,
                           "Failed to set System Time: 'time data '2014-07-15 13:20:24' does not match format "
                           "'%Y-%m-%d %H:%M:%S.%f''"));
}

TEST_F(WindowsFacts, FirmwareFactsThroughPowerShell) {
  kelm::testing::StubSystem stubs({"powershell"}, {"powershell"});
  // The spaces and the Windows line break around the word check that the output is trimmed before
  // it is compared.
  stubs.output("powershell", "  UEFI\r\n");
  EXPECT_TRUE(windows.inUEFIMode());
  stubs.output("powershell", "True\n");
  EXPECT_TRUE(windows.getUEFISecureBootEnabled());
  EXPECT_THAT(stubs.calls(), ElementsAre("powershell [-ExecutionPolicy] [ByPass] [-c] [Write-Host $env:firmware_type]",
                                         "powershell [-ExecutionPolicy] [ByPass] [-c] [Confirm-SecureBootUEFI]"));
  stubs.output("powershell", "BIOS\n");
  EXPECT_FALSE(windows.inUEFIMode());
  // The stub still prints "True", so this shows that the exit code decides before the output does.
  stubs.exit_code("powershell", 1);
  kelm::testing::LogCapture log("kelm.general");
  stubs.output("powershell", "True\n");
  EXPECT_FALSE(windows.getUEFISecureBootEnabled());
  // Without the command the answer is false and a debug line is logged, so callers need no
  // handling for systems that lack PowerShell.
  stubs.remove("powershell");
  EXPECT_FALSE(windows.inUEFIMode());
  EXPECT_TRUE(log.contains(logging::DEBUG, "Failed to determine firmware type: Command 'powershell' not found"));
}

// The signature database comes Base64-encoded from PowerShell, without an attribute word; its
// X.509 lists are read, other lists skipped, and anything unreadable gives no certificates.
TEST_F(WindowsFacts, SecureBootCertificatesThroughPowerShell) {
  kelm::testing::TempDir dir;
  const std::string key = (dir / "db.key").string();
  const std::string der_file = (dir / "db.der").string();
  // Makes a real certificate, because the result is parsed and compared as PEM further down. The
  // machine that runs the test therefore needs the openssl program.
  kelm::system::execute({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", key, "-outform", "DER", "-out", der_file, "-days", "30", "-subj",
                         "/CN=Windows UEFI CA 2023/O=Test"});
  const std::string der = kelm::testing::read_file(der_file);
  const std::string owner(16, '\x11');
  // Each signature is a 16-byte owner followed by its data, so the entry sizes are 16 + 32 = 48
  // for the hash and 16 plus the DER length for the certificate. The hash list comes first, so the
  // reader has to step over it by its size to find the certificate.
  const std::string database =
      testing::make_signature_list(testing::kSha256Type, 0, 48, owner + std::string(32, '\x22')) +
      testing::make_signature_list(testing::kX509Type, 0, static_cast<std::uint32_t>(16 + der.size()), owner + der);

  kelm::testing::StubSystem stubs({"powershell"}, {"powershell"});
  stubs.output("powershell", utils::base64_encode(database) + "\r\n");
  const System layer = windows_layer(api);
  const auto certificates = layer.getUEFISecureBootCertificates();
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(ssl::as_pem(certificates[0].get()), ssl::as_pem(ssl::certificate_from_der(der).get()));
  EXPECT_THAT(stubs.calls(), ElementsAre("powershell [-ExecutionPolicy] [ByPass] [-c] "
                                         "[[Convert]::ToBase64String((Get-SecureBootUEFI -Name db).Bytes)]"));
  // The layer's table offers the firmware facts.
  stubs.output("powershell", "UEFI\n");
  EXPECT_TRUE(layer.inUEFIMode());

  kelm::testing::LogCapture log("kelm.general");
  // The spaces and the exclamation mark are outside the Base64 alphabet, so decoding fails before
  // a signature list is read.
  stubs.output("powershell", "no base64 here!\n");
  EXPECT_TRUE(windows.getUEFISecureBootCertificates().empty());
  EXPECT_TRUE(log.contains(logging::DEBUG, "Failed to get Secure Boot certificates: The signature database is no Base64 text"));
  stubs.output("powershell", "");
  stubs.exit_code("powershell", 1);
  EXPECT_TRUE(windows.getUEFISecureBootCertificates().empty());
}

TEST_F(WindowsFacts, WhichRemembersFoundPathsOnly) {
  // The layer is built from the facade, not from `windows`, so it has a memo of its own. That is
  // why "SearchPath cmd" is expected twice for three look-ups: once for the layer and once for
  // `windows`, whose second look-up is answered from memory.
  const System layer = windows_layer(api);
  EXPECT_EQ(layer.which("cmd"), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(windows.which("cmd"), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(windows.which("cmd"), "C:\\Windows\\System32\\cmd.exe");
  // Two rounds show that a failure is not remembered: a program installed later is found without a
  // restart.
  for (int i = 0; i < 2; ++i) {
    try {
      windows.which("missing");
      FAIL() << "found";
    } catch (const util::CommandNotFoundException& error) {
      EXPECT_STREQ(error.what(), "Command 'missing' not found in PATH");
    }
  }
  EXPECT_THAT(api->calls, ElementsAre("SearchPath cmd", "SearchPath cmd", "SearchPath missing", "SearchPath missing"));

  // With the memo full, the least recently used command is searched again.
  api->calls.clear();
  // The memo already holds "cmd", so 100 new names are one more than fit.
  for (std::size_t i = 0; i < WindowsSystem::kWhichMemo; ++i) windows.which("tool" + std::to_string(i));
  windows.which("cmd");    // forgotten when the hundredth tool came
  windows.which("tool0");  // forgotten for cmd
  windows.which("tool99");
  // The 100 tools and the two forgotten commands are searched; "tool99" is still remembered and
  // adds no entry.
  ASSERT_EQ(api->calls.size(), WindowsSystem::kWhichMemo + 2);
  EXPECT_EQ(api->calls[WindowsSystem::kWhichMemo], "SearchPath cmd");
  EXPECT_EQ(api->calls[WindowsSystem::kWhichMemo + 1], "SearchPath tool0");
}

using WindowsDrives = Fixture;

TEST_F(WindowsDrives, FreeAndAvailableLettersAndDiskUsage) {
  // Only "r:" is scripted as having no root directory, which is what marks a letter as free.
  api->drive_types = {{"q:", 3}, {"r:", DRIVE_NO_ROOT_DIR}};
  // The start letter is taken in either case, and the search stops at the first free letter.
  EXPECT_EQ(windows.getFreeDrive("Q"), "r:");
  EXPECT_THAT(api->calls, ElementsAre("GetDriveType q:", "GetDriveType r:"));
  // From "s" on every letter answers 3, so the search runs out and raises; a start that is not a
  // letter raises as well.
  EXPECT_THROW(windows.getFreeDrive("s"), kelm::system::SystemError);
  EXPECT_THROW(windows.getFreeDrive("1"), kelm::system::SystemError);

  // This look-up goes by the list of logical drives, not by drive types: C and D are listed, so
  // "e" is the first one free.
  EXPECT_EQ(windows.get_available_drive_letter(), "e");
  api->logical_drives.clear();
  // Fills c to y and leaves z out. The answer is still no value, so the end letter does not belong
  // to the range.
  for (char letter = 'c'; letter < 'z'; ++letter) api->logical_drives.push_back(std::string(1, letter) + ":\\");
  EXPECT_EQ(windows.get_available_drive_letter(), std::nullopt);

  api->calls.clear();
  const types::Map usage = windows.getDiskSpaceUsage("c");
  EXPECT_THAT(api->calls, ElementsAre("GetDiskFreeSpace c:"));
  // With clusters of 4096 bytes: 4000 * 4096 = 16384000 in all, 1000 * 4096 = 4096000 free, the
  // difference 12288000 used, and 12288000 / 16384000 = 0.75.
  EXPECT_EQ(usage.at("capacity"), types::Value(std::uint64_t{16384000}));
  EXPECT_EQ(usage.at("available"), types::Value(std::uint64_t{4096000}));
  EXPECT_EQ(usage.at("used"), types::Value(std::uint64_t{12288000}));
  EXPECT_EQ(usage.at("usage"), types::Value(0.75));
}

TEST_F(WindowsDrives, MountingSharesAndTheirErrors) {
  struct Case {
    std::string dev;
    types::Map options;
    std::vector<std::string> calls;
  };
  // A share path is cut to server and share. A user without a domain gets the computer's, at the
  // cost of one GetComputerName call; a domain inside the user name wins over the option, and of
  // "DOM\\sub\\anna" the first and last parts are kept. An empty password counts as absent. Web
  // addresses use https and leave the user name as given.
  const std::vector<Case> cases = {
      {"smb://server/share/deeper/path", {{"username", "anna"}, {"password", "pw-mount-1"}},
       {"GetComputerName", "WNetCancelConnection2 p: 1 force",
        "WNetAddConnection2 1 p: \\\\server\\share - pw-mount-1 ws-17\\anna 0"}},
      {"cifs://server/share", {{"username", "anna"}, {"domain", "CORP"}},
       {"WNetCancelConnection2 p: 1 force", "WNetAddConnection2 1 p: \\\\server\\share - - CORP\\anna 0"}},
      {"SMB://server/share", {{"username", "DOM\\sub\\anna"}, {"domain", "CORP"}, {"password", ""}},
       {"WNetCancelConnection2 p: 1 force", "WNetAddConnection2 1 p: \\\\server\\share - - DOM\\anna 0"}},
      {"webdavs://dav.example.org/depot", {},
       {"WNetCancelConnection2 p: 1 force", "WNetAddConnection2 1 p: https://dav.example.org/depot - - - 0"}},
      {"https://dav.example.org/depot", {{"username", "anna"}},
       {"WNetCancelConnection2 p: 1 force", "WNetAddConnection2 1 p: https://dav.example.org/depot - - anna 0"}},
  };
  for (const Case& c : cases) {
    api->calls.clear();
    windows.mount(c.dev, "p:", c.options);
    // In each case the letter is released before it is connected, so an earlier connection on it
    // does not block the new one.
    EXPECT_EQ(api->calls, c.calls) << c.dev;
  }
  EXPECT_EQ(logging::secret_filter().masked("pw-mount-1"), "***secret***");

  api->calls.clear();
  // "dynamic" takes the first available letter; with C and D in use that is "e:".
  windows.mount("smb://server/share", "dynamic");
  EXPECT_EQ(api->calls.back(), "WNetAddConnection2 1 e: \\\\server\\share - - - 0");

  // Turns the outcome into text, so success, wrong input and Windows errors can be compared the
  // same way.
  const auto message = [this](const std::string& dev, const std::string& mountpoint) -> std::string {
    try {
      windows.mount(dev, mountpoint);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "mounted";
  };
  EXPECT_EQ(message("nfs://server/export", "p:"), "Mounting fs type 'nfs://server/export' not implemented");
  EXPECT_EQ(message("smb://server", "p:"), "Bad smb/cifs uri 'smb://server'");
  // A mount point needs its colon; a bare letter is refused before Windows is asked.
  EXPECT_EQ(message("smb://server/share", "p"), "Invalid mountpoint 'p'");
  EXPECT_THROW(windows.mount("nfs://server/export", "p:"), NotImplementedError);
  api->logical_drives.clear();
  for (char letter = 'c'; letter < 'z'; ++letter) api->logical_drives.push_back(std::string(1, letter) + ":\\");
  EXPECT_EQ(message("smb://server/share", "dynamic"), "Dynamic mountpoint detection and no free mountpoint available");

  // A letter that is not connected is no failure; any other Windows error fails the mount.
  api->failing = {"WNetCancelConnection2"};
  // Nothing was connected, so there is nothing to release, and both the mount and the unmount go
  // on as if it had worked.
  api->failing_code = ERROR_NOT_CONNECTED;
  EXPECT_EQ(message("smb://server/share", "P:"), "mounted");
  windows.umount("p:");
  api->failing_code = 5;
  // The mount wraps the Windows error in a message that names the share, while the unmount lets
  // the WindowsError through unchanged.
  EXPECT_EQ(message("smb://server/share", "p:"),
            "Failed to mount 'smb://server/share': (5, 'WNetCancelConnection2', 'Scripted failure')");
  EXPECT_THROW(windows.umount("p:"), WindowsError);
}

using WindowsAccounts = Fixture;

TEST_F(WindowsAccounts, CreateDeleteAndLookUp) {
  windows.createUser("anna", "pw-account-7", {"Users", "Remote Desktop Users"});
  EXPECT_EQ(logging::secret_filter().masked("pw-account-7"), "***secret***");
  // The server is written with two leading backslashes, and group members as computer name and
  // user. One group call is made per listed group, in the given order, after the account exists.
  EXPECT_THAT(api->calls,
              ElementsAre("GetComputerName", "NetUserAdd \\\\WS-17 anna pw-account-7 1 - 0x201",
                          "NetLocalGroupAddMembers \\\\WS-17 Users WS-17\\anna",
                          "NetLocalGroupAddMembers \\\\WS-17 Remote Desktop Users WS-17\\anna"));

  try {
    // The account operations work on the local computer only, so another domain is refused instead
    // of being looked up there.
    windows.existsUser("CORP\\anna");
    FAIL() << "accepted";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Can only handle domain WS-17");
  }
  // Neither the domain nor the user name depends on upper or lower case: "ws-17\\GUEST" finds
  // "Guest" on WS-17.
  EXPECT_TRUE(windows.existsUser("ws-17\\GUEST"));
  EXPECT_FALSE(windows.existsUser("anna"));

  // The SID look-up does accept another domain. The domain is put in upper case first, so
  // "corp\\anna" finds this entry.
  api->sids["CORP\\anna"] = "S-1-5-21-1-2-3-1001";
  EXPECT_EQ(windows.getUserSid("corp\\anna"), "S-1-5-21-1-2-3-1001");
  // The group is found by its well-known numbers 32 and 544, not by its name, because Windows
  // translates the name; the scripted answer is the German one.
  EXPECT_EQ(windows.getAdminGroupName(), "Administratoren");
  EXPECT_EQ(api->calls.back(), "LookupAccountSid 32,544");

  // The profile goes first; failures of the deletion are logged, not raised.
  api->sids["WS-17\\anna"] = "S-1-5-21-1-2-3-1002";
  api->calls.clear();
  kelm::testing::LogCapture log("kelm.general");
  // Both steps fail, yet both are recorded: a profile that cannot be deleted does not keep the
  // account from being deleted.
  api->failing = {"DeleteProfile", "NetUserDel"};
  windows.deleteUser("anna");
  EXPECT_THAT(api->calls, ElementsAre("GetComputerName", "GetComputerName", "LookupAccountName WS-17\\anna",
                                      "DeleteProfile S-1-5-21-1-2-3-1002", "NetUserDel \\\\WS-17 anna"));
  EXPECT_TRUE(log.contains(logging::INFO,
                           "Failed to delete user profile 'anna' (sid S-1-5-21-1-2-3-1002): (5, 'DeleteProfile', "
                           "'Scripted failure')"));
  EXPECT_TRUE(log.contains(logging::INFO, "Failed to delete user 'anna': (5, 'NetUserDel', 'Scripted failure')"));
  api->calls.clear();
  // "bert" has no SID here, and a profile is deleted by SID, so that step drops out and the
  // account deletion is still requested.
  windows.deleteUser("bert");
  EXPECT_THAT(api->calls, ElementsAre("GetComputerName", "GetComputerName", "LookupAccountName WS-17\\bert",
                                      "NetUserDel \\\\WS-17 bert"));
}

}  // namespace
}  // namespace kelm::legacy::system::windows
