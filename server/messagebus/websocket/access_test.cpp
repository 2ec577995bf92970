/*
 * Checks who may read and write which bus channel and who may send which message type. Two table
 * tests call `channel_access` and `message_type_allowed`, which decide from their arguments alone
 * and need no Redis. The last test runs `check_channel_access` against a real bus, because the
 * table's `owner_only` answer can be settled only by looking up who owns the session's stream. The
 * same participants and channel constants serve both levels, so a changed rule should be followed
 * through the tables and the Redis test together.
 */
#include "server/messagebus/websocket/access.hpp"

#include <gtest/gtest.h>

#include "server/messagebus/redis_transport.hpp"
#include "server/messagebus/test_support.hpp"

namespace vozarerid::messagebus {
namespace {

// Passed to each access call as the configuration server's own jsonrpc channel. A client may write
// to this one, while the same kind of channel of depot.example.org is denied to it in the table.
const std::string kConfigJsonrpc = "service:depot:config.example.org:jsonrpc";
// The part after "session:" is the session id from which the Redis test creates the channel's
// stream.
const std::string kSession = "session:2b0c5f8a-8c0e-4d43-9b43-7d1f5a8e1c11";

TEST(ChannelAccess, TableOfChannelsAndParticipants) {
  // The two flags are administrator and read-only, in that order.
  const BusParticipant client{"host:client.example.org", false, false};
  const BusParticipant admin{"user:adminuser", true, false};
  const BusParticipant read_only_admin{"user:viewer", true, true};
  using enum ChannelAccess;
  struct Case {
    std::string channel;
    // A reference, so the participants must be declared before the table and outlive it.
    const BusParticipant& who;
    ChannelAccess read;
    ChannelAccess write;
  };
  // Reading and writing are judged apart: a client may write to "service:messagebus" but not read
  // it, so it can send requests there without seeing those of others. `owner_only` means that the
  // channel name does not settle the answer. The read-only administrator gets the same channel
  // rights as a full one; its limits come from the message type, in the next test.
  const Case cases[] = {
      {kSession, client, owner_only, granted},
      {kSession, admin, granted, granted},
      {"host:client.example.org", client, granted, granted},
      {"host:other.example.org", client, denied, denied},
      {"host:other.example.org", admin, granted, granted},
      {"user:adminuser", admin, granted, granted},
      {"user:adminuser", client, denied, denied},
      {"service:messagebus", client, denied, granted},
      {"service:messagebus", admin, granted, granted},
      {kConfigJsonrpc, client, denied, granted},
      {kConfigJsonrpc, admin, granted, granted},
      {"service:depot:depot.example.org:jsonrpc", client, denied, denied},
      {"service:depot:depot.example.org:terminal", client, denied, denied},
      {"service:depot:depot.example.org:jsonrpc", read_only_admin, granted, granted},
      {"event:host_connected", client, denied, denied},
      {"event:host_connected", admin, granted, granted},
      {"service_worker:node1:1", client, denied, denied},
  };
  for (const auto& c : cases) {
    // Channel and user id together name the failing row, as both repeat across the table.
    SCOPED_TRACE(c.channel + " " + c.who.user_id);
    EXPECT_EQ(channel_access(c.channel, ChannelOperation::read, c.who, kConfigJsonrpc), c.read);
    EXPECT_EQ(channel_access(c.channel, ChannelOperation::write, c.who, kConfigJsonrpc), c.write);
  }
}

TEST(MessageTypeAccess, TableOfTypesSessionsChannelsAndFeatures) {
  struct Case {
    const char* type;
    bool admin;
    bool read_only;
    // Without administrator rights a `jsonrpc_request` passes only with this set. For
    // administrators it also decides which disabled features count.
    bool service;
    // Makes a difference for read-only administrators: their `jsonrpc_request` with `service` set
    // passes when this is false and is refused when it is true. A full administrator passes either
    // way.
    bool foreign_jsonrpc;
    std::set<std::string> disabled;
    bool allowed;
  };
  // The feature names ending in "_client" block only messages without `service`. With
  // "messagebus_terminal_client" disabled, an administrator's `terminal_open_request` is refused
  // when `service` is false and allowed when it is true; disabling "messagebus_terminal" refuses
  // the latter as well.
  const Case cases[] = {
      {"event", false, false, false, false, {}, true},
      {"jsonrpc_request", false, false, true, false, {}, true},
      {"jsonrpc_request", false, false, false, false, {}, false},
      {"jsonrpc_request", true, false, false, false, {}, true},
      {"jsonrpc_request", true, false, true, true, {}, true},
      {"terminal_open_request", false, false, true, false, {}, false},
      {"terminal_open_request", true, false, false, false, {}, true},
      {"terminal_open_request", true, false, false, false, {"messagebus_terminal_client"}, false},
      {"terminal_open_request", true, false, true, false, {"messagebus_terminal_client"}, true},
      {"terminal_open_request", true, false, true, false, {"messagebus_terminal"}, false},
      {"process_start_request", false, false, true, false, {}, false},
      {"process_start_request", true, false, false, false, {"messagebus_execute_process_client"}, false},
      {"process_start_request", true, false, true, false, {"messagebus_execute_process_client"}, true},
      {"process_start_request", true, false, true, false, {"messagebus_execute_process"}, false},
      {"file_upload_request", false, false, false, false, {}, false},
      {"file_download_request", false, false, true, false, {}, false},
      {"file_upload_request", true, false, false, false, {}, true},
      // Read-only administrators read and download, but change nothing anywhere.
      {"terminal_open_request", true, true, true, false, {}, false},
      {"process_start_request", true, true, false, false, {}, false},
      {"file_upload_request", true, true, false, false, {}, false},
      {"file_download_request", true, true, false, false, {}, true},
      {"jsonrpc_request", true, true, true, true, {}, false},
      {"jsonrpc_request", true, true, true, false, {}, true},
      {"jsonrpc_request", true, true, false, false, {}, true},
      {"trace_request", true, true, false, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " admin=" << c.admin << " read_only=" << c.read_only
                                      << " service=" << c.service << " foreign=" << c.foreign_jsonrpc);
    EXPECT_EQ(message_type_allowed({c.type, c.admin, c.read_only, c.service, c.foreign_jsonrpc}, c.disabled),
              c.allowed);
  }
}

// Needs the Redis fixture because a session channel's owner is stored on the bus, not in its name.
class SessionChannelOwner : public testing::BusRedisTest {};

TEST_F(SessionChannelOwner, OnlyTheOwnerReadsAnExistingSessionChannel) {
  const BusParticipant owner{"host:client.example.org", false, false};
  const BusParticipant other{"host:other.example.org", false, false};
  const BusParticipant admin{"user:adminuser", true, false};
  // Asks the bus anew on each call, so the same question can be put before and after the channel
  // gets its owner.
  const auto may_read = [&](const BusParticipant& who) {
    return run(check_channel_access(bus(), kSession, ChannelOperation::read, who, kConfigJsonrpc));
  };
  // Nobody owns a channel without stream yet.
  EXPECT_TRUE(may_read(other));
  // `substr(8)` cuts off "session:" and leaves the bare id. It has to come from `kSession`: with
  // another id the channel under test would still have no stream, and `other` would still be let
  // in.
  run(bus().create_session_channel(owner.user_id, "connection session", kSession.substr(8)));
  EXPECT_TRUE(may_read(owner));
  EXPECT_FALSE(may_read(other));
  // Administrators are granted session channels outright, so not being the owner does not matter.
  EXPECT_TRUE(may_read(admin));
  // Ownership limits reading alone; another host may still write, for instance to answer the
  // session.
  EXPECT_TRUE(run(check_channel_access(bus(), kSession, ChannelOperation::write, other, kConfigJsonrpc)));
}

}  // namespace
}  // namespace vozarerid::messagebus
