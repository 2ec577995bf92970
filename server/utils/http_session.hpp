#pragma once
// Settings of outgoing HTTP requests (SAML metadata, Grafana, health checks), applied to libcurl
// handles: the proxies for the target host, verification of the server's certificate against
// the daemon's trusted CA file, and the User-Agent "vozarerid <version>".
//
// A session is a plain value: it may be copied and used from any thread; libcurl handles that it
// is applied to belong to the caller.

#include <map>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "common/utils/proxy.hpp"

namespace vozarerid::utils {

// "vozarerid <version>".
std::string user_agent();

struct HttpClientSession {
  // Proxy URL by scheme; a scheme without an entry follows the process environment
  // (http_proxy, https_proxy, no_proxy), which libcurl reads itself.
  kelm::utils::HttpSessionSettings proxy_settings;
  // Verify the server's certificate and name against `ca_file` (the system's default bundle when
  // empty).
  bool verify = true;
  std::string ca_file;
  std::string user_agent;

  // Sets the session's options on `handle` for a request to `url`. Returns the first libcurl
  // error (CURLE_OK when all options were taken).
  CURLcode apply(CURL* handle, std::string_view url) const;
};

// The session for requests to `hostname` with the trusted CA file `ca_file`: proxies from
// prepare_proxy_environment(hostname) in mode "system".
HttpClientSession make_requests_session(std::string_view hostname, std::string ca_file);

// The same with option `ssl-trusted-certs` as CA file.
HttpClientSession get_requests_session(std::string_view hostname);

}  // namespace vozarerid::utils
