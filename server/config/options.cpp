/*
 * Builds the table of options and arguments for a run with or without a sub-command.
 * build_option_table() checks the sub-command, takes the shared options from main_options(), then
 * adds either the sub-command's own entries or the action argument. Entries are written with Def,
 * whose build() settles the environment variable last, because the two kinds of table treat the
 * naming rule differently. OptionTable looks up finished definitions by key, flag or attribute,
 * and secret_texts() uses a definition to pick the confidential parts out of a value.
 * default_ssl_trusted_certs() shares one cached path between calls under a mutex.
 */
#include "server/config/options.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/x509.h>

#include "common/config/ca_cert_info.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "common/system/text_file.hpp"
#include "server/config/constants.hpp"
#include "server/config/metric_ids.hpp"
#include "server/config/node_name.hpp"

namespace vozarerid::config {

using kelm::types::List;
using kelm::types::Value;

namespace {

using Groups = std::vector<std::string>;
using Choices = std::vector<Value>;

// Names of help groups. Entries also use sub-command names as groups, as "delete-locks" does with
// "setup", "backup" and "restore", so both kinds of name share one set of words.
constexpr const char* kMain = "vozarerid";
constexpr const char* kExpert = "expert";
constexpr const char* kAll = "all";

// TLS 1.2 suites with forward secrecy and authenticated encryption only, in the server's order of
// preference; TLS 1.3 keeps OpenSSL's own suites, which a cipher list does not touch.
constexpr std::array<std::string_view, 9> kDefaultTlsCiphers = {
    "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
    "DHE-RSA-AES128-GCM-SHA256",     "DHE-RSA-AES256-GCM-SHA384",     "DHE-RSA-CHACHA20-POLY1305"};

// How build() settles the environment variable: rule derives the name from the key where the table
// applies the rule, none removes it, and explicit_name keeps the name given to env() in both kinds
// of table.
enum class EnvMode { rule, none, explicit_name };

// Fluent construction of one definition; the table below reads like the option reference.
class Def {
 public:
  // Sets the fields that every entry supplies; the chained setters add the rest. They can be
  // called on an rvalue only and return a reference to that same object, so a chain has to be
  // consumed within its statement, as in defs.push_back(text(...).metavar("USER")), where the
  // vector moves the result out before the temporary ends.
  Def(std::string key, ValueType type, Arity arity, Value default_value, Groups groups, std::string help) {
    def_.key = std::move(key);
    // Reads def_.key, because the parameter was moved from one line above. "port" gives the flag
    // "--port". A positional argument gets such a flag too, and the code that finishes it has to
    // clear it.
    def_.flags = {"--" + def_.key};
    def_.type = type;
    def_.arity = arity;
    def_.default_value = std::move(default_value);
    def_.help_groups = std::move(groups);
    def_.help = std::move(help);
  }
  Def&& short_flag(std::string flag) && {
    // Goes in front of the long flag, so display_name() gives "-c/--config-file".
    def_.flags.insert(def_.flags.begin(), std::move(flag));
    return std::move(*this);
  }
  Def&& alias(std::string flag) && {
    // Goes behind the existing flags, so display_name() gives "--documentation/--docs".
    def_.flags.push_back(std::move(flag));
    return std::move(*this);
  }
  Def&& choices(Choices choices) && {
    def_.choices = std::move(choices);
    return std::move(*this);
  }
  Def&& no_env() && {
    // The mode decides, not the stored name: build() resets the variable even if env() had set one
    // before. Of no_env() and env(), the later call in a chain counts.
    env_mode_ = EnvMode::none;
    return std::move(*this);
  }
  Def&& env(std::string name) && {
    env_mode_ = EnvMode::explicit_name;
    def_.env = std::move(name);
    return std::move(*this);
  }
  Def&& metavar(std::string metavar) && {
    def_.metavar = std::move(metavar);
    return std::move(*this);
  }
  Def&& secret(SecretKind kind) && {
    def_.secret = kind;
    return std::move(*this);
  }
  Def&& const_value(Value value) && {
    def_.const_value = std::move(value);
    return std::move(*this);
  }

  // The finished definition; `env_by_rule` says whether an unset variable follows the rule.
  OptionDef build(bool env_by_rule) && {
    // There are two ways to end without a variable: no_env(), or the naming rule in a table that
    // does not apply it. With env_by_rule false, "quiet" has no variable, while "server-id" keeps
    // VOZARERID_SERVER_ID because its mode is explicit_name.
    if (env_mode_ == EnvMode::none || (env_mode_ == EnvMode::rule && !env_by_rule)) def_.env.reset();
    if (env_mode_ == EnvMode::rule && env_by_rule) def_.env = default_env_name(def_.key);
    // Moves the definition out, so a Def is spent after build() and must not be built a second
    // time.
    return std::move(def_);
  }

