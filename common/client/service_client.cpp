#include "common/client/service_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/client/service_client_state.hpp"
#include "common/config/kelm_config.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/execute.hpp"
#include "common/system/file_lock.hpp"
#include "common/system/host_facts.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "common/utils/proxy.hpp"
#include "common/utils/text.hpp"

namespace kelm::client {

namespace {

logging::KELMLogger& client_log() { return logging::get_logger("kelm.client"); }

constexpr std::string_view kNoCaFile = "No CA cert file defined";

// The version behind "kelm" or "vozarerid" at the start of a "Server" header, else none.
std::optional<std::string> version_of_server(std::string_view server) {
  std::string_view rest;
  for (std::string_view product : {"kelm", "vozarerid"}) {
    if (server.starts_with(product)) rest = server.substr(product.size());
  }
  if (rest.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start < rest.size() && !std::isdigit(static_cast<unsigned char>(rest[start]))) ++start;
  if (start == 0 || start == rest.size()) return std::nullopt;
  std::size_t end = start;
  while (end < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[end])) || rest[end] == '.')) ++end;
  return std::string(rest.substr(start, end - start));
}

std::string local_time_text(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64] = {};
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

// "<weekday>, <day> <month> <year> <HH:MM:SS> UTC" with English names.
std::optional<std::chrono::system_clock::time_point> parse_date_header(std::string_view value) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string text(value);
  char month[4] = {};
  std::tm parts{};
  int day = 0;
  int year = 0;
  if (std::sscanf(text.c_str(), "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &parts.tm_hour, &parts.tm_min,
                  &parts.tm_sec) != 6) {
    throw std::runtime_error("unreadable date");
  }
  const auto found = std::find(kMonths.begin(), kMonths.end(), std::string_view(month));
  if (found == kMonths.end()) throw std::runtime_error("unknown month");
  parts.tm_mday = day;
  parts.tm_mon = static_cast<int>(found - kMonths.begin());
  parts.tm_year = year - 1900;
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

}  // namespace

std::vector<int> version_components(std::string_view version) {
  std::vector<int> components;
  for (std::size_t start = 0; start <= version.size();) {
    const std::size_t dot = std::min(version.find('.', start), version.size());
    const std::string_view part = version.substr(start, dot - start);
    if (!part.empty()) components.push_back(std::atoi(std::string(part).c_str()));
    start = dot + 1;
  }
  return components;
}

std::string_view to_string(KelmCaState state) {
  switch (state) {
    case KelmCaState::unavailable: return "unavailable";
    case KelmCaState::available: return "available";
    case KelmCaState::expired: return "expired";
  }
  return "";
}

std::filesystem::path get_ca_cert_file_path(std::string_view address) {
  static std::mutex mutex;
  static std::map<std::string, std::filesystem::path, std::less<>> cache;
  {
    std::lock_guard lock(mutex);
    if (const auto found = cache.find(address); found != cache.end()) return found->second;
  }
  const ServiceAddress normalized = normalize_service_address(address);
  std::string host = bare_host(normalized);
  if (is_local_address(address)) host = "localhost";
  std::string directory = fmt::format("{}_{}", host, normalized.port);
  std::replace(directory.begin(), directory.end(), ':', '.');
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw std::runtime_error("HOME environment variable not set");
  std::filesystem::path path = std::filesystem::path(home) / ".config" / "kelm" / "services" / directory / "ca-certs.pem";
  std::lock_guard lock(mutex);
  cache.emplace(std::string(address), path);
  return path;
}

