/*
 * Checks the channel validator against a table of names and the id builders against single
 * examples. For refused names the full error text is compared, not just the exception type,
 * because callers see that text. No bus or Redis is needed, as the functions work on text alone.
 */
#include "server/messagebus/identities.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/errors.hpp"

namespace vozarerid::messagebus {
namespace {

// Channel -> normalised channel, or the error text when `error` is set.
struct ChannelCase {
  std::string channel;
  std::string expected;
  // False by default, so a row with two members expects success, and `expected` is then the
  // normalised name.
  bool error = false;
};

TEST(CheckChannelNameTest, EveryKindNormalisedOrRefusedWithItsText) {
  // Some rows mark differences between the kinds. An extra field passes for hosts, users and
  // workers but not for nodes, sessions or events. Worker numbers lose leading zeros and a minus
  // sign ("007" to "7", "-2" to "2"). Event names keep their case, while a capital in the prefix
  // itself, as in "Session:", is refused.
  const ChannelCase cases[] = {
      // session
      {"session:2A0B7E53-1C44-4D5B-9F6A-6C2B8F6E0A11", "session:2a0b7e53-1c44-4d5b-9f6a-6c2b8f6e0a11"},
      {"session:2a0b7e531c444d5b9f6a6c2b8f6e0a11", "session:2a0b7e531c444d5b9f6a6c2b8f6e0a11"},
      {"session:{2a0b7e53-1c44-4d5b-9f6a-6c2b8f6e0a11}", "session:{2a0b7e53-1c44-4d5b-9f6a-6c2b8f6e0a11}"},
      {"session:not-a-uuid", "Invalid session id: 'not-a-uuid'", true},
      {"session:2a0b7e531c444d5b9f6a6c2b8f6e0a11:x", "Invalid session channel: 'session:2a0b7e531c444d5b9f6a6c2b8f6e0a11:x'",
       true},
      {"Session:2a0b7e531c444d5b9f6a6c2b8f6e0a11", "Invalid channel: 'Session:2a0b7e531c444d5b9f6a6c2b8f6e0a11'", true},
      // service
      {"service:messagebus", "service:messagebus"},
      {"service:MessageBus", "service:messagebus"},
      {"service:depot:Depot.Test.Local.:JSONRPC", "service:depot:depot.test.local:jsonrpc"},
      {"service:depot:depot.test.local:filetransfer", "service:depot:depot.test.local:filetransfer"},
      {"service:depot:depot.test.local:jsonrpc:x", "Invalid service channel: 'service:depot:depot.test.local:jsonrpc:x'",
       true},
      {"service:depot:depot.test.local:shell", "Invalid service channel: 'service:depot:depot.test.local:shell'", true},
      {"service:depot:nohost:jsonrpc", "Invalid service channel: 'service:depot:nohost:jsonrpc'", true},
      {"service:config:jsonrpc", "Invalid service channel: 'service:config:jsonrpc'", true},
      // host
      {"host:Client.Test.Local", "host:client.test.local"},
      {"host:client.test.local.:Terminal", "host:client.test.local:terminal"},
      {"host:client", "Invalid host channel: 'host:client'", true},
      // user
      {"user:Admin", "user:admin"},
      {"user:admin:extra", "user:admin:extra"},
      {"user:bad user", "Invalid user channel: 'user:bad user'", true},
      // service node
      {"service_node:Node1", "service_node:node1"},
      {"service_node:node1:x", "Invalid service_node channel: 'service_node:node1:x'", true},
      {"service_node:-node", "Invalid service_node channel: 'service_node:-node'", true},
      // service worker
      {"service_worker:node1:-2", "service_worker:node1:2"},
      {"service_worker:Node1:007:Terminal", "service_worker:node1:7:terminal"},
      {"service_worker:node1", "Invalid service_worker channel: 'service_worker:node1'", true},
      {"service_worker:node1:x", "Invalid service_worker channel: 'service_worker:node1:x'", true},
      // event
      {"event:host_created", "event:host_created"},
      {"event:configState_updated", "event:configState_updated"},
      {"event:Host_created", "Invalid event channel: 'event:Host_created'", true},
      {"event:host_created:x", "Invalid event channel: 'event:host_created:x'", true},
      // anything else
      {"other:x", "Invalid channel: 'other:x'", true},
      {"", "Invalid channel: ''", true},
  };
  for (const auto& c : cases) {
    // Adds the channel to failure messages, since the rows share the same assertions.
    SCOPED_TRACE(c.channel);
    if (!c.error) {
      EXPECT_EQ(check_channel_name(c.channel), c.expected);
      continue;
    }
    try {
      check_channel_name(c.channel);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << "expected: " << c.expected;
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

// Mixed case and the trailing dot of the host name must disappear, so that one participant has one
// id. The two refusals show that the value errors of the force functions reach the caller.
TEST(UserIdTest, FormsOfEveryParticipant) {
  EXPECT_EQ(get_user_id_for_host("Client.Test.Local."), "host:client.test.local");
  EXPECT_EQ(get_user_id_for_user("Admin"), "user:admin");
  EXPECT_EQ(get_user_id_for_service_node("Node1"), "service_node:node1");
  EXPECT_EQ(get_user_id_for_service_worker("Node1:3"), "service_worker:node1:3");
  EXPECT_THROW(get_user_id_for_host("client"), kelm::exceptions::ValueError);
  EXPECT_THROW(get_user_id_for_user("bad user"), kelm::exceptions::ValueError);
}

// The channel is already in the depot form that the function produces, and is still refused: the
// function converts the alias and does not pass other names through.
TEST(UserIdTest, ConfigServiceAliasNeedsItsPrefix) {
  try {
    get_config_service_channel("service:depot:x.test.local:jsonrpc", "config.test.local");
    ADD_FAILURE();
  } catch (const kelm::exceptions::ValueError& error) {
    // The text is compared here, which EXPECT_THROW alone would not do.
    EXPECT_EQ(std::string(error.what()), "Invalid config service channel: 'service:depot:x.test.local:jsonrpc'");
  }
}

}  // namespace
}  // namespace vozarerid::messagebus
