#pragma once
// The diagnostic report: one JSON document that describes this server for troubleshooting
// (versions, operating system, hardware, network, proxies, options with secrets masked, depots,
// clients, products, server packages, backend extensions, a full health check and Redis
// statistics). The sub-command `diagnostic-data` writes it to a file; the JSON-RPC method
// service_getDiagnosticData returns it.
//
// The report's collaborators come from the composition root: the options, Redis, a backend with
// full access and the health-check run.

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/types/value.hpp"

namespace vozarerid::config {
class Config;
}
namespace vozarerid::redis {
class RedisAccess;
}
namespace vozarerid::backend::rpc {
class BackendProtocol;
}

namespace vozarerid::diagnostic {

struct DiagnosticServices {
  // The process's options, read when the report is gathered.
  const config::Config* config = nullptr;
  // The process's Redis: its statistics end the report.
  std::shared_ptr<const redis::RedisAccess> redis = {};
  // The backend that the database sections read through with full access; called on the thread
  // that gathers the sections.
  std::function<backend::rpc::BackendProtocol&()> backend = {};
  // A full health-check run that keeps the cached results: the transport form of each top-level
  // result in order. Blocks.
  std::function<void(const std::function<void(kelm::types::Value)>& on_result)> health_check = {};
  // The executable's version text ("<version> [kelm-common=<version>]").
  std::string version = {};
};

// The mask of a secret value.
inline constexpr std::string_view kSecretMask = "********";

// ---- Sections (blocking; each logs its name at debug level) ----
kelm::types::Map get_runtime_info(std::string_view version);
kelm::types::Map get_system_info();
kelm::types::Map get_processor_info();
kelm::types::Map get_memory_info();
kelm::types::Map get_disk_info();
kelm::types::Map get_os_release();
kelm::types::Map get_lsb_release();
kelm::types::Map get_network_info();
// Prepares the proxy environment of the process (system proxies), then reads it.
kelm::types::Map get_proxy_vars();
kelm::types::Map get_config(const config::Config& config);
kelm::types::Map get_depot_info(backend::rpc::BackendProtocol& backend);
kelm::types::Map get_client_info(backend::rpc::BackendProtocol& backend);
kelm::types::Map get_kelm_product_versions(backend::rpc::BackendProtocol& backend);
kelm::types::Map get_backendmanager_extension_methods(const backend::rpc::BackendProtocol& backend);
// The process environment now, secrets masked.
kelm::types::Map get_environment();

// ---- Masking ----
// `text` with everything from its first "//" to its last "@" replaced by "//user:*****@" when a
// ":" lies between them; else unchanged.
std::string mask_url_credentials(std::string_view text);
// Whether an environment variable's value is a secret: one of the daemon's secret variables, a
// name that speaks of a password, pass phrase, secret, token or private key, or a value that the
// logger's secret filter knows.
bool is_secret_variable(std::string_view name, std::string_view value);
// Whole days between a "YYYY-MM-DD HH:MM:SS" time and `now`, both local wall-clock times;
// none for a text that is no such time.
std::optional<long long> whole_days_since(std::string_view timestamp, std::time_t now);

// Every section from "vozarerid_version" to "health_check", in the report's order (blocking).
kelm::types::Map get_sync_data(const DiagnosticServices& services);
// The whole report: the sections on `pool`, then "redis_info" on the awaiting loop.
boost::asio::awaitable<kelm::types::Map> get_diagnostic_data(const DiagnosticServices& services,
                                                             boost::asio::any_io_executor pool);

// ---- The report file ----
// "vozarerid-diagnostic-data-<YYYYmmdd-HHMMSS>.json.lz4" at the local time `now`.
std::string data_filename(std::time_t now);
// The report as JSON indented by two spaces with ASCII escapes, compressed by the file name's
// last suffix (in any case): "lz4" an LZ4 frame, "gz" gzip, anything else none.
std::string encode_report(const kelm::types::Map& report, const std::filesystem::path& file);

}  // namespace vozarerid::diagnostic