ServiceClient::ServiceClient(ServiceClientOptions options) : state_(std::make_unique<State>()) {
  set_username(options.username);
  set_password(options.password);
  set_totp(options.totp);
  sso_ = options.sso;

  client_cert_file_ = options.client_cert_file;
  client_key_file_ = options.client_key_file;
  client_key_password_ = options.client_key_password;
  if (client_key_password_ && !client_key_password_->empty()) {
    logging::secret_filter().add_secrets({*client_key_password_});
  }
  if (client_cert_file_ && !client_cert_file_->empty()) {
    const std::string key_file = client_key_file_.value_or(*client_cert_file_);
    client_log().info("Using client certificate file '{}' and key file '{}'", *client_cert_file_, key_file);
    // Only a check: the TLS layer reads the key itself for every connection.
    std::optional<std::string> passphrase = client_key_password_;
    if (passphrase && passphrase->empty()) passphrase.reset();
    (void)ssl::load_key(key_file, passphrase);
    session_.set_client_certificate(ClientCertificate{*client_cert_file_, key_file, client_key_password_.value_or("")});
  }

  ca_cert_file_option_ = options.ca_cert_file;
  if (ca_cert_file_option_ && ca_cert_file_option_->empty()) ca_cert_file_option_.reset();
  verify_ = normalize_verification_flags(options.verify);

  const int lifetime = std::max(options.session_lifetime, 1);
  proxy_url_ = options.proxy_url;
  if (proxy_url_ && utils::to_lower(*proxy_url_) == "none") proxy_url_ = std::string();
  const std::string user_agent =
      options.user_agent.value_or(fmt::format("kelm-service-client/{}", config::kCommonLibraryVersion));
  connect_timeout_ = std::max(options.connect_timeout, 0.0);
  max_time_diff_ = options.max_time_diff;
  jsonrpc_create_objects_ = options.jsonrpc_create_objects;
  jsonrpc_create_methods_ = options.jsonrpc_create_methods;
  session_.set_default_headers(HttpHeaders{{"User-Agent", user_agent},
                                           {"X-kelm-version", std::string(config::kCommonLibraryVersion)},
                                           {"X-kelm-session-lifetime", std::to_string(lifetime)}});

  try {
    maker_ca_ = ssl::load_certificate(options.maker_ca_cert_file);
  } catch (const std::exception& error) {
    // Only jov_kelm_ca needs it; elsewhere it merely tells the maker's CA apart in trust files.
    client_log().log(has_flag(ServiceVerificationFlag::jov_kelm_ca) ? logging::WARNING : logging::DEBUG,
              "Maker CA certificate not available: {}", error.what());
  }

  set_session_cookie(options.session_cookie);
  set_addresses(options.address);

  TrustSetting trust;
  if (has_flag(ServiceVerificationFlag::accept_all)) {
    trust = TrustSetting::no_verification();
  } else if (const auto file = ca_cert_file(); file) {
    trust = TrustSetting::file(*file);
  }
  {
    std::lock_guard lock(state_mutex_);
    state_->session_trust = trust;
  }
  messagebus_ = std::make_unique<Messagebus>(*this);
}

ServiceClient::~ServiceClient() {
  // The bus thread uses this client: it ends first.
  messagebus_.reset();
  callback_threads_.join_all();
}

bool ServiceClient::has_flag(ServiceVerificationFlag flag) const {
  return std::find(verify_.begin(), verify_.end(), flag) != verify_.end();
}

std::vector<std::string> ServiceClient::addresses() const {
  std::lock_guard lock(state_mutex_);
  return state_->addresses;
}

void ServiceClient::set_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> normalized;
  for (const std::string& address : addresses) {
    const ServiceAddress parts = normalize_service_address(address);
    if (parts.username) {
      const auto current = username();
      if (current && !current->empty() && *current != *parts.username) {
        throw exceptions::ValueError("Different usernames supplied");
      }
      set_username(parts.username);
    }
    if (parts.password) {
      const auto current = password();
      if (current && !current->empty() && *current != *parts.password) {
        throw exceptions::ValueError("Different passwords supplied");
      }
      set_password(parts.password);
    }
    normalized.push_back(parts.base_url + parts.path);
  }
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    if (state_->addresses != normalized) {
      state_->addresses = std::move(normalized);
      changed = true;
    }
  }
  if (changed) {
    {
      // The index counts as changed even when it stays 0: the address behind it is new.
      std::lock_guard lock(state_mutex_);
      state_->address_index = std::numeric_limits<std::size_t>::max();
    }
    set_address_index(0);
  }
}

std::size_t ServiceClient::address_index() const {
  std::lock_guard lock(state_mutex_);
  return state_->address_index == std::numeric_limits<std::size_t>::max() ? 0 : state_->address_index;
}

