/*
 * Runs the transfer slot methods end to end: the tests call them by name through a backend with
 * the daemon's method groups registered, against a scratch database and a live Redis server. SetUp
 * gives the depots maxima from different sources, and the expected numbers hang on them: d1 has
 * its own state of 2, d2 falls back to the config's default of 100, and d3 has a state that is no
 * whole number. Tests fill d1 with two grants and then look at refusal, renewal or release, both
 * in the returned map and in the Redis key behind it. Keys carry a prefix kept in the fixture,
 * which TearDown uses to delete them.
 */
#include "server/backend/objects/depot/transfer_slots.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/logging/levels.hpp"
#include "common/system/execute.hpp"
#include "common/testing/log_capture.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::depot {
namespace {

using acl::CallContext;
using acl::Caller;
using acl::CallerKind;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The config row, its default and the depot states of SetUp are written under this id. The warning
// expected in the maxima test spells it out again, so the two texts change together.
constexpr const char* kSyncConfig = "vozarerid.transfer.slots_kelmclientd_product_sync";

// A session whose name and host id are both `id`, marked as a client host. Tests pass it to
// call_as to see how the methods treat a client that names its own host or another one.
CallContext client_session(const std::string& id) {
  Caller caller;
  caller.kind = CallerKind::client;
  caller.name = id;
  caller.host_id = id;
  caller.client_host = true;
  return CallContext::of(std::move(caller));
}

// Every group of the daemon over the scratch database, with a Redis prefix of the test's own.
class TransferSlotsTest : public rpc::testing::FamilyDatabase {
 protected:
  // The base class comes first because it may skip the test; the early return then leaves
  // redis_prefix_ empty, which TearDown takes as nothing to clean up.
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    use_backend(std::make_shared<acl::PlainAccess>());
    // c3.test.local, used by several tests, is left out on purpose of the rows: a slot is granted
    // for any valid host id, with or without a host object.
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('d2.test.local', 'KelmDepotserver'), "
            "('d3.test.local', 'KelmDepotserver'), ('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient')");
    // Written before the value and the states, which refer to it by config id. The package
    // updater's config gets no row, so that type runs with the fallback maximum of 1000.
    execute(fmt::format("INSERT INTO `CONFIG` (`configId`, `type`, `editable`, `multiValue`) VALUES "
                        "('{}', 'UnicodeConfig', 1, 0)",
                        kSyncConfig));
    execute(fmt::format("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES ('{}', '100', 1)", kSyncConfig));
    // A maximum of 2 lets a test fill the depot with two calls and get its refusal on the third.
    state("d1.test.local", R"(["2"])");
    state("d3.test.local", R"([" 7x"])");
  }
  // A non-empty prefix means that SetUp reached Redis. The settings are reset after the keys are
  // gone, so that this test's prefix does not carry over to the next one.
  void TearDown() override {
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }
  // Builds a backend under the given access policy; a test calls it again to swap the policy of
  // SetUp for a stricter one. Groups without a register function are passed over.
  rpc::testing::TestBackend& use_backend(std::shared_ptr<const acl::AccessPolicy> access) {
    auto& backend = make_backend({}, std::move(access));
    for (const rpc::MethodGroup& group : main::method_groups()) {
      if (group.register_methods != nullptr) group.register_methods(backend, backend.registry());
    }
    // Set after the methods are registered, so their handlers have to fetch `redis` when they are
    // called, not when they are registered.
    backend.services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
    return backend;
  }
  // `values` is the JSON text of a list, as the column stores it. It goes into the statement as it
  // stands, so it must hold no single quote.
  void state(const std::string& depot, const std::string& values) {
    execute(fmt::format("INSERT INTO `CONFIG_STATE` VALUES ('{}', '{}', '{}')", kSyncConfig, depot, values));
  }
  // Leaves out the slot type, so the method's default, kelmclientd_product_sync, applies. A null
  // slot id asks for a new random one.
  Map acquire(const std::string& depot, const std::string& host, Value slot_id = Value(),
              const CallContext& context = CallContext::internal()) {
    return backend().call_as(context, "depot_acquireTransferSlot", {depot, host, slot_id}).as_map();
  }
  // Builds the key from the returned map, which also checks the documented key layout. It needs a
  // granted slot, as a refusal has null ids. Redis answers -2 for an unknown key and -1 for one
  // without expiry, so either case fails a check for about 60.
  std::int64_t ttl(const Map& slot) {
    const std::string key = fmt::format("{}:slot:{}:{}:{}:{}", redis_prefix_, slot.at("depot_id").as_string(),
                                        slot.at("slot_type").as_string(), slot.at("host_id").as_string(),
                                        slot.at("slot_id").as_string());
    // Asked with redis-cli, as an operator would look at a slot. Redis answers rounded whole
    // seconds: on a busy machine a second may have gone by since the grant.
    const auto output = kelm::system::execute({"redis-cli", "-u", redis::testing::redis_url(), "TTL", key});
    return std::stoll(output.standard_output);
  }

  std::string redis_prefix_;
};

