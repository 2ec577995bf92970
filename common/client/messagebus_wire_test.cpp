// The wire texts of the bus client: Retry-After waits, proxies and the cookie's encoding.

#include "common/client/messagebus_wire.hpp"

#include <gtest/gtest.h>

#include "common/testing/scoped_state.hpp"

namespace kelm::client {
namespace {

TEST(MessagebusWireTest, RetryAfterWaits) {
  struct Case {
    std::string text;
    std::optional<double> in_text;
    std::optional<double> last_line;
  };
  for (const Case& item : {Case{"Maintenance mode, please try again later\nRetry-After: 30", 30, 30},
                           Case{"retry-after:\t12 seconds", 12, 12}, Case{"Maintenance", std::nullopt, std::nullopt},
                           Case{"RETRY-AFTER: x", std::nullopt, std::nullopt},
                           Case{"x Retry-After: 7", 7, std::nullopt},
                           Case{"HTTP/1.1 429\r\nRetry-After: 5\r\nretry-after: 9\r\n", 5, 9},
                           Case{"retry-after: 99999999999999999999999999", 1e9, 1e9}}) {
    SCOPED_TRACE(item.text);
    EXPECT_EQ(retry_after_in(item.text), item.in_text);
    EXPECT_EQ(retry_after_line(item.text), item.last_line);
  }
}

TEST(MessagebusWireTest, Proxies) {
  const auto proxy = parse_proxy_url("http://proxy%20user:se%3Acret@[::1]:3128/");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "::1");
  EXPECT_EQ(proxy->port, 3128);
  EXPECT_EQ(proxy->username, "proxy user");
  EXPECT_EQ(proxy->password, "se:cret");
  EXPECT_EQ(parse_proxy_url("proxy.test")->port, 80);
  EXPECT_FALSE(parse_proxy_url(" "));

  testing::ScopedEnv https_proxy("https_proxy", "http://proxy.test:8080");
  testing::ScopedEnv no_proxy("no_proxy", "localhost, .internal.test");
  EXPECT_FALSE(proxy_for(std::nullopt, "config.test"));
  EXPECT_FALSE(proxy_for(std::string(), "config.test"));
  EXPECT_EQ(proxy_for(std::string("system"), "config.test")->host, "proxy.test");
  EXPECT_FALSE(proxy_for(std::string("system"), "depot.internal.test"));
  EXPECT_FALSE(proxy_for(std::string("system"), "localhost"));
  EXPECT_EQ(proxy_for(std::string("http://other.test:1"), "localhost")->host, "other.test");
}

TEST(MessagebusWireTest, CookieValue) {
  EXPECT_EQ(percent_encode_cookie_value("aZ09_.-~/"), "aZ09_.-~/");
  EXPECT_EQ(percent_encode_cookie_value("a b;c=\xc3\xa4"), "a%20b%3Bc%3D%C3%A4");
}

}  // namespace
}  // namespace kelm::client
