/*
 * Registers the user methods: the common object family built from a descriptor, plus three
 * hand-written ones for two-factor setup and for reading and setting the depot user's credentials.
 * Each of the three handlers passes its bound arguments on to a function in the unnamed namespace.
 * Both credential functions first map the given name to the configured depot account and read the
 * stored password through the same decrypting helper. Host and user objects are otherwise read and
 * written through the registry with the caller's context. The two functions outside that namespace
 * build the TOTP URI and draw a QR code as text; the two-factor setup joins them.
 */
#include "server/backend/objects/users/users.hpp"

#include <pwd.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/crypto/blowfish.hpp"
#include "common/crypto/field_encryption.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/random.hpp"
#include "common/utils/text.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/utils/system_users.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::exceptions::BackendMissingDataError;
using kelm::exceptions::ValueError;

kelm::logging::KELMLogger& user_log() { return kelm::logging::get_logger("vozarerid.backend.user"); }

constexpr std::string_view kDefaultDepotUser = "wexfold";
// 32 symbols carry 5 bits each, so a secret of 32 characters holds 160 bits. None of them needs
// escaping in a URI.
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Two bytes in UTF-8, so lengths of text built from it count bytes, not columns.
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
// Light modules on each side of the symbol. Being even, it lets the symbol start on the upper half
// of a text line.
constexpr int kQuietZone = 4;

// The configured depot user for an empty name or the default name; anything else is refused.
std::string resolve_depot_user(const BackendProtocol& backend, const Value& username) {
  const std::string name = username.is_null() ? std::string() : kelm::types::forceString(username);
  // With depot_user "root", both "" and "wexfold" give "root", while the name "root" itself is
  // refused.
  if (!name.empty() && name != kDefaultDepotUser) throw ValueError(fmt::format("Invalid user: '{}'", name));
  return backend.method_settings().depot_user;
}

// A character as it is written in messages: printable ones as they are, the others escaped.
std::string escaped_character(unsigned char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  // Two hex digits at least, so a zero byte is shown as \x00.
  if (c < 0x20 || c == 0x7f) return fmt::format("\\x{:02x}", c);
  return std::string(1, static_cast<char>(c));
}

// Passwords travel line by line to the system's password programs: no control characters, and
// no double quote (kept from the stored form's older readers).
void check_password_characters(std::string_view password) {
  // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative, fall below
  // 0x20 and get UTF-8 passwords refused.
  for (unsigned char c : password) {
    if (c < 0x20 || c == 0x7f || c == '"') {
      throw ValueError(fmt::format("Character '{}' not allowed in password", escaped_character(c)));
    }
  }
}

// The width of a varchar column of the live table map; none when it is no varchar.
std::optional<std::size_t> varchar_width(mysql::MySQLConnection& db, std::string_view table, std::string_view column) {
  const auto tables = db.tables();
  const auto it = tables->find(table);
  if (it == tables->end()) return std::nullopt;
  const mysql::ColumnInfo* info = it->second.find(column);
  // The prefix has 8 characters, so for "varchar(255)" the number is parsed from "255)" and stoul
  // stops at the bracket.
  if (info == nullptr || !info->type.starts_with("varchar(")) return std::nullopt;
  try {
    return static_cast<std::size_t>(std::stoul(info->type.substr(8)));
  } catch (const std::exception&) {
    // No readable number counts as no known width, and the callers then skip their length check.
    return std::nullopt;
  }
}

