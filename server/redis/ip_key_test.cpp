/*
 * Checks the conversion of client addresses to key parts and back with one table, plus the
 * rejection of text that has a colon but is no address.
 */
#include "server/redis/ip_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exceptions/errors.hpp"

namespace vozarerid::redis {
namespace {

TEST(IpAddressRedisKey, ToAndFrom) {
  struct Case {
    std::string address;
    std::string key;
    std::string back;
  };
  // The way back starts from the key, so it yields the exploded lower-case form, not the original
  // spelling. An IPv4 key has three dots and stays as it is; an exploded IPv6 key has seven and
  // gets its colons back.
  const std::vector<Case> cases = {
      {"192.168.20.101", "192.168.20.101", "192.168.20.101"},
      {"::1", "0000.0000.0000.0000.0000.0000.0000.0001", "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"fe80::1", "fe80.0000.0000.0000.0000.0000.0000.0001", "fe80:0000:0000:0000:0000:0000:0000:0001"},
      {"FE80::A:b", "fe80.0000.0000.0000.0000.0000.000a.000b", "fe80:0000:0000:0000:0000:0000:000a:000b"},
      {"::ffff:192.168.20.101", "192.168.20.101", "192.168.20.101"},
      {"client.example", "client.example", "client.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip_address_to_redis_key(c.address), c.key) << c.address;
    EXPECT_EQ(ip_address_from_redis_key(c.key), c.back) << c.key;
  }
  EXPECT_THROW(ip_address_to_redis_key("no:address"), kelm::exceptions::ValueError);
}

}  // namespace
}  // namespace vozarerid::redis
