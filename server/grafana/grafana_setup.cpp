#include "server/grafana/grafana_setup.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/async/run_blocking.hpp"
#include "common/config/atomic_file.hpp"
#include "common/config/ini_editor.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/utils/base64.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/random.hpp"
#include "server/config/config.hpp"
#include "server/grafana/data_source.hpp"

namespace vozarerid::grafana {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& setup_log() { return kelm::logging::get_logger("vozarerid.grafana"); }

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[24];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm));
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Failed to read '{}'", path));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Grafana's user database, closed when the object ends; statements with bound parameters only.
class GrafanaDb {
 public:
  explicit GrafanaDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      const std::string error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error(fmt::format("Failed to open '{}': {}", path, error));
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~GrafanaDb() { sqlite3_close(db_); }
  GrafanaDb(const GrafanaDb&) = delete;
  GrafanaDb& operator=(const GrafanaDb&) = delete;

  using Row = std::vector<std::optional<std::string>>;

  // Runs one statement with text and integer parameters and returns its rows.
  std::vector<Row> query(const std::string& sql, const std::vector<Value>& parameters = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail(sql);
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      const Value& parameter = parameters[i];
      const int rc = parameter.is_int()
                         ? sqlite3_bind_int64(raw, index, parameter.as_int())
                         : sqlite3_bind_text(raw, index, parameter.as_string().c_str(),
                                             static_cast<int>(parameter.as_string().size()), SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) fail(sql);
    }
    std::vector<Row> rows;
    for (;;) {
      const int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail(sql);
      Row row;
      for (int column = 0; column < sqlite3_column_count(raw); ++column) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
        row.push_back(text == nullptr ? std::nullopt : std::optional<std::string>(text));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  [[noreturn]] void fail(const std::string& sql) {
    throw std::runtime_error(fmt::format("Grafana database statement '{}' failed: {}", sql, sqlite3_errmsg(db_)));
  }

  sqlite3* db_ = nullptr;
};

// The version text of the plugin's manifest: the first JSON member "version" with a text value.
std::optional<std::string> manifest_version(const std::string& text) {
  std::size_t at = 0;
  while ((at = text.find("\"version\"", at)) != std::string::npos) {
    at += 9;
    std::size_t i = at;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    const std::size_t end = text.find('"', i + 1);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(i + 1, end - i - 1);
  }
  return std::nullopt;
}

// Runs a program of the set-up with its output logged at debug level; CommandFailedError and the
// other errors of `execute` raise.
void run_setup_command(std::vector<std::string> command) {
  const auto output = kelm::system::execute(command, {}, kelm::system::Seconds(20));
  setup_log().debug("{}{}", output.standard_output, output.standard_error);
}

// Waits, unless tests shorten it (VOZARERID_GRAFANA_RESTART_WAIT, seconds).
void wait_for_restart() {
  double seconds = 5.0;
  if (const char* text = std::getenv("VOZARERID_GRAFANA_RESTART_WAIT")) seconds = std::atof(text);
  std::this_thread::sleep_for(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

std::string answer_text(const kelm::client::HttpAnswer& answer) { return answer.body; }

}  // namespace

GrafanaAddress grafana_address(std::string_view internal_url) {
  const auto url = boost::urls::parse_uri(internal_url);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_authority()) {
    throw std::invalid_argument("Invalid grafana-internal-url");
  }
  GrafanaAddress address;
  address.base_url = fmt::format("{}://{}", url->scheme(), std::string_view(url->encoded_host_and_port()));
  address.host = std::string(url->host_address());
  if (url->has_userinfo() && !url->user().empty()) {
    address.user = url->user();
    if (url->has_password()) address.password = url->password();
  }
  return address;
}

kelm::client::HttpAnswer GrafanaApiSession::request(std::string method, const std::string& path, const Value* json,
                                                    double timeout) const {
  kelm::client::HttpRequest request;
  request.method = std::move(method);
  request.url = base_url + path;
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  // Grafana is often reached over plain HTTP on the same host; its credentials go in the header.
  request.allow_http = true;
  if (authorization) request.headers.set("Authorization", *authorization);
  request.headers.set("Accept", "application/json");
  if (json != nullptr) {
    request.headers.set("Content-Type", "application/json");
    request.body = kelm::utils::encode_body(*json, "json");
  }
  return http.perform(std::move(request));
}

GrafanaApiSession grafana_session(const GrafanaOptions& options, std::optional<std::string> user,
                                  std::optional<std::string> password) {
  const GrafanaAddress address = grafana_address(options.internal_url);
  GrafanaApiSession session;
  session.base_url = address.base_url;
  session.http = utils::make_requests_session(address.host, options.trusted_certs);
  session.http.verify = options.verify_cert;
  if (user && password) {
    session.authorization = "Basic " + kelm::utils::base64_encode(*user + ":" + *password);
  } else if (user) {
    session.authorization = "Bearer " + *user;
  }
  return session;
}

GrafanaApiSession grafana_admin_session(const GrafanaOptions& options) {
  const GrafanaAddress address = grafana_address(options.internal_url);
  return grafana_session(options, address.user, address.password);
}

bool grafana_is_local(const GrafanaOptions& options) {
  GrafanaAddress address;
  try {
    address = grafana_address(options.internal_url);
  } catch (const std::invalid_argument&) {
    return false;
  }
  const std::string& host = address.host;
  if (host != "localhost" && host != "ip6-localhost" && host != "127.0.0.1" && host != "::1" && host != "[::1]") {
    return false;
  }
  std::error_code ignored;
  return fs::exists(kelm::utils::fixed_path(kGrafanaCli), ignored) && fs::exists(kelm::utils::fixed_path(kGrafanaDb), ignored);
}

std::string grafana_password_hash(std::string_view password, std::string_view salt) {
  unsigned char hash[50];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10000,
                        EVP_sha256(), sizeof hash, hash) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  std::string hex;
  for (unsigned char byte : hash) fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
  return hex;
}

