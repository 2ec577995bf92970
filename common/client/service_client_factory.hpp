#pragma once
// Service clients for the programs on a host of the system, built from the host's global
// configuration file: the service URL, the host id and key as credentials, and on a configuration
// or depot server talking to its own service the server's CA file for strict verification and the
// daemon's server certificate as TLS client certificate. The daemon itself builds its depot
// connections in its backend and calls neither of these.

#include <optional>
#include <string>

#include "common/client/service_client.hpp"
#include "common/config/kelm_config.hpp"

namespace kelm::client {

struct ServiceClientFactoryOptions {
  // Only its base address is used; none: the service URL of the global configuration.
  std::optional<std::string> address;
  // None: the host id and the host key of the global configuration.
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> totp;
  bool sso = false;
  std::optional<std::string> session_cookie;
  std::optional<std::string> proxy_url = std::string("system");
  double max_time_diff = 0.0;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  std::optional<std::string> client_key_password;
  std::optional<std::string> ca_cert_file;
  // None: kelm_ca.
  std::optional<std::string> verify;
  // None: the server-role rules decide.
  std::optional<bool> client_cert_auth;
  bool auto_connect = true;
  int session_lifetime = 150;
  double connect_timeout = 10.0;
  // None: "service-client/<library version>/<program name>".
  std::optional<std::string> user_agent;
  bool jsonrpc_create_objects = true;
  bool jsonrpc_create_methods = true;
  std::string maker_ca_cert_file = std::string(kMakerCaCertFile);
};

// `global` is the program's global configuration; programs that only read it build it without
// upgrading the file.

// The ServiceClientOptions that `get_service_client` builds a client from.
ServiceClientOptions service_client_options(config::KelmConfig& global, const ServiceClientFactoryOptions& options);

// A client for the options, logged in when `auto_connect` is set (a failed login raises its error).
std::unique_ptr<ServiceClient> get_service_client(config::KelmConfig& global,
                                                  const ServiceClientFactoryOptions& options = {});

// The older way of getting a logged-in client to the configuration server, kept for older
// scripts: strict verification against the server's CA file, the host's credentials. Its
// construction logs a deprecation warning and logs in.
class BackendManager : public ServiceClient {
 public:
  explicit BackendManager(config::KelmConfig& global, std::optional<std::string> username = std::nullopt,
                          std::optional<std::string> password = std::nullopt);
};

}  // namespace kelm::client