void ServiceClient::set_address_index(std::size_t index) {
  std::string address;
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    if (index >= state_->addresses.size()) index = 0;
    if (state_->addresses.empty()) {
      state_->address_index = index;
      state_->base_url.clear();
      return;
    }
    changed = state_->address_index != index;
    state_->address_index = index;
    address = state_->addresses[index];
  }
  client_log().debug("Now using service address: {}", address);
  const ServiceAddress parts = normalize_service_address(address);
  {
    std::lock_guard lock(state_mutex_);
    state_->base_url = parts.base_url;
  }
  std::string path = parts.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path != "/rpc") {
    std::lock_guard lock(state_mutex_);
    state_->jsonrpc_path = path;
  }
  const utils::HttpSessionSettings proxies = utils::prepare_proxy_environment(
      bare_host(parts), proxy_url_, std::vector<std::string>{"localhost", "127.0.0.1", "ip6-localhost", "ip6-loopback", "::1"});
  const auto https = proxies.proxies.find("https");
  session_.set_proxy(https == proxies.proxies.end() ? std::nullopt : std::optional<std::string>(https->second));
  if (changed) {
    for (const auto& listener : listeners()) listener->address_changed(*this, address);
  }
}

std::string ServiceClient::base_url() const {
  std::lock_guard lock(state_mutex_);
  if (state_->base_url.empty()) throw exceptions::ValueError("Service address undefined");
  return state_->base_url;
}

std::string ServiceClient::jsonrpc_path() const {
  std::lock_guard lock(state_mutex_);
  return state_->jsonrpc_path;
}

bool ServiceClient::service_is_kelmclientd() const {
  const std::string url = base_url();
  return normalize_service_address(url).port == kKelmclientdPort && is_local_address(url);
}

std::optional<std::string> ServiceClient::ca_cert_file() const {
  if (ca_cert_file_option_) return ca_cert_file_option_;
  if (has_flag(ServiceVerificationFlag::kelm_ca)) {
    std::string url;
    try {
      url = base_url();
    } catch (const exceptions::ValueError&) {
      return std::nullopt;
    }
    return get_ca_cert_file_path(url).string();
  }
  return std::nullopt;
}

bool ServiceClient::connected() const {
  std::lock_guard lock(state_mutex_);
  return state_->connected;
}

bool ServiceClient::messagebus_available() const {
  std::lock_guard lock(state_mutex_);
  return state_->messagebus_available;
}

std::optional<std::string> ServiceClient::username() const {
  std::lock_guard lock(state_mutex_);
  return state_->username;
}

void ServiceClient::set_username(std::optional<std::string> username) {
  {
    std::lock_guard lock(state_mutex_);
    state_->username = std::move(username);
  }
  update_basic_auth();
}

std::optional<std::string> ServiceClient::password() const {
  std::lock_guard lock(state_mutex_);
  return state_->password;
}

void ServiceClient::set_password(std::optional<std::string> password) {
  if (password && !password->empty()) logging::secret_filter().add_secrets({*password});
  {
    std::lock_guard lock(state_mutex_);
    state_->password = std::move(password);
  }
  update_basic_auth();
}

void ServiceClient::update_basic_auth() {
  std::optional<std::pair<std::string, std::string>> credentials;
  {
    std::lock_guard lock(state_mutex_);
    const std::string user = state_->username.value_or("");
    const std::string secret = state_->password.value_or("");
    if (!user.empty() || !secret.empty()) credentials.emplace(user, secret);
  }
  session_.set_basic_auth(std::move(credentials));
}

std::optional<std::string> ServiceClient::totp() const {
  std::lock_guard lock(state_mutex_);
  return state_->totp;
}

void ServiceClient::set_totp(std::optional<std::string> totp) {
  std::lock_guard lock(state_mutex_);
  state_->totp = totp && !totp->empty() ? std::move(totp) : std::nullopt;
}

std::optional<std::string> ServiceClient::session_cookie() const {
  const auto cookies = session_.cookies();
  if (cookies.empty()) return std::nullopt;
  return cookies.back().first + "=" + cookies.back().second;
}

void ServiceClient::set_session_cookie(std::optional<std::string> cookie) {
  session_.clear_cookies();
  if (!cookie || cookie->empty()) return;
  client_log().secret("Setting session cookie: {}", *cookie);
  const auto equals = cookie->find('=');
  if (equals == std::string::npos) {
    throw exceptions::ValueError("Invalid session cookie, <name>=<value> is needed");
  }
  const std::string value = cookie->substr(equals + 1);
  if (!value.empty()) logging::secret_filter().add_secrets({value});
  session_.set_cookie(cookie->substr(0, equals), value);
}

