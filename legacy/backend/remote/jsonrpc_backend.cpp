/*
 * Turns the method interface of a remote service into operations of a local backend. The
 * constructor builds a client from the options, registers a listener and, unless told not to
 * connect, waits until a callback reports the outcome of the login. On success the callback fills
 * the operation table before it wakes the constructor. From then on call() sends names found in
 * the table through the client and leaves the rest to the base backend. One mutex guards the
 * table, the stored interface and the login outcome, and it is not held while the client is
 * called.
 */
#include "legacy/backend/remote/jsonrpc_backend.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common/client/service_client.hpp"
#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/settings.hpp"

namespace kelm::legacy::backend {

using types::List;
using types::Map;
using types::Value;

namespace {

// "verify_server_cert" and "verifyServerCert" both name "verifyservercert".
std::string option_key(std::string_view name) {
  std::string key;
  for (const char c : name) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    if (c != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// A missing key and a null value both give nullopt, while an empty string stays a present value.
std::optional<std::string> optional_text(const Map& entry, std::string_view key) {
  const Value* value = entry.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return types::forceUnicode(*value);
}

// Defaults are set first and the options laid over them. Names not handled here are passed over
// without an error, since the same map also serves the base backend.
client::ServiceClientOptions client_options(const Value& address, const Map& options) {
  client::ServiceClientOptions settings;
  settings.address = address.is_list() ? types::forceUnicodeList(address) : std::vector{types::forceUnicode(address)};
  settings.username = "";
  settings.password = "";
  settings.user_agent = fmt::format("kelm-jsonrpc-backend/{}", util::kLegacyLibraryVersion);
  settings.jsonrpc_create_objects = true;
  settings.jsonrpc_create_methods = true;
  for (const auto& [name, value] : options) {
    const std::string key = option_key(name);
    if (key == "username") {
      settings.username = value.is_null() ? "" : types::forceUnicode(value);
    } else if (key == "password") {
      settings.password = value.is_null() ? "" : types::forceUnicode(value);
    } else if (key == "cacertfile") {
      if (!value.is_null() && !types::forceUnicode(value).empty()) settings.ca_cert_file = types::forceUnicode(value);
    } else if (key == "verifyservercert") {
      // This option and "verify" write the same field, so when both are given the one the map
      // yields later wins.
      settings.verify = types::forceBool(value) ? std::vector<std::string>{"kelm_ca", "jov_kelm_ca"}
                                                : std::vector<std::string>{"accept_all"};
    } else if (key == "verify") {
      settings.verify = value.is_list() ? types::forceUnicodeList(value) : std::vector{types::forceUnicode(value)};
    } else if (key == "sessionid") {
      if (!value.is_null() && !types::forceUnicode(value).empty()) settings.session_cookie = types::forceUnicode(value);
    } else if (key == "sessionlifetime") {
      // Null and zero both leave the client's own default lifetime in place.
      if (!value.is_null() && types::forceInt(value) != 0) {
        settings.session_lifetime = static_cast<int>(types::forceInt(value));
      }
    } else if (key == "proxyurl") {
      const std::string url = value.is_null() ? "" : types::forceUnicode(value);
      // An empty or null URL is turned into "none", which differs from leaving the option out:
      // then the client's default applies.
      settings.proxy_url = url.empty() ? std::string("none") : url;
    } else if (key == "application") {
      settings.user_agent = types::forceUnicode(value);
    } else if (key == "connecttimeout") {
      settings.connect_timeout = static_cast<double>(types::forceInt(value));
    }
  }
  return settings;
}

bool connect_on_init(const Map& options) {
  for (const auto& [name, value] : options) {
    if (option_key(name) == "connectoninit") return types::forceBool(value);
  }
  return true;
}

}  // namespace

types::CallSignature remote_signature(const Map& entry) {
  types::CallSignature signature;
  const Value* name = entry.find("name");
  if (name == nullptr || !name->is_string()) throw exceptions::ValueError("Interface entry without 'name'");
  signature.name = name->as_string();
  signature.varargs = optional_text(entry, "varargs");
  signature.keywords = optional_text(entry, "keywords");
  if (const Value* args = entry.find("args"); args != nullptr && args->is_list()) {
    for (const Value& arg : args->as_list()) {
      const std::string text = types::forceUnicode(arg);
      // The remote side lists the receiver among the arguments; callers never pass it, so it must
      // not take a parameter position.
      if (text != "self") signature.params.push_back({text});
    }
  }
  if (const Value* defaults = entry.find("defaults"); defaults != nullptr && defaults->is_list()) {
    const List& values = defaults->as_list();
    // Without this check the unsigned subtraction below would wrap around and index far outside
    // the parameters.
    if (values.size() > signature.params.size()) {
      throw exceptions::ValueError(fmt::format("Interface entry '{}' with too many defaults", signature.name));
    }
    // Defaults belong to the last parameters. With three parameters and one default, first is 3 -
    // 1 = 2, so only the third parameter gets a default.
    const std::size_t first = signature.params.size() - values.size();
    for (std::size_t i = 0; i < values.size(); ++i) signature.params[first + i].default_value = values[i];
  }
  try {
    types::check_signature(signature);
  } catch (const std::logic_error& error) {
    // The logic_error becomes a ValueError, so a malformed entry is reported by one error type,
    // with the method's name in it.
    throw exceptions::ValueError(fmt::format("Interface entry '{}' with invalid args: {}", signature.name, error.what()));
  }
  return signature;
}

// Hands the client's connection callbacks on to the backend; the registration ends before the
// backend does.
class JSONRPCBackend::Listener : public client::ServiceConnectionListener {
 public:
  explicit Listener(JSONRPCBackend& backend) : backend_(backend) {}
  void connection_established(client::ServiceClient&) override { backend_.connection_established(); }
  void connection_failed(client::ServiceClient&, const std::exception& error) override {
    // Only the text is handed on, because the exception belongs to the caller of the callback.
    backend_.connection_failed(error.what());
  }

 private:
  JSONRPCBackend& backend_;
};

JSONRPCBackend::JSONRPCBackend(const Value& address, const Map& options, BackendLinks links)
    : Backend(options, std::move(links)),
      listener_(std::make_shared<Listener>(*this)),
      client_(std::make_unique<client::ServiceClient>(client_options(address, options))) {
  // The listener has to be registered before connect(), or the outcome of a quick login could be
  // missed and the wait below would not end.
  client_->register_connection_listener(listener_);
  if (!connect_on_init(options)) return;
  try {
    client_->connect();
  } catch (...) {
    // A constructor that throws never reaches its destructor, so the registration is undone by
    // hand here and in the failure branch below.
    client_->unregister_connection_listener(listener_);
    throw;
  }
  std::unique_lock lock(mutex_);
  // The predicate covers a callback that ran before the wait began. The wait has no time limit of
  // its own and relies on the client to report success or failure.
  signal_.wait(lock, [this] { return signalled_; });
  if (error_) {
    const std::string error = *error_;
    // The message is copied under the lock, which is then released so that a callback needing the
    // mutex is not held up during the unregistration.
    lock.unlock();
    client_->unregister_connection_listener(listener_);
    throw util::KelmServiceConnectionError(error);
  }
}

JSONRPCBackend::~JSONRPCBackend() {
  client_->unregister_connection_listener(listener_);
  client_->stop();
}

void JSONRPCBackend::connection_established() {
  // Runs before the lock is taken because it locks the same non-recursive mutex, and before the
  // signal so that a woken constructor finds the table filled.
  fill_table();
  std::lock_guard lock(mutex_);
  error_.reset();
  signalled_ = true;
  signal_.notify_all();
}

void JSONRPCBackend::connection_failed(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  signalled_ = true;
  signal_.notify_all();
}

void JSONRPCBackend::fill_table() {
  List entries = client_->jsonrpc_interface();
  std::lock_guard lock(mutex_);
  for (const Value& entry : entries) {
    if (!entry.is_map()) continue;
    const Map& fields = entry.as_map();
    const Value* name = fields.find("name");
    if (name == nullptr || !name->is_string()) continue;
    // call() answers these two locally, so they get no remote row.
    if (name->as_string() == "backend_getInterface" || name->as_string() == "backend_exit") continue;
    // The map never moves or erases its nodes, so skipping known names is enough to keep earlier
    // Operation pointers valid across logins.
    if (remote_.contains(name->as_string())) continue;
    try {
      // The name is captured by value, since the entry does not outlive the table row. Extra
      // positional arguments follow the named ones: parameters [a] with varargs [b, c] are sent as
      // [a, b, c].
      Operation operation{remote_signature(fields), [method = name->as_string()](Backend& b, types::BoundValues& a) {
                            List positional = std::move(a.params);
                            for (Value& value : a.varargs) positional.push_back(std::move(value));
                            return static_cast<JSONRPCBackend&>(b).client_->call(method, positional, a.keywords);
                          }};
      if (const Value* doc = fields.find("doc"); doc != nullptr && doc->is_string()) operation.doc = doc->as_string();
      if (const Value* deprecated = fields.find("deprecated"); deprecated != nullptr && deprecated->is_bool()) {
        operation.deprecated = deprecated->as_bool();
      }
      operation.alternative_method = optional_text(fields, "alternative_method");
      remote_.emplace(name->as_string(), std::move(operation));
    } catch (const std::exception& error) {
      // One unusable entry costs only its own method; the loop goes on with the others.
      util::general_logger().error("Failed to create method '{}': {}", name->as_string(), error.what());
    }
  }
  // Moved last, because the loop's pointers refer into entries. The stored list keeps the entries
  // that got no row.
  interface_ = std::move(entries);
}

objects::ObjectValue JSONRPCBackend::call(std::string_view name, List positional, Map keywords) {
  if (name == "backend_getInterface") return Value(remote_interface());
  if (name == "backend_exit") {
    backend_exit();
    return {};
  }
  if (name == "hostname") {
    // The bound result is dropped; binding against a signature without parameters serves to refuse
    // arguments.
    types::bind_arguments(types::CallSignature{"hostname"}, std::move(positional), std::move(keywords));
    return Value(hostname());
  }
  bool remote = false;
  {
    // The lock ends with this block. A remote call can log in again, and the callback then needs
    // the mutex to fill the table.
    std::lock_guard lock(mutex_);
    remote = remote_.contains(name);
  }
  if (!remote) return Backend::call(name, std::move(positional), std::move(keywords));
  // The arguments go out as given, without being bound to the local signature first.
  return client_->call(name, positional, keywords);
}

const Operation* JSONRPCBackend::find_operation(std::string_view name) const {
  {
    std::lock_guard lock(mutex_);
    // The pointer may be used after the lock is released, as rows are not removed while the
    // backend lives.
    if (const auto found = remote_.find(name); found != remote_.end()) return &found->second;
  }
  return Backend::find_operation(name);
}

std::vector<const Operation*> JSONRPCBackend::offered_operations() const {
  std::vector<const Operation*> out;
  std::lock_guard lock(mutex_);
  for (const auto& [name, operation] : remote_) out.push_back(&operation);
  for (const Operation& operation : operations().rows()) {
    // Looks in the table directly because find_operation() would lock the mutex a second time. A
    // remote method hides the base operation of the same name.
    if (!remote_.contains(operation.name())) out.push_back(&operation);
  }
  return out;
}

void JSONRPCBackend::backend_exit() { client_->disconnect(); }

std::string JSONRPCBackend::hostname() const {
  const std::string base = client_->base_url();
  std::string_view url = base;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // Cutting the path off first keeps an "@" or ":" in it from being taken for part of the host.
  // After the scheme, "u@server:80/rpc" becomes "u@server:80", then "server:80" and at last
  // "server".
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // Bracketed hosts contain colons, so they are handled before the port is cut. In "[a:b]:80" the
  // closing bracket is at index 4, and 4 - 1 = 3 characters from index 1 give "a:b".
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

List JSONRPCBackend::remote_interface() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so a later login cannot change it in the caller's hands;
  // before the first login it is empty.
  return interface_;
}

}  // namespace kelm::legacy::backend
