// Window stations, desktops and the grants of a user's logon SID on their access lists.
#include <fmt/format.h>

#include "common/utils/text.hpp"
#include "legacy/system/windows/windows.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::windows {
namespace {

// The nine desktop rights make 0x1FF and the four standard rights 0xF0000, together 0xF01FF.
constexpr std::uint32_t kDesktopAllRights = DESKTOP_CREATEMENU | DESKTOP_CREATEWINDOW | DESKTOP_ENUMERATE |
                                            DESKTOP_HOOKCONTROL | DESKTOP_JOURNALPLAYBACK | DESKTOP_JOURNALRECORD |
                                            DESKTOP_READOBJECTS | DESKTOP_SWITCHDESKTOP | DESKTOP_WRITEOBJECTS |
                                            DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
// Full access to the station itself: 0x37F for the station's own rights and 0xF0000 for the
// standard ones, together 0xF037F.
constexpr std::uint32_t kWindowStationAllRights =
    WINSTA_ACCESSCLIPBOARD | WINSTA_ACCESSGLOBALATOMS | WINSTA_CREATEDESKTOP | WINSTA_ENUMDESKTOPS |
    WINSTA_ENUMERATE | WINSTA_EXITWINDOWS | WINSTA_READATTRIBUTES | WINSTA_READSCREEN | WINSTA_WRITEATTRIBUTES |
    DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
// Generic rights suit an entry that objects of different types inherit, as the system maps them to
// the specific rights of each type.
constexpr std::uint32_t kGenericAccess = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

std::string describe(const AccessEntry& entry) {
  return fmt::format("type {}, flags {:#x}, mask {:#x}, sid {}", entry.type, entry.flags, entry.mask, entry.sid);
}

}  // namespace

std::string WindowsSystem::getActiveDesktopName() const {
  const Handle desktop = api_->open_input_desktop(0, true, MAXIMUM_ALLOWED);
  // Closes the desktop on return and on an exception alike. Errors of the close are swallowed
  // because an exception leaving a destructor would end the program.
  struct Closer {
    WinApi& api;
    Handle desktop;
    ~Closer() {
      try {
        api.close_desktop(desktop);
      } catch (const std::exception&) {
      }
    }
  } closer{*api_, desktop};
  return api_->get_user_object_name(desktop);
}

// A failure is logged and becomes an empty result, so callers must test for it. The handle is not
// closed here; that is left to the caller.
std::optional<Handle> WindowsSystem::createWindowStation(const std::string& name) const {
  try {
    return api_->create_window_station(name, 0, MAXIMUM_ALLOWED, true);
  } catch (const std::exception& error) {
    util::general_logger().error("Failed to create window station '{}': {}", name, error.what());
    return std::nullopt;
  }
}

// Without a station the process's own one is listed. Names come back in lower case, so compare
// them with lower-case text.
std::vector<std::string> WindowsSystem::getDesktops(std::optional<Handle> winsta) const {
  std::vector<std::string> names;
  for (const std::string& name : api_->enum_desktops(winsta ? *winsta : api_->get_process_window_station())) {
    names.push_back(utils::to_lower(name));
  }
  return names;
}

// Failures to open or switch reach the caller; only a failing close is ignored. The handle stays
// open until the switch has returned.
void WindowsSystem::switchDesktop(const std::string& name) const {
  const Handle desktop = api_->open_desktop(name, 0, false, MAXIMUM_ALLOWED);
  struct Closer {
    WinApi& api;
    Handle desktop;
    ~Closer() {
      try {
        api.close_desktop(desktop);
      } catch (const std::exception&) {
      }
    }
  } closer{*api_, desktop};
  api_->switch_desktop(desktop);
}

