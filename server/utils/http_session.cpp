/*
 * Sends HTTP requests with a fixed set of proxy, trust and User-Agent settings. The free
 * fetch_document takes the host out of the URL, has make_requests_session build the settings for
 * it and calls the member of the same name, which goes through perform. Each perform opens a
 * client session of its own, so calls share no connection or other state.
 */
#include "server/utils/http_session.hpp"

#include <curl/curl.h>

#include <stdexcept>

#include <fmt/format.h>

#include "server/config/version.hpp"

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

// Stays empty when no handle can be made, the URL does not parse or it has no host. The host part
// is allocated by libcurl and released with curl_free after copying; the handle is released on
// success and failure alike.
std::string url_host(const std::string& url) {
  std::string host;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return host;
  char* part = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return host;
}

std::string user_agent() { return fmt::format("vozarerid {}", config::kVersion); }

// The request is taken by value, so the header and trust set here do not reach the caller's
// object.
kelm::client::HttpAnswer HttpClientSession::perform(kelm::client::HttpRequest request) const {
  using kelm::client::TrustSetting;
  kelm::client::HttpSession session;
  // Without an entry libcurl follows the environment variables.
  if (const auto proxy = proxy_settings.proxies.find(url_scheme(request.url)); proxy != proxy_settings.proxies.end()) {
    session.set_proxy(proxy->second);
  }
  if (!user_agent.empty()) request.headers.set("User-Agent", user_agent);
  // A false `verify` wins over `ca_file`; the file counts only when verification is on and its
  // name is not empty.
  request.trust = !verify ? TrustSetting::no_verification() : ca_file.empty() ? TrustSetting{} : TrustSetting::file(ca_file);
  return session.perform(request);
}

HttpClientSession make_requests_session(std::string_view hostname, std::string ca_file) {
  HttpClientSession session;
  session.proxy_settings = kelm::utils::prepare_proxy_environment(hostname, std::string("system"));
  session.ca_file = std::move(ca_file);
  session.user_agent = user_agent();
  return session;
}

std::string HttpClientSession::fetch_document(const std::string& url, double timeout) const {
  kelm::client::HttpRequest request;
  request.url = url;
  // One value limits both phases separately, so connecting and then waiting for data can together
  // take longer than `timeout`.
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.allow_http = true;
  kelm::client::HttpAnswer answer;
  try {
    answer = perform(std::move(request));
  } catch (const kelm::client::HttpFailure& failure) {
    throw std::runtime_error(fmt::format("Failed to fetch '{}': {}", url, failure.what()));
  }
  // perform returns an answer whatever its status, so error statuses are turned into exceptions
  // here: 399 passes, 400 fails.
  if (answer.status >= 400) {
    throw std::runtime_error(fmt::format("Failed to fetch '{}': HTTP {} {}", url, answer.status, answer.reason));
  }
  // The body is a member of a local object, which a plain return would copy.
  return std::move(answer.body);
}

std::string fetch_document(const std::string& url, const std::string& ca_file, double timeout) {
  return make_requests_session(url_host(url), ca_file).fetch_document(url, timeout);
}

}  // namespace vozarerid::utils