// Works byte by byte and keeps only letters, digits and the four marks that URIs leave unescaped,
// so "@" becomes "%40" and a UTF-8 character becomes one escape for each of its bytes. The
// unsigned type also matters to isalnum, which is undefined for negative values other than EOF.
std::string percent_encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The home directory of a system account; none when the account is unknown.
std::optional<std::string> home_of(const std::string& user) {
  // The strings of the entry live in this buffer, which is why the directory is copied into a
  // string before returning. An entry that does not fit makes getpwnam_r fail and counts as an
  // unknown account.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown account can come back as success with a null result, so both are tested.
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// A missing account or unreadable file gives an empty string and a debug line, not an error: the
// password is still delivered when there is no key.
std::string read_private_key(const std::string& user) {
  const std::optional<std::string> home = home_of(user);
  if (!home) {
    user_log().debug("No home directory of user '{}' found, no private key", user);
    return {};
  }
  const std::string path = kelm::utils::fixed_path((std::filesystem::path(*home) / ".ssh" / "id_rsa").string());
  try {
    return kelm::system::read_text_file(path);
  } catch (const std::exception& error) {
    user_log().debug("Failed to read private key of user '{}' from '{}': {}", user, path, error.what());
    return {};
  }
}

// The depot user's stored password in clear. BackendMissingDataError when there is none.
std::string stored_password(BackendProtocol& backend, const std::string& user) {
  mysql::query::SelectOptions options;
  options.attributes = std::vector<std::string>{"encryptedPassword"};
  // The options keep just a pointer to this map, so it has to live until the query is done.
  const Map filter{{"id", user}};
  options.filter = &filter;
  // Asks the database directly, without the caller's context. Who may receive the result has to be
  // settled by the calling method.
  const auto users = mysql::query::get_objects(backend.mysql(), "USER", kelm::objects::get_object_type("User"), options);
  if (users.empty()) throw BackendMissingDataError(fmt::format("User '{}' not found", user));
  const Value& encrypted = users.front()->get("encryptedPassword");
  // A null column and an empty one are treated alike, as no password.
  if (!encrypted.is_string() || encrypted.as_string().empty()) {
    throw BackendMissingDataError(fmt::format("User '{}' has no encrypted password", user));
  }
  std::string password = kelm::crypto::decrypt(encrypted.as_string());
  // Registered with the log's secret filter before a caller gets hold of it.
  kelm::logging::secret_filter().add_secrets({password});
  return password;
}

// The host whose key the credentials are encrypted with; none for the clear form. A client gets
// them only under its own key, whatever it asked for: the clear password or another host's form
// would let it reach every share as the depot user.
std::optional<std::string> credentials_host(const acl::CallContext& context, const BackendProtocol& backend,
                                            const Value& host_id) {
  std::optional<std::string> requested;
  if (!host_id.is_null()) requested = kelm::types::forceHostId(host_id);
  const std::optional<std::string> client = backend.get_client_id(context);
  // Callers that are no client choose freely: a host id selects that host's key, none selects the
  // clear form.
  if (!client) return requested;
  if (requested && *requested != *client) {
    throw kelm::exceptions::BackendPermissionDeniedError(
        fmt::format("Client '{}' may only get credentials for itself", *client));
  }
  // Reached with no host id or the client's own. For client c1, both give c1, so a client never
  // gets an empty result here.
  return client;
}

Map get_credentials(const acl::CallContext& context, BackendProtocol& backend, const Value& username, const Value& host_id) {
  const std::string user = resolve_depot_user(backend, username);
  // Settled before the password is read, so a refused client causes no decryption.
  const std::optional<std::string> host = credentials_host(context, backend, host_id);
  std::string password = stored_password(backend, user);
  std::string private_key = read_private_key(user);

  if (host) {
    const auto hosts = backend.registry().call(context, "host_getObjects", {}, Map{{"id", *host}}).objects();
    if (hosts.empty()) throw BackendMissingDataError(fmt::format("Host '{}' not found in backend", *host));
    // The second branch is a temporary, so the whole expression is one too; binding it to a const
    // reference keeps it alive to the end of the block.
    const Value& key = hosts.front()->hasField("kelmHostKey") ? hosts.front()->get("kelmHostKey") : Value();
    const std::string host_key = key.is_string() ? key.as_string() : std::string();
    password = kelm::crypto::blowfish_encrypt(host_key, password);
    // An empty key stays empty, so the receiver can still tell that there is none.
    if (!private_key.empty()) private_key = kelm::crypto::blowfish_encrypt(host_key, private_key);
  }
  return {{"password", std::move(password)}, {"rsaPrivateKey", std::move(private_key)}};
}

// Either both the system account and the stored password change, or neither does: the system
// account goes first (it fails most often: no such account, no password program), and when the
// store fails after it the account gets its previous password back where that is known.
void set_credentials(const acl::CallContext& context, BackendProtocol& backend, const Value& username, const Value& password_arg) {
  const std::string user = resolve_depot_user(backend, username);
  const std::string password = kelm::types::forceString(password_arg);
  // This and the length check below come before the first change, so a refused password leaves
  // both the account and the table as they were.
  check_password_characters(password);
  kelm::logging::secret_filter().add_secrets({password});
  const std::string encrypted = kelm::crypto::encrypt(password);
  // Compares the encrypted length, since that is what the column holds. An exact fit passes, and
  // an unknown width means no check.
  if (const auto width = varchar_width(backend.mysql(), "USER", "encryptedPassword");
      width && encrypted.size() > *width) {
    throw ValueError(fmt::format("Password too long: its encrypted form of {} characters exceeds {}",
                                 encrypted.size(), *width));
  }
  // A caller that may not store the password changes nothing on the system either.
  (void)backend.get_ace(context, "user_updateObjects");
  // Has to be read before the store is attempted, for the way back. Having none is normal when a
  // password is set for the first time.
  std::optional<std::string> previous;
  try {
    previous = stored_password(backend, user);
  } catch (const std::exception& error) {
    user_log().debug("No previous password of user '{}': {}", user, error.what());
  }

  const utils::SystemPasswordOutcome outcome = utils::set_system_user_password(user, password);
  if (!outcome.ok()) {
    throw kelm::exceptions::BackendError(
        fmt::format("Password of user '{}' not changed, the system password could not be set: {}", user, *outcome.failure));
  }
  const Map object{{"type", "User"}, {"id", user}, {"encryptedPassword", encrypted}};
  try {
    (void)backend.registry().call(context, "user_updateObjects", List{Value(List{Value(object)})});
  } catch (const std::exception& error) {
    // The account is touched again only if a previous password is known. Without one, or when
    // setting it back fails, the account is left with a password that the table does not hold,
    // hence the error level.
    if (previous && utils::set_system_user_password(user, *previous).ok()) {
      user_log().warning("Failed to store the password of user '{}', the system password was set back: {}", user,
                         error.what());
    } else {
      user_log().error("Failed to store the password of user '{}' after setting the system password: {}", user,
                       error.what());
    }
    // Passes on the store's own error, whether or not the account was set back.
    throw;
  }
}

Value update_multi_factor_auth(const acl::CallContext& context, BackendProtocol& backend, const Value& user_id, const Value& type_arg,
                               const Value& return_type_arg) {
  // Lower-cased before the checks, so "TOTP" and "QRCODE" are accepted as well.
  const std::string type = kelm::utils::to_lower(type_arg.is_null() ? "totp" : kelm::types::forceString(type_arg));
  if (type != "inactive" && type != "totp") throw ValueError(fmt::format("Invalid type '{}'", type));
  const std::string return_type =
      kelm::utils::to_lower(return_type_arg.is_null() ? "uri" : kelm::types::forceString(return_type_arg));
  // The return type matters only when a secret is made; switching off accepts any value here.
  if (type == "totp" && return_type != "uri" && return_type != "qrcode") {
    throw ValueError(fmt::format("Invalid returnType {}", return_type));
  }
  const std::string id = kelm::types::forceString(user_id);
  const auto users = backend.registry().call(context, "user_getObjects", {}, Map{{"id", id}}).objects();
  if (users.empty()) throw BackendMissingDataError(fmt::format("User '{}' not found", id));
  // A copy, changed locally and then written back whole, so a failure before the update leaves the
  // stored user untouched.
  kelm::objects::BaseObject user = *users.front();

  std::string result;
  if (type == "totp") {
    // Every activation draws a new secret, also for a user who already has one; codes from the
    // earlier secret stop matching once the update is stored.
    const std::string secret = kelm::utils::get_random_string(32, kBase32Alphabet);
    kelm::logging::secret_filter().add_secrets({secret});
    user.set("mfaState", Value("totp_active"));
    const std::string encrypted = kelm::crypto::encrypt(secret);
    // A narrower column would cut the secret short without a word.
    if (const auto width = varchar_width(backend.mysql(), "USER", "otpSecret"); width && encrypted.size() > *width) {
      throw kelm::exceptions::BackendError(
          fmt::format("Column USER.otpSecret holds {} characters, the encrypted secret needs {}", *width, encrypted.size()));
    }
    user.set("otpSecret", Value(encrypted));
    // The configuration server's id: the methods run there.
    const std::string uri = totp_provisioning_uri(secret, fmt::format("{}@{}", id, backend.depot_id()));
    // The secret follows the drawing as the last line, for typing it in by hand. The result is
    // returned after the update went through, so no secret is handed out that was not stored.
    result = return_type == "uri" ? uri : fmt::format("{}\n{}", qr_code_text(uri), secret);
  } else {
    user.set("mfaState", Value("inactive"));
    // The old secret is dropped along with the state, and the returned text stays empty.
    user.set("otpSecret", Value(""));
  }
  (void)backend.registry().call(context, "user_updateObject", List{Value(user.to_hash())});
  return Value(std::move(result));
}

}  // namespace

