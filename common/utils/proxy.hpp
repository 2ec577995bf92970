#pragma once
// Proxy settings of outgoing HTTP sessions. The HTTP client (libcurl) reads http_proxy,
// https_proxy and no_proxy from the process environment unless a session names a proxy
// explicitly; these functions set both sides up before a session's first request.
//
// They change process-wide environment variables without a lock: call them while a service
// connection or HTTP session is being set up, not while other threads read the environment.
// Child processes started later inherit the changes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::utils {

// The proxy part of an HTTP client session, applied by the client to each request.
struct HttpSessionSettings {
  // Proxy URL by URL scheme ("http", "https"). A scheme without an entry follows the process
  // environment.
  std::map<std::string, std::string> proxies;

  bool operator==(const HttpSessionSettings&) const = default;
};

// Addresses that never go through a proxy unless the caller names others.
std::vector<std::string> default_no_proxy_addresses();

// Prepares the environment and `session` for requests to `hostname`. `proxy_url` "system" (in
// any case) keeps the proxies of the environment and system files; another URL is used for both
// schemes ("http://" is put in front when it has no scheme); null or empty means no proxy.
// Returns the adapted session.
HttpSessionSettings prepare_proxy_environment(std::string_view hostname,
                                              std::optional<std::string> proxy_url = std::string("system"),
                                              std::optional<std::vector<std::string>> no_proxy_addresses = std::nullopt,
                                              HttpSessionSettings session = {});

// Fills unset or empty http_proxy, https_proxy and no_proxy variables of the process environment
// from system files ("KEY=value" lines, "export" allowed, quotes removed); the first file that
// names a variable wins. `files` defaults to paths::kEnvironmentFiles below the fixed-path root;
// missing paths and paths that are no regular files are skipped. Only on Linux. Throws
// std::filesystem::filesystem_error when an existing file cannot be read.
void update_environment_from_config_files(std::optional<std::vector<std::filesystem::path>> files = std::nullopt);

// The URL with the password of its user information replaced by "***", for log lines.
std::string redact_url_password(std::string_view url);

}  // namespace kelm::utils
