/*
 * Moves the users of a "name:password" file into the backend and makes sure the depot user has a
 * password that can be read. The migration takes the host key from the backend, decrypts the
 * password of each accepted line with it, stores it again encrypted or hashed, and renames the
 * file last. The credential check tries a read and sets a random password only after two kinds of
 * failure. Clear passwords go to the secret filter before they are used further.
 */
#include "server/utils/depot_user.hpp"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/crypto/blowfish.hpp"
#include "common/crypto/field_encryption.hpp"
#include "common/utils/random.hpp"

namespace vozarerid::utils {

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& depot_user_log() { return kelm::logging::get_logger("vozarerid.depot_user"); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Cuts at the first colon and trims blanks around both parts: "  monitoring : ab12  " gives
// "monitoring" and "ab12".
std::optional<std::pair<std::string, std::string>> parse_passwd_file_line(std::string_view line) {
  // The migration splits at line feeds only, and a carriage return is no blank here, so it would
  // otherwise stay in the password.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  const std::size_t colon = line.find(':', start);
  if (colon == std::string_view::npos || colon == start) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
  // A second colon or an inner blank rejects the whole line, so "blank:a b" gives no entry.
  if (rest.empty() || rest.find_first_of(" \t:") != std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(start, colon - start);
  while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::string(name), std::string(rest));
}

std::string get_passwd_file() { return kelm::utils::fixed_path(KELM_PASSWD_FILE); }

std::string new_depot_user_password() {
  std::string password = kelm::utils::get_random_string(32, kelm::utils::kLettersAndDigits, "/^@?-");
  // Registered before the caller gets it, so no caller has to remember to do so.
  kelm::logging::secret_filter().add_secrets({password});
  return password;
}

// The read is only a probe and its result is dropped. Errors other than the two caught, such as a
// lost connection, leave before the set call, so a working password is not overwritten.
void ensure_depot_user_credentials(const BackendCall& call, const std::string& user) {
  try {
    (void)call("user_getCredentials", List{Value(user)}, {});
    return;
  } catch (const kelm::exceptions::BackendMissingDataError& error) {
    // No user, or no encrypted password.
    depot_user_log().warning("Failed to get credentials for user {}: {}, setting new random password", user,
                             error.what());
  } catch (const kelm::exceptions::ValueError& error) {
    // A password under a key no longer configured, or a damaged one.
    depot_user_log().warning("Failed to get credentials for user {}: {}, setting new random password", user,
                             error.what());
  }
  (void)call("user_setCredentials", List{Value(user), Value(new_depot_user_password())}, {});
}

void migrate_kelm_passwd_file(const BackendCall& call, const std::string& depot_id, const std::string& depot_user,
                              kelm::crypto::HashingAlgorithm algorithm) {
  const std::string path = get_passwd_file();
  std::error_code error;
  // With the error code given, a failing check also counts as no file and ends the migration
  // quietly.
  if (!std::filesystem::exists(path, error)) return;

  // Filled once before the loop: a name standing twice in the file is handed to the backend twice.
  std::set<std::string, std::less<>> existing;
  const Value idents = call("user_getIdents", {}, {});
  if (idents.is_list()) {
    for (const Value& id : idents.as_list()) existing.insert(kelm::types::to_text(id));
  }
  const Value hosts = call("host_getObjects", {}, Map{{"id", depot_id}});
  // The host and its key are checked before the file is read or a user is stored, so a failure
  // here changes nothing.
  if (!hosts.is_list() || hosts.as_list().empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Depot '{}' not found in backend", depot_id));
  }
  const Value* key = hosts.as_list().front().is_map() ? hosts.as_list().front().as_map().find("kelmHostKey") : nullptr;
  if (key == nullptr || !key->is_string() || key->as_string().empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Host key for depot '{}' not found", depot_id));
  }
  const std::string host_key = key->as_string();

  const std::string text = kelm::system::read_text_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto entry = parse_passwd_file_line(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!entry) continue;
    const auto& [name, crypt] = *entry;
    // Known users keep their backend password, but the depot user and "monitoring" are stored
    // again from the file.
    if (existing.contains(name) && name != depot_user && name != "monitoring") continue;
    depot_user_log().info("Migrating user {} to backend", name);
    std::string password;
    try {
      // Any failure to decrypt costs this user the old password, not the account: the loop goes on
      // with a random one.
      password = kelm::crypto::blowfish_decrypt(host_key, crypt);
    } catch (const std::exception& failure) {
      depot_user_log().warning("Failed to decrypt password for user '{}' ({}), creating new random password", name,
                               failure.what());
      password = new_depot_user_password();
    }
    kelm::logging::secret_filter().add_secrets({password});
    Map user{{"type", "User"}, {"id", name}, {"groups", List{Value("{readonly}")}}};
    if (!password.empty()) {
      // The depot user's password must stay readable and is encrypted; for the others a hash to
      // verify against is enough.
      if (name == depot_user) {
        user.insert_or_assign("encryptedPassword", kelm::crypto::encrypt(password));
      } else {
        user.insert_or_assign("passwordHash", kelm::crypto::create_password_hash(password, algorithm));
      }
    }
    (void)call("user_insertObject", List{Value(std::move(user))}, {});
  }

  // Reached only after every insert went through; an exception earlier leaves the file in place
  // for another run. An older ".old" file is dropped, and having none is no error.
  const std::string old = path + ".old";
  std::filesystem::remove(old);
  std::filesystem::rename(path, old);
}

}  // namespace vozarerid::utils
