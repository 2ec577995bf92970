#include "common/client/service_address.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::client {
namespace {

struct AddressCase {
  const char* address;
  const char* base_url;
  const char* path;
};

TEST(NormalizeServiceAddressTest, FormsOfAddresses) {
  const AddressCase cases[] = {
      {"server.test", "https://server.test:4447", ""},
      {"https://user:secret@server.test:4448/rpc/", "https://user:secret@server.test:4448", "/rpc"},
      {"::1", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4447", ""},
      {"[fe80::1]:4441", "https://[fe80:0000:0000:0000:0000:0000:0000:0001]:4441", ""},
      {"https://[::1]:4441/kelmclientd", "https://[0000:0000:0000:0000:0000:0000:0000:0001]:4441", "/kelmclientd"},
      {"192.0.2.1:4447", "https://192.0.2.1:4447", ""},
      // Without a scheme no path is split off.
      {"server.test:4447", "https://server.test:4447", ""},
  };
  for (const auto& c : cases) {
    const ServiceAddress result = normalize_service_address(c.address);
    EXPECT_EQ(result.base_url, c.base_url) << c.address;
    EXPECT_EQ(result.path, c.path) << c.address;
  }
  const ServiceAddress with_user = normalize_service_address("https://user:secret@server.test:4448/rpc/");
  EXPECT_EQ(with_user.username, "user");
  EXPECT_EQ(with_user.password, "secret");
}

TEST(NormalizeServiceAddressTest, RefusesOtherSchemesAndBadPorts) {
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([] { normalize_service_address("http://server.test"); }),
            "Protocol http not supported");
  EXPECT_NE(testing::error_of<exceptions::ValueError>([] { normalize_service_address("server.test:port"); }),
            "<no error of the expected class>");
}

TEST(IsLocalAddressTest, LoopbackNamesAndAddresses) {
  for (const char* address : {"localhost", "127.0.0.1", "::1", "https://ip6-localhost:4441", "ip6-loopback"}) {
    EXPECT_TRUE(is_local_address(address)) << address;
  }
  EXPECT_FALSE(is_local_address("192.0.2.1"));
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([] { is_local_address("https://:4447"); }),
            "Invalid service address: https://:4447");
}

}  // namespace
}  // namespace kelm::client