std::string ServiceClient::server_name() const {
  std::lock_guard lock(state_mutex_);
  return state_->server_name;
}

std::string ServiceClient::server_version() const {
  std::lock_guard lock(state_mutex_);
  return state_->server_version;
}

bool ServiceClient::server_version_at_least(std::string_view version) const {
  return version_components(server_version()) >= version_components(version);
}

std::optional<std::string> ServiceClient::new_host_id() const {
  std::lock_guard lock(state_mutex_);
  return state_->new_host_id;
}

std::optional<std::string> ServiceClient::new_host_key() const {
  std::lock_guard lock(state_mutex_);
  return state_->new_host_key;
}

TrustSetting ServiceClient::session_trust() const {
  std::lock_guard lock(state_mutex_);
  return state_->session_trust;
}

// Listeners.

void ServiceClient::register_connection_listener(const std::shared_ptr<ServiceConnectionListener>& listener) {
  std::lock_guard lock(listener_mutex_);
  auto& list = state_->listeners;
  if (std::find(list.begin(), list.end(), listener) == list.end()) list.push_back(listener);
}

void ServiceClient::unregister_connection_listener(const std::shared_ptr<ServiceConnectionListener>& listener) {
  std::lock_guard lock(listener_mutex_);
  std::erase(state_->listeners, listener);
}

std::vector<std::shared_ptr<ServiceConnectionListener>> ServiceClient::listeners() const {
  std::lock_guard lock(listener_mutex_);
  return state_->listeners;
}

void ServiceClient::start_callback(const ServiceConnectionListener& listener, std::function<void()> callback) {
  // One listener's events keep their order: a connection closed must not reach it before it opened.
  callback_threads_.start_in_order(&listener, std::move(callback));
}

void ServiceClient::notify(ListenerEvent event) {
  for (const auto& listener : listeners()) {
    start_callback(*listener, [this, listener, event] {
      switch (event) {
        case ListenerEvent::open: listener->connection_open(*this); break;
        case ListenerEvent::established: listener->connection_established(*this); break;
        case ListenerEvent::closed: listener->connection_closed(*this); break;
      }
    });
  }
}

void ServiceClient::notify_failed(std::exception_ptr error) {
  for (const auto& listener : listeners()) {
    start_callback(*listener, [this, listener, error] {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& failure) {
        listener->connection_failed(*this, failure);
      }
    });
  }
}

void ServiceClient::set_connected(bool connected) {
  bool changed = false;
  {
    std::lock_guard lock(state_mutex_);
    changed = state_->connected != connected;
    state_->connected = connected;
    if (!connected) {
      state_->server_version = "0";
      state_->server_name.clear();
      state_->messagebus_available = false;
    }
  }
  if (changed) notify(connected ? ListenerEvent::established : ListenerEvent::closed);
}

// The CA trust file.

std::vector<ssl::Certificate> ServiceClient::read_ca_cert_file(bool with_lock) {
  const auto file = ca_cert_file();
  if (!file) throw exceptions::KelmServiceError(std::string(kNoCaFile));
  std::unique_lock lock(ca_mutex_, std::defer_lock);
  if (with_lock) lock.lock();
  std::unique_ptr<std::FILE, decltype(&std::fclose)> stream(std::fopen(file->c_str(), "r"), std::fclose);
  if (!stream) throw std::system_error(errno, std::generic_category(), fmt::format("Failed to open '{}'", *file));
  std::string text;
  {
    auto file_lock = system::lock_file(stream.get(), false, std::chrono::seconds(5));
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stream.get())) > 0) text.append(buffer, n);
    if (std::ferror(stream.get())) {
      throw std::system_error(errno, std::generic_category(), fmt::format("Failed to read '{}'", *file));
    }
  }
  return ssl::certs_from_pem(text);
}