// d1 allows two slots. The second request writes the depot as "D1", and it must count against the
// same depot for the third request to be refused.
TEST_F(TransferSlotsTest, GrantsUpToTheDepotsMaximumThenRefuses) {
  const Map first = acquire("d1.test.local", "c1.test.local");
  const Map second = acquire("D1.test.local", "c2.test.local");
  EXPECT_EQ(first.at("depot_id"), Value("d1.test.local"));
  EXPECT_EQ(first.at("host_id"), Value("c1.test.local"));
  EXPECT_EQ(first.at("slot_type"), Value("kelmclientd_product_sync"));
  EXPECT_TRUE(first.at("retry_after").is_null());
  EXPECT_EQ(first.at("retention"), Value(60));
  // 32 hexadecimal digits and four hyphens make the 36 characters of the canonical UUID text.
  EXPECT_EQ(first.at("slot_id").as_string().size(), 36u);
  EXPECT_EQ(second.at("depot_id"), Value("d1.test.local"));
  EXPECT_NEAR(ttl(first), 60, 2);

  // c3 holds no slot yet and is refused all the same: the maximum counts the depot's slots, not
  // those of one host.
  const Map refused = acquire("d1.test.local", "c3.test.local");
  // The slot type of a refusal is not null but the default of the struct's field.
  EXPECT_EQ(kelm::types::json_encode(Value(Map{{"depot_id", refused.at("depot_id")},
                                               {"host_id", refused.at("host_id")},
                                               {"slot_id", refused.at("slot_id")},
                                               {"slot_type", refused.at("slot_type")}})),
            R"({"depot_id":null,"host_id":null,"slot_id":null,"slot_type":"kelmclientd_product_sync"})");
  const std::int64_t retry = refused.at("retry_after").as_int();
  EXPECT_GE(retry, 60);
  EXPECT_LE(retry, 120);

  // Another depot and the other type have room of their own.
  EXPECT_TRUE(acquire("d2.test.local", "c3.test.local").at("retry_after").is_null());
  // The two live slots of d1 are of the other type and do not count here.
  EXPECT_TRUE(backend()
                  .call("depot_acquireTransferSlot", {"d1.test.local", "c3.test.local", Value(), "kelm_package_updater"})
                  .as_map()
                  .at("retry_after")
                  .is_null());
}

