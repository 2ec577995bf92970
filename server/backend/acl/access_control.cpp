#include "server/backend/acl/access_control.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "server/application/request_context.hpp"

namespace vozarerid::backend::acl {

namespace {

using kelm::exceptions::BackendPermissionDeniedError;

kelm::logging::KELMLogger& access_logger() { return kelm::logging::get_logger("vozarerid.backend.acl"); }

enum class SessionKind { user, client, depot };

SessionKind session_kind(const session::KELMSession* session) {
  if (session == nullptr) throw BackendPermissionDeniedError("Invalid session");
  const auto user_type = session->user_type();
  if (!user_type) throw BackendPermissionDeniedError("Invalid user type");
  if (*user_type == "user") return SessionKind::user;
  if (*user_type == "depot") return SessionKind::depot;
  return SessionKind::client;
}

bool id_fits(const RPCACE& entry, const std::string& name) { return !entry.id || *entry.id == name; }

// Whether `entry` admits the session; "self" entries admit every host session.
bool entry_fits(const RPCACE& entry, SessionKind kind, const session::KELMSession& session) {
  switch (entry.type) {
    case AceType::all:
      return true;
    case AceType::sys_user:
      return kind == SessionKind::user && id_fits(entry, session.username());
    case AceType::sys_group:
      return kind == SessionKind::user && (!entry.id || session.user_groups().contains(*entry.id));
    case AceType::self:
      return kind != SessionKind::user;
    case AceType::kelm_client:
      return kind == SessionKind::client && id_fits(entry, session.username());
    case AceType::kelm_depotserver:
      return kind == SessionKind::depot && id_fits(entry, session.username());
  }
  return false;
}

[[noreturn]] void refuse(std::string_view method, const session::KELMSession& session, std::string_view acl_file) {
  access_logger().info("No matching ACE found for method '{}' and user '{}' in acl file '{}'", method, session.username(),
                       acl_file);
  throw BackendPermissionDeniedError(fmt::format("No permission for method '{}'", method));
}

// Runs `load`; a failure is logged and leaves the map in force.
template <typename Load>
bool reload_with(const std::filesystem::path& acl_file, Load&& load) noexcept {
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

std::string_view file_of(const AclMap* map) { return map == nullptr ? std::string_view{} : map->acl_file(); }

}  // namespace

AclMap::AclMap(const AceList& entries, std::span<const std::string> method_names, std::string acl_file)
    : acl_file_(std::move(acl_file)) {
  methods_.reserve(method_names.size());
  for (const auto& method : method_names) {
    AceList taken;
    const std::string* pattern = nullptr;
    for (const auto& entry : entries) {
      if (!entry.matches(method)) continue;
      if (pattern == nullptr) {
        pattern = &entry.pattern();
      } else if (entry.pattern() != *pattern) {
        break;
      }
      taken.push_back(entry);
    }
    methods_.insert_or_assign(method, std::move(taken));
  }
}

const AceList* AclMap::find(std::string_view method) const {
  const auto it = methods_.find(method);
  return it == methods_.end() ? nullptr : &it->second;
}

AceList match_session(const AceList* entries, std::string_view method, const session::KELMSession* session,
                      std::string_view acl_file) {
  const SessionKind kind = session_kind(session);
  AceList taken;
  if (entries != nullptr) {
    for (const auto& entry : *entries) {
      if (!entry_fits(entry, kind, *session)) continue;
      taken.push_back(entry);
      // The stored entry stays as it is; the caller gets one bound to its own host id.
      if (entry.type == AceType::self) taken.back().id = session->username();
    }
  }
  if (taken.empty()) refuse(method, *session, acl_file);
  if (access_logger().is_enabled_for(kelm::logging::DEBUG)) {
    std::string list;
    for (const auto& entry : taken) list += (list.empty() ? "" : ", ") + entry.repr();
    access_logger().debug("ACEs for method '{}' and user '{}': [{}]", method, session->username(), list);
  }
  return taken;
}

void check_session(const AceList* entries, std::string_view method, const session::KELMSession* session,
                   std::string_view acl_file) {
  const SessionKind kind = session_kind(session);
  if (entries != nullptr) {
    for (const auto& entry : *entries) {
      if (entry_fits(entry, kind, *session)) return;
    }
  }
  refuse(method, *session, acl_file);
}

void AccessControlList::load(const std::filesystem::path& acl_file, std::span<const std::string> method_names,
                             const AclGroupNames& groups) {
  const AceList entries = read_acl_file(acl_file, groups);
  install(std::make_shared<const AclMap>(entries, method_names, acl_file.string()));
}

void AccessControlList::load(const std::filesystem::path& acl_file, std::span<const std::string> method_names) {
  load(acl_file, method_names, acl_group_names_from_global_config());
}

void AccessControlList::install(std::shared_ptr<const AclMap> map) {
  map_.store(std::move(map), std::memory_order_release);
}

bool AccessControlList::reload(const std::filesystem::path& acl_file,
                               std::span<const std::string> method_names) noexcept {
  return reload_with(acl_file, [&] { load(acl_file, method_names); });
}

bool AccessControlList::reload(const std::filesystem::path& acl_file, std::span<const std::string> method_names,
                               const AclGroupNames& groups) noexcept {
  return reload_with(acl_file, [&] { load(acl_file, method_names, groups); });
}

AceList AccessControlList::get_ace(std::string_view method, const session::KELMSession* session) const {
  const auto map = snapshot();
  return match_session(map ? map->find(method) : nullptr, method, session, file_of(map.get()));
}

void AccessControlList::check_access(std::string_view method, const session::KELMSession* session) const {
  const auto map = snapshot();
  check_session(map ? map->find(method) : nullptr, method, session, file_of(map.get()));
}

AceList ProtectedAccess::get_ace(std::string_view method) const {
  return acl_->get_ace(method, application::contextvar_client_session.get().get());
}

void ProtectedAccess::check_access(std::string_view method) const {
  acl_->check_access(method, application::contextvar_client_session.get().get());
}

void ProtectedAccess::check_role(std::string_view role) const {
  const auto& session = application::contextvar_client_session.get();
  if (!session) throw BackendPermissionDeniedError("Invalid session");
  if (role != "admin") throw kelm::exceptions::ValueError(fmt::format("Invalid role '{}'", role));
  if (!session->is_admin()) throw BackendPermissionDeniedError("Insufficient permissions");
}

std::optional<std::string> ProtectedAccess::get_client_id() const {
  const auto& session = application::contextvar_client_session.get();
  if (!session) throw BackendPermissionDeniedError("Invalid session");
  if (session->host_type() != session::kClientType) return std::nullopt;
  if (!session->host_id() || session->host_id()->empty()) throw BackendPermissionDeniedError("Invalid host id");
  return session->host_id();
}

}  // namespace vozarerid::backend::acl
