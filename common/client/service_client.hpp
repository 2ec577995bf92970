#pragma once
// The HTTPS client through which a program reaches a service (a configuration server, a depot
// server, a client agent): an address list with failover, credentials and the session cookie,
// verification of the server against a CA trust file of its own, the login, a request layer that
// maps every failure to the service errors, JSON-RPC calls and WebDAV transfers.
//
// Blocking and thread-safe: any thread may call it; callers on an event loop run its calls in
// their thread pool. Connection listeners are called in threads of their own (but
// address_changed in the caller's), which the client joins when it is destroyed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/client/connection_listener.hpp"
#include "common/client/dav_listing.hpp"
#include "common/client/http_session.hpp"
#include "common/client/jsonrpc_interface.hpp"
#include "common/client/messagebus.hpp"
#include "common/client/service_address.hpp"
#include "common/client/verification_flags.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/ssl/certificates.hpp"
#include "common/types/value.hpp"

namespace kelm::client {

// The maker's CA certificate that `jov_kelm_ca` trusts besides the service's own CAs. Only the
// certificate is shipped (data/ssl in the source tree); installations may point the option
// `maker_ca_cert_file` at another file.
inline constexpr std::string_view kMakerCaCertFile = "/usr/share/vozarerid/ssl/jov-kelm-ca-cert.pem";

// The server's own CA file, written only when the writer forces it.
inline constexpr std::string_view kKelmCaCertFile = "/etc/kelm/ssl/kelm-ca-cert.pem";

inline constexpr int kKelmclientdPort = 4441;

// Server versions from which the client uses a feature.
namespace versions {
inline constexpr std::string_view MIN_VERSION_GZIP = "4.2.0.0";
inline constexpr std::string_view MIN_VERSION_MSGPACK = "4.2.0.171";
inline constexpr std::string_view MIN_VERSION_LZ4 = "4.2.0.171";
inline constexpr std::string_view MIN_VERSION_SESSION_API = "4.2.0.285";
inline constexpr std::string_view MIN_VERSION_MESSAGEBUS = "4.2.0.287";
inline constexpr std::string_view MIN_VERSION_CA_CERTS = "4.3.18.15";
}  // namespace versions

// Versions compared by their numeric components in order ("4.2.0.171" < "4.2.0.1000").
std::vector<int> version_components(std::string_view version);

enum class KelmCaState { unavailable, available, expired };
std::string_view to_string(KelmCaState state);

// "<home>/.config/kelm/services/<host>_<port>/ca-certs.pem" with ":" of the host replaced by "."
// and a local host named "localhost". Cached per address text.
std::filesystem::path get_ca_cert_file_path(std::string_view address);

struct ServiceClientOptions {
  // Tried in order.
  std::vector<std::string> address;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> totp;
  bool sso = false;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  std::optional<std::string> client_key_password;
  std::optional<std::string> ca_cert_file;
  std::vector<std::string> verify = {"strict_check"};
  std::optional<std::string> session_cookie;
  int session_lifetime = 150;
  // "system": the environment's proxies; empty or "none": no proxy; else the proxy URL.
  std::optional<std::string> proxy_url = std::string("system");
  std::optional<std::string> user_agent;
  double connect_timeout = 10.0;
  // Above 0 the login sets the local clock from the server's time when they differ by more.
  double max_time_diff = 0.0;
  bool jsonrpc_create_objects = false;
  bool jsonrpc_create_methods = false;
  std::string maker_ca_cert_file = std::string(kMakerCaCertFile);
};

// An answer of `request`.
struct Response {
  int status_code = 0;
  std::string reason;
  HttpHeaders headers;
  std::string content;
};

struct RequestOptions {
  HttpHeaders headers;
  std::optional<double> connect_timeout;
  std::optional<double> read_timeout;
  // Added to the connect time-out: the time a large body may take to go out.
  double write_timeout = 0.0;
  std::string data;
  // A streamed body (uploads) of `upload_size` bytes.
  std::function<std::size_t(char*, std::size_t)> upload_reader;
  std::uint64_t upload_size = 0;
  // A streamed answer: the body goes here instead of into the Response.
  std::function<void(std::string_view)> body_sink;
  // None: 200, 201, 202, 203, 204, 206, 207 and 208.
  std::optional<std::vector<int>> allow_status_codes;
  bool allow_any_status = false;
  // None: the session's trust setting.
  std::optional<TrustSetting> trust;
  bool assert_connected = true;
};

struct JsonRpcOptions {
  std::optional<double> connect_timeout;
  // None or 0: get_rpc_timeout(method).
  std::optional<double> read_timeout;
  bool return_result_only = true;
  // None: the client's jsonrpc_create_objects, except for *_hash, *_listOfHashes, *_getHashes.
  std::optional<bool> create_objects;
  bool assert_connected = true;
};

using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

class ServiceClient {
 public:
  explicit ServiceClient(ServiceClientOptions options = {});
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Addresses and state.
  std::vector<std::string> addresses() const;
  void set_addresses(const std::vector<std::string>& addresses);
  std::size_t address_index() const;
  void set_address_index(std::size_t index);
  // ValueError "Service address undefined" without an address.
  std::string base_url() const;
  std::string jsonrpc_path() const;
  bool service_is_kelmclientd() const;
  const std::vector<ServiceVerificationFlag>& verify() const { return verify_; }
  bool has_flag(ServiceVerificationFlag flag) const;
  std::optional<std::string> ca_cert_file() const;
  const std::optional<std::string>& client_cert_file() const { return client_cert_file_; }
  const std::optional<std::string>& client_key_file() const { return client_key_file_; }
  const std::optional<std::string>& client_key_password() const { return client_key_password_; }
  const std::optional<std::string>& proxy_url() const { return proxy_url_; }
  bool connected() const;
  bool messagebus_available() const;
  std::optional<std::string> username() const;
  void set_username(std::optional<std::string> username);
  std::optional<std::string> password() const;
  void set_password(std::optional<std::string> password);
  std::optional<std::string> totp() const;
  void set_totp(std::optional<std::string> totp);
  // "<name>=<value>" of the last cookie of the session; none when there is none.
  std::optional<std::string> session_cookie() const;
  // ValueError "Invalid session cookie, <name>=<value> is needed" for a value without "=".
  void set_session_cookie(std::optional<std::string> cookie);
  std::string server_name() const;
  // "0" when the version could not be read.
  std::string server_version() const;
  bool server_version_at_least(std::string_view version) const;
  std::optional<std::string> new_host_id() const;
  std::optional<std::string> new_host_key() const;
  HttpHeaders default_headers() const { return session_.default_headers(); }
  TrustSetting session_trust() const;

