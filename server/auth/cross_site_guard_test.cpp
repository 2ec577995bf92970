/*
 * Tests the guard's two layers with tables of cases: first the parsing of origins, then the
 * verdict on whole requests. The verdict table calls judge_cross_site directly, without the
 * middleware, so neither the HTTP status codes nor the getter for cors-origin are covered here.
 * Every request is judged as a TLS request with the same cors-origin, and the rows vary method,
 * path, headers and the WebSocket flag.
 */
#include "server/auth/cross_site_guard.hpp"

#include <gtest/gtest.h>

namespace vozarerid::auth {
namespace {

TEST(CrossSiteGuardTest, NamedOrigins) {
  // An origin of std::nullopt means the value must be refused. The port rows sit around the
  // limits: 65536 is one too many, "0443" must shrink to "443", and a bare colon must give the
  // scheme's default.
  const struct {
    std::string_view value;
    std::optional<SiteOrigin> origin;
  } cases[] = {
      {"https://Evil.Example", SiteOrigin{"https", "evil.example", "443"}},
      {"HTTP://evil.example", SiteOrigin{"http", "evil.example", "80"}},
      {"https://evil.example:8443/page?x#y", SiteOrigin{"https", "evil.example", "8443"}},
      {"https://evil.example:0443", SiteOrigin{"https", "evil.example", "443"}},
      {"https://evil.example:/", SiteOrigin{"https", "evil.example", "443"}},
      {"https://localhost@evil.example/", SiteOrigin{"https", "evil.example", "443"}},
      {"https://[::1]:4447", SiteOrigin{"https", "[::1]", "4447"}},
      {"https://evil.example:65536", std::nullopt},
      {"https://evil.example:44x", std::nullopt},
      {"https://[::1", std::nullopt},
      {"null", std::nullopt},
      {"/relative/path", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"://evil.example", std::nullopt},
      {"ht tp://evil.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(named_origin(c.value), c.origin) << c.value;
  // The header is trimmed and lower-cased before it is split, and the scheme comes from the TLS
  // flag alone: the same kind of header gives port 443 with it and 80 without.
  EXPECT_EQ(own_origin(" CS:4447 ", true), (SiteOrigin{"https", "cs", "4447"}));
  EXPECT_EQ(own_origin("cs", false), (SiteOrigin{"http", "cs", "80"}));
  EXPECT_EQ(own_origin("[::1]", true), (SiteOrigin{"https", "[::1]", "443"}));
}

TEST(CrossSiteGuardTest, Verdicts) {
  using enum CrossSiteVerdict;
  // get_session_id_from_headers must find a session id in this value. If it did not, the requests
  // would count as carrying no credentials and the rows that expect foreign_site with this cookie
  // would pass instead.
  const std::string cookie = "vozarerid-session=0123456789abcdef0123456789abcdef";
  // The rows for JSON routes carry no cookie and no Authorization header, so the origin check is
  // skipped and only the body and its type decide the verdict.
  const struct {
    const char* name;
    std::string method;
    std::string path;
    application::Headers headers;
    CrossSiteVerdict expected;
    // Rows that leave this out are plain requests. It is what makes a GET from a foreign page
    // refused, where the PROPFIND row with the same kind of headers passes.
    bool websocket = false;
  } cases[] = {
      {"foreign origin, cookie", "POST", "/rpc", {{"Origin", "https://evil.example"}, {"Host", "cs:4447"}, {"Cookie", cookie}}, foreign_site},
      {"foreign origin, Basic", "DELETE", "/dav/x", {{"Origin", "https://evil.example"}, {"Host", "cs"}, {"Authorization", "basic eDp5"}}, foreign_site},
      {"foreign referer", "POST", "/rpc", {{"Referer", "https://evil.example/a"}, {"Host", "cs"}, {"Cookie", cookie}}, foreign_site},
      {"origin wins over referer", "POST", "/rpc", {{"Origin", "https://evil.example"}, {"Referer", "https://cs/"}, {"Host", "cs"}, {"Cookie", cookie}}, foreign_site},
      {"opaque origin", "POST", "/rpc", {{"Origin", "null"}, {"Host", "cs"}, {"Cookie", cookie}}, foreign_site},
      {"own host, other port", "POST", "/rpc", {{"Origin", "https://CS:8443"}, {"Host", "cs:4447"}, {"Cookie", cookie}}, foreign_site},
      {"own host, other scheme", "POST", "/rpc", {{"Origin", "http://cs:4447"}, {"Host", "cs:4447"}, {"Cookie", cookie}}, foreign_site},
      {"own host, default port", "POST", "/rpc", {{"Origin", "https://cs"}, {"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"own host, default port named", "POST", "/rpc", {{"Origin", "https://cs:443"}, {"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"own origin", "POST", "/rpc", {{"Origin", "https://CS:4447"}, {"Host", "cs:4447"}, {"Cookie", cookie}}, pass},
      {"cors-origin, other port", "POST", "/rpc", {{"Origin", "https://console.example:8443"}, {"Host", "cs"}, {"Cookie", cookie}}, foreign_site},
      {"cors-origin", "POST", "/rpc", {{"Origin", "https://Console.example"}, {"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"no origin", "POST", "/rpc", {{"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"bearer token", "POST", "/rpc", {{"Origin", "https://evil.example"}, {"Host", "cs"}, {"Authorization", "Bearer x"}}, pass},
      {"reading", "PROPFIND", "/dav/x", {{"Origin", "https://evil.example"}, {"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"WebSocket, foreign origin, cookie", "GET", "/messagebus/v1", {{"Origin", "https://evil.example"}, {"Host", "cs"}, {"Cookie", cookie}}, foreign_site, true},
      {"WebSocket, opaque origin, Basic", "GET", "/ws/log_viewer", {{"Origin", "null"}, {"Host", "cs"}, {"Authorization", "Basic eDp5"}}, foreign_site, true},
      {"WebSocket, own origin", "GET", "/messagebus/v1", {{"Origin", "https://cs"}, {"Host", "cs"}, {"Cookie", cookie}}, pass, true},
      {"WebSocket, no origin", "GET", "/messagebus/v1", {{"Host", "cs"}, {"Authorization", "Basic eDp5"}}, pass, true},
      {"identity provider's answer", "POST", "/auth/saml/callback", {{"Origin", "https://idp.example"}, {"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"text body on a JSON route", "POST", "/admin/unblock-all", {{"Content-Type", "text/plain"}, {"Content-Length", "2"}}, not_json},
      {"body without type on a JSON route", "POST", "/auth/login", {{"Content-Length", "2"}}, not_json},
      {"JSON with parameters", "POST", "/admin/create-user", {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Content-Length", "2"}}, pass},
      {"no body on a JSON route", "POST", "/admin/reload", {{"Content-Length", "0"}}, pass},
      {"upload form", "POST", "/admin/addons/install", {{"Content-Type", "multipart/form-data; boundary=x"}, {"Content-Length", "2"}}, pass},
      {"rpc takes what it decodes", "POST", "/rpc", {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "2"}}, pass},
  };
  for (const auto& c : cases) {
    application::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = c.headers;
    request.websocket = c.websocket;
    request.scope.tls = true;
    EXPECT_EQ(judge_cross_site(request, std::string("https://console.example/")), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vozarerid::auth
