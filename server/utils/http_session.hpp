#pragma once
// Settings of the daemon's outgoing HTTP requests (SAML metadata, Grafana, health checks), sent
// through the common HTTP client (common/client/http_session.hpp): the proxies for the target
// host, verification of the server's certificate against the daemon's trusted CA file, and the
// User-Agent "vozarerid <version>".
//
// A session is a plain value: it may be copied and used from any thread; each request blocks the
// calling thread.

#include <map>
#include <string>
#include <string_view>

#include "common/client/http_session.hpp"
#include "common/utils/proxy.hpp"

namespace vozarerid::utils {

// "vozarerid <version>".
std::string user_agent();

// The host of a URL; empty when it has none.
std::string url_host(const std::string& url);

struct HttpClientSession {
  // Proxy URL by scheme; a scheme without an entry follows the process environment
  // (http_proxy, https_proxy, no_proxy), which libcurl reads itself.
  kelm::utils::HttpSessionSettings proxy_settings;
  // Verify the server's certificate and name against `ca_file` (the system's default bundle when
  // empty).
  bool verify = true;
  std::string ca_file;
  std::string user_agent;

  // Sends `request` with the session's User-Agent, trust and the proxy of the URL's scheme; the
  // answer whatever its status. kelm::client::HttpFailure when no answer came.
  kelm::client::HttpAnswer perform(kelm::client::HttpRequest request) const;

  // The body of a public document at an http or https `url`; std::runtime_error "Failed to fetch
  // '<url>': <reason>" when no answer came within `timeout` seconds of silence or its status is
  // 400 or above.
  std::string fetch_document(const std::string& url, double timeout = 10.0) const;
};

// The session for requests to `hostname` with the trusted CA file `ca_file`: proxies from
// prepare_proxy_environment(hostname) in mode "system".
HttpClientSession make_requests_session(std::string_view hostname, std::string ca_file);

// The document fetched with the session for the URL's host and the trusted CA file `ca_file`
// (option ssl-trusted-certs).
std::string fetch_document(const std::string& url, const std::string& ca_file, double timeout = 10.0);

}  // namespace vozarerid::utils
