#pragma once
// Matching access entries against the calling session, and the three access policies of the
// backend flavours.
//
// `AccessControlList` keeps the per-method entries (`AclMap`) of one acl.conf as an immutable
// snapshot behind an atomic pointer: `load` parses the whole file into a new map and swaps it in
// only when that succeeded, so a broken file at reload leaves the previous map in force. Calls
// running during a reload keep the entries they took. Every method may be called from any thread.
//
// Where no entry of a method fits the session the call is refused, also when no list has been
// loaded: refusal is the rule.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/backend/acl/ace.hpp"
#include "server/backend/acl/acl_file.hpp"
#include "server/backend/acl/call_context.hpp"

namespace vozarerid::backend::acl {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Method name to the entries that apply to it: those of the first line whose pattern matches the
// name, together with those of later lines that repeat the same pattern text before any other
// matching pattern. A method without a matching line has an empty list.
class AclMap {
 public:
  AclMap() = default;
  AclMap(const AceList& entries, std::span<const std::string> method_names, std::string acl_file = {});

  // The entries of a method; null for a method the map was not built for.
  const AceList* find(std::string_view method) const;
  const std::string& acl_file() const { return acl_file_; }
  std::size_t size() const { return methods_.size(); }

 private:
  std::unordered_map<std::string, AceList, NameHash, std::equal_to<>> methods_;
  std::string acl_file_;
};

// The entries of `entries` that fit the caller of `context`, in order; a "self" entry yields a
// copy bound to the caller's host id; an internal context gets the allow-all entry. Throws
// BackendPermissionDeniedError "Invalid session" (no session), "Invalid user type" (not
// authenticated) or "No permission for method '<method>'" (none fits).
AceList match_session(const AceList* entries, std::string_view method, const CallContext& context,
                      std::string_view acl_file = {});
// The same test without building the list: returns when at least one entry fits.
void check_session(const AceList* entries, std::string_view method, const CallContext& context,
                   std::string_view acl_file = {});

// Refuses a method that changes state (`changes_state`) to a read-only caller with
// BackendPermissionDeniedError "No permission for method '<method>': read-only user '<name>'",
// whatever the access-control list grants; returns for every other call.
void check_read_only(const CallContext& context, std::string_view method, bool changes_state);

class AccessControlList {
 public:
  // Reads `acl_file` and builds the map for `method_names`; on any failure the error propagates
  // and the current map stays.
  void load(const std::filesystem::path& acl_file, std::span<const std::string> method_names,
            const AclGroupNames& groups);
  // Installs a map built elsewhere.
  void install(std::shared_ptr<const AclMap> map);
  // Reload for a running process: a failure is logged as an error and the previous map stays.
  // Returns whether the new file is in force.
  bool reload(const std::filesystem::path& acl_file, std::span<const std::string> method_names,
              const AclGroupNames& groups) noexcept;

  // The current map; null before the first successful load.
  std::shared_ptr<const AclMap> snapshot() const { return map_.load(std::memory_order_acquire); }

  AceList get_ace(std::string_view method, const CallContext& context) const;
  void check_access(std::string_view method, const CallContext& context) const;

 private:
  std::atomic<std::shared_ptr<const AclMap>> map_;
};

// What a backend flavour grants. The plain backend grants everything with an empty list, the
// unprotected one with the allow-all entry, the protected one by the access-control list for the
// caller of the call context.
class AccessPolicy {
 public:
  virtual ~AccessPolicy() = default;
  // The caller's entries for a method name, or BackendPermissionDeniedError.
  virtual AceList get_ace(const CallContext& context, std::string_view method) const = 0;
  // The same decision without the list (the method wrapper discards it).
  virtual void check_access(const CallContext& context, std::string_view method) const {
    (void)get_ace(context, method);
  }
  // Returns when the caller has the role ("admin"); BackendPermissionDeniedError "Invalid
  // session" or "Insufficient permissions" otherwise; ValueError "Invalid role '<role>'" for
  // another role name.
  virtual void check_role(const CallContext& context, std::string_view role) const = 0;
  // The host id of a client caller; none for other callers.
  virtual std::optional<std::string> get_client_id(const CallContext& context) const = 0;
};

class PlainAccess : public AccessPolicy {
 public:
  AceList get_ace(const CallContext&, std::string_view) const override { return {}; }
  void check_access(const CallContext&, std::string_view) const override {}
  void check_role(const CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const CallContext&) const override { return std::nullopt; }
};

class UnprotectedAccess : public AccessPolicy {
 public:
  AceList get_ace(const CallContext&, std::string_view) const override { return {rpcace_allow_all()}; }
  void check_access(const CallContext&, std::string_view) const override {}
  void check_role(const CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const CallContext&) const override { return std::nullopt; }
};

class ProtectedAccess : public AccessPolicy {
 public:
  explicit ProtectedAccess(std::shared_ptr<const AccessControlList> acl) : acl_(std::move(acl)) {}

  AceList get_ace(const CallContext& context, std::string_view method) const override;
  void check_access(const CallContext& context, std::string_view method) const override;
  void check_role(const CallContext& context, std::string_view role) const override;
  std::optional<std::string> get_client_id(const CallContext& context) const override;

  const AccessControlList& acl() const { return *acl_; }

 private:
  std::shared_ptr<const AccessControlList> acl_;
};

}  // namespace vozarerid::backend::acl