void ServiceClient::write_ca_cert_file(const std::vector<ssl::Certificate>& certs, bool force, bool with_lock) {
  const auto file = ca_cert_file();
  if (!force && file && *file == kKelmCaCertFile) {
    client_log().info("Not writing to kelmconfd CA file");
    return;
  }
  if (!file) throw exceptions::KelmServiceError(std::string(kNoCaFile));
  std::unique_lock lock(ca_mutex_, std::defer_lock);
  if (with_lock) lock.lock();
  const std::filesystem::path path(*file);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::string text;
  std::vector<types::Map> subjects;
  for (const auto& cert : certs) {
    types::Map subject = ssl::subject_of(cert.get());
    if (std::find(subjects.begin(), subjects.end(), subject) != subjects.end()) continue;
    subjects.push_back(std::move(subject));
    text += utils::trim(ssl::as_pem(cert.get()));
    text += '\n';
  }
  std::unique_ptr<std::FILE, decltype(&std::fclose)> stream(std::fopen(file->c_str(), "a+"), std::fclose);
  if (!stream) throw std::system_error(errno, std::generic_category(), fmt::format("Failed to open '{}'", *file));
  {
    auto file_lock = system::lock_file(stream.get(), true, std::chrono::seconds(5));
    std::fseek(stream.get(), 0, SEEK_SET);
    if (::ftruncate(::fileno(stream.get()), 0) != 0 ||
        std::fwrite(text.data(), 1, text.size(), stream.get()) != text.size()) {
      throw std::system_error(errno, std::generic_category(), fmt::format("Failed to write '{}'", *file));
    }
  }
  client_log().info("CA cert file '{}' successfully updated ({} certificates total)", *file, certs.size());
}

std::vector<ssl::Certificate> ServiceClient::fetch_ca_certs(bool skip_verify, bool force_write_ca_cert_file) {
  const TrustSetting trust = skip_verify ? TrustSetting::no_verification() : session_trust();
  client_log().info("Fetching KELM CA from service (verify={})", trust.text());
  const std::string file_name =
      server_version_at_least(versions::MIN_VERSION_CA_CERTS) ? "ca-certs.pem" : "kelm-ca-cert.pem";
  std::vector<ssl::Certificate> certs;
  try {
    HttpRequest request;
    request.url = fmt::format("{}/ssl/{}", base_url(), file_name);
    request.connect_timeout = connect_timeout_;
    request.read_timeout = 5.0;
    request.trust = trust;
    const HttpAnswer answer = session_.perform(request);
    if (answer.status >= 400) throw std::runtime_error(fmt::format("{} {}", answer.status, answer.reason));
    certs = ssl::certs_from_pem(answer.body);
  } catch (const std::exception& error) {
    throw exceptions::KelmServiceError(fmt::format("Failed to fetch {}: {}", file_name, error.what()));
  }
  if (certs.empty()) {
    throw exceptions::KelmServiceError(fmt::format("Failed to fetch {}: No certificates in response", file_name));
  }
  if (has_flag(ServiceVerificationFlag::jov_kelm_ca) && maker_ca_) certs.push_back(ssl::share(maker_ca_.get()));
  write_ca_cert_file(certs, force_write_ca_cert_file);
  return certs;
}

void ServiceClient::handle_jov_kelm_ca_in_cert_file(std::string_view action) {
  std::lock_guard lock(ca_mutex_);
  const auto file = ca_cert_file();
  if (!file) throw exceptions::KelmServiceError(std::string(kNoCaFile));
  const std::string maker_name = maker_ca_ ? ssl::common_name(maker_ca_.get()) : std::string();
  std::vector<ssl::Certificate> others;
  bool present = false;
  for (auto& cert : get_kelm_ca_certs(false)) {
    if (maker_ca_ && ssl::common_name(cert.get()) == maker_name) {
      present = true;
    } else {
      others.push_back(std::move(cert));
    }
  }
  if (action == "remove") {
    if (!present) {
      client_log().info("JOV KELM CA not found in cert file '{}', nothing to remove ({} certificates total)", *file,
                 others.size());
      return;
    }
    client_log().info("Removing JOV KELM CA from cert file '{}' ({} certificates total)", *file, others.size());
    write_ca_cert_file(others, false, false);
    return;
  }
  if (action != "add") throw exceptions::ValueError(fmt::format("Invalid action '{}'", action));
  if (!maker_ca_) {
    client_log().warning("Maker CA certificate not available, not adding it to cert file '{}'", *file);
    return;
  }
  others.push_back(ssl::share(maker_ca_.get()));
  client_log().info("{} JOV KELM CA {} cert file '{}' ({} certificates total)", present ? "Updating" : "Adding",
             present ? "in" : "to", *file, others.size());
  write_ca_cert_file(others, false, false);
}

