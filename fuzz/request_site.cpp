// The site a request names: an Origin or Referer value (the input's first line) and a Host header
// (the second line) judged for a POST with the session cookie and for a WebSocket upgrade. Any
// input gives an origin whose host holds no character that ends an authority, or none, and a
// verdict; a request whose Origin names its own Host under the connection's scheme always passes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/auth/cross_site_guard.hpp"

namespace {

vozarerid::application::Request request_of(const std::string& origin, const std::string& host, bool websocket) {
  vozarerid::application::Request request;
  request.method = websocket ? "GET" : "POST";
  request.path = websocket ? "/messagebus/v1" : "/admin/unblock-all";
  request.websocket = websocket;
  request.scope.tls = true;
  request.headers = {{"Origin", origin}, {"Host", host}, {"Cookie", "vozarerid-session=0123456789abcdef0123456789abcdef"}};
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string origin(input.substr(0, newline));
  const std::string host(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  if (const auto named = vozarerid::auth::named_origin(origin)) {
    if (named->host.empty() || named->host.find_first_of("/?#@") != std::string::npos) std::abort();
  }
  for (const bool websocket : {false, true}) {
    (void)vozarerid::auth::judge_cross_site(request_of(origin, host, websocket), std::nullopt);
  }
  // A Host of visible characters that end no authority: "https://<host>" is its own origin.
  const bool plain_host = std::all_of(host.begin(), host.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '@';
  });
  if (plain_host && vozarerid::auth::own_origin(host, true)) {
    for (const bool websocket : {false, true}) {
      if (vozarerid::auth::judge_cross_site(request_of("https://" + host, host, websocket), std::nullopt) !=
          vozarerid::auth::CrossSiteVerdict::pass) {
        std::abort();
      }
    }
  }
  return 0;
}
