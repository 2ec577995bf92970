#pragma once
// The depot user's stored credentials and the one-time move of the legacy passwd file
// ("/etc/kelm/passwd", below the fixed-path root) into the database's users. Setup runs the
// migration first and the credential check second.
//
// Both work through backend methods handed in as `BackendCall` (the unprotected backend of the
// caller: user_getCredentials, user_setCredentials, user_getIdents, user_insertObject,
// host_getObjects), so they stay below the backend. Blocking.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/types/value.hpp"
#include "common/crypto/password_hash.hpp"

namespace vozarerid::utils {

// Calls a backend method by name with positional and keyword arguments; returns its result as a
// plain value (objects in their map form).
using BackendCall = std::function<kelm::types::Value(std::string_view method, kelm::types::List args,
                                                     kelm::types::Map kwargs)>;

inline constexpr std::string_view KELM_PASSWD_FILE = "/etc/kelm/passwd";

// One line of the legacy passwd file: "<name>:<password>" with optional blanks around the parts
// (the password one word without blanks); none for any other line.
std::optional<std::pair<std::string, std::string>> parse_passwd_file_line(std::string_view line);

// The legacy passwd file below the fixed-path root.
std::string get_passwd_file();

// 32 characters: "/", "^", "@", "?", "-" and 27 letters or digits, in random order.
std::string new_depot_user_password();

// Gives the depot user (`depot_user`, the global configuration's depot_user username) a new
// random password when it has none that can be read: no user, no encrypted password, or one that
// cannot be decrypted. Every other failure is passed on.
void ensure_depot_user_credentials(const BackendCall& call, const std::string& depot_user);

// Moves the users of the legacy passwd file into the database (the depot user `depot_user` with
// its password encrypted, others with a password hash of `algorithm`) and renames the file to
// "<file>.old". Needs this server's host record with its host key (`depot_id`); without them
// BackendMissingDataError, and the file stays.
void migrate_kelm_passwd_file(const BackendCall& call, const std::string& depot_id, const std::string& depot_user,
                              kelm::crypto::HashingAlgorithm algorithm);

}  // namespace vozarerid::utils
