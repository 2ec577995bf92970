#include "server/utils/http_session.hpp"

#include <fmt/format.h>

#include "server/config/version.hpp"
#include "server/utils/accessors.hpp"

namespace vozarerid::utils {
namespace {

// The scheme of a URL in lower case; "http" when it names none (libcurl's own default).
std::string url_scheme(std::string_view url) {
  const auto end = url.find("://");
  std::string scheme(end == std::string_view::npos ? "http" : url.substr(0, end));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

}  // namespace

std::string user_agent() { return fmt::format("vozarerid {}", config::kVersion); }

CURLcode HttpClientSession::apply(CURL* handle, std::string_view url) const {
  const std::string url_text(url);
  const auto proxy = proxy_settings.proxies.find(url_scheme(url));
  CURLcode codes[] = {
      curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str()),
      curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str()),
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L),
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L),
      verify && !ca_file.empty() ? curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str()) : CURLE_OK,
      // Null leaves the choice to the environment variables.
      curl_easy_setopt(handle, CURLOPT_PROXY, proxy != proxy_settings.proxies.end() ? proxy->second.c_str() : nullptr),
  };
  for (CURLcode code : codes) {
    if (code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

HttpClientSession make_requests_session(std::string_view hostname, std::string ca_file) {
  HttpClientSession session;
  session.proxy_settings = kelm::utils::prepare_proxy_environment(hostname, std::string("system"));
  session.ca_file = std::move(ca_file);
  session.user_agent = user_agent();
  return session;
}

HttpClientSession get_requests_session(std::string_view hostname) {
  return make_requests_session(hostname, get_config().get_string("ssl_trusted_certs"));
}

}  // namespace vozarerid::utils
