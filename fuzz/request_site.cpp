// The site a request names: an Origin or Referer value (the input's first line) and a Host header
// (the second line) judged for a POST with the session cookie. Any input gives a host without
// control characters or none, and a verdict; a request whose Origin names its own Host always
// passes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/auth/cross_site_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string origin(input.substr(0, newline));
  const std::string host(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  if (const auto named = vozarerid::auth::named_host(origin)) {
    if (named->empty() || named->find_first_of("/?#@") != std::string::npos) std::abort();
  }
  const vozarerid::application::Headers headers{
      {"Origin", origin}, {"Host", host}, {"Cookie", "vozarerid-session=0123456789abcdef0123456789abcdef"}};
  (void)vozarerid::auth::judge_cross_site("POST", "/admin/unblock-all", headers, std::nullopt);
  // A Host of visible characters that end no authority: "https://<host>" is its own origin.
  const bool plain_host = std::all_of(host.begin(), host.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '@';
  });
  if (plain_host && !vozarerid::auth::host_header_host(host).empty()) {
    const vozarerid::application::Headers own{{"Origin", "https://" + host},
                                              {"Host", host},
                                              {"Cookie", "vozarerid-session=0123456789abcdef0123456789abcdef"}};
    if (vozarerid::auth::judge_cross_site("POST", "/rpc", own, std::nullopt) != vozarerid::auth::CrossSiteVerdict::pass) {
      std::abort();
    }
  }
  return 0;
}