// The account name is escaped but the secret is inserted as it is, so it must consist of URI-proof
// characters such as the Base32 ones. The "kelm:" prefix of the label matches the issuer
// parameter.
std::string totp_provisioning_uri(std::string_view secret, std::string_view account_name) {
  return fmt::format("otpauth://totp/kelm:{}?secret={}&issuer=kelm", percent_encode_component(account_name), secret);
}

std::string qr_code_text(std::string_view text) {
  // The library wants a null-terminated string, which a string_view does not promise.
  const std::string data(text);
  // Version 0 lets the library pick the smallest symbol that fits, and the last argument keeps
  // upper and lower case apart. The pointer's deleter frees the symbol on each way out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) throw std::runtime_error(fmt::format("Failed to encode QR code: {}", std::strerror(errno)));
  const int size = code->width;
  const int full = size + 2 * kQuietZone;
  // Takes coordinates that include the quiet zone: (4, 4) is the symbol's first module, and
  // whatever lies outside the symbol is light. Only the lowest bit of a module's byte is its
  // colour; the others carry flags.
  auto dark = [&](int row, int column) {
    row -= kQuietZone;
    column -= kQuietZone;
    if (row < 0 || column < 0 || row >= size || column >= size) return false;
    return (code->data[row * size + column] & 1) != 0;
  };
  // Two module rows per line of text, with the quiet zone, then the quiet zone cut off again.
  const std::string quiet = [&] {
    std::string out;
    for (int i = 0; i < kQuietZone; ++i) out += kNoBreakSpace;
    return out;
  }();
  std::vector<std::string> lines;
  // A symbol of 21 modules gives full = 29. The pairs starting at rows 0 and 2 are blank, those at
  // 4 to 24 make 11 lines, and 26 and 28 are blank again.
  for (int row = 0; row < full; row += 2) {
    std::string line;
    bool blank = true;
    for (int column = 0; column < full; ++column) {
      const bool top = dark(row, column);
      // QR symbols have an odd width, so the last row has no partner and its lower half counts as
      // light.
      const bool bottom = row + 1 < full && dark(row + 1, column);
      if (top || bottom) blank = false;
      // Full block, upper half, lower half or no-break space, one character per column.
      line += top && bottom ? "\xE2\x96\x88" : top ? "\xE2\x96\x80" : bottom ? "\xE2\x96\x84" : std::string(kNoBreakSpace);
    }
    if (blank) continue;
    // Cuts by bytes: the margin is 4 characters of 2 bytes, so 8 bytes go from each end.
    if (line.starts_with(quiet) && line.ends_with(quiet)) line = line.substr(quiet.size(), line.size() - 2 * quiet.size());
    lines.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The credential and two-factor code name the USER table and the "User" type themselves, so a
// change here has to be repeated there.
ObjectTypeDescriptor user_type() {
  return {.prefix = "user",
          .object_param = "user",
          .objects_param = "users",
          .base_class = "User",
          .table = "USER",
          .get_hashes = false};
}

// The handlers hold the backend by reference, so it must outlive the registry. They read their
// arguments by position, so the order in params must match the indexes.
void register_user_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, user_type());

  // A parameter with nullopt has no default and must be given; the others may be left out.
  MethodSpec mfa{.name = "user_updateMultiFactorAuth",
                 .params = {{"userId", std::nullopt, "str"}, {"type", Value("totp"), "str"},
                            {"returnType", Value("uri"), "str"}}};
  mfa.handler = [&backend](BoundArgs& args) {
    return ObjectValue(update_multi_factor_auth(args.context(), backend, args[0], args[1], args[2]));
  };
  registry.add(std::move(mfa));

  MethodSpec get{.name = "user_getCredentials",
                 .params = {{"username", Value(), "str | None"}, {"hostId", Value(), "str | None"}}};
  get.handler = [&backend](BoundArgs& args) { return ObjectValue(Value(get_credentials(args.context(), backend, args[0], args[1]))); };
  registry.add(std::move(get));

  MethodSpec set{.name = "user_setCredentials", .params = {{"username", std::nullopt, "str"}, {"password", std::nullopt, "str"}}};
  set.handler = [&backend](BoundArgs& args) -> ObjectValue {
    set_credentials(args.context(), backend, args[0], args[1]);
    return {};
  };
  registry.add(std::move(set));
}

// Constant-initialized, so code that runs during the start-up of other files can already read it.
// The extern declaration in the header gives this const object external linkage.
constinit const MethodGroup kUserGroup{.name = "RPCUserMixin", .register_methods = &register_user_methods};

}  // namespace vozarerid::backend::rpc
