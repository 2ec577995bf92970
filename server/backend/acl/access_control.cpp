/*
 * Decides whether the caller of a context may run a method. Building an AclMap settles for each
 * method name which lines of the file apply, so a call costs one lookup and a walk over that
 * method's entries. A call goes from ProtectedAccess to AccessControlList, which takes a snapshot
 * and passes the entries to match_session() or check_session(); both test with entry_fits() and
 * end in refuse() when nothing fits. Loading builds a complete map before install() swaps it in,
 * so a call sees either the old rules or the new ones.
 */
#include "server/backend/acl/access_control.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"

namespace vozarerid::backend::acl {

namespace {

using kelm::exceptions::BackendPermissionDeniedError;

kelm::logging::KELMLogger& access_logger() { return kelm::logging::get_logger("vozarerid.backend.acl"); }

// The authenticated caller of a context that is not internal.
const Caller& caller_of(const CallContext& context) {
  // An internal context would pass through to the dereference below, so match_session() and
  // check_session() return for it before they come here.
  switch (context.origin()) {
    case CallContext::Origin::no_session:
      throw BackendPermissionDeniedError("Invalid session");
    case CallContext::Origin::unauthenticated:
      throw BackendPermissionDeniedError("Invalid user type");
    case CallContext::Origin::internal:
    case CallContext::Origin::caller:
      break;
  }
  return *context.caller();
}

// An entry without an id stands for the whole kind: kelm_client fits every client,
// kelm_client(c1.local) just that one.
bool id_fits(const RPCACE& entry, const std::string& name) { return !entry.id || *entry.id == name; }

// Whether `entry` admits the caller; "self" entries admit every host.
bool entry_fits(const RPCACE& entry, const Caller& caller) {
  switch (entry.type) {
    case AceType::all:
      return true;
    case AceType::sys_user:
      return caller.kind == CallerKind::user && id_fits(entry, caller.name);
    case AceType::sys_group:
      return caller.kind == CallerKind::user && (!entry.id || caller.groups.contains(*entry.id));
    case AceType::self:
      // Clients and depots both count as hosts. The binding to one host is done later, in
      // match_session().
      return caller.kind != CallerKind::user;
    case AceType::kelm_client:
      return caller.kind == CallerKind::client && id_fits(entry, caller.name);
    case AceType::kelm_depotserver:
      return caller.kind == CallerKind::depot && id_fits(entry, caller.name);
  }
  return false;
}

// The user and the acl file go to the log; the exception names the method alone.
[[noreturn]] void refuse(std::string_view method, const Caller& caller, std::string_view acl_file) {
  access_logger().info("No matching ACE found for method '{}' and user '{}' in acl file '{}'", method, caller.name,
                       acl_file);
  throw BackendPermissionDeniedError(fmt::format("No permission for method '{}'", method));
}

// Runs `load`; a failure is logged and leaves the map in force.
template <typename Load>
bool reload_with(const std::filesystem::path& acl_file, Load&& load) noexcept {
  // The function is noexcept, so an exception that escaped would end the process; the second
  // handler takes whatever is not a std::exception.
  try {
    load();
    return true;
  } catch (const std::exception& error) {
    access_logger().error("Failed to read acl file '{}', keeping the previous access rules: {}", acl_file.string(),
                          error.what());
  } catch (...) {
    access_logger().exception("Failed to read acl file '{}', keeping the previous access rules", acl_file.string());
  }
  return false;
}

// The view points into the map, so the snapshot must be held for as long as the view is used.
std::string_view file_of(const AclMap* map) { return map == nullptr ? std::string_view{} : map->acl_file(); }

}  // namespace

AclMap::AclMap(const AceList& entries, std::span<const std::string> method_names, std::string acl_file)
    : acl_file_(std::move(acl_file)) {
  methods_.reserve(method_names.size());
  for (const auto& method : method_names) {
    AceList taken;
    const std::string* pattern = nullptr;
    for (const auto& entry : entries) {
      // A line that does not match is skipped without ending the run of equal patterns.
      if (!entry.matches(method)) continue;
      if (pattern == nullptr) {
        pattern = &entry.pattern();
      } else if (entry.pattern() != *pattern) {
        // Patterns are compared as text. With config_get.* for alice, config_get.* for bob,
        // config_.* for all and config_get.* for carol, config_getObjects takes alice and bob; the
        // third line ends the run, so carol is not reached.
        break;
      }
      taken.push_back(entry);
    }
    // Stored even when empty: find() then gives an empty list for a known method without a line,
    // and null for an unknown name. Both lead to a refusal.
    methods_.insert_or_assign(method, std::move(taken));
  }
}

const AceList* AclMap::find(std::string_view method) const {
  // The transparent hash and std::equal_to<> allow a lookup by string_view without building a
  // string.
  const auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : &it->second;
}

AceList match_session(const AceList* entries, std::string_view method, const CallContext& context,
                      std::string_view acl_file) {
  if (context.is_internal()) return {rpcace_allow_all()};
  const Caller& caller = caller_of(context);
  AceList taken;
  if (entries != nullptr) {
    for (const auto& entry : *entries) {
      if (!entry_fits(entry, caller)) continue;
      taken.push_back(entry);
      // The stored entry stays as it is; the caller gets one bound to its own host id.
      if (entry.type == AceType::self) taken.back().id = caller.name;
    }
  }
  if (taken.empty()) refuse(method, caller, acl_file);
  // The level is tested first so that the text is not built on every call when debug logging is
  // off.
  if (access_logger().is_enabled_for(kelm::logging::DEBUG)) {
    std::string list;
    for (const auto& entry : taken) list += (list.empty() ? "" : ", ") + entry.repr();
    access_logger().debug("ACEs for method '{}' and user '{}': [{}]", method, caller.name, list);
  }
  return taken;
}

// Must keep the same order of tests as match_session(), so that both reach the same decision; it
// stops at the first entry that fits and copies nothing.
void check_session(const AceList* entries, std::string_view method, const CallContext& context,
                   std::string_view acl_file) {
  if (context.is_internal()) return;
  const Caller& caller = caller_of(context);
  if (entries != nullptr) {
    for (const auto& entry : *entries) {
      if (entry_fits(entry, caller)) return;
    }
  }
  refuse(method, caller, acl_file);
}

void check_read_only(const CallContext& context, std::string_view method, bool changes_state) {
  if (!changes_state || !context.is_read_only()) return;
  // The caller is dereferenced untested, which relies on is_read_only() holding only for contexts
  // that have one.
  const std::string& name = context.caller()->name;
  access_logger().info("Refusing method '{}' to read-only user '{}'", method, name);
  throw BackendPermissionDeniedError(fmt::format("No permission for method '{}': read-only user '{}'", method, name));
}

void AccessControlList::load(const std::filesystem::path& acl_file, std::span<const std::string> method_names,
                             const AclGroupNames& groups) {
  // Reading and building can both throw, and both are done before install() touches the current
  // map.
  const AceList entries = read_acl_file(acl_file, groups);
  install(std::make_shared<const AclMap>(entries, method_names, acl_file.string()));
}

void AccessControlList::install(std::shared_ptr<const AclMap> map) {
  // The release order pairs with the acquire in snapshot(), so a thread that sees the new pointer
  // also sees the finished map.
  map_.store(std::move(map), std::memory_order_release);
}

bool AccessControlList::reload(const std::filesystem::path& acl_file, std::span<const std::string> method_names,
                               const AclGroupNames& groups) noexcept {
  return reload_with(acl_file, [&] { load(acl_file, method_names, groups); });
}

AceList AccessControlList::get_ace(std::string_view method, const CallContext& context) const {
  // This local pointer keeps the map alive while its entries and file name are in use, even if a
  // reload replaces it meanwhile.
  const auto map = snapshot();
  return match_session(map ? map->find(method) : nullptr, method, context, file_of(map.get()));
}

void AccessControlList::check_access(std::string_view method, const CallContext& context) const {
  const auto map = snapshot();
  check_session(map ? map->find(method) : nullptr, method, context, file_of(map.get()));
}

AceList ProtectedAccess::get_ace(const CallContext& context, std::string_view method) const {
  return acl_->get_ace(method, context);
}

void ProtectedAccess::check_access(const CallContext& context, std::string_view method) const {
  acl_->check_access(method, context);
}

void ProtectedAccess::check_role(const CallContext& context, std::string_view role) const {
  if (context.origin() == CallContext::Origin::no_session) throw BackendPermissionDeniedError("Invalid session");
  // Checked before the caller's rights, so an unknown role gives ValueError to an admin and a
  // client alike.
  if (role != "admin") throw kelm::exceptions::ValueError(fmt::format("Invalid role '{}'", role));
  if (!context.is_admin()) throw BackendPermissionDeniedError("Insufficient permissions");
}

std::optional<std::string> ProtectedAccess::get_client_id(const CallContext& context) const {
  if (context.origin() == CallContext::Origin::no_session) throw BackendPermissionDeniedError("Invalid session");
  const Caller* caller = context.caller();
  if (caller == nullptr || !caller->client_host) return std::nullopt;
  // No value means that the caller is not a client host, so a client host lacking its id is
  // refused instead of being reported that way.
  if (!caller->host_id || caller->host_id->empty()) throw BackendPermissionDeniedError("Invalid host id");
  return caller->host_id;
}

}  // namespace vozarerid::backend::acl
