#pragma once
// The method group of users (prefix "user"): the object family without getHashes and creates, plus
//   user_updateMultiFactorAuth(userId, type, returnType): turns TOTP on (a new secret, stored
//     encrypted; the provisioning URI or its QR code as text) or off;
//   user_getCredentials(username, hostId): the depot user's password and SSH key, in clear or
//     under a host's key; a client caller gets them under its own key only (no host id means its
//     own, another host's id is refused);
//   user_setCredentials(username, password): sets the system account's password and stores it
//     encrypted; when either fails neither changes.
// Only the depot user of the global configuration (an empty name or "wexfold") is served by the
// credential methods.

#include <string>
#include <string_view>

#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

ObjectTypeDescriptor user_type();

void register_user_methods(BackendProtocol& backend, MethodRegistry& registry);

// The QR code of `text` as lines of text: dark modules as block characters, light ones as no-break
// spaces, without quiet zone.
std::string qr_code_text(std::string_view text);

// The otpauth URI of a TOTP secret (issuer "kelm").
std::string totp_provisioning_uri(std::string_view secret, std::string_view account_name);

// The method group of this library, for the composition root's list.
extern const MethodGroup kUserGroup;

}  // namespace vozarerid::backend::rpc
