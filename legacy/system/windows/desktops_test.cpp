/*
 * Runs the window station and desktop methods of WindowsSystem against an in-memory WinApi, so no
 * Windows system is needed. A test sets up access lists by object handle, calls a method and then
 * compares the returned indexes, the lists written back and the recorded calls. Reading an object
 * yields a text descriptor that leads back to its list, and the add calls extend the list under
 * construction. Making a descriptor parks that list until the set call files it under the object.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/testing/log_capture.hpp"
#include "legacy/system/windows/windows.hpp"

namespace kelm::legacy::system::windows {
namespace {

using ::testing::ElementsAre;

// A plain entry: no object types, no auditing.
AccessEntry ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask, const std::string& sid) {
  return {type, flags, mask, sid, std::nullopt, std::nullopt, false, false};
}

// Objects with access lists kept as descriptors "dacl:<object>"; the entry calls append to the
// list they are given, as the system does.
class DesktopWinApi : public WinApi {
 public:
  // What the objects hold before a grant. An empty optional is an object without a list; a handle
  // with no entry here makes the lookup throw.
  std::map<Handle, std::optional<AccessList>> lists;
  // The list last set on each object, kept apart from `lists`, so a second grant on the same
  // object would start from the original list again.
  std::map<Handle, AccessList> written;
  // The order of calls is part of what the tests compare. Some overrides, such as
  // make_security_descriptor and get_user_object_name, leave no trace here.
  std::vector<std::string> calls;
  bool window_station_fails = false;

  // The descriptor is just the handle in decimal, "10" for object 10, which
  // get_security_descriptor_dacl turns back into the key.
  std::string get_user_object_security(Handle object, std::uint32_t information) override {
    calls.push_back(fmt::format("GetUserObjectSecurity {} {}", object, information));
    return std::to_string(object);
  }
  std::optional<AccessList> get_security_descriptor_dacl(const std::string& descriptor) override {
    return lists.at(std::stoull(descriptor));
  }
  void add_access_allowed_ace(AccessList& list, std::uint32_t revision, std::uint32_t mask,
                              const std::string& sid) override {
    calls.push_back(fmt::format("AddAccessAllowedAce {} {:#x} {}", revision, mask, sid));
    // This call takes no flags, so the entry gets 0, which lets a test tell it from one added by
    // the Ex variant.
    list.entries.push_back(ace(ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid));
  }
  void add_access_allowed_ace_ex(AccessList& list, std::uint32_t revision, std::uint8_t flags, std::uint32_t mask,
                                 const std::string& sid) override {
    calls.push_back(fmt::format("AddAccessAllowedAceEx {} {:#x} {:#x} {}", revision, flags, mask, sid));
    list.entries.push_back(ace(ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid));
  }
  void add_access_denied_ace(AccessList& list, std::uint32_t revision, std::uint32_t mask,
                             const std::string& sid) override {
    calls.push_back(fmt::format("AddAccessDeniedAce {} {:#x} {}", revision, mask, sid));
    list.entries.push_back(ace(ACCESS_DENIED_ACE_TYPE, 0, mask, sid));
  }
  void add_audit_access_ace(AccessList& list, std::uint32_t revision, std::uint32_t mask, const std::string& sid,
                            bool success, bool failure) override {
    calls.push_back(fmt::format("AddAuditAccessAce {} {:#x} {} {} {}", revision, mask, sid, success, failure));
    list.entries.push_back({SYSTEM_AUDIT_ACE_TYPE, 0, mask, sid, std::nullopt, std::nullopt, success, failure});
  }
  void add_object_ace(AccessList& list, std::uint32_t revision, const AccessEntry& entry) override {
    calls.push_back(fmt::format("AddObjectAce {} type {}", revision, entry.type));
    // Stored exactly as received, so a test can compare the entry with its source and see changed
    // audit switches.
    list.entries.push_back(entry);
  }
  // The returned text is the same for every list, so the list itself waits in pending_ for the
  // next set call. A second make before that set would replace it.
  std::string make_security_descriptor(const AccessList& dacl) override {
    pending_ = dacl;
    return "new";
  }
  void set_user_object_security(Handle object, std::uint32_t information, const std::string& descriptor) override {
    calls.push_back(fmt::format("SetUserObjectSecurity {} {} {}", object, information, descriptor));
    written[object] = pending_;
  }
  // Two groups carry the logon mark, to show that the first one wins; the group before them lacks
  // the two high bits and must be passed over.
  std::vector<TokenGroup> get_token_groups(Handle) override {
    return {{"S-1-1-0", 7}, {"S-1-5-5-0-4711", 0xC0000007}, {"S-1-5-5-0-4712", 0xC0000007}};
  }
  // Each handle given out by this class has its own number (31, 32, 40, 41), so the recorded calls
  // show which one was used or closed.
  Handle open_input_desktop(std::uint32_t flags, bool inherit, std::uint32_t access) override {
    calls.push_back(fmt::format("OpenInputDesktop {} {} {:#x}", flags, inherit, access));
    return 31;
  }
  std::string get_user_object_name(Handle) override { return "Winlogon"; }
  Handle open_desktop(const std::string& name, std::uint32_t flags, bool inherit, std::uint32_t access) override {
    calls.push_back(fmt::format("OpenDesktop {} {} {} {:#x}", name, flags, inherit, access));
    return 32;
  }
  void switch_desktop(Handle desktop) override { calls.push_back(fmt::format("SwitchDesktop {}", desktop)); }
  void close_desktop(Handle desktop) override { calls.push_back(fmt::format("CloseDesktop {}", desktop)); }
  Handle get_process_window_station() override { return 40; }
  std::vector<std::string> enum_desktops(Handle winsta) override {
    calls.push_back(fmt::format("EnumDesktops {}", winsta));
    // Capital letters on purpose: the caller is expected to lower them.
    return {"Default", "Winlogon"};
  }
  Handle create_window_station(const std::string& name, std::uint32_t flags, std::uint32_t access,
                               bool inherit) override {
    calls.push_back(fmt::format("CreateWindowStation {} {} {:#x} {}", name, flags, access, inherit));
    // Thrown after the call has been recorded, so a failed attempt shows up in `calls` too.
    if (window_station_fails) throw WindowsError(5, "CreateWindowStation", "Access is denied.");
    return 41;
  }

 private:
  AccessList pending_;
};

// Numbers the SIDs from S-1-5-0 upwards, so the entries of a list differ from one another.
AccessList entries(std::size_t count) {
  AccessList list;
  for (std::size_t i = 0; i < count; ++i) list.entries.push_back(ace(ACCESS_ALLOWED_ACE_TYPE, 0, 1, "S-1-5-" + std::to_string(i)));
  return list;
}

// `api` has to be declared before `windows`, which is initialised from it. The two share the
// object, so a test can change its lists and switches while `windows` is using it.
struct WindowsDesktops : ::testing::Test {
  std::shared_ptr<DesktopWinApi> api = std::make_shared<DesktopWinApi>();
  WindowsSystem windows{api};
};

// The old sizes 3 and 5 fix the expected positions: the desktop grant lands at 3, the station
// grant at 5 and 6.
TEST_F(WindowsDesktops, GrantsAppendAfterTheCopiedEntries) {
  api->lists = {{10, entries(3)}, {20, entries(5)}, {30, std::nullopt}};
  EXPECT_THAT(windows.addUserToDesktop(10, "S-1-5-5-0-4711"), ElementsAre(3));
  EXPECT_EQ(api->written.at(10).entries.size(), 4U);
  // 0xF01FF is 0x1FF, the nine desktop rights, with the four standard rights 0xF0000.
  EXPECT_EQ(api->written.at(10).entries[3], ace(ACCESS_ALLOWED_ACE_TYPE, 0, 0xF01FF, "S-1-5-5-0-4711"));
  // The write is the last call, so the list is complete by then; 4 is DACL_SECURITY_INFORMATION.
  EXPECT_EQ(api->calls.back(), "SetUserObjectSecurity 10 4 new");

  EXPECT_THAT(windows.addUserToWindowStation(20, "S-1-5-5-0-4711"), ElementsAre(5, 6));
  const auto& station = api->written.at(20).entries;
  ASSERT_EQ(station.size(), 7U);
  // Flags 0x0B are object inherit 1, container inherit 2 and inherit-only 8; the mask is the four
  // generic rights in the top bits.
  EXPECT_EQ(station[5], ace(ACCESS_ALLOWED_ACE_TYPE, 0x0B, 0xF0000000, "S-1-5-5-0-4711"));
  // Flag 0x04 alone stops further inheritance but leaves the entry in force on the station, with
  // the station's rights 0x37F plus 0xF0000.
  EXPECT_EQ(station[6], ace(ACCESS_ALLOWED_ACE_TYPE, 0x04, 0xF037F, "S-1-5-5-0-4711"));

  // An object without a list gets a list of the new entry alone.
  EXPECT_THAT(windows.addUserToDesktop(30, "S-1-5-5-0-4711"), ElementsAre(0));
}

TEST_F(WindowsDesktops, CopyByEntryType) {
  AccessList source;
  // A revision passed explicitly, so that the "4" in each recorded call proves it was taken from
  // the source list.
  source.revision = 4;
  source.entries = {
      ace(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, 0x1, "S-1"),
      ace(ACCESS_DENIED_ACE_TYPE, 0, 0x2, "S-2"),
      {SYSTEM_AUDIT_ACE_TYPE, 0, 0x3, "S-3", std::nullopt, std::nullopt, true, false},
      ace(9, 0, 0x4, "S-4"),  // a callback entry: skipped
      {ACCESS_DENIED_OBJECT_ACE_TYPE, 0x2, 0x5, "S-5", "object", "inherited", false, false},
      {SYSTEM_AUDIT_OBJECT_ACE_TYPE, 0x1, 0x6, "S-6", "object", std::nullopt, false, true},
  };
  AccessList copy;
  // Six source entries are counted although the one of type 9 is skipped and the copy has five.
  EXPECT_EQ(windows.copyACL(source, copy), 6U);
  // The audit entry asked for success only, yet both switches arrive as true.
  EXPECT_THAT(api->calls, ElementsAre("AddAccessAllowedAce 4 0x1 S-1", "AddAccessDeniedAce 4 0x2 S-2",
                                      "AddAuditAccessAce 4 0x3 S-3 true true", "AddObjectAce 4 type 6",
                                      "AddObjectAce 4 type 7"));
  EXPECT_EQ(copy.entries[0].flags, 0);  // the plain entries' inheritance flags are not copied
  // The skipped entry shifts the later ones down by one: source position 4 becomes 3 in the copy.
  EXPECT_EQ(copy.entries[3], source.entries[4]);
  // The source had success off, so this shows the copy being changed on the way.
  EXPECT_TRUE(copy.entries[4].audit_success && copy.entries[4].audit_failure);
}

TEST_F(WindowsDesktops, StationsDesktopsAndTheLogonSid) {
  EXPECT_EQ(windows.getActiveDesktopName(), "Winlogon");
  EXPECT_THAT(windows.getDesktops(), ElementsAre("default", "winlogon"));
  windows.switchDesktop("setup");
  EXPECT_EQ(windows.createWindowStation("kelm"), 41U);
  // Each opened desktop is closed once, after its use: 31 after its name was read, 32 after the
  // switch. Listing without an argument went to station 40, that of the process. 0x2000000 is
  // MAXIMUM_ALLOWED.
  EXPECT_THAT(api->calls, ElementsAre("OpenInputDesktop 0 true 0x2000000", "CloseDesktop 31", "EnumDesktops 40",
                                      "OpenDesktop setup 0 false 0x2000000", "SwitchDesktop 32", "CloseDesktop 32",
                                      "CreateWindowStation kelm 0 0x2000000 true"));
  // The capture has to be in place before the failing call, whose message it is to record.
  kelm::testing::LogCapture log("kelm.general");
  api->window_station_fails = true;
  EXPECT_EQ(windows.createWindowStation("kelm"), std::nullopt);
  EXPECT_TRUE(log.contains(logging::ERROR,
                           "Failed to create window station 'kelm': (5, 'CreateWindowStation', 'Access is denied.')"));
  // The argument does not matter, as the fake returns the same groups for every handle.
  EXPECT_EQ(windows.getUserSidFromHandle(7), "S-1-5-5-0-4711");
}

}  // namespace
}  // namespace kelm::legacy::system::windows