// Follows the slots of a full depot through renewal, expiry, refusal, release and a fresh grant.
// The steps build on each other: d1 has to hold exactly two live slots before each call that
// expects a renewal or a refusal.
TEST_F(TransferSlotsTest, RenewalsExpiryAndRelease) {
  const Map first = acquire("d1.test.local", "c1.test.local");
  const Map second = acquire("d1.test.local", "c2.test.local");
  const Value first_id = first.at("slot_id");
  auto client = redis::testing::test_client();
  const std::string first_key = fmt::format("{}:slot:d1.test.local:kelmclientd_product_sync:c1.test.local:{}",
                                            redis_prefix_, first_id.as_string());
  EXPECT_EQ(client.command("GET", first_key).str, "c1.test.local");

  // A live slot is renewed when the depot is full, its life starting again.
  client.command("EXPIRE", first_key, 5);
  // The id goes in as upper case and must be parsed to its canonical form before the key is looked
  // up. Compared as plain text it would be unknown, hence a new grant, and the full depot would
  // refuse it.
  const Map renewed = acquire("d1.test.local", "c1.test.local", Value(kelm::types::upper_text(first_id.as_string())));
  EXPECT_EQ(renewed.at("slot_id"), first_id);
  // The life was cut to 5 s above, so a value near 60 can only come from the renewal.
  EXPECT_NEAR(ttl(renewed), 60, 2);

  // An expired slot is a new grant: refused while the depot is full, granted under its id again
  // once there is room.
  client.command("DEL", first_key);
  // c3 takes the place just freed, so d1 is full again with the slots of c2 and c3.
  acquire("d1.test.local", "c3.test.local");
  EXPECT_FALSE(acquire("d1.test.local", "c1.test.local", first_id).at("retry_after").is_null());
  EXPECT_TRUE(backend()
                  .call("depot_releaseTransferSlot", {"d1.test.local", "c2.test.local", second.at("slot_id")})
                  .is_null());
  EXPECT_EQ(client.command("EXISTS", fmt::format("{}:slot:d1.test.local:kelmclientd_product_sync:c2.test.local:{}",
                                                 redis_prefix_, second.at("slot_id").as_string()))
                .as_int(),
            0);
  // After the release only c3 is left, one of two. The grant keeps the id the caller sent and does
  // not draw a new one.
  EXPECT_EQ(acquire("d1.test.local", "c1.test.local", first_id).at("slot_id"), first_id);

  // Releasing what is not there is no error.
  EXPECT_TRUE(backend()
                  .call("depot_releaseTransferSlot", {"d1.test.local", "c2.test.local", "6f1c4d1e-62a4-4b7e-9f65-2b8e3f2b4a10"})
                  .is_null());
  // Bad input is raised as a ValueError; a refusal with a retry time is kept for a full depot or a
  // busy lock.
  EXPECT_EQ(rpc::testing::failure_of([&] { acquire("d1.test.local", "c1.test.local", Value("not-a-uuid")); }),
            "ValueError: Badly formed hexadecimal UUID string: 'not-a-uuid'");
  EXPECT_EQ(rpc::testing::failure_of([&] {
              backend().call("depot_acquireTransferSlot", {"d1.test.local", "c1.test.local", Value(), "other"});
            }),
            "ValueError: 'other' is not a valid TransferSlotType");
}

// Each depot takes another path: d1 has its own state "2", d2 and the config server, which counts
// as a depot too, take the default 100, and d3 has " 7x", which is no number. d3 ends at the fixed
// 1000, not at the config's 100, and that is the "default value" the warning speaks of.
TEST_F(TransferSlotsTest, MaximaFromConfigStateDefaultOrFallback) {
  kelm::testing::LogCapture log;
  const auto sync = get_max_transfer_slots(backend(), TransferSlotType::kelmclientd_product_sync, std::nullopt);
  EXPECT_EQ(sync, (std::map<std::string, std::int64_t>{{"config.test.local", 100},
                                                        {"d1.test.local", 2},
                                                        {"d2.test.local", 100},
                                                        {"d3.test.local", 1000}}));
  EXPECT_TRUE(log.contains(kelm::logging::WARNING,
                           "Invalid value ' 7x' for config 'vozarerid.transfer.slots_kelmclientd_product_sync' and "
                           "depot 'd3.test.local', using default value"));
  // The package updater's config does not exist.
  EXPECT_EQ(get_max_transfer_slots(backend(), TransferSlotType::kelm_package_updater,
                                   std::vector<std::string>{"D1.test.local"}),
            (std::map<std::string, std::int64_t>{{"d1.test.local", 1000}}));
}

