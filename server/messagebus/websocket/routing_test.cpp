#include "server/messagebus/websocket/routing.hpp"

#include <gtest/gtest.h>

#include "common/testing/error_of.hpp"
#include "server/messagebus/test_support.hpp"

namespace vozarerid::messagebus {
namespace {

const ConnectionChannels kChannels{"host:client.example.org", "session:2b0c5f8a-8c0e-4d43-9b43-7d1f5a8e1c11",
                                   "config.example.org"};

TEST(ResolveChannel, AliasesAndNormalisedNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"$", "session:2b0c5f8a-8c0e-4d43-9b43-7d1f5a8e1c11"},
      {" @ ", "host:client.example.org"},
      {"service:config:jsonrpc", "service:depot:config.example.org:jsonrpc"},
      {"service:config:terminal", "service:depot:config.example.org:terminal"},
      // One stream per channel: the name is read and written as it is checked.
      {"host:Client.Example.org.", "host:client.example.org"},
      {"service:depot:Depot.Example.org.:process", "service:depot:depot.example.org:process"},
      {"session:2B0C5F8A-8C0E-4D43-9B43-7D1F5A8E1C11", "session:2b0c5f8a-8c0e-4d43-9b43-7d1f5a8e1c11"},
      {"event:host_connected", "event:host_connected"},
  };
  for (const auto& [channel, expected] : cases) {
    EXPECT_EQ(resolve_channel(channel, kChannels), expected) << channel;
  }
  EXPECT_EQ(kelm::testing::error_of([] { resolve_channel("session:nope", kChannels); }),
            "Invalid session id: 'nope'");
}

TEST(RouteIncoming, SenderAndBackChannelBelongToTheConnection) {
  struct Case {
    kelm::types::Value back_channel;
    const char* expected;
  };
  const Case cases[] = {
      {kelm::types::Value(), "session:2b0c5f8a-8c0e-4d43-9b43-7d1f5a8e1c11"},
      {"", "session:2b0c5f8a-8c0e-4d43-9b43-7d1f5a8e1c11"},
      {"$", "session:2b0c5f8a-8c0e-4d43-9b43-7d1f5a8e1c11"},
      {"@", "host:client.example.org"},
      {"service_worker:Node1:2:terminal", "service_worker:node1:2:terminal"},
  };
  for (const auto& c : cases) {
    auto message = testing::event_message("service:config:jsonrpc");
    message.set("sender", "user:someone-else");
    message.set("back_channel", c.back_channel);
    route_incoming(message, kChannels);
    EXPECT_EQ(message.sender(), "host:client.example.org");
    EXPECT_EQ(message.back_channel(), c.expected);
    EXPECT_EQ(message.channel(), "service:depot:config.example.org:jsonrpc");
  }
}

}  // namespace
}  // namespace vozarerid::messagebus