bool version_lower(std::string_view version, std::string_view minimum) {
  const auto parts = [](std::string_view text) {
    std::vector<long> numbers;
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t end = std::min(text.find('.', at), text.size());
      long number = 0;
      for (std::size_t i = at; i < end && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
      numbers.push_back(number);
      at = end + 1;
    }
    while (!numbers.empty() && numbers.back() == 0) numbers.pop_back();
    return numbers;
  };
  return parts(version) < parts(minimum);
}

void set_grafana_root_url() {
  auto& log = setup_log();
  const std::string file(kGrafanaIni);
  const std::string path = kelm::utils::fixed_path(kGrafanaIni);
  const std::string text = read_text_file(path);
  std::optional<kelm::config::IniEditor> ini;
  try {
    ini.emplace(text);
  } catch (const kelm::config::IniDuplicateSectionError& duplicate) {
    log.warning("Duplicate section in {}: {}", file, duplicate.section());
    log.notice("Removing duplicate section {} from {}", duplicate.section(), file);
    kelm::config::IniEditor lenient(text, false);
    lenient.remove_section(duplicate.section());
    ini.emplace(lenient.text());
  }
  bool removed = false;
  for (const std::string& section : ini->sections()) {
    if (section == "server" || !ini->get(section, "root_url")) continue;
    log.notice("Removing root_url from {} in section '{}'", file, section);
    ini->remove(section, "root_url");
    removed = true;
  }
  if (!ini->has_section("server")) throw std::runtime_error(fmt::format("No section 'server' in {}", file));
  const std::optional<std::string> current = ini->get("server", "root_url");
  if (current == kGrafanaRootUrl && !removed) return;
  if (current && current != kGrafanaRootUrl) {
    log.notice("Changing root_url in {}", file);
    ini->set("server", "root_url", kGrafanaRootUrl);
  } else if (!current) {
    log.notice("Adding root_url to {}", file);
    ini->set_first("server", "root_url", kGrafanaRootUrl);
  }
  // A crash while writing must not leave Grafana a truncated configuration.
  kelm::config::write_file_atomically(path, ini->text());
  log.notice("Restart grafana server");
  try {
    const auto active = kelm::system::execute({"systemctl", "is-active", "--quiet", "grafana-server.service"},
                                              kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(20));
    if (active.exit_code == 0) {
      kelm::system::execute({"systemctl", "restart", "grafana-server.service"}, {}, kelm::system::Seconds(60));
    }
  } catch (const std::exception& error) {
    log.warning("{}", error.what());
  }
}

