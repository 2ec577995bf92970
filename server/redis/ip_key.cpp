#include "server/redis/ip_key.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"

namespace vozarerid::redis {

std::string ip_address_to_redis_key(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  const std::string_view without_scope = address.substr(0, address.find('%'));
  const std::string_view scope =
      without_scope.size() < address.size() ? address.substr(without_scope.size()) : std::string_view();
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address_v6(std::string(without_scope), ec);
  if (ec || scope == "%") {
    throw kelm::exceptions::ValueError(
        fmt::format("{} does not appear to be an IPv4 or IPv6 address", kelm::types::quote(address)));
  }
  if (parsed.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed).to_string();
  }
  const auto bytes = parsed.to_bytes();
  std::string key;
  key.reserve(39 + scope.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    if (i > 0) key.push_back('.');
    fmt::format_to(std::back_inserter(key), "{:02x}{:02x}", bytes[i], bytes[i + 1]);
  }
  key.append(scope);
  return key;
}

std::string ip_address_from_redis_key(std::string_view key_part) {
  std::string text(key_part);
  if (std::count(text.begin(), text.end(), '.') > 3) std::replace(text.begin(), text.end(), '.', ':');
  return text;
}

}  // namespace vozarerid::redis
