#include "server/auth/cross_site_guard.hpp"

#include <gtest/gtest.h>

namespace vozarerid::auth {
namespace {

TEST(CrossSiteGuardTest, NamedHosts) {
  const struct {
    std::string_view value;
    std::optional<std::string> host;
  } cases[] = {
      {"https://Evil.Example", "evil.example"},
      {"https://evil.example:8443/page?x#y", "evil.example"},
      {"https://localhost@evil.example/", "evil.example"},
      {"https://[::1]:4447", "[::1]"},
      {"null", std::nullopt},
      {"/relative/path", std::nullopt},
      {"https://", std::nullopt},
      {"://evil.example", std::nullopt},
      {"ht tp://evil.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(named_host(c.value), c.host) << c.value;
}

TEST(CrossSiteGuardTest, Verdicts) {
  using enum CrossSiteVerdict;
  const std::string cookie = "vozarerid-session=0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::string method;
    std::string path;
    application::Headers headers;
    CrossSiteVerdict expected;
  } cases[] = {
      {"foreign origin, cookie", "POST", "/rpc", {{"Origin", "https://evil.example"}, {"Host", "cs:4447"}, {"Cookie", cookie}}, foreign_site},
      {"foreign origin, Basic", "DELETE", "/dav/x", {{"Origin", "https://evil.example"}, {"Host", "cs"}, {"Authorization", "basic eDp5"}}, foreign_site},
      {"foreign referer", "POST", "/rpc", {{"Referer", "https://evil.example/a"}, {"Host", "cs"}, {"Cookie", cookie}}, foreign_site},
      {"origin wins over referer", "POST", "/rpc", {{"Origin", "https://evil.example"}, {"Referer", "https://cs/"}, {"Host", "cs"}, {"Cookie", cookie}}, foreign_site},
      {"opaque origin", "POST", "/rpc", {{"Origin", "null"}, {"Host", "cs"}, {"Cookie", cookie}}, foreign_site},
      {"own host, other port", "POST", "/rpc", {{"Origin", "https://CS:8443"}, {"Host", "cs:4447"}, {"Cookie", cookie}}, pass},
      {"cors-origin", "POST", "/rpc", {{"Origin", "https://Console.example"}, {"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"no origin", "POST", "/rpc", {{"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"bearer token", "POST", "/rpc", {{"Origin", "https://evil.example"}, {"Host", "cs"}, {"Authorization", "Bearer x"}}, pass},
      {"reading", "PROPFIND", "/dav/x", {{"Origin", "https://evil.example"}, {"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"identity provider's answer", "POST", "/auth/saml/callback", {{"Origin", "https://idp.example"}, {"Host", "cs"}, {"Cookie", cookie}}, pass},
      {"text body on a JSON route", "POST", "/admin/unblock-all", {{"Content-Type", "text/plain"}, {"Content-Length", "2"}}, not_json},
      {"body without type on a JSON route", "POST", "/auth/login", {{"Content-Length", "2"}}, not_json},
      {"JSON with parameters", "POST", "/admin/create-user", {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Content-Length", "2"}}, pass},
      {"no body on a JSON route", "POST", "/admin/reload", {{"Content-Length", "0"}}, pass},
      {"upload form", "POST", "/admin/addons/install", {{"Content-Type", "multipart/form-data; boundary=x"}, {"Content-Length", "2"}}, pass},
      {"rpc takes what it decodes", "POST", "/rpc", {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "2"}}, pass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_cross_site(c.method, c.path, c.headers, std::string("https://console.example/")), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace vozarerid::auth