void create_vozarerid_user(config::Config& config, bool recreate) {
  auto& log = setup_log();
  const Value login{std::string(kGrafanaServiceUser)};
  std::string password;
  {
    GrafanaDb db(kelm::utils::fixed_path(kGrafanaDb));
    log.notice("Setup grafana {} user", kGrafanaServiceUser);
    bool has_uid = false;
    for (const auto& column : db.query("PRAGMA TABLE_INFO(user)")) {
      if (column.size() > 1 && column[1] == "uid") has_uid = true;
    }
    const auto found = db.query(has_uid ? "SELECT id, uid FROM user WHERE user.login = ?" : "SELECT id FROM user WHERE user.login = ?",
                                {login});
    std::optional<std::string> earlier_uid;
    if (!found.empty()) {
      if (has_uid && found[0].size() > 1 && found[0][1] && !found[0][1]->empty()) earlier_uid = found[0][1];
      if ((earlier_uid || !has_uid) && !recreate) return;
      const Value id(static_cast<std::int64_t>(std::stoll(found[0][0].value_or("0"))));
      db.query("BEGIN");
      db.query("DELETE FROM org_user WHERE user_id = ?", {id});
      db.query("DELETE FROM user WHERE id = ?", {id});
    } else {
      db.query("BEGIN");
    }
    password = kelm::utils::get_random_string(16, kAlphanumeric);
    kelm::logging::SecretFilter::instance().add_secrets({password});
    const std::string now = utc_now_text();
    db.query("INSERT INTO user(version, login, password, email, org_id, is_admin, salt, created, updated) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {Value(std::int64_t{0}), login, Value(grafana_password_hash(password)), Value("vozarerid@localhost"),
              Value(std::int64_t{1}), Value(std::int64_t{1}), Value(std::string(kGrafanaUserSalt)), Value(now), Value(now)});
    const auto inserted = db.query("SELECT id FROM user WHERE user.login = ?", {login});
    if (inserted.empty() || !inserted[0][0]) throw std::runtime_error("The Grafana service user was not written");
    const Value id(static_cast<std::int64_t>(std::stoll(*inserted[0][0])));
    if (has_uid) {
      const std::string uid = earlier_uid.value_or(kelm::utils::get_random_string(14, "abcdefghijklmnopqrstuvwxyz0123456789"));
      log.debug("Adding user uid '{}' to user {}", uid, id.as_int());
      db.query("UPDATE user SET uid = ? WHERE id = ?", {Value(uid), id});
    }
    db.query("INSERT INTO org_user(org_id, user_id, role, created, updated) VALUES (?, ?, ?, ?, ?)",
             {Value(std::int64_t{1}), id, Value("Admin"), Value(now), Value(now)});
    db.query("COMMIT");
  }
  const std::string encoded = boost::urls::encode(password, boost::urls::unreserved_chars);
  kelm::logging::SecretFilter::instance().add_secrets({encoded});
  const std::string internal_url = config.get_string("grafana_internal_url");
  const auto parsed = boost::urls::parse_uri(internal_url);
  if (!parsed) throw std::invalid_argument("Invalid grafana-internal-url");
  boost::urls::url url(*parsed);
  url.set_user(kGrafanaServiceUser);
  url.set_encoded_password(encoded);
  config.update_config(Map{{"grafana_internal_url", Value(std::string(url.buffer()))}}, false, config::OnChange::reload);
}

void setup_grafana(config::Config& config) {
  auto& log = setup_log();
  log.info("Setup grafana");
  const GrafanaOptions options = GrafanaOptions::from_config(config);
  if (!grafana_is_local(options)) {
    log.debug("Grafana is not local, skipping setup");
    return;
  }
  set_grafana_root_url();

  std::optional<std::string> action = "install";
  const std::string plugin_dir = kelm::utils::fixed_path(kGrafanaPluginDir);
  const std::string plugin_path = std::string(kGrafanaPluginDir);
  std::error_code ignored;
  if (fs::is_directory(plugin_dir, ignored)) {
    const fs::path manifest = fs::path(plugin_dir) / kGrafanaPluginId / "MANIFEST.txt";
    if (fs::exists(manifest, ignored)) {
      if (const auto version = manifest_version(read_text_file(manifest.string()))) {
        action = std::nullopt;
        if (version_lower(*version, kGrafanaPluginMinVersion)) {
          log.notice("Grafana plugin {} version {} to old", kGrafanaPluginId, *version);
          action = "upgrade";
        }
      }
    }
  } else {
    log.warning("Grafana plugin dir '{}' not found", plugin_path);
  }
  if (action) {
    log.notice("Setup grafana plugin {} ({})", kGrafanaPluginId, *action);
    try {
      run_setup_command({kelm::utils::fixed_path(kGrafanaCli), "plugins", *action, std::string(kGrafanaPluginId)});
      run_setup_command({"chown", "-R", "grafana:grafana", plugin_dir});
      run_setup_command({"service", "grafana-server", "restart"});
      wait_for_restart();
    } catch (const kelm::system::CommandFailedError& error) {
      log.warning("Failed to {} grafana plugin '{}' via grafana-cli: {}", *action, kGrafanaPluginId, error.what());
    }
  }

  if (grafana_address(options.internal_url).user) {
    const GrafanaApiSession session = grafana_admin_session(options);
    kelm::client::HttpAnswer answer;
    try {
      answer = session.request("GET", fmt::format("/api/users/lookup?loginOrEmail={}", kGrafanaServiceUser), nullptr, 3.0);
    } catch (const kelm::client::HttpFailure& failure) {
      log.warning("Failed to connect to grafana api '{}': {}", session.base_url, failure.what());
      return;
    }
    if (answer.status == 200) return;
  }
  create_vozarerid_user(config, true);
}

