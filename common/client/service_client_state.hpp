#pragma once
// The changing state of a ServiceClient, shared by its sources; guarded by the client's mutexes
// as noted.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/client/service_client.hpp"

namespace kelm::client {

struct ServiceClient::State {
  // Under state_mutex_.
  std::vector<std::string> addresses;
  std::size_t address_index = 0;
  // Of the current address; empty without addresses.
  std::string base_url;
  std::string jsonrpc_path = "/rpc";
  std::string server_name;
  std::string server_version = "0";
  std::optional<std::string> new_host_id;
  std::optional<std::string> new_host_key;
  bool connected = false;
  bool messagebus_available = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> totp;
  TrustSetting session_trust;
  std::optional<exceptions::KelmServiceUnavailableError> unavailable;
  std::map<std::string, types::Map, std::less<>> interface;
  std::vector<std::string> interface_order;
  std::map<std::string, ParameterTable, std::less<>> parameters;
  std::map<std::string, JsonRpcProxy, std::less<>> proxies;

  // Under listener_mutex_.
  std::vector<std::shared_ptr<ServiceConnectionListener>> listeners;
};

}  // namespace kelm::client
