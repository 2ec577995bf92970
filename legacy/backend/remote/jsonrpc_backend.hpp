#pragma once
// The legacy backend of another service's backend: it logs in through the service client, learns
// the remote method interface and offers every remote method as an operation of its own, which
// sends the call with its arguments in the remote parameter order and returns the remote result
// (maps of a known type as management objects). Calls block; never make them on an event loop.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/backend/backend.hpp"

namespace kelm::client {
class ServiceClient;
}

namespace kelm::legacy::backend {

class JSONRPCBackend : public Backend {
 public:
  // `address`: one URL or a list of them, tried in order. Options (names compared in lower case
  // with "_" removed): username, password, cacertfile, verifyservercert (true: the service's CA
  // and the maker's; false: accept any certificate), verify (the verification flags), sessionid,
  // sessionlifetime, proxyurl (empty: none), application (the user agent), connecttimeout and
  // connectoninit (default true: the constructor logs in and raises the client's error when the
  // login fails). Every option also goes to the base backend.
  JSONRPCBackend(const types::Value& address, const types::Map& options = {}, BackendLinks links = {});
  ~JSONRPCBackend() override;

  std::string_view class_name() const override { return "JSONRPCBackend"; }

  // The remote methods, then "hostname", then the base operations the remote interface lacks.
  objects::ObjectValue call(std::string_view name, types::List positional = {}, types::Map keywords = {}) override;
  const Operation* find_operation(std::string_view name) const override;
  std::vector<const Operation*> offered_operations() const override;

  // Logs out; a later remote call logs in again.
  void backend_exit() override;
  // The host name of the client's current base URL.
  std::string hostname() const;
  // The remote interface as fetched at the login, without a remote call.
  types::List remote_interface() const;
  client::ServiceClient& service_client() { return *client_; }

 private:
  class Listener;
  void connection_established();
  void connection_failed(std::string error);
  // The operation rows of the interface the client fetched; rows of names seen before stay as
  // they are, so that pointers handed out stay valid.
  void fill_table();

  mutable std::mutex mutex_;
  std::condition_variable signal_;
  bool signalled_ = false;
  std::optional<std::string> error_;
  types::List interface_;
  std::map<std::string, Operation, std::less<>> remote_;
  std::shared_ptr<Listener> listener_;
  // Last: ended first, which joins the callback threads before the state they write goes.
  std::unique_ptr<client::ServiceClient> client_;
};

// The signature of one entry of a remote interface ("name", "args" with "self" first, "defaults",
// "varargs", "keywords"). ValueError for an entry without a name or with parameters no call could
// bind.
types::CallSignature remote_signature(const types::Map& entry);

}  // namespace kelm::legacy::backend
