#pragma once
// The caller's access entries applied to a call that a depot server forwards. The configuration
// server answers forwarded calls under the depot's own session, so its storage layer never sees
// the caller's entries: the depot applies them in memory with the rules the storage layer applies
// in SQL.
// - Reads of the object method family (<type>_getObjects, _getHashes, _getIdents): a filter on an
//   attribute the entries hide is refused; under "self"-only entries rows of other hosts (by the
//   type's client-id attribute) are dropped; an attribute is shown when an admitting entry is not
//   "self", on the caller's own rows when only a "self" entry admits it, else nulled.
// - Writes and deletes of the family under "self"-only entries are refused before anything is
//   sent when an object names another host.
// - Any other method whose entries carry "self" or attribute lists is refused.
// Entries without "self" and without attribute lists leave the call as it is.

#include <optional>
#include <string>
#include <string_view>

#include "common/objects/transport.hpp"
#include "server/backend/acl/ace.hpp"
#include "server/backend/framework/method_spec.hpp"

namespace vozarerid::backend {

class ForwardedAccess {
 public:
  ForwardedAccess(const rpc::MethodSpec& spec, acl::AceList entries);

  // Refuses the call (KelmServicePermissionError) before it is sent. A restricted getIdents asks
  // for maps: its return type in `args` becomes "dict" (ValueError for an invalid one).
  void check(rpc::BoundArgs& args);
  // Results are needed as maps (no objects made of them) to be filtered.
  bool keep_maps() const { return filters_result_; }
  // The configuration server's result with the entries applied.
  kelm::objects::ObjectValue filter(kelm::objects::ObjectValue result) const;

 private:
  enum class Member { other, get_objects, get_hashes, get_idents, write, delete_objects, delete_ };

  void check_filter(const kelm::types::Map& filter) const;
  void check_named_host(const kelm::types::Value& value) const;
  void check_objects(const kelm::types::Value& objects) const;
  bool shown(std::string_view attribute, bool own_row) const;
  bool own_row(const kelm::types::Map& row) const;

  const rpc::MethodSpec& spec_;
  acl::AceList entries_;
  Member member_ = Member::other;
  std::string prefix_;
  // The attribute naming the host of an object of the type; empty for objects shared by all
  // hosts; none for a type whose objects belong to no host.
  std::optional<std::string_view> client_attribute_;
  bool restricted_ = false;
  bool only_self_ = false;
  // The host id the "self" entries were bound to.
  std::optional<std::string> self_id_;
  bool filters_result_ = false;
  std::string ident_type_;
};

}  // namespace vozarerid::backend