TEST_F(TransferSlotsTest, ListingShowsTheDepotsSlotsOfBothTypes) {
  acquire("d1.test.local", "c1.test.local");
  backend().call("depot_acquireTransferSlot", {"d1.test.local", "c2.test.local", Value(), "kelm_package_updater"});
  acquire("d2.test.local", "c1.test.local");
  // A set, because SCAN returns keys in no fixed order.
  std::set<std::string> listed;
  const Value slots = backend().call("depot_listTransferSlot", {"D1.TEST.local"});
  for (const auto& slot : slots.as_list()) {
    EXPECT_TRUE(slot.as_map().at("retry_after").is_null());
    // A listed slot is rebuilt from its key, so this is the fixed retention of 60 s and not the
    // time the slot has left.
    EXPECT_EQ(slot.as_map().at("retention"), Value(60));
    listed.insert(slot.as_map().at("depot_id").as_string() + " " + slot.as_map().at("host_id").as_string() + " " +
                  slot.as_map().at("slot_type").as_string());
  }
  EXPECT_EQ(listed, (std::set<std::string>{"d1.test.local c1.test.local kelmclientd_product_sync",
                                           "d1.test.local c2.test.local kelm_package_updater"}));
  // Three parts are one fewer than the four a record is read from.
  EXPECT_FALSE(TransferSlot::from_redis_key("a:b:c").has_value());
}

// A client holds and releases slots for its own host only; administrators and depots for any.
TEST_F(TransferSlotsTest, ClientSessionsActForTheirOwnHost) {
  use_backend(std::make_shared<rpc::testing::ClientAccess>("c1.test.local"));
  const CallContext c1 = client_session("c1.test.local");
  // d2 has plenty of room, so the error comes from the access check, not from the maximum.
  EXPECT_EQ(rpc::testing::failure_of([&] { acquire("d2.test.local", "c2.test.local", Value(), c1); }),
            "KelmServicePermissionError: Access denied");
  // "C1" is accepted: the own-host check has to compare the forced, lower-case host id.
  const Map own = acquire("d2.test.local", "C1.test.local", Value(), c1);
  EXPECT_TRUE(own.at("retry_after").is_null());
  // The slot id is the client's own, yet the call names c2 as host. The host argument decides, not
  // who holds the slot.
  EXPECT_EQ(rpc::testing::failure_of([&] {
              backend().call_as(c1, "depot_releaseTransferSlot", {"d2.test.local", "c2.test.local", own.at("slot_id")});
            }),
            "KelmServicePermissionError: Access denied");
  EXPECT_TRUE(backend().call_as(c1, "depot_releaseTransferSlot", {"d2.test.local", "c1.test.local", own.at("slot_id")}).is_null());
  EXPECT_EQ(rpc::testing::failure_of([&] { acquire("d2.test.local", "c1.test.local", Value(), CallContext::no_session()); }),
            "KelmServicePermissionError: Access denied");
}

// While another holder keeps the type's lock, a grant gives up after 10 s with a refusal.
TEST_F(TransferSlotsTest, BusyLockGivesARefusal) {
  // The name has to match the lock of the requested type, and the object must stay alive through
  // the call below. d2 has room for 100 slots, so the refusal can only come from the lock.
  const redis::RedisLock held(redis::testing::test_access(), "transfer-slot-kelmclientd_product_sync", 1.0, 60.0);
  const Map refused = acquire("d2.test.local", "c1.test.local");
  EXPECT_TRUE(refused.at("slot_id").is_null());
  EXPECT_GE(refused.at("retry_after").as_int(), 60);
  EXPECT_LE(refused.at("retry_after").as_int(), 120);
}

}  // namespace
}  // namespace vozarerid::backend::depot