  void register_connection_listener(const std::shared_ptr<ServiceConnectionListener>& listener);
  void unregister_connection_listener(const std::shared_ptr<ServiceConnectionListener>& listener);

  // The CA trust file. Without one: KelmServiceError "No CA cert file defined".
  std::vector<ssl::Certificate> read_ca_cert_file(bool with_lock = true);
  void write_ca_cert_file(const std::vector<ssl::Certificate>& certs, bool force = false, bool with_lock = true);
  // Fetches the service's CA certificates ("/ssl/ca-certs.pem") and rewrites the trust file;
  // returns what was written.
  std::vector<ssl::Certificate> fetch_ca_certs(bool skip_verify = false, bool force_write_ca_cert_file = false);
  // "add" or "remove" the maker's CA in the trust file.
  void handle_jov_kelm_ca_in_cert_file(std::string_view action);
  // Empty when there is no trust file or it cannot be read.
  std::vector<ssl::Certificate> get_kelm_ca_certs(bool with_lock = true);
  KelmCaState get_kelm_ca_certs_state();
  // The maker's CA certificate; null when its file could not be read.
  X509* maker_ca_cert() const { return maker_ca_.get(); }

  // Login and logout. A connect while another thread logs in returns at once; with
  // `connect_messagebus` the bus is connected after the login. A logout disconnects the bus.
  void connect(bool connect_messagebus = false);
  void disconnect();
  void assert_connected();
  // Disconnects, stops the bus client and waits up to 7 s for its thread.
  void stop();
  double connect_timeout() const { return connect_timeout_; }