std::vector<ssl::Certificate> ServiceClient::get_kelm_ca_certs(bool with_lock) {
  const auto file = ca_cert_file();
  std::error_code error;
  if (!file || !std::filesystem::exists(*file, error) || std::filesystem::file_size(*file, error) == 0) return {};
  try {
    return read_ca_cert_file(with_lock);
  } catch (const std::exception& failure) {
    client_log().warning("Failed to read CA cert file '{}': {}", *file, failure.what());
    return {};
  }
}

KelmCaState ServiceClient::get_kelm_ca_certs_state() {
  const std::string maker_name = maker_ca_ ? ssl::common_name(maker_ca_.get()) : std::string();
  for (const auto& cert : get_kelm_ca_certs()) {
    if (maker_ca_ && ssl::common_name(cert.get()) == maker_name) continue;
    if (ssl::not_after(cert.get()) <= std::chrono::system_clock::now()) {
      client_log().notice("Expired certificate found: {}", types::repr(ssl::subject_of(cert.get())));
      return KelmCaState::expired;
    }
    return KelmCaState::available;
  }
  return KelmCaState::unavailable;
}

// Login.

void ServiceClient::connect(bool connect_messagebus) {
  connect_login();
  if (connect_messagebus) this->connect_messagebus();
}

void ServiceClient::connect_login() {
  if (addresses().empty()) throw exceptions::KelmServiceConnectionError("Service address undefined");
  std::unique_lock lock(connect_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  disconnect();
  notify(ListenerEvent::open);
  HttpHeaders login_headers;
  if (const auto code = totp(); code) login_headers.add("x-kelm-mfa-otp", *code);
  const std::size_t count = addresses().size();
  for (std::size_t index = 0; index < count; ++index) {
    try {
      set_address_index(index);
      login_at_current_address(login_headers);
      break;
    } catch (const exceptions::KelmServiceError&) {
      if (index + 1 < count) continue;
      notify_failed(std::current_exception());
      throw;
    }
  }
  {
    std::lock_guard state_lock(state_mutex_);
    state_->interface.clear();
    state_->interface_order.clear();
    state_->parameters.clear();
  }
  if (jsonrpc_create_methods_) {
    try {
      load_interface();
    } catch (const std::exception& error) {
      client_log().error("Failed to get interface description: {}", error.what());
    }
  }
  set_connected(true);
}

void ServiceClient::login_at_current_address(const HttpHeaders& login_headers) {
  const std::string url = base_url();
  const bool kelmclientd = service_is_kelmclientd();
  client_log().info("Connecting to service {} (kelmclientd: {})", url, kelmclientd);
  const auto file = ca_cert_file();
  TrustSetting trust;
  if (has_flag(ServiceVerificationFlag::accept_all) || kelmclientd) {
    trust = TrustSetting::no_verification();
  } else if (file) {
    trust = TrustSetting::file(*file);
  }
  {
    std::lock_guard lock(state_mutex_);
    state_->session_trust = trust;
  }
  TrustSetting login_trust = trust;
  const bool kelm_ca = has_flag(ServiceVerificationFlag::kelm_ca);
  if (kelm_ca && login_trust.mode != TrustSetting::Mode::none) {
    const KelmCaState state = get_kelm_ca_certs_state();
    // A login without verification trusts whoever answers: logged as a warning, and the CA
    // certificates it stores are logged with their fingerprints below.
    if (state == KelmCaState::unavailable) {
      client_log().warning("Service verification enabled, but '{}' does not contain CA certs, skipping verification",
                    file.value_or(""));
      login_trust = TrustSetting::no_verification();
    } else if (state == KelmCaState::expired && has_flag(ServiceVerificationFlag::replace_expired_ca)) {
      client_log().warning(
          "Service verification enabled, but a certificate from CA cert file '{}' is expired, skipping verification",
          file.value_or(""));
      login_trust = TrustSetting::no_verification();
    }
  }
  if (login_trust.mode == TrustSetting::Mode::ca_file) {
    std::error_code error;
    if (std::filesystem::exists(login_trust.ca_file, error)) {
      if (has_flag(ServiceVerificationFlag::jov_kelm_ca)) {
        handle_jov_kelm_ca_in_cert_file("add");
      } else if (kelm_ca) {
        handle_jov_kelm_ca_in_cert_file("remove");
      }
    } else {
      login_trust = TrustSetting{};
    }
  }
  RequestOptions options;
  options.headers = login_headers;
  options.connect_timeout = connect_timeout_;
  options.read_timeout = connect_timeout_;
  options.allow_status_codes = std::vector<int>{200, 405};
  options.trust = login_trust;
  options.assert_connected = false;
  if (kelmclientd) {
    if (sso_) throw std::runtime_error("SSO not supported for kelmclientd");
    client_log().notice("Connecting to local kelmclientd, skipping verification and allowing error 500");
    options.allow_status_codes->push_back(500);
    options.trust = TrustSetting::no_verification();
  }
  // The server's headers come from the last answer of the login.
  const Response answer = sso_ ? login_sso(login_headers, login_trust) : send("HEAD", jsonrpc_path(), options);
  const auto cookies = session_.cookies();
  if (cookies.size() > 1) {
    const std::string last = cookies.back().first + "=" + cookies.back().second;
    client_log().debug("Multiple cookies stored, using the last one: {}", last);
    set_session_cookie(last);
  }
  read_login_answer(answer);
  if (max_time_diff_ > 0 && !kelmclientd) adjust_clock(answer);
  if (kelm_ca && !kelmclientd) {
    const bool unverified = login_trust.mode == TrustSetting::Mode::none;
    try {
      const auto stored = fetch_ca_certs(unverified);
      if (unverified) {
        std::string fingerprints;
        for (const auto& cert : stored) {
          if (!fingerprints.empty()) fingerprints += ", ";
          fingerprints += ssl::sha256_fingerprint(cert.get());
        }
        client_log().warning("Trusting the CA certificates of service {} fetched without verification (SHA-256: {})", url,
                      fingerprints);
      }
    } catch (const exceptions::KelmServiceError& error) {
      client_log().error("Failed to fetch CA certs: {}", error.what());
      throw exceptions::KelmServiceVerificationError(fmt::format("Failed to fetch CA certs: {}", error.what()));
    }
  }
}

Response ServiceClient::login_sso(const HttpHeaders& login_headers, const TrustSetting& trust) {
  RequestOptions options;
  options.headers = login_headers;
  options.connect_timeout = connect_timeout_;
  options.read_timeout = connect_timeout_;
  options.allow_status_codes = std::vector<int>{200};
  options.trust = trust;
  options.assert_connected = false;
  if (session_cookie()) {
    try {
      Response answer = send("GET", "/auth/authenticated", options);
      if (types::json_decode(answer.content) == types::Value(true)) return answer;
    } catch (const exceptions::KelmServiceAuthenticationError&) {
      // Not authenticated: a new session follows.
    }
  }
  set_session_cookie(std::nullopt);
  const types::Value session_id = types::json_decode(send("GET", "/auth/session_id", options).content);
  const std::string url = fmt::format("{}/auth/saml/login?session_id={}&redirect=close_window", base_url(),
                                      types::to_text(session_id));
  try {
    system::execute({"xdg-open", url}, {}, system::Seconds(30));
  } catch (const std::exception& error) {
    throw exceptions::KelmServiceAuthenticationError(fmt::format("SSO failed: failed to open browser: {}", error.what()));
  }
  options.read_timeout = 65.0;
  options.data = R"({"wait_time": 60})";
  options.headers.set("Content-Type", "application/json");
  Response answer = send("POST", "/auth/wait_authenticated", options);
  if (types::json_decode(answer.content) != types::Value(true)) {
    throw exceptions::KelmServiceAuthenticationError("SSO failed");
  }
  return answer;
}

void ServiceClient::read_login_answer(const Response& answer) {
  const std::string server = answer.headers.value_or("server", "");
  std::optional<std::string> version = version_of_server(server);
  std::optional<std::string> host_id;
  std::optional<std::string> host_key;
  if (const auto value = answer.headers.get("x-kelm-new-host-id"); value) {
    try {
      host_id = types::forceHostId(types::Value(*value));
    } catch (const std::exception& error) {
      client_log().error("Could not get HostId from header: {}", error.what());
    }
  }
  if (const auto value = answer.headers.get("x-kelm-new-host-key"); value) {
    try {
      host_key = types::forceKelmHostKey(types::Value(*value));
      logging::secret_filter().add_secrets({*host_key});
    } catch (const std::exception& error) {
      client_log().error("Could not get KelmHostKey from header: {}", error.what());
    }
  }
  std::lock_guard lock(state_mutex_);
  state_->server_name = server;
  state_->server_version = version.value_or("0");
  state_->messagebus_available =
      version_components(state_->server_version) >= version_components(versions::MIN_VERSION_MESSAGEBUS);
  if (host_id) state_->new_host_id = host_id;
  if (host_key) state_->new_host_key = host_key;
}

void ServiceClient::adjust_clock(const Response& answer) {
  std::optional<std::chrono::system_clock::time_point> server_time;
  if (const auto stamp = answer.headers.get("x-date-unix-timestamp"); stamp) {
    try {
      server_time = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(std::string(*stamp))));
    } catch (const std::exception& error) {
      client_log().warning("Failed to process date header {}: {}", *stamp, error.what());
    }
  } else if (const auto date = answer.headers.get("date"); date && date->ends_with(" UTC")) {
    try {
      server_time = parse_date_header(*date);
    } catch (const std::exception& error) {
      client_log().warning("Failed to process date header {}: {}", *date, error.what());
    }
  }
  if (!server_time) {
    client_log().debug("No server time in the login answer");
    return;
  }
  const auto local = std::chrono::system_clock::now();
  const double difference = std::chrono::duration<double>(local - *server_time).count();
  if (std::abs(difference) <= max_time_diff_) return;
  client_log().warning("Local time {} differs from server time (max diff: {:.3f}), setting system time to {}",
                local_time_text(local), max_time_diff_, local_time_text(*server_time));
  system::set_system_datetime(std::chrono::time_point_cast<std::chrono::seconds>(*server_time));
  client_log().notice("System time is now {}", local_time_text(std::chrono::system_clock::now()));
}

