/*
 * Reads and writes user passwords in the passwd file, one line per user, encrypted with the
 * depot's host key. Both entry points resolve the file path the same way, find the depot through
 * find_host and use its kelmHostKey as the Blowfish key. Reading decrypts the stored text and can
 * encrypt the result again for one host; writing encrypts first and then rewrites the whole file.
 * Clear passwords and the private key are registered with the secret filter as soon as they are
 * known.
 */
#include "legacy/backend/credentials.hpp"

#include <pwd.h>

#include <cctype>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/fixed_paths.hpp"
#include "legacy/backend/config_data_backend.hpp"
#include "legacy/util/blowfish.hpp"
#include "legacy/util/config_file.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/settings.hpp"
#include "legacy/util/text_file.hpp"

namespace kelm::legacy::backend {

using types::Map;
using types::Value;

namespace {

// One passwd line: name (blanks before ":" included), ":", the encrypted text.
const types::Pattern& passwd_line_pattern() {
  // Leading blanks are skipped, but the greedy name group takes blanks before the colon: "
  // alice:9f3c" gives "alice" and "9f3c", while "alice :9f3c" gives "alice " and does not match
  // the user "alice".
  static const types::Pattern pattern(R"(^\s*([^:]+)\s*:\s*(\S+)\s*$)");
  return pattern;
}

// Only an absolute path goes through fixed_path; an empty or relative one is returned as it is.
std::string passwd_path(const ConfigDataBackend& backend) {
  const std::string& path = backend.passwd_file();
  return !path.empty() && path.front() == '/' ? utils::fixed_path(path) : path;
}

// Returns null when the query finds nothing, so callers check the result before using it.
objects::ObjectPtr find_host(Backend& backend, const std::string& id) {
  const objects::ObjectList hosts = backend.call("host_getObjects", {}, Map{{"id", id}}).objects();
  return hosts.empty() ? nullptr : hosts.front();
}

// The home directory of the system user, or the depot user's configured home when the system
// has no such user.
std::string depot_user_home(const std::string& user) {
  struct passwd entry{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 with a null result for an unknown user, hence both tests. The entry's
  // strings lie in buffer, and the returned std::string copies the path before buffer is
  // destroyed.
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return util::legacy_settings().DEFAULT_DEPOT_USER_HOME;
}

}  // namespace

Map user_get_credentials(ConfigDataBackend& backend, const Value& username, const Value& hostId) {
  const std::string user = types::forceStringLower(username.is_null() ? Value("wexfold") : username);
  const std::optional<std::string> host_id =
      hostId.is_null() ? std::nullopt : std::optional<std::string>(types::forceHostId(hostId));

  const std::string path = passwd_path(backend);
  util::ConfigFile file{Value(path)};
  std::optional<std::string> encrypted;
  // The first line of the user wins; later ones are not looked at.
  for (const std::string& line : file.parse()) {
    types::MatchGroups groups;
    if (passwd_line_pattern().match(line, groups) && groups[1] == user) {
      encrypted = std::string(groups[2]);
      break;
    }
  }
  if (!encrypted) {
    throw exceptions::BackendMissingDataError(fmt::format("Username '{}' not found in '{}'", user, backend.passwd_file()));
  }

  const objects::ObjectPtr depot = find_host(backend, backend.depot_id());
  if (!depot) {
    throw exceptions::BackendMissingDataError(fmt::format("Depot '{}'' not found in backend", backend.depot_id()));
  }
  const Value& depot_key = depot->get("kelmHostKey");
  // An empty key counts as missing, just like a null one.
  if (!depot_key.truthy()) {
    throw exceptions::BackendMissingDataError(fmt::format("Host key for depot '{}' not found", backend.depot_id()));
  }
  std::string password = util::blowfishDecrypt(depot_key.as_string(), *encrypted);
  logging::secret_filter().add_secrets({password});

  std::string private_key;
  if (user == util::legacy_settings().DEFAULT_DEPOT_USER) {
    // The private key is optional: a failed read is only logged at debug level, and the result
    // then holds an empty rsaPrivateKey next to the password.
    try {
      const std::string key_path = utils::fixed_path(depot_user_home(user) + "/.ssh/id_rsa");
      std::ifstream in(key_path, std::ios::binary);
      if (!in) throw std::runtime_error(fmt::format("cannot open '{}'", key_path));
      std::ostringstream content;
      content << in.rdbuf();
      private_key = content.str();
      logging::secret_filter().add_secrets({private_key});
    } catch (const std::exception& e) {
      util::general_logger().debug("Failed to read the private key of {}: {}", user, e.what());
    }
  }

  if (host_id) {
    const objects::ObjectPtr host = find_host(backend.context(), *host_id);
    if (!host) throw exceptions::BackendMissingDataError(fmt::format("Host '{}' not found in backend", *host_id));
    const std::string host_key = types::forceString(host->get("kelmHostKey"));
    password = util::blowfishEncrypt(host_key, password);
    // An empty key stays empty, so the caller can still tell that there is none.
    if (!private_key.empty()) private_key = util::blowfishEncrypt(host_key, private_key);
  }
  return Map{{"password", password}, {"rsaPrivateKey", private_key}};
}

// All checks and the encryption come before the file is touched, so a bad name, a bad password or
// an unknown depot leaves it unchanged.
void user_set_credentials(ConfigDataBackend& backend, const Value& username, const Value& password) {
  const std::string user = types::forceStringLower(username);
  const std::string clear = types::forceString(password);
  logging::secret_filter().add_secrets({clear});

  // A name is one field of one line.
  for (const char c : user) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and be
    // rejected.
    const auto byte = static_cast<unsigned char>(c);
    if (c == ':' || byte < 0x20 || byte == 0x7f) {
      throw exceptions::ValueError(fmt::format("Character {} not allowed in username", types::quote(std::string(1, c))));
    }
  }
  // The line pattern needs at least one character before the colon, so an entry without a name
  // could not be read back.
  if (user.empty()) throw exceptions::ValueError("Empty username not allowed");
  if (clear.find('"') != std::string::npos) throw exceptions::ValueError("Character '\"' not allowed in password");

  const objects::ObjectPtr depot = find_host(backend.context(), backend.depot_id());
  if (!depot) {
    throw exceptions::BackendMissingDataError(
        fmt::format("Depot {} not found in backend {}", backend.depot_id(), backend.context().text()));
  }
  const std::string encrypted = util::blowfishEncrypt(types::forceString(depot->get("kelmHostKey")), clear);

  const std::string path = passwd_path(backend);
  util::TextFile file{Value(path)};
  std::vector<std::string> lines;
  // A file that does not exist yet counts as empty, and the rewrite then holds just the new line.
  if (std::filesystem::exists(path)) {
    for (std::string line : file.readlines()) {
      types::MatchGroups groups;
      // Drops each earlier line of this user, duplicates included. Lines that do not fit the
      // pattern are kept, apart from their trailing whitespace.
      if (passwd_line_pattern().match(line, groups) && groups[1] == user) continue;
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      lines.push_back(std::move(line));
    }
  }
  // The new entry goes last, so changing a password moves the user to the end of the file.
  lines.push_back(user + ":" + encrypted);
  file.rewrite(std::move(lines));
}

}  // namespace kelm::legacy::backend