 private:
  OptionDef def_;
  // Kept beside def_ because whether the rule applies is known only when build() is called. An
  // entry that calls neither no_env() nor env() stays at rule.
  EnvMode env_mode_ = EnvMode::rule;
};

// The default is a Value and not a string, so that an entry can pass Value() for "not set".
Def text(std::string key, Value def, Groups groups, std::string help) {
  return Def(std::move(key), ValueType::text, Arity::one, std::move(def), std::move(groups), std::move(help));
}
// The default is a plain integer, so an option made here cannot have a null default; one that
// needs it must use Def directly.
Def integer(std::string key, std::int64_t def, Groups groups, std::string help) {
  return Def(std::move(key), ValueType::integer, Arity::one, Value(def), std::move(groups), std::move(help));
}
Def decimal(std::string key, double def, Groups groups, std::string help) {
  return Def(std::move(key), ValueType::decimal, Arity::one, Value(def), std::move(groups), std::move(help));
}
// A switch: given alone true, or one value read by str2bool.
Def switch_option(std::string key, bool def, Groups groups, std::string help) {
  return Def(std::move(key), ValueType::str2bool, Arity::optional, Value(def), std::move(groups), std::move(help));
}
// Exactly one value read by str2bool.
Def boolean(std::string key, bool def, Groups groups, std::string help) {
  return Def(std::move(key), ValueType::str2bool, Arity::one, Value(def), std::move(groups), std::move(help));
}
// Takes no value at all: absence is the default false. Compare switch_option(), which also accepts
// a value and can therefore be turned off explicitly.
Def flag(std::string key, Groups groups, std::string help) {
  return Def(std::move(key), ValueType::str2bool, Arity::none, Value(false), std::move(groups), std::move(help));
}
// The element type is a parameter because lists hold networks, lower-case texts or plain texts.
// The default need not be a list: several entries pass null, and "maintenance" passes false.
Def list(std::string key, ValueType type, Value def, Groups groups, std::string help) {
  return Def(std::move(key), type, Arity::list, std::move(def), std::move(groups), std::move(help));
}
// The default is stored without a check against the choices, which lets "on-change" use null for
// "not given". A default that is meant to be a choice has to be spelled exactly like one.
Def choice(std::string key, Choices choices, Value def, Groups groups, std::string help) {
  return Def(std::move(key), ValueType::text, Arity::one, std::move(def), std::move(groups), std::move(help))
      .choices(std::move(choices));
}
// The choices are the ten integers 0 to 9, not their texts, so they are of the same kind as the
// default.
Def level(std::string key, std::int64_t def, Groups groups, std::string help) {
  Choices levels;
  for (std::int64_t n = 0; n <= 9; ++n) levels.emplace_back(n);
  return Def(std::move(key), ValueType::integer, Arity::one, Value(def), std::move(groups), std::move(help))
      .choices(std::move(levels));
}
// Keeps three states apart: def when the option is absent, given_alone when its flag stands
// without a value, and a text when a value follows. def and given_alone have to differ, or the
// first two states could not be told apart.
Def optional_text(std::string key, Value def, Value given_alone, Groups groups, std::string help) {
  return Def(std::move(key), ValueType::text, Arity::optional, std::move(def), std::move(groups), std::move(help))
      .const_value(std::move(given_alone));
}

Value texts(std::initializer_list<std::string_view> items) {
  List list;
  for (auto item : items) list.emplace_back(item);
  return Value(std::move(list));
}

// Takes a container whose elements convert to std::string_view. The explicit conversion makes each
// choice a text value whatever string type the container holds.
template <typename Container>
Choices choices_of(const Container& items) {
  Choices out;
  for (const auto& item : items) out.emplace_back(std::string_view(item));
  return out;
}

// A separate overload is needed because a braced list gives the template above nothing to deduce
// Container from.
Choices choices_of(std::initializer_list<std::string_view> items) {
  Choices out;
  for (auto item : items) out.emplace_back(item);
  return out;
}

// The options of every table, in help order.
std::vector<OptionDef> main_options(const std::optional<std::string_view>& sub_command) {
  const bool sub = sub_command.has_value();
  const bool quiet_sub = sub && (*sub_command == "health-check" || *sub_command == "test");
  // Defaults by case: without a sub-command the general, file and standard-error levels are all 4.
  // With "health-check" or "test" all three are 0. With another sub-command, such as "backup", the
  // general and standard-error levels stay 4 and the file level is 0.
  const std::int64_t log_level_default = quiet_sub ? 0 : 4;
  const std::int64_t log_level_file_default = sub ? 0 : 4;

  // "all" comes before the single actions, so that it is accepted as a choice next to them. The
  // vector is moved into "skip-setup" below and must not be used after that entry.
  Choices skip_setup{Value("all")};
  for (auto action : SKIP_SETUP_ACTIONS) skip_setup.emplace_back(action);

  std::vector<Def> defs;
  // This only saves reallocations; the table is still right when the number of entries differs
  // from it.
  defs.reserve(141);
  // General and processes
  defs.push_back(text("config-file", DEFAULT_CONFIG_FILE, {kMain}, "Path of the configuration file.").short_flag("-c"));
  // Without no_env() the naming rule would attach VOZARERID_VERSION to this flag, and a variable
  // of that name would become a source for it. The same holds for "setup" and VOZARERID_SETUP.
  defs.push_back(flag("version", {kMain}, "Show the version and exit.").no_env());
  defs.push_back(flag("setup", {kMain}, "Run the full setup at start instead of the start-time setup.").no_env());
  defs.push_back(text("run-as-user", "vozarerid", {kMain}, "Run the daemon as this user after setup.").metavar("USER"));
  defs.push_back(integer("workers", 1, {kMain}, "Number of worker processes."));
  defs.push_back(integer("worker-stop-timeout", 15, {kMain},
                         "Seconds a stopping worker may take to close its connections before it is forced to stop."));
  defs.push_back(text("backend-config-dir", "/etc/kelm/backends", {kMain}, "Directory of the backend settings files."));
  defs.push_back(text("dispatch-config-file", "/etc/kelm/backendManager/dispatch.conf", {kMain},
                      "The legacy dispatch file that setup converts once (deprecated)."));
  defs.push_back(text("extension-config-dir", "/etc/kelm/backendManager/extend.d", {kMain},
                      "Directory of the backend extensions."));
  defs.push_back(text("acl-file", "/etc/kelm/backendManager/acl.conf", {kMain}, "The access-control list."));
  defs.push_back(text("audit-hardware-config-file", std::string(AUDIT_HARDWARE_CONFIG_FILE), {kExpert},
                      "The hardware-audit configuration: the hardware classes of the inventory."));
  defs.push_back(text("audit-hardware-locales-dir", std::string(AUDIT_HARDWARE_CONFIG_LOCALES_DIR), {kExpert},
                      "Directory of the locale files of the hardware-audit configuration."));
  defs.push_back(text("kelm-config", "/etc/kelm/kelm.conf", {kExpert}, "Path of the global configuration file."));
  defs.push_back(text("static-dir", "/usr/share/vozarerid/static", {kMain},
                      "Directory of the static web files; the page templates lie in its subdirectory 'templates'."));
  // Network and HTTP (first part)
  defs.push_back(list("networks", ValueType::network_address_or_domain, Value(List{}), {kMain},
                      "Networks and domains whose clients may connect; empty allows every client."));
  defs.push_back(list("admin-networks", ValueType::network_address_or_domain, Value(List{}), {kMain},
                      "Networks and domains from which administrators may connect; empty allows every address."));
  // The prefix lengths /32 and /128 cover exactly one IPv4 and one IPv6 address, so the default
  // names the two loopback addresses and no wider network.
  defs.push_back(list("trusted-proxies", ValueType::network_address, texts({"127.0.0.1/32", "::1/128"}), {kMain},
                      "Reverse proxies whose forwarded client address is taken as the client address."));
  // Logging
  defs.push_back(choice("log-mode", choices_of({"redis", "local"}), "redis", {kMain},
                        "'redis': central logging through the Redis log stream; 'local': standard error only."));
  defs.push_back(level("log-level", log_level_default, {kMain}, "General log level (0 to 9)."));
  defs.push_back(text("log-levels", "", {kExpert},
                      "Levels of single loggers: entries '<logger-regex>:<level>' separated by ','."));
  defs.push_back(text("log-file", std::string(LOG_DIR) + "/vozarerid/%m.log", {kMain},
                      "Path of the log files; '%m' stands for the client address, giving one file per client."));
  defs.push_back(switch_option("symlink-logs", true, {kMain},
                               "With one log file per client, also link it under the client's FQDN."));
  defs.push_back(decimal("max-log-size", 5.0, {kMain},
                         "Size in megabytes at which a log file is rotated; 0 means no limit."));
  defs.push_back(integer("keep-rotated-logs", 1, {kMain}, "Rotated files kept per log file."));
  defs.push_back(level("log-level-file", log_level_file_default, {kMain}, "Level of the log files (0 to 9)."));
  defs.push_back(text("log-format-file",
                      "[%(kelmlevel)d] [%(asctime)s.%(msecs)03d] [%(contextstring)-15s] %(message)s   "
                      "(%(filename)s:%(lineno)d)",
                      {kMain}, "Line format of the log files."));
  // This entry is in the group "all" instead of the main group. Its default follows the
  // sub-command together with the general level, unlike the file level, which is 0 for every
  // sub-command.
  defs.push_back(level("log-level-stderr", log_level_default, {kAll}, "Level of standard error (0 to 9).")
                     .short_flag("-l"));
  defs.push_back(text("log-format-stderr",
                      "%(log_color)s[%(kelmlevel)d] [%(asctime)s.%(msecs)03d]%(reset)s [%(contextstring)-15s] "
                      "%(message)s   (%(filename)s:%(lineno)d)",
                      {kMain}, "Line format of standard error."));
  defs.push_back(integer("log-max-msg-len", 5000, {kExpert}, "Longest message text sent into the Redis log stream."));
  defs.push_back(text("log-filter", Value(), {kMain, "log-viewer"},
                      "Filter on record contexts: '<ctx-name-1>=<val1>[,val2][;ctx-name-2=val3]'."));
  defs.push_back(text("monitoring-user", "monitoring", {kMain}, "User name of the external monitoring connector."));
  // Network and HTTP (addresses)
  defs.push_back(text("internal-url", Value(), {kMain},
                      "Internal address of this service; unset: '<scheme>://<FQDN>:<port>'."));
  // Null and not "" marks the address as unset. Read it with get_optional_string(), which gives no
  // value for null; get_string() would raise an error on the default.
  defs.push_back(text("external-url", Value(), {kMain},
                      "Address under which other hosts reach this service; unset: '<scheme>://<FQDN>:<port>'."));
  defs.push_back(Def("interface", ValueType::ip_address, Arity::one, "0.0.0.0", {kMain},
                     "Address to listen on; '0.0.0.0' all IPv4 interfaces, '::' all IPv6 and IPv4 interfaces."));
  defs.push_back(integer("port", DEFAULT_PORT, {kMain}, "The HTTPS port."));
  // The default key is public; installations set their own. It is registered as a secret anyway.
  defs.push_back(list("database-encryption-keys", ValueType::text,
                      Value(List{"0=5c0e92d7a1f43b86e0d5c27f9a14b3e68d02f7c59a1e4b360f8d2c7a95e13b4d"}), {kMain},
                      "Keys of the field encryption, entries '<key id>=<64 hex digits>'.")
                     .secret(SecretKind::key_entries));
  // TLS and certificates
  defs.push_back(text("ssl-trusted-certs", default_ssl_trusted_certs(), {kMain}, "File of trusted CA certificates."));
  // The value and the help text are joined from the same array, with ":" for the cipher-list
  // syntax and with spaces for reading. A change to the array therefore reaches both, and the
  // order of the array is the order of preference.
  defs.push_back(text("ssl-ciphers", fmt::format("{}", fmt::join(kDefaultTlsCiphers, ":")), {kMain},
                      fmt::format("TLS 1.2 cipher suites in the OpenSSL cipher-list syntax, in the order the server "
                                  "prefers. (default: the suites with forward secrecy and authenticated "
                                  "encryption, in this order, separated by colons: {})",
                                  fmt::join(kDefaultTlsCiphers, " "))));
  defs.push_back(text("ssl-ca-subject-cn", "kelm CA", {kMain}, "Common name of the own certificate authority."));
  defs.push_back(text("ssl-ca-key", "/etc/kelm/ssl/kelm-ca-key.pem", {kExpert}, "The CA's private key file."));
  defs.push_back(text("ssl-ca-key-passphrase", std::string(CA_KEY_DEFAULT_PASSPHRASE), {kMain}, "Passphrase of the CA key file; empty means none.")
                     .secret(SecretKind::whole));
  defs.push_back(text("ssl-ca-cert", "/etc/kelm/ssl/kelm-ca-cert.pem", {kExpert}, "The CA certificate file."));
  defs.push_back(integer("ssl-ca-cert-valid-days", 730, {kExpert}, "Validity of a new CA certificate in days."));
  // Works together with the validity above: 730 - 700 = 30, so by these defaults a new CA
  // certificate falls due about 30 days after its issue. The number has to stay below the
  // validity, or a fresh certificate would be due at once.
  defs.push_back(integer("ssl-ca-cert-renew-days", 700, {kExpert},
                         "The CA certificate is renewed when fewer days of validity remain."));
  defs.push_back(list("ssl-ca-permitted-domains", ValueType::text, Value(List{}), {kMain},
                      "DNS domains to which the CA is limited (X.509 name constraints)."));
  defs.push_back(choice("ssl-server-cert-type", choices_of({"kelm-ca", "letsencrypt", "custom-ca"}), "kelm-ca",
                        {kExpert},
                        "'kelm-ca': issued by the own CA; 'letsencrypt': obtained by ACME; 'custom-ca': files "
                        "supplied by the administrator."));
  defs.push_back(text("letsencrypt-directory-url", kLetsEncryptDirectoryUrl, {kExpert}, "The ACME directory."));
  defs.push_back(text("letsencrypt-contact-email", "", {kExpert}, "Contact address of the ACME account."));
  defs.push_back(switch_option("ssl", true, {kExpert},
                               "Serve HTTPS with the server key and certificate; false serves plain HTTP."));
  defs.push_back(text("ssl-server-key", "/etc/kelm/ssl/vozarerid-key.pem", {kExpert}, "The server's private key file."));
  defs.push_back(text("ssl-server-key-passphrase", std::string(SERVER_KEY_DEFAULT_PASSPHRASE), {kMain},
                      "Passphrase of the server key file; empty means none.")
                     .secret(SecretKind::whole));
  defs.push_back(text("ssl-server-cert", "/etc/kelm/ssl/vozarerid-cert.pem", {kExpert}, "The server certificate file."));
  defs.push_back(integer("ssl-server-cert-valid-days", 90, {kExpert},
                         "Validity in days of the server certificate and of host certificates of depot servers."));
  // With a validity of 90 days, a renewal at fewer than 30 remaining days falls about 60 days
  // after the issue. Keep this below the validity when either number changes.
  defs.push_back(integer("ssl-server-cert-renew-days", 30, {kExpert},
                         "The server certificate is renewed when fewer days remain."));
  defs.push_back(list("ssl-server-cert-sans", ValueType::text, Value(List{}), {kMain},
                      "Additional subject alternative names of the server certificate."));
  defs.push_back(integer("ssl-client-cert-valid-days", 360, {kExpert},
                         "Validity in days of host certificates issued to clients."));
  defs.push_back(integer("ssl-server-cert-check-interval", 86400, {kExpert},
                         "Seconds between the manager's server-certificate checks."));
  // Sessions and authentication
  defs.push_back(switch_option("update-ip", true, {kMain},
                               "Store a client's address in its host object after a successful login."));
  defs.push_back(integer("session-lifetime", 120, {kMain}, "Idle seconds after which a session expires."));
  defs.push_back(integer("max-auth-failures", 10, {kMain}, "Failed logins after which a client address is blocked."));
  defs.push_back(integer("auth-failures-interval", 120, {kMain}, "Seconds in which failed logins are counted."));
  defs.push_back(list("auth-allowed-groups", ValueType::str_lower, texts({"{admingroup}", "{readonly}"}), {kMain},
                      "Groups whose users may log in; '{<key>}' stands for a group of the global configuration; "
                      "empty allows every group."));
  defs.push_back(list("disabled-auth-methods", ValueType::str_lower, Value(List{}), {kMain},
                      "User authentication methods switched off.")
                     .choices(choices_of({"saml", "pam", "ldap", "database", "kelm_passwd"})));
  // Built with Def directly because text() and choice() fix the type to ValueType::text. Null
  // means no migration, and "database" is the single accepted value.
  defs.push_back(Def("database-password-hash-migration", ValueType::str_lower, Arity::one, Value(), {kMain},
                     "'database': a user without a password hash gets one at the next successful login.")
                     .choices(choices_of({"database"})));
  defs.push_back(Def("database-password-hashing-method", ValueType::str_lower, Arity::one, "argon2id", {kMain},
                     "Algorithm of new password hashes.")
                     .choices(choices_of({"sha512", "bcrypt", "argon2id"})));
  defs.push_back(Def("multi-factor-auth", ValueType::str_lower, Arity::one, "inactive", {kMain},
                     "Multi-factor authentication.")
                     .choices(choices_of({"inactive", "totp_optional", "totp_mandatory"})));
  // The number counts in both directions: 0 accepts the current code alone, 1 accepts three codes
  // (one earlier, the current, one later), and n accepts 2n + 1.
  defs.push_back(integer("totp-tolerance", 0, {kMain}, "Number of earlier and of later TOTP codes also accepted."));
  // The default is null and not an empty list. get_string_list() returns an empty vector for both,
  // so code that has to tell "not set" from "set to nothing" must look at get() instead.
  defs.push_back(list("client-cert-auth", ValueType::text, Value(), {kExpert},
                      "Kinds of peers that must present a TLS client certificate.")
                     .choices(choices_of({"client", "depot", "user"})));
  defs.push_back(text("saml-idp-entity-id", Value(), {kMain}, "Entity id of the SAML identity provider."));
  defs.push_back(text("saml-idp-x509-cert", Value(), {kMain}, "The identity provider's X.509 certificate in Base64."));
  defs.push_back(text("saml-idp-sso-url", Value(), {kMain}, "Address to which authentication requests are sent."));
  defs.push_back(text("saml-idp-slo-url", Value(), {kMain}, "Address to which logout requests are sent."));
  defs.push_back(switch_option("saml-sp-client-signature", false, {kMain},
                               "Sign messages and assertions of this service provider."));
  defs.push_back(switch_option("saml-encrypted-assertions", false, {kMain}, "Request encrypted assertions."));
  defs.push_back(text("saml-sp-x509-cert", Value(), {kMain}, "This service provider's X.509 certificate in Base64."));
  defs.push_back(text("saml-sp-private-key", Value(), {kMain}, "This service provider's private key in Base64.")
                     .secret(SecretKind::whole));
  defs.push_back(list("saml-role-group-mappings", ValueType::text, Value(List{}), {kMain},
                      "Entries '<role>=<group>' mapping identity-provider roles to groups."));
  defs.push_back(switch_option("saml-slo", false, {kMain}, "Start SAML single logout at logout."));
  defs.push_back(integer("client-block-time", 120, {kMain}, "Seconds a blocked client address stays blocked."));
  // The name is given explicitly because it has the plural "SESSIONS": the rule would turn this
  // key into VOZARERID_MAX_SESSION_PER_IP.
  defs.push_back(integer("max-session-per-ip", 30, {kMain}, "Live sessions per client address.")
                     .env("VOZARERID_MAX_SESSIONS_PER_IP"));
  defs.push_back(list("max-sessions-excludes", ValueType::text, texts({"127.0.0.1", "::1"}), {kExpert},
                      "Addresses without the session limit."));
  defs.push_back(text("min-vestrel-version", "4.3.2.18", {kMain},
                      "The oldest version of the management console that may connect."));
  defs.push_back(list("allowed-user-agents", ValueType::text, Value(List{}), {kMain},
                      "User agents allowed to connect; empty allows all."));
  // Metrics, start-up and health checks
  defs.push_back(switch_option("collect-metrics", true, {kMain}, "Collect metrics into Redis time series."));
  defs.push_back(list("disabled-metrics", ValueType::text, Value(), {kMain}, "Metrics switched off.")
                     .choices(choices_of(kAllMetricIds)));
  defs.push_back(switch_option("check-running", true, {kExpert}, "Refuse to start while another manager process runs."));
  // The choices are the words collected at the top of the function, "all" first. std::move leaves
  // skip_setup without usable content.
  defs.push_back(list("skip-setup", ValueType::text, Value(), {kMain, "setup"}, "Setup tasks to skip.")
                     .choices(std::move(skip_setup)));
  defs.push_back(list("checks", ValueType::text, Value(), {kMain, "health-check"},
                      "Ids of the checks to run; unset runs all."));
  defs.push_back(list("skip-checks", ValueType::text, Value(), {kMain, "health-check"}, "Ids of checks not to run."));
  defs.push_back(flag("list", {"health-check"}, "List the available checks.").no_env());
  // The key is too general for the rule, which would give VOZARERID_FORMAT; the explicit name says
  // which format is meant.
  defs.push_back(choice("format", choices_of({"cli", "checkmk", "nagios", "zabbix", "json"}), "cli",
                        {kMain, "health-check"}, "Output format of the health check.")
                     .env("VOZARERID_HEALTH_CHECK_FORMAT"));
  defs.push_back(integer("health-check-interval", 86400, {kMain, "health-check"},
                         "Seconds between the manager's scheduled health checks."));
  // Redis, MySQL, Grafana
  defs.push_back(text("mysql-internal-url", Value(), {kMain},
                      "The database connection in URL form; overrides the settings of 'mysql.conf'.")
                     .secret(SecretKind::url_password));
  // The default leaves 90 - 60 = 30 seconds above the lock wait time-out. At 60 or less, the
  // client could give up before the server reports the lock failure, and the statement would then
  // end in the database error instead of a retry.
  defs.push_back(integer("mysql-read-timeout", 90, {kExpert},
                         "Seconds a database statement may wait for the server's next answer before it fails "
                         "with a database error; 0 is no limit. Above the sessions' lock wait time-out (60 s), "
                         "whose failures are retried."));
  defs.push_back(integer("mysql-write-timeout", 60, {kExpert},
                         "Seconds a database statement may wait to send to the server before it fails with a "
                         "database error; 0 is no limit."));
  defs.push_back(text("redis-internal-url", "redis://localhost", {kMain}, "The Redis connection in URL form.")
                     .secret(SecretKind::url_password));
  defs.push_back(text("redis-prefix", "vozarerid", {kExpert}, "Prefix of every Redis key."));
  defs.push_back(integer("redis-max-connections", 32, {kExpert},
                         "Connections per Redis pool (each event loop of a process has its own); callers wait "
                         "for a free one when all are in use. 0 is no limit."));
  defs.push_back(text("grafana-internal-url", "http://localhost:3000", {kMain}, "Grafana's address as the daemon calls it.")
                     .secret(SecretKind::url_password));
  defs.push_back(text("grafana-external-url", "/grafana", {kMain}, "Grafana's address as browsers reach it."));
  defs.push_back(switch_option("grafana-verify-cert", true, {kMain}, "Verify Grafana's TLS certificate."));
  defs.push_back(text("grafana-data-source-url", Value(), {kMain},
                      "Address under which Grafana reaches the daemon's data source; unset: "
                      "'<scheme>://<FQDN>:<port>'."));
  defs.push_back(integer("restart-worker-mem", 0, {kMain},
                         "Resident memory in megabytes above which a worker is restarted; 0 switches this off."));
  defs.push_back(integer("max-backup-age", 24, {kMain}, "The oldest acceptable age in hours of the last backup."));
  defs.push_back(boolean("welcome-page", true, {kMain}, "'/' leads to the welcome page when true, to '/admin' when false."));
  defs.push_back(boolean("zeroconf", true, {kMain}, "Announce the service by DNS-SD."));
  defs.push_back(flag("ex-help", {kExpert}, "Show the help with the expert options and exit.").no_env());
  // Diagnosis and expert settings
  defs.push_back(list("debug-options", ValueType::text, Value(), {kExpert}, "Debug options.")
                     .choices(choices_of({"rpc-log", "rpc-error-log", "prod-dep-log", "event-loop-debug"})));
  defs.push_back(list("development-options", ValueType::text, Value(), {kExpert}, "Development options.")
                     .choices(choices_of({"delay-get-session", "no-memory-cleanup", "template-native-escaping"})));
  defs.push_back(list("profiler", ValueType::text, Value(), {kExpert}, "Profilers of the request handling; they slow "
                      "every request.")
                     .choices(choices_of({"call-profiler", "memory-tracer"})));
  defs.push_back(text("node-name", default_node_name(), {kExpert},
                      "Name of this server in worker ids, Redis keys, log streams and metrics."));
  defs.push_back(integer("executor-workers", 16, {kExpert}, "Threads of a worker's pool for blocking work."));
  defs.push_back(choice("websocket-protocol",
                        choices_of({"wsproto_vozarerid", "websockets_vozarerid", "wsproto", "websockets",
                                    "websockets-sansio"}),
                        "wsproto_vozarerid", {kExpert},
                        "WebSocket protocol implementation; TLS client-certificate authentication works only with "
                        "the default."));
  defs.push_back(integer("websocket-open-timeout", 30, {kExpert}, "Seconds allowed to open a WebSocket."));
  defs.push_back(integer("websocket-queue-size", 32, {kExpert}, "Received WebSocket messages held at most."));
  defs.push_back(integer("websocket-ping-interval", 15, {kExpert}, "Seconds between the server's WebSocket pings."));
  defs.push_back(integer("websocket-ping-timeout", 10, {kExpert}, "Seconds to wait for the answer to a ping."));
  // 16 << 20 is 16,777,216 bytes, or 16 MiB. The shift is done on a 64-bit value, as in the other
  // byte limits below.
  defs.push_back(integer("messagebus-max-message-size", std::int64_t{16} << 20, {kExpert},
                         "Largest message in bytes that a message-bus connection may send; a larger WebSocket "
                         "message closes the connection."));
  defs.push_back(integer("messagebus-max-channels-per-request", 100, {kExpert},
                         "Channels that one message-bus subscription request may name."));
  defs.push_back(integer("messagebus-max-channels-per-connection", 500, {kExpert},
                         "Channels that one message-bus connection may subscribe at once."));
  defs.push_back(integer("messagebus-max-connections-per-session", 50, {kExpert},
                         "Message-bus connections that one session may hold open at once over all workers "
                         "(0: no limit)."));
  defs.push_back(integer("messagebus-max-connections-per-address", 1000, {kExpert},
                         "Message-bus connections that one client address may hold open at once over all workers "
                         "(0: no limit)."));
  defs.push_back(integer("messagebus-max-unread-bytes-per-connection", std::int64_t{16} << 20, {kExpert},
                         "Bytes that one message-bus connection may write into session channels that nobody reads; "
                         "such channels are removed when it closes."));
  // 1 << 30 is 1,073,741,824 bytes, or 1 GiB.
  defs.push_back(integer("file-transfer-max-bytes-per-user", std::int64_t{1} << 30, {kExpert},
                         "Bytes that the files of one user other than an administrator may hold in the "
                         "file-transfer store; a larger upload is refused (0: no limit)."));
  defs.push_back(integer("socket-backlog", 4096, {kExpert}, "Queue length of pending connections."));
  // 4 << 30 is 4,294,967,296 bytes, or 4 GiB, which does not fit into a 32-bit int. The
  // std::int64_t operand is required here: with a plain 4 the shift would overflow.
  defs.push_back(integer("http-body-limit", std::int64_t{4} << 30, {kExpert},
                         "Largest request body in bytes accepted with credentials or a logged-in session."));
  defs.push_back(integer("http-body-limit-unauthenticated", 65536, {kExpert},
                         "Largest request body in bytes accepted without credentials or a logged-in session."));
  defs.push_back(integer("http-body-timeout", 60, {kExpert},
                         "Seconds a request body may take as a whole, and each wait for more of it; with verified "
                         "credentials the whole may take longer while the body keeps coming."));
  defs.push_back(integer("max-connections-per-ip", 1000, {kExpert},
                         "Open connections of one client address that the daemon accepts, all workers together; 0 switches this off."));
  defs.push_back(integer("max-handshakes-in-progress", 64, {kExpert},
                         "TLS handshakes that one worker works on at once; further connections wait in the "
                         "listening socket's backlog until one is done (0: no limit)."));
  defs.push_back(integer("tls-handshake-timeout", 10, {kExpert},
                         "Seconds a TLS handshake may take before its connection is dropped."));
  defs.push_back(integer("rlimit-nofile", 20000, {kExpert}, "Open-files limit that setup ensures."));
  defs.push_back(decimal("log-slow-async-callbacks", 0.0, {kExpert},
                         "Log event-loop callbacks that run this many seconds or longer; 0 switches this off.")
                     .metavar("THRESHOLD"));
  defs.push_back(list("addon-dirs", ValueType::text, texts({ADDON_DIR, VAR_ADDON_DIR}), {kExpert},
                      "Directories searched for add-ons."));
  defs.push_back(decimal("jsonrpc-time-to-cache", 0.5, {kExpert}, "Deprecated; has no effect."));
  defs.push_back(list("disabled-features", ValueType::text, Value(), {kMain}, "Features switched off.")
                     .choices(choices_of({"status-page", "public-folder", "rpc-interface", "messagebus_terminal",
                                          "terminal", "messagebus_terminal_client", "messagebus_execute_process",
                                          "messagebus_execute_process_client"})));
  defs.push_back(text("admin-interface-terminal-shell", "/bin/bash", {kMain}, "Shell of the administration terminal."));
  defs.push_back(switch_option("allow-host-key-only-auth", false, {kExpert},
                               "Clients may log in with their host key alone."));
  defs.push_back(switch_option("recover-clients", false, {kExpert},
                               "A client agent unknown to the database gets a new host object at login (emergency "
                               "mode)."));
  // The default false stands for "not in maintenance mode" and differs from a list, even an empty
  // one. Check for false before reading the addresses: get_string_list() maps null to an empty
  // list, but on false as_list() raises an error.
  defs.push_back(list("maintenance", ValueType::text, Value(false), {kMain},
                      "Start in maintenance mode; the given addresses and networks stay allowed besides the "
                      "loopback addresses."));
  defs.push_back(switch_option("delete-locks", false, {kMain, "setup", "backup", "restore"},
                               "Delete all named Redis locks at start."));
  defs.push_back(switch_option("provide-deprecated-methods", true, {kMain}, "Offer the deprecated JSON-RPC methods."));
  defs.push_back(switch_option("http-security-headers", true, {kMain}, "Send security headers in HTTP answers."));
  defs.push_back(text("cors-origin", Value(), {kMain},
                      "Value of the Access-Control-Allow-Origin header; unset: determined per request."));
  defs.push_back(switch_option("shared-service-connection", true, {kExpert},
                               "One service connection per process for all purposes on a depot server."));
  // Both setup credentials have explicit names containing "SETUP"; the rule would give
  // VOZARERID_ADMIN_USER and VOZARERID_ADMIN_PASSWORD. An explicit name also survives
  // build(false), should an entry move to the sub-command table.
  defs.push_back(text("admin-user", Value(), {"setup"}, "Administrator account that setup uses.")
                     .env("VOZARERID_SETUP_ADMIN_USER"));
  defs.push_back(text("admin-password", Value(), {"setup"}, "Password of the administrator account.")
                     .env("VOZARERID_SETUP_ADMIN_PASSWORD")
                     .secret(SecretKind::whole));
  // False when absent, true when given alone, and otherwise the text that follows, so a reader has
  // to expect a bool or a text.
  defs.push_back(optional_text("clear-cache", Value(false), Value(true), {"health-check"},
                               "Clear the cache of check results first.")
                     .no_env());
  defs.push_back(list("add-config-files", ValueType::text, Value(List{}), {"backup"},
                      "Further files, or directories taken recursively, that a backup includes."));

  std::vector<OptionDef> out;
  out.reserve(defs.size());
  // build(true) applies the naming rule to the entries that have no setting of their own. The
  // std::move is needed because build() accepts an rvalue only; defs is left with spent entries
  // and dropped.
  for (auto& def : defs) out.push_back(std::move(def).build(true));
  return out;
}

// Prepares an argument that is recognised by its place. The attribute is written with underscores
// already, as in "backup_file". The result still carries a "--" flag and is not marked positional:
// the caller has to set positional and clear the flags after build().
Def positional(std::string attribute, std::string metavar, Arity arity, Value def, std::string help) {
  Def d(std::move(attribute), ValueType::text, arity, std::move(def), {}, std::move(help));
  // d is a named variable, so it must be moved explicitly before the rvalue-only metavar() can be
  // called.
  return std::move(d).metavar(std::move(metavar));
}

// The options and arguments that only sub-commands have, in the order of their help.
std::vector<OptionDef> sub_command_options(std::string_view sub_command) {
  // The two families differ on purpose of their entries: "backup-info" takes a password but has no
  // "quiet", while "diagnostic-data" has "quiet" but takes no password.
  const std::vector<std::string> backup_family{"backup", "backup-info", "backup-extract", "restore"};
  const std::vector<std::string> quiet_family{"diagnostic-data", "backup", "backup-extract", "restore"};
  // One definition with the sub-commands it belongs to. The two marks are held here because Def
  // has no setter for them; the loop at the end copies them into the finished definition.
  struct Entry {
    std::vector<std::string> sub_commands;
    Def def;
    bool positional = false;
    bool required = false;
  };
  std::vector<Entry> entries;
  // The order of the calls is the order in the help. Passing true for positional is essential for
  // arguments made by positional(); without it they would end up as ordinary options with a "--"
  // flag.
  auto add = [&entries](std::vector<std::string> subs, Def def, bool positional = false, bool required = false) {
    entries.push_back(Entry{std::move(subs), std::move(def), positional, required});
  };
  add({"setup"}, flag("non-interactive", {"setup"}, "Ask no questions."));
  add({"setup"}, flag("configure-mysql", {"setup"}, "Configure the database connection."));
  add({"setup"}, flag("configure-saml", {"setup"}, "Configure SAML authentication."));
  add({"setup"}, flag("register-depot", {"setup"}, "Register this server as a depot server."));
  // The value can be a whole JSON object, so it is secret as a whole. The states false and true
  // for "absent" and "given alone" carry no text, and secret_texts() skips both.
  add({"setup"}, optional_text("unattended", Value(false), Value(true), {"setup"},
                               "Run unattended; with a value: a JSON object of unattended settings.")
                     .metavar("UNATTENDED_CONFIG")
                     .secret(SecretKind::whole));
  // Here null means absent and true means given alone. The "password" entry further down uses null
  // for the opposite case, so the two must not be read by the same test.
  add({"setup"}, optional_text("set-depot-user-password", Value(), Value(true), {"setup"},
                               "Set the depot user's password (asked for when not given).")
                     .secret(SecretKind::whole));
  add({"setup"}, optional_text("rename-server", Value(false), Value(true), {"setup"},
                               "Rename this server (to the host id of the global configuration when no id is given).")
                     .metavar("NEW_SERVER_ID"));
  add({"health-check"}, flag("detailed", {"health-check"}, "Print the details of every check."));
  add({"health-check"}, optional_text("upgrade-check", Value(false), Value(true), {"health-check"},
                                      "Check for upgrade issues only; with a value: the version to check an upgrade to."));
  add({"health-check"}, flag("documentation", {"health-check"}, "Print the description of every check.").alias("--docs"));
  add({"diagnostic-data"}, positional("target", "TARGET", Arity::optional, Value(),
                                      "File or directory to write; the extension chooses the compression."),
      true);
  // False means no password, null means that the flag stood alone and the password has to be asked
  // for, and a text is the password itself. The groups are empty because four sub-commands share
  // the entry; the loop below fills in the current one.
  add(backup_family, optional_text("password", Value(false), Value(), {},
                                   "Encrypt or decrypt with a password (asked for when not given).")
                         .secret(SecretKind::whole));
  add(quiet_family, flag("quiet", {}, "Show only errors."));
  add({"backup"}, flag("no-maintenance", {"backup"}, "Back up without maintenance mode."));
  add({"backup"}, flag("no-config-files", {"backup"}, "Leave the configuration files out."));
  add({"backup"}, flag("no-redis-data", {"backup"}, "Leave the Redis data out."));
  // "overwrite" is defined again for "backup-extract" with another help text. The two do not meet,
  // since the loop below keeps just the entries of one sub-command; the same goes for
  // "backup_file".
  add({"backup"}, flag("overwrite", {"backup"}, "Overwrite an existing backup file."));
  add({"backup"}, positional("backup_target", "BACKUP_TARGET", Arity::optional, Value(),
                             "File or directory to write; the extensions choose encoding, compression and "
                             "encryption."),
      true);
  // The two marks at the end are positional and required. Arity::one with required goes with a
  // null default, since a value has to be given; "backup_target" has Arity::optional and leaves
  // required false.
  add({"backup-info"}, positional("backup_file", "BACKUP_FILE", Arity::one, Value(), "The backup to describe."),
      true, true);
  add({"backup-extract"}, positional("backup_file", "BACKUP_FILE", Arity::one, Value(), "The backup to extract."),
      true, true);
  add({"backup-extract"}, positional("extract_dir", "EXTRACT_DIR", Arity::one, Value(),
                                     "The directory to extract into."),
      true, true);
  add({"backup-extract"}, flag("overwrite", {"backup-extract"}, "Overwrite existing files."));
  add({"restore"}, flag("config-files", {"restore"}, "Restore the configuration files."));
  add({"restore"}, flag("redis-data", {"restore"}, "Restore the Redis data."));
  add({"restore"}, flag("ignore-errors", {"restore"}, "Continue after errors."));
  add({"restore"}, flag("no-hw-audit", {"restore"}, "Leave the hardware inventory out."));
  add({"restore"}, flag("no-sw-audit", {"restore"}, "Leave the software inventory out."));
  // The one entry of this function with a variable: build(false) drops names made by the rule but
  // keeps this explicit one. The default "backup" is the special word described in the help, not a
  // server id.
  add({"restore"}, text("server-id", "backup", {"restore"},
                        "The server id to set: an id, 'local' (the host id of the global configuration) or 'backup' "
                        "(the id of the server that made the backup).")
                       .env("VOZARERID_SERVER_ID"));
  add({"restore"}, positional("backup_file", "BACKUP_FILE", Arity::one, Value(), "The backup to restore."), true,
      true);
  add({"test"}, positional("test_function", "TEST_FUNCTION", Arity::one, Value(),
                           "The TEST_FUNCTION to run: pam_auth: Try to authenticate a user with pam. "
                           "ldap_auth: Try to authenticate a user with ldap.")
                    .choices(choices_of({"pam_auth", "ldap_auth"})),
      true, true);
  // Null means that neither choice was made, so read this with get_optional_string().
  add({"set-config"}, choice("on-change", choices_of({"reload", "restart"}), Value(), {"set-config"},
                             "Reload or restart the running daemon when a value changed."));
  // Not required, and the default is an empty list, so a call without entries yields an empty list
  // and not null.
  add({"set-config"}, positional("config", "CONFIG", Arity::list, Value(List{}),
                                 "Entries '<option>=<value>', such as 'log-level = 6'."),
      true);

  std::vector<OptionDef> out;
  for (auto& entry : entries) {
    // Keeps the entries that name this sub-command. For "backup-info" that leaves "password" and
    // "backup_file".
    if (std::find(entry.sub_commands.begin(), entry.sub_commands.end(), sub_command) == entry.sub_commands.end()) {
      continue;
    }
    // False switches the naming rule off, so just the entries with env() keep a variable. The
    // definition is moved out of the entry, but its sub_commands and marks stay usable for the
    // lines below.
    OptionDef def = std::move(entry.def).build(false);
    // Entries shared by a family have no group of their own: "quiet" gets the group "restore" when
    // the table is built for "restore".
    if (def.help_groups.empty()) def.help_groups = {std::string(sub_command)};
    // Records the whole family and not just the current sub-command, so "password" lists four
    // names in each of their tables.
    def.sub_commands = entry.sub_commands;
    if (entry.positional) {
      def.positional = true;
      def.required = entry.required;
      // The constructor had added a flag such as "--backup_file". Clearing it keeps find_flag()
      // from matching the argument as an option.
      def.flags.clear();
      def.help_groups = {std::string(sub_command)};
    }
    out.push_back(std::move(def));
  }
  return out;
}

// Builds the argument that stands in for a sub-command's own entries when no sub-command is given.
// It goes through the same finishing steps as a positional entry above: mark it, clear the flag,
// set the group.
OptionDef action_argument() {
  Choices actions;
  for (auto action : VOZARERID_ACTIONS) actions.emplace_back(action);
  OptionDef def = positional("action", "ACTION", Arity::optional, "start",
                             "The action to perform (default: start).")
                      .choices(std::move(actions))
                      .build(false);
  def.positional = true;
  def.flags.clear();
  def.help_groups = {kMain};
  return def;
}

// Changes ASCII letters by arithmetic, so the result does not depend on the locale; other
// characters, such as digits, pass unchanged. "saml-idp-x509-cert" becomes "SAML_IDP_X509_CERT".
std::string upper_with_underscores(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '-') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Has to follow the same replacement as attribute_name(), because option values are stored and
// looked up under that form: "log-level" gives "log_level".
std::string OptionDef::attribute() const {
  std::string out = key;
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string OptionDef::display_metavar() const {
  // A metavar given in the table wins: "run-as-user" shows "USER", while "log-file" has none and
  // shows "LOG_FILE".
  if (!metavar.empty()) return metavar;
  return upper_with_underscores(key);
}

std::string OptionDef::display_name() const {
  // Positional arguments have no flags left to join, so without this case their name would be
  // empty.
  if (positional) return display_metavar();
  std::string out;
  for (const auto& flag : flags) {
    if (!out.empty()) out += '/';
    out += flag;
  }
  return out;
}

// Finds an option by its key with hyphens, "log-level". Positional arguments are passed over;
// find() reaches them by attribute. The pointer refers into the options vector, so it is valid
// only while the table lives and that vector is not changed.
const OptionDef* OptionTable::find_key(std::string_view key) const {
  for (const auto& option : options) {
    if (!option.positional && option.key == key) return &option;
  }
  return nullptr;
}

// Compares the whole flag including its dashes, so "--log-level=5" matches nothing and the caller
// has to split off the value first. Short flags and aliases match as well as the long flag.
const OptionDef* OptionTable::find_flag(std::string_view flag) const {
  for (const auto& option : options) {
    if (std::find(option.flags.begin(), option.flags.end(), flag) != option.flags.end()) return &option;
  }
  return nullptr;
}

// Unlike find_key(), this includes positional arguments. The attribute is derived anew for each
// option compared.
const OptionDef* OptionTable::find_attribute(std::string_view attribute) const {
  for (const auto& option : options) {
    if (option.attribute() == attribute) return &option;
  }
  return nullptr;
}

// Accepts both spellings: "log-level" is found as a key, and "log_level" fails there and is found
// as an attribute. "backup_file" is also found in the second step, since find_key() passes over
// positional arguments. Null is returned if both fail.
const OptionDef* OptionTable::find(std::string_view name) const {
  if (const auto* option = find_key(name)) return option;
  return find_attribute(name);
}

bool is_sub_command(std::string_view word) {
  return std::find(VOZARERID_SUB_COMMANDS.begin(), VOZARERID_SUB_COMMANDS.end(), word) != VOZARERID_SUB_COMMANDS.end();
}

// An absent sub-command is valid and gives the daemon's table; an unknown one is an error and is
// rejected before anything is built. The sub-command also influences the shared options, whose
// log-level defaults depend on it.
OptionTable build_option_table(std::optional<std::string_view> sub_command) {
  if (sub_command && !is_sub_command(*sub_command)) {
    throw kelm::exceptions::ValueError("Invalid sub-command: " + kelm::types::quote(*sub_command));
  }
  OptionTable table;
  // Copies the text, because the parameter is only a view and the table may outlive it.
  if (sub_command) table.sub_command = std::string(*sub_command);
  table.options = main_options(sub_command);
  if (sub_command) {
    auto extra = sub_command_options(*sub_command);
    // Options first, then the positional arguments, each group in its own order.
    for (auto& option : extra) {
      // The first pass moves the options out and leaves the positional arguments in place for the
      // second. A single pass would mix them: for "backup-extract", "overwrite" is defined after
      // "extract_dir" but has to come before it.
      if (!option.positional) table.options.push_back(std::move(option));
    }
    for (auto& option : extra) {
      if (option.positional) table.options.push_back(std::move(option));
    }
  } else {
    // Appended last, so here too the positional argument follows the options.
    table.options.push_back(action_argument());
  }
  return table;
}

std::string default_env_name(std::string_view key) { return "VOZARERID_" + upper_with_underscores(key); }

// Returns the texts within a value that must be kept confidential, according to the option's
// secret kind. A list is examined element by element, and the result may be empty or hold two
// forms of one password.
std::vector<std::string> secret_texts(const OptionDef& option, const Value& value) {
  std::vector<std::string> out;
  // Null and bool are states such as "absent" or "given alone", not secrets. Turning them into
  // text would make a word like "true" count as confidential.
  if (option.secret == SecretKind::none || value.is_null() || value.is_bool()) return out;
  std::vector<std::string> items;
  if (value.is_list()) {
    for (const auto& element : value.as_list()) {
      if (!element.is_null() && !element.is_bool()) items.push_back(kelm::types::to_text(element));
    }
  } else {
    items.push_back(kelm::types::to_text(value));
  }
  for (const auto& item : items) {
    switch (option.secret) {
      case SecretKind::whole:
        // An empty text is left out, since it occurs in every string and would match everywhere if
        // searched for.
        if (!item.empty()) out.push_back(item);
        break;
      case SecretKind::key_entries: {
        // Splits at the first "=", so "7=ab12" gives "ab12" and the key id is not treated as
        // secret. An entry without "=" counts as a key in full.
        const auto eq = item.find('=');
        std::string key = eq == std::string::npos ? item : item.substr(eq + 1);
        // Trims blanks and tabs on both sides: " ab " becomes "ab " here and "ab" on the next
        // line. If nothing but blanks is left, npos as the length erases everything.
        key.erase(0, key.find_first_not_of(" \t"));
        // On an empty key find_last_not_of() gives npos, and npos + 1 wraps to 0, so the call
        // erases from the start and stays within range.
        key.erase(key.find_last_not_of(" \t") + 1);
        if (!key.empty()) out.push_back(key);
        break;
      }
      case SecretKind::url_password: {
        const auto url = boost::urls::parse_uri_reference(item);
        // A text that does not parse as a URL, or a URL without a password, adds nothing. The
        // break leaves the switch alone, so the loop goes on with the next item.
        if (!url || !url->has_password()) break;
        const std::string password(url->encoded_password());
        if (password.empty()) break;
        out.push_back(password);
        // Both forms are returned, since the password can appear as written in the URL or as used
        // for a login: "p%40ss" also gives "p@ss". If decoding changes nothing, the second form is
        // left out as a duplicate.
        const std::string decoded = kelm::utils::percent_decode(password);
        if (decoded != password) out.push_back(decoded);
        break;
      }
      // Cannot be reached, because this kind returned at the top; it is listed so that the switch
      // covers it.
      case SecretKind::none: break;
    }
  }
  return out;
}

// Chooses the system's CA bundle if it exists as a regular file, and otherwise the default path
// built into the TLS library. The result is a path; that the fallback file exists is not checked.
std::string default_ssl_trusted_certs() {
  // Looked up once per fixed-path root: the lookup logs, and the table is built at every parse.
  static std::mutex mutex;
  // Holds the root and the path found for it. There is room for one pair, so going back to an
  // earlier root means a new lookup.
  static std::optional<std::pair<std::string, std::string>> cached;
  // Held during the whole lookup, so threads arriving together wait for one result instead of each
  // searching and logging.
  std::lock_guard lock(mutex);
  const std::string root = kelm::utils::fixed_path_root();
  if (cached && cached->first == root) return cached->second;
  // The fallback is set first, so it stands both when the lookup throws and when the path it
  // reports is not a regular file.
  std::string path = X509_get_default_cert_file();
  try {
    const auto info = kelm::config::get_system_ca_cert_info();
    // The check is made on the path mapped by fixed_path(), but the unmapped path is returned, so
    // whoever opens the file has to apply the mapping again.
    if (kelm::system::is_regular_file(kelm::utils::fixed_path(info.ca_cert_path))) path = info.ca_cert_path;
  } catch (const std::exception& error) {
    // A failed lookup is no error for the caller, because the fallback is already in place.
    kelm::logging::logger().debug("Using the TLS library's CA bundle: {}", error.what());
  }
  // The fallback is cached as well, so a failed lookup is not tried again while the root stays the
  // same.
  cached = {root, path};
  return path;
}

}  // namespace vozarerid::config