  // The message-bus client that this client owns.
  Messagebus& messagebus() { return *messagebus_; }
  // RuntimeError "Messagebus not available (connected to: <server name>)" for a server without
  // the bus; else connects the bus when it is not connected.
  void assert_messagebus_connected();
  Messagebus& connect_messagebus();
  void disconnect_messagebus();
  bool messagebus_connected() const;
  // The bus client marks the client not connected when the bus is lost, and connected again when
  // it is back, without telling the listeners.
  void mark_connected_by_messagebus(bool connected);

  // Requests: every failure is one of the service errors.
  Response request(std::string_view method, std::string_view path, RequestOptions options = {});
  Response get(std::string_view path, RequestOptions options = {}) { return request("GET", path, std::move(options)); }
  Response post(std::string_view path, RequestOptions options = {}) {
    return request("POST", path, std::move(options));
  }
  void delete_(std::string_view path);

  // One JSON-RPC call. `params` may be null (no parameters), a list, or a map of named
  // parameters that the method parameter table places.
  objects::ObjectValue jsonrpc(const std::string& method, const objects::ObjectValue& params = {},
                               JsonRpcOptions options = {});

  // The service interface loaded at login (with jsonrpc_create_methods).
  types::List jsonrpc_interface() const;
  // ValueError "Method '<name>' not found in JSON-RPC interface".
  types::Map get_jsonrpc_method(std::string_view name) const;
  // Builds the proxy operations from the interface: one per method, backend_getInterface and
  // backend_exit answered locally.
  void create_jsonrpc_methods();
  bool has_jsonrpc_method(std::string_view name) const;
  // Calls a proxy operation as a method of the service would be called. ValueError when there
  // is no proxy of that name.
  objects::ObjectValue call(std::string_view method, const types::List& positional = {},
                            const types::Map& named = {});

  // WebDAV.
  void upload(const std::filesystem::path& source, std::string_view path, ProgressCallback progress = {});
  void download(std::string_view source, const std::filesystem::path& destination, bool preserve_source_dir = true,
                ProgressCallback progress = {});
  std::vector<DAVFileInfo> webdav_content(std::string_view path, bool include_base_path = false);

 private:
  struct State;
  enum class ListenerEvent { open, established, closed };

  Response send(std::string_view method, std::string_view path, RequestOptions options);
  void set_connected(bool connected);
  void notify(ListenerEvent event);
  void notify_failed(std::exception_ptr error);
  void start_callback(const ServiceConnectionListener& listener, std::function<void()> callback);
  void login_at_current_address(const HttpHeaders& login_headers);
  Response login_sso(const HttpHeaders& login_headers, const TrustSetting& trust);
  void read_login_answer(const Response& answer);
  void adjust_clock(const Response& answer);
  void load_interface();
  void download_file(const DAVFileInfo& entry, const std::filesystem::path& destination,
                     const ProgressCallback& progress);
  void update_basic_auth();
  void connect_login();
  std::vector<std::shared_ptr<ServiceConnectionListener>> listeners() const;

  // Fixed at construction.
  std::vector<ServiceVerificationFlag> verify_;
  std::optional<std::string> ca_cert_file_option_;
  std::optional<std::string> client_cert_file_;
  std::optional<std::string> client_key_file_;
  std::optional<std::string> client_key_password_;
  std::optional<std::string> proxy_url_;
  bool sso_ = false;
  double connect_timeout_ = 10.0;
  double read_timeout_ = 60.0;
  double max_time_diff_ = 0.0;
  bool jsonrpc_create_objects_ = false;
  bool jsonrpc_create_methods_ = false;
  ssl::Certificate maker_ca_;

  HttpSession session_;
  std::unique_ptr<State> state_;
  mutable std::mutex state_mutex_;
  std::mutex connect_mutex_;
  mutable std::mutex listener_mutex_;
  std::mutex ca_mutex_;
  std::mutex messagebus_connect_mutex_;
  CallbackThreads callback_threads_;
  // Last: made after everything it reads, ended before it.
  std::unique_ptr<Messagebus> messagebus_;
};

// Logs in on construction and stops the client when the scope ends, also by an exception.
class ServiceConnection {
 public:
  explicit ServiceConnection(ServiceClient& client) : client_(client) { client_.connect(); }
  ~ServiceConnection() { client_.stop(); }
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

 private:
  ServiceClient& client_;
};

}  // namespace kelm::client