// Appends to whatever `dest` already holds and returns the number of source entries, not of
// appended ones: six entries of which one has an unhandled type return 6 but add 5.
std::size_t WindowsSystem::copyACL(const AccessList& src, AccessList& dest) const {
  auto& logger = util::general_logger();
  logger.trace("copyACL: ace count is {}", src.entries.size());
  for (std::size_t i = 0; i < src.entries.size(); ++i) {
    const AccessEntry& entry = src.entries[i];
    logger.trace("copyACL: processing ace #{}", i);
    logger.trace("copyACL: ace: {}", describe(entry));
    switch (entry.type) {
      // The plain cases pass on mask and SID one by one, the object cases the whole entry, since
      // that also carries the object types.
      case ACCESS_ALLOWED_ACE_TYPE:
        api_->add_access_allowed_ace(dest, src.revision, entry.mask, entry.sid);
        break;
      case ACCESS_DENIED_ACE_TYPE:
        api_->add_access_denied_ace(dest, src.revision, entry.mask, entry.sid);
        break;
      case SYSTEM_AUDIT_ACE_TYPE:
        api_->add_audit_access_ace(dest, src.revision, entry.mask, entry.sid, true, true);
        break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
        api_->add_object_ace(dest, src.revision, entry);
        break;
      // The source list is const, so the entry is copied before both audit switches are turned on.
      case SYSTEM_AUDIT_OBJECT_ACE_TYPE: {
        AccessEntry audited = entry;
        audited.audit_success = true;
        audited.audit_failure = true;
        api_->add_object_ace(dest, src.revision, audited);
        break;
      }
      default:
        break;
    }
  }
  return src.entries.size();
}

// Rebuilds the object's access list: the old entries are copied first, then `append` adds the new
// ones and returns their positions. The object is written once, at the end, so an exception before
// that leaves it unchanged. Only the DACL is named in the read and the write, so owner and group
// are not part of the change.
template <class Append>
std::vector<std::size_t> WindowsSystem::grant(Handle object, Append&& append) const {
  const std::string descriptor = api_->get_user_object_security(object, DACL_SECURITY_INFORMATION);
  const std::optional<AccessList> old_list = api_->get_security_descriptor_dacl(descriptor);
  AccessList new_list;
  if (old_list) copyACL(*old_list, new_list);
  const std::vector<std::size_t> indexes = append(new_list);
  api_->set_user_object_security(object, DACL_SECURITY_INFORMATION, api_->make_security_descriptor(new_list));
  return indexes;
}

std::vector<std::size_t> WindowsSystem::addUserToDesktop(Handle desktop, const std::string& userSid) const {
  return grant(desktop, [&](AccessList& list) {
    // Taken before the entry is added, and from the new list rather than from copyACL's result,
    // which also counts skipped entries. After three copied entries the index is 3.
    const std::size_t index = list.entries.size();
    api_->add_access_allowed_ace(list, ACL_REVISION, kDesktopAllRights, userSid);
    return std::vector<std::size_t>{index};
  });
}

std::vector<std::size_t> WindowsSystem::addUserToWindowStation(Handle winsta, const std::string& userSid) const {
  return grant(winsta, [&](AccessList& list) {
    const std::size_t index = list.entries.size();
    // Inherit-only: this entry does not act on the station but is handed down to the objects
    // created in it.
    api_->add_access_allowed_ace_ex(list, ACL_REVISION, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE,
                                    kGenericAccess, userSid);
    // The counterpart for the station itself, without the inherit-only flag. It must stay second,
    // as the returned positions are index and index + 1.
    api_->add_access_allowed_ace_ex(list, ACL_REVISION, NO_PROPAGATE_INHERIT_ACE, kWindowStationAllRights, userSid);
    return std::vector<std::size_t>{index, index + 1};
  });
}

// Gives the first group marked as logon SID, or nothing if the token has none. The mark consists
// of two bits, so the test compares with the full mask: attributes 0xC0000007 match, 7 does not.
std::optional<std::string> WindowsSystem::getUserSidFromHandle(Handle userHandle) const {
  for (const TokenGroup& group : api_->get_token_groups(userHandle)) {
    if ((group.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) return group.sid;
  }
  return std::nullopt;
}

}  // namespace kelm::legacy::system::windows
