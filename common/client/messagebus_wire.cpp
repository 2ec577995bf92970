#include "common/client/messagebus_wire.hpp"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "common/utils/text.hpp"

namespace kelm::client {
namespace {

bool exempt_from_proxy(const std::string& host) {
  const char* no_proxy = std::getenv("no_proxy");
  if (no_proxy == nullptr) no_proxy = std::getenv("NO_PROXY");
  if (no_proxy == nullptr) return false;
  for (std::string entry : utils::split(no_proxy, ',')) {
    entry = utils::to_lower(utils::trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}


}  // namespace

std::optional<double> whole_seconds(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
  if (end == 0) return std::nullopt;
  double value = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(end, 9); ++i) value = value * 10 + (text[i] - '0');
  if (end > 9) value = 1e9;
  return value;
}

// Letters, digits and "_.-~/" stay; every other byte becomes "%XX".
std::string percent_encode_cookie_value(std::string_view value) {
  std::string encoded;
  for (const unsigned char c : value) {
    if (std::isalnum(c) != 0 || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

// The number after "retry-after:" (case-insensitive, blanks allowed after the colon) anywhere in
// the text; none when there is none.
std::optional<double> retry_after_in(std::string_view text) {
  const std::string lowered = utils::to_lower(text);
  const std::size_t found = lowered.find("retry-after:");
  if (found == std::string::npos) return std::nullopt;
  std::size_t position = found + 12;
  while (position < lowered.size() && (lowered[position] == ' ' || lowered[position] == '\t')) ++position;
  std::size_t end = position;
  while (end < lowered.size() && std::isdigit(static_cast<unsigned char>(lowered[end])) != 0) ++end;
  return whole_seconds(std::string_view(lowered).substr(position, end - position));
}

// The number behind the last line (read in lower case) that begins "retry-after:".
std::optional<double> retry_after_line(std::string_view response_data) {
  std::optional<double> wait;
  for (const std::string& line : utils::split(utils::to_lower(response_data), '\n')) {
    const std::string trimmed(utils::trim(line));
    if (trimmed.starts_with("retry-after:")) wait = whole_seconds(utils::trim(std::string_view(trimmed).substr(12)));
  }
  return wait;
}

// "http://user:password@host:port" to its parts; none for an empty URL.
std::optional<WebSocketProxy> parse_proxy_url(std::string url) {
  url = std::string(utils::trim(url));
  if (url.empty()) return std::nullopt;
  if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) url.erase(0, scheme + 3);
  if (const std::size_t slash = url.find('/'); slash != std::string::npos) url.erase(slash);
  WebSocketProxy proxy;
  if (const std::size_t at = url.rfind('@'); at != std::string::npos) {
    const std::string user_info = url.substr(0, at);
    url.erase(0, at + 1);
    const std::size_t colon = user_info.find(':');
    proxy.username = utils::percent_decode(user_info.substr(0, colon));
    if (colon != std::string::npos) proxy.password = utils::percent_decode(user_info.substr(colon + 1));
  }
  const std::size_t bracket = url.rfind(']');
  const std::size_t colon = url.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const auto port = whole_seconds(std::string_view(url).substr(colon + 1));
    if (port && *port > 0 && *port < 65536) proxy.port = static_cast<int>(*port);
    url.erase(colon);
  }
  if (url.size() > 1 && url.front() == '[' && url.back() == ']') url = url.substr(1, url.size() - 2);
  proxy.host = url;
  return proxy;
}

// The proxy for the bus connection to `host`: none without a configured proxy; with "system" the
// one of https_proxy unless no_proxy exempts the host; else the configured URL.
std::optional<WebSocketProxy> proxy_for(const std::optional<std::string>& proxy_url, const std::string& host) {
  if (!proxy_url || proxy_url->empty()) return std::nullopt;
  if (utils::to_lower(*proxy_url) != "system") return parse_proxy_url(*proxy_url);
  const char* env = std::getenv("https_proxy");
  if (env == nullptr) env = std::getenv("HTTPS_PROXY");
  if (env == nullptr || *env == '\0' || exempt_from_proxy(host)) return std::nullopt;
  return parse_proxy_url(env);
}

}  // namespace kelm::client
