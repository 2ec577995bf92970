#pragma once
// A reverse proxy for one mount path and one upstream base URL: HTTP requests are sent on with
// their body streamed as it arrives and answered with the upstream's status, the chosen headers
// and cookies and its body streamed back; WebSocket connections are relayed message by message.
// The path, header and cookie rules are here; the connection I/O is server/http's client.
//
// The daemon mounts one for Grafana below "/grafana" on a configuration server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/application/app.hpp"
#include "server/application/http_types.hpp"
#include "server/grafana/grafana_settings.hpp"

namespace vozarerid::grafana {

struct ReverseProxySettings {
  std::vector<std::string> methods = {"GET", "POST"};
  bool forward_authorization = false;
  // Cookie names passed on both ways; "*" passes every cookie of the request.
  std::vector<std::string> forward_cookies;
  bool preserve_host = false;
  bool verify_cert = true;
  // Trusted beside the system's CAs; empty: none.
  std::string ca_file;
  std::vector<std::string> forward_response_headers = {"Content-Type", "Content-Length", "Content-Encoding",
                                                       "Last-Modified"};
};

class ReverseProxy {
 public:
  // Registers on `app` one HTTP route for the settings' methods and one WebSocket route, both for
  // the mount path and every path below it. std::invalid_argument for a base URL that is no
  // absolute http or https URL.
  ReverseProxy(application::VozareridApp& app, std::string mount_path, std::string_view base_url,
               ReverseProxySettings settings);

  // "<scheme>://<host>[:<port>]": the user information of the given URL is dropped.
  const std::string& base_url() const;
  // The given URL's path without trailing "/".
  const std::string& base_path() const;

  // The upstream path of a request path; none when it would leave the base path.
  std::optional<std::string> map_path(std::string_view request_path) const;
  // The request headers sent upstream.
  application::Headers request_headers(const application::Request& request) const;
  // The upstream answer's headers passed to the client, with its forwarded cookies set again.
  application::Headers response_headers(const application::Headers& upstream) const;

  struct Rules;

 private:
  std::shared_ptr<const Rules> rules_;
};

// The Grafana proxy below "/grafana" to option grafana-internal-url.
void reverse_proxy_setup(application::VozareridApp& app, const GrafanaSettings& settings);

}  // namespace vozarerid::grafana
