#include "common/utils/proxy.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/types/value.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"

namespace kelm::utils {
namespace {

std::string get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), fmt::format("Failed to set {}", name));
  }
}

std::vector<std::string> split_no_proxy(std::string_view value) {
  std::vector<std::string> entries;
  while (true) {
    const auto comma = value.find(',');
    const auto entry = trim(value.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return entries;
}

std::string repr_list(const std::vector<std::string>& entries) {
  types::List list(entries.begin(), entries.end());
  return types::repr(list);
}

// The variable with "http://" in front when its non-empty value names no scheme.
void add_default_scheme(const char* name) {
  const std::string value = get_env(name);
  if (value.empty() || value.find("://") != std::string::npos) return;
  logging::logger().debug("Adding schema 'http://' to form proxy url from host '{}'", redact_url_password(value));
  set_env(name, "http://" + value);
}

void update_environment_from_file(const std::filesystem::path& path) {
  logging::logger().debug("Updating environment from {}", path.string());
  std::ifstream file(path);
  if (!file) {
    throw std::filesystem::filesystem_error("Failed to read environment file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::string raw;
  while (std::getline(file, raw)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    if (key.starts_with("export")) key.remove_prefix(6);
    const std::string name = to_lower(trim(key));
    const std::string_view value = trim(line.substr(equals + 1), " \t'\"");
    if (value.empty()) continue;
    if (name != "http_proxy" && name != "https_proxy" && name != "no_proxy") continue;
    if (!get_env(name.c_str()).empty()) continue;
    set_env(name.c_str(), std::string(value));
  }
  if (file.bad()) {
    throw std::filesystem::filesystem_error("Failed to read environment file", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

std::string redact_url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority_start);
  const auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string result(url.substr(0, authority_start + colon + 1));
  result += "***";
  result += url.substr(authority_start + at);
  return result;
}

std::vector<std::string> default_no_proxy_addresses() {
  return {"::1", "127.0.0.1", "ip6-localhost", "ip6-loopback", "localhost"};
}

void update_environment_from_config_files(std::optional<std::vector<std::filesystem::path>> files) {
#ifdef __linux__
  if (!files) {
    files.emplace();
    for (std::string_view path : paths::kEnvironmentFiles) files->emplace_back(fixed_path(path));
  }
  for (const auto& path : *files) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) continue;
    update_environment_from_file(path);
  }
#else
  (void)files;
#endif
}

HttpSessionSettings prepare_proxy_environment(std::string_view hostname, std::optional<std::string> proxy_url,
                                              std::optional<std::vector<std::string>> no_proxy_addresses,
                                              HttpSessionSettings session) {
  // A CA bundle named in the environment would replace the trust store that the session chose.
  ::unsetenv("CURL_CA_BUNDLE");
  if (!no_proxy_addresses) no_proxy_addresses = default_no_proxy_addresses();

  std::optional<std::string> explicit_url;
  if (!proxy_url || proxy_url->empty()) {
    logging::logger().debug("Not using a proxy");
    set_env("no_proxy", "*");
  } else {
    try {
      update_environment_from_config_files();
    } catch (const std::exception& error) {
      logging::logger().error("Failed to update environment from config files: {}", error.what());
    }

    const std::string no_proxy = get_env("no_proxy");
    std::vector<std::string> no_proxy_list = split_no_proxy(no_proxy);
    logging::logger().debug(
        "Current proxy related environment variables: http_proxy={}, https_proxy={}, no_proxy={}, no_proxy_list={}",
        redact_url_password(get_env("http_proxy")), redact_url_password(get_env("https_proxy")), no_proxy,
        repr_list(no_proxy_list));

    if (to_lower(*proxy_url) == "system") {
      logging::logger().debug("Using system proxy settings");
      add_default_scheme("http_proxy");
      add_default_scheme("https_proxy");
      if (!(no_proxy_list.size() == 1 && no_proxy_list.front() == "*")) {
        no_proxy_list.insert(no_proxy_list.end(), no_proxy_addresses->begin(), no_proxy_addresses->end());
      }
    } else {
      explicit_url = proxy_url->find("://") == std::string::npos ? "http://" + *proxy_url : *proxy_url;
      logging::logger().debug("Using explicit proxy URL: {}", redact_url_password(*explicit_url));
      if (std::find(no_proxy_addresses->begin(), no_proxy_addresses->end(), hostname) != no_proxy_addresses->end()) {
        logging::logger().info("Not using proxy for address {}", hostname);
      } else {
        session.proxies["http"] = *explicit_url;
        session.proxies["https"] = *explicit_url;
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
      }
      no_proxy_list = *no_proxy_addresses;
    }

    std::vector<std::string> distinct;
    for (auto& entry : no_proxy_list) {
      if (std::find(distinct.begin(), distinct.end(), entry) == distinct.end()) distinct.push_back(std::move(entry));
    }
    std::string joined;
    for (const auto& entry : distinct) {
      if (!joined.empty()) joined += ',';
      joined += entry;
    }
    set_env("no_proxy", joined);
  }

  const std::string http_proxy = explicit_url ? *explicit_url : get_env("http_proxy");
  const std::string https_proxy = explicit_url ? *explicit_url : get_env("https_proxy");
  logging::logger().info("Using proxy settings: http_proxy={}, https_proxy={}, no_proxy={}",
                         types::quote(redact_url_password(http_proxy)), types::quote(redact_url_password(https_proxy)),
                         types::quote(get_env("no_proxy")));
  return session;
}

}  // namespace kelm::utils