asio::awaitable<std::pair<std::string, std::string>> create_dashboard_user(const GrafanaSettings& settings) {
  const GrafanaApiSession session = grafana_admin_session(settings.options());
  const std::string login(kGrafanaDashboardUser);
  auto make_user = [session, login]() -> std::pair<std::string, std::string> {
    kelm::client::HttpAnswer lookup;
    try {
      lookup = session.request("GET", "/api/users/lookup?loginOrEmail=" + login);
    } catch (const kelm::client::HttpFailure& failure) {
      throw std::runtime_error(fmt::format("Failed to connect to grafana api '{}': {}", session.base_url, failure.what()));
    }
    if (lookup.status != 200 && lookup.status != 404) {
      throw std::runtime_error(
          fmt::format("Failed to connect to grafana api '{}': {} - {}", session.base_url, lookup.status, answer_text(lookup)));
    }
    std::string password = kelm::utils::get_random_string(16, kAlphanumeric);
    if (lookup.status == 404) {
      const Value user(Map{{"name", Value(login)}, {"email", Value(login + "@localhost")}, {"login", Value(login)},
                           {"password", Value(password)}});
      const auto created = session.request("POST", "/api/admin/users", &user);
      if (created.status != 200) {
        throw std::runtime_error(
            fmt::format("Failed to create user '{}': {} - {}", login, created.status, answer_text(created)));
      }
    } else {
      const Value found = kelm::utils::decode_body(lookup.body, "json");
      const Value* id = found.is_map() ? found.as_map().find("id") : nullptr;
      if (id == nullptr || !id->is_int()) throw std::runtime_error(fmt::format("Failed to look up user '{}'", login));
      const Value change(Map{{"password", Value(password)}});
      const auto changed = session.request("PUT", fmt::format("/api/admin/users/{}/password", id->as_int()), &change);
      if (changed.status != 200) {
        throw std::runtime_error(
            fmt::format("Failed to update password for user '{}': {} - {}", login, changed.status, answer_text(changed)));
      }
    }
    return {login, std::move(password)};
  };
  co_return co_await kelm::async::run_blocking(settings.pool, std::move(make_user));
}

asio::awaitable<void> create_grafana_datasource(const GrafanaSettings& settings) {
  const GrafanaOptions options = settings.options();
  const GrafanaApiSession session = grafana_admin_session(options);
  Value dashboard = co_await grafana_dashboard_config(settings);
  const Value record = grafana_datasource_record(options.data_source_url);
  auto write_records = [&session, &record, &dashboard] {
    auto& log = setup_log();
    const auto found = session.request("GET", "/api/datasources/name/" + std::string(kGrafanaDataSourceName));
    kelm::client::HttpAnswer written;
    const Value existing = found.status == 200 ? kelm::utils::decode_body(found.body, "json") : Value();
    const Value* id = existing.is_map() ? existing.as_map().find("id") : nullptr;
    if (id != nullptr && id->is_int()) {
      written = session.request("PUT", fmt::format("/api/datasources/{}", id->as_int()), &record);
    } else {
      written = session.request("POST", "/api/datasources", &record);
    }
    if (written.status != 200) {
      log.error("Failed to create grafana datasource: {} - {}", written.status, answer_text(written));
      return;
    }
    const Value body(Map{{"folderId", Value(std::int64_t{0})}, {"overwrite", Value(true)}, {"dashboard", std::move(dashboard)}});
    const auto installed = session.request("POST", "/api/dashboards/db", &body);
    if (installed.status != 200) {
      log.error("Failed to create grafana dashboard: {} - {}", installed.status, answer_text(installed));
    }
  };
  co_await kelm::async::run_blocking(settings.pool, std::move(write_records));
}

}  // namespace vozarerid::grafana