void ServiceClient::disconnect() {
  if (messagebus_) messagebus_->disconnect();
  if (connected()) {
    try {
      if (server_version_at_least(versions::MIN_VERSION_SESSION_API)) {
        RequestOptions options;
        options.connect_timeout = 3.0;
        options.read_timeout = 3.0;
        options.assert_connected = false;
        send("POST", "/session/logout", options);
      } else {
        JsonRpcOptions options;
        options.connect_timeout = 3.0;
        options.read_timeout = 3.0;
        options.assert_connected = false;
        jsonrpc("backend_exit", {}, options);
      }
    } catch (const std::exception& error) {
      client_log().debug("Logout failed: {}", error.what());
    }
  }
  session_.close_connections();
  set_connected(false);
}

void ServiceClient::assert_connected() {
  {
    std::lock_guard lock(connect_mutex_);
    if (connected()) return;
  }
  connect();
}

void ServiceClient::stop() {
  disconnect();
  messagebus_->stop();
  if (!messagebus_->join(7.0)) client_log().warning("Timed out after 7 seconds while waiting for the messagebus thread to end");
}

void ServiceClient::mark_connected_by_messagebus(bool connected) {
  std::lock_guard lock(state_mutex_);
  state_->connected = connected;
}

void ServiceClient::assert_messagebus_connected() {
  assert_connected();
  if (!messagebus_available()) {
    throw std::runtime_error(fmt::format("Messagebus not available (connected to: {})", server_name()));
  }
  std::lock_guard lock(messagebus_connect_mutex_);
  if (!messagebus_->connected()) messagebus_->connect();
}

Messagebus& ServiceClient::connect_messagebus() {
  assert_messagebus_connected();
  return *messagebus_;
}

void ServiceClient::disconnect_messagebus() { messagebus_->disconnect(); }

bool ServiceClient::messagebus_connected() const { return messagebus_->connected(); }

}  // namespace kelm::client
