/*
 * Turns a host's global configuration and a caller's options into the settings of a ServiceClient,
 * and can log the client in. Explicit options come first and configuration values fill the gaps;
 * then rules for two server roles may add the server CA file, strict verification and a TLS client
 * certificate. Those rules depend on the final address and CA file, so both are settled before the
 * certificate lookup runs. get_service_client builds its client from service_client_options, while
 * BackendManager has a fixed option set of its own and connects during construction.
 */
#include "common/client/service_client_factory.hpp"

#include <errno.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/config/paths.hpp"
#include "common/config/vozarerid_config.hpp"
#include "common/logging/logger.hpp"
#include "common/types/value.hpp"
#include "common/utils/fixed_paths.hpp"

namespace kelm::client {
namespace {

logging::KELMLogger& factory_log() { return logging::get_logger("kelm.client"); }

std::string program_name() { return program_invocation_short_name; }

// The error_code overload keeps a failing lookup, such as an unreadable directory, from throwing;
// it counts as a missing file.
bool file_exists(const std::optional<std::string>& file) {
  std::error_code error;
  return file && !file->empty() && std::filesystem::exists(*file, error);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

ServiceClientOptions service_client_options(config::KelmConfig& kelm_config, const ServiceClientFactoryOptions& options) {
  ServiceClientOptions result;
  result.user_agent = options.user_agent.value_or(
      fmt::format("service-client/{}/{}", config::kCommonLibraryVersion, program_name()));

  std::optional<std::string> service_url = non_empty(kelm_config.get_text("service", "url"));
  if (service_url) service_url = normalize_service_address(*service_url).base_url;
  std::optional<std::string> address = service_url;
  if (options.address && !options.address->empty()) address = normalize_service_address(*options.address).base_url;

  std::string verify = options.verify.value_or("kelm_ca");
  std::optional<std::string> ca_cert_file = options.ca_cert_file;
  std::optional<bool> client_cert_auth = options.client_cert_auth;

  const std::string server_role = kelm_config.get_text("host", "server-role");
  // The role alone is not enough: the client must also be talking to the configured service or to
  // a local address. Without any address the block is skipped.
  if ((server_role == "configserver" || server_role == "depotserver") && address &&
      (address == service_url || is_local_address(*address))) {
    const std::string server_ca_file = utils::fixed_path(config::paths::kKelmCaCertFile);
    if (!ca_cert_file && file_exists(server_ca_file)) ca_cert_file = server_ca_file;
    // This also applies when the caller named the server CA file explicitly. It replaces any other
    // requested mode except accept_all.
    if (verify != "accept_all" && ca_cert_file == server_ca_file) verify = "strict_check";
    if (!client_cert_auth) client_cert_auth = true;
  }
  // Tests whether the option is set, not its value, so an explicit false from the caller survives
  // both this rule and the role rule.
  if (options.client_key_file && ca_cert_file && !client_cert_auth) client_cert_auth = true;

  result.client_cert_file = options.client_cert_file;
  result.client_key_file = options.client_key_file;
  result.client_key_password = options.client_key_password;
  // One missing half is enough to ask the daemon, because a key is of use only with its matching
  // certificate.
  if (client_cert_auth.value_or(false) && (!result.client_cert_file || !result.client_key_file)) {
    const types::Map wanted{{"ssl_server_key", ""}, {"ssl_server_cert", ""}, {"ssl_server_key_passphrase", ""}};
    const types::Map settings = config::get_vozarerid_config(&wanted);
    factory_log().debug("Daemon settings for the client certificate: {}", types::repr(settings));
    const std::string key = types::to_text(*settings.find("ssl_server_key"));
    const std::string cert = types::to_text(*settings.find("ssl_server_cert"));
    // Key, certificate and passphrase are replaced together or not at all. If either file is
    // missing, the caller's values stay, even when incomplete.
    if (!key.empty() && !cert.empty() && file_exists(key) && file_exists(cert)) {
      result.client_cert_file = cert;
      result.client_key_file = key;
      result.client_key_password = types::to_text(*settings.find("ssl_server_key_passphrase"));
    }
  }

  if (address) result.address = {*address};
  // Presence decides here, not content: an empty username or password given by the caller is kept,
  // whereas an empty address falls back to the configuration.
  result.username = options.username ? options.username : non_empty(kelm_config.get_text("host", "id"));
  result.password = options.password ? options.password : non_empty(kelm_config.get_text("host", "key"));
  result.totp = options.totp;
  result.sso = options.sso;
  result.session_cookie = options.session_cookie;
  result.proxy_url = options.proxy_url;
  result.max_time_diff = options.max_time_diff;
  result.ca_cert_file = ca_cert_file;
  result.verify = {verify};
  result.session_lifetime = options.session_lifetime;
  result.connect_timeout = options.connect_timeout;
  result.jsonrpc_create_objects = options.jsonrpc_create_objects;
  result.jsonrpc_create_methods = options.jsonrpc_create_methods;
  result.maker_ca_cert_file = options.maker_ca_cert_file;
  return result;
}

std::unique_ptr<ServiceClient> get_service_client(config::KelmConfig& global, const ServiceClientFactoryOptions& options) {
  // The unique_ptr owns the client before connect() runs, so a login that throws also destroys the
  // client.
  auto client = std::make_unique<ServiceClient>(service_client_options(global, options));
  if (options.auto_connect) {
    client->connect();
    factory_log().info("Connected to {}", client->server_name());
  }
  return client;
}

namespace {

ServiceClientOptions backend_manager_options(config::KelmConfig& kelm_config, std::optional<std::string> username,
                                             std::optional<std::string> password) {
  factory_log().warning("BackendManager is deprecated, use get_service_client instead");
  ServiceClientOptions result;
  // The configured URL is passed on as it stands, without normalize_service_address, and the CA
  // file below is set without checking that it exists.
  if (auto url = non_empty(kelm_config.get_text("service", "url")); url) result.address = {*url};
  result.username = username ? username : non_empty(kelm_config.get_text("host", "id"));
  result.password = password ? password : non_empty(kelm_config.get_text("host", "key"));
  result.user_agent = fmt::format("BackendManager/{}/{}", config::kCommonLibraryVersion, program_name());
  result.ca_cert_file = utils::fixed_path(config::paths::kKelmCaCertFile);
  result.verify = {"strict_check"};
  result.jsonrpc_create_objects = true;
  result.jsonrpc_create_methods = true;
  return result;
}

}  // namespace

// The base class is built from the finished options first, so connect() runs on a complete
// ServiceClient. If it throws, no BackendManager exists.
BackendManager::BackendManager(config::KelmConfig& global, std::optional<std::string> username,
                               std::optional<std::string> password)
    : ServiceClient(backend_manager_options(global, std::move(username), std::move(password))) {
  connect();
}

}  // namespace kelm::client
