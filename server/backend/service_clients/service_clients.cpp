/*
 * Hands out connected service clients by name from one process-wide pool, so that callers asking
 * for the same name share a connection. A lookup either returns the stored client or builds one
 * from the configuration, logs it in, connects its message bus and only then stores it. The pool's
 * mutex is held through all of that, so two threads asking for one name at once still make one
 * client. The worker id is read when a client is built; setting it later leaves existing clients
 * as they are.
 */
#include "server/backend/service_clients/service_clients.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/config/kelm_config.hpp"
#include "common/logging/logger.hpp"
#include "server/config/config.hpp"
#include "server/config/version.hpp"

namespace vozarerid::backend {
namespace {

using kelm::client::ServiceClient;

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.backend"); }

struct Pool {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ServiceClient>, std::less<>> clients;
  std::optional<std::string> worker_id;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_file(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<ServiceClient> new_service_client(std::string_view user_agent) {
  const config::Config& options = config::config();
  kelm::config::KelmConfig& global = kelm::config::kelm_config();
  kelm::client::ServiceClientOptions client_options;
  const std::string key = options.get_string("ssl_server_key");
  const std::string cert = options.get_string("ssl_server_cert");
  // Key and certificate are only useful as a pair, so with one of them absent the client goes
  // without a client certificate.
  if (is_file(key) && is_file(cert)) {
    client_options.client_cert_file = cert;
    client_options.client_key_file = key;
    // A key without passphrase has none set.
    if (auto passphrase = options.get_optional_string("ssl_server_key_passphrase"); passphrase && !passphrase->empty()) {
      client_options.client_key_password = *passphrase;
    }
  }
  if (auto url = non_empty(global.get_text("service", "url")); url) client_options.address = {*url};
  client_options.username = non_empty(options.get_depotserver_id());
  client_options.password = non_empty(global.get_text("host", "key"));
  client_options.user_agent = std::string(user_agent);
  client_options.verify = {"kelm_ca"};
  client_options.ca_cert_file = non_empty(options.get_string("ssl_ca_cert"));
  client_options.jsonrpc_create_objects = true;
  return std::make_shared<ServiceClient>(std::move(client_options));
}

std::shared_ptr<ServiceClient> get_service_client(std::string name,
                                                  const std::shared_ptr<kelm::client::MessagebusListener>& listener) {
  Pool& all = pool();
  std::lock_guard lock(all.mutex);
  // With sharing on, every request falls on the empty key: asking for "backend" and then "manager"
  // yields the same client.
  if (config::config().get_bool("shared_service_connection")) name.clear();
  // Taken before the new client is stored; it is true again after stop_service_clients has emptied
  // the pool.
  const bool first_connection = all.clients.empty();
  if (auto found = all.clients.find(name); found != all.clients.end()) {
    const std::shared_ptr<ServiceClient>& client = found->second;
    if (listener) {
      kelm::client::Messagebus& messagebus = client->messagebus();
      messagebus.register_messagebus_listener(listener);
      // This bus connected before the listener was registered, so the listener is told here.
      if (messagebus.connected()) listener->messagebus_connection_established(messagebus);
    }
    return client;
  }
  std::string user_agent = fmt::format("vozarerid depotserver {}", config::kVersion);
  if (all.worker_id) user_agent += " worker " + *all.worker_id;
  if (!name.empty()) user_agent += " " + name;
  std::shared_ptr<ServiceClient> client = new_service_client(user_agent);
  kelm::client::Messagebus& messagebus = client->messagebus();
  if (listener) messagebus.register_messagebus_listener(listener);
  messagebus.threaded_callbacks = false;
  messagebus.reconnect_wait_min = 15;
  messagebus.reconnect_wait_max = 30;
  try {
    client->connect();
    if (first_connection) client->fetch_ca_certs(false, true);
    client->connect_messagebus();
  } catch (...) {
    // The client is not in the pool yet, so stop_service_clients could not reach it later.
    client->stop();
    throw;
  }
  log().debug("Service client '{}' connected to {}", name, client->server_name());
  all.clients.emplace(name, client);
  return client;
}

void set_service_client_worker_id(std::optional<std::string> worker_id) {
  Pool& all = pool();
  std::lock_guard lock(all.mutex);
  all.worker_id = std::move(worker_id);
}

void stop_service_clients() {
  Pool& all = pool();
  std::lock_guard lock(all.mutex);
  // Each client leaves the pool only after its stop() returned; erase() supplies the next valid
  // iterator.
  for (auto it = all.clients.begin(); it != all.clients.end();) {
    it->second->stop();
    it = all.clients.erase(it);
  }
}

}  // namespace vozarerid::backend
