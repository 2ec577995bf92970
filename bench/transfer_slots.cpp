// 10 000 acquire-and-release pairs of transfer slots through the slot functions of the depot
// group, beside the same Redis commands sent through the same Redis client without them (take the
// type's lock with SET NX, count the depot's slots with the SCAN script, SET EX the slot key,
// release the lock; then take the lock, UNLINK the key, release the lock), in the same run. The
// depot's maximum is a constant for both, so only the slot handling is compared. Keys live below
// a prefix of the run's own, deleted at the end.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_transfer_slots
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "common/types/value.hpp"
#include "common/utils/uuid4.hpp"
#include "server/backend/objects/depot/transfer_slots.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"

namespace {

using kelm::types::Value;
using vozarerid::backend::depot::TransferSlotType;
namespace depot = vozarerid::backend::depot;
namespace redis = vozarerid::redis;

constexpr int kPairs = 10000;
const std::string kDepot = "depot.bench.local";
const std::string kHost = "client.bench.local";

redis::RedisAccess& access() {
  static redis::RedisAccess access = [] {
    const char* url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
    if (url == nullptr || *url == '\0') throw std::runtime_error("VOZARERID_REDIS_INTERNAL_URL is not set");
    redis::RedisSettings settings;
    settings.internal_url = url;
    settings.prefix = fmt::format("vozarerid-bench-slots-{}", ::getpid());
    return redis::RedisAccess(settings);
  }();
  return access;
}

void through_slot_functions(benchmark::State& state) {
  const redis::RedisAccess& redis = access();
  const depot::SlotMaximum maximum = [](const std::string&) { return depot::TRANSFER_SLOT_MAX; };
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      const depot::TransferSlot slot = depot::acquire_transfer_slot(redis, Value(kDepot), Value(kHost), Value(),
                                                                    TransferSlotType::kelmclientd_product_sync, maximum);
      if (!slot.slot_id) throw std::runtime_error("No slot granted");
      depot::release_transfer_slot(redis, Value(kDepot), Value(kHost), Value(*slot.slot_id),
                                   TransferSlotType::kelmclientd_product_sync);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

void bare_commands(benchmark::State& state) {
  const redis::RedisAccess& redis = access();
  const redis::Script count("return #redis.call('SCAN', 0, 'MATCH', ARGV[1], 'COUNT', 1000000)[2]");
  const redis::Script unlock(
      "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end");
  const std::string lock_keys[] = {redis::lock_key(redis, "transfer-slot-kelmclientd_product_sync")};
  const std::string pattern[] = {fmt::format("{}:{}:kelmclientd_product_sync:*", redis.key("slot"), kDepot)};
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      redis::RedisClient client = redis.client();
      const std::string owner[] = {kelm::utils::new_uuid4()};
      const std::string key = fmt::format("{}:{}:kelmclientd_product_sync:{}:{}", redis.key("slot"), kDepot, kHost,
                                          kelm::utils::new_uuid4());
      if (!client.command("SET", lock_keys[0], owner[0], "NX", "PX", 30000).is_status("OK")) {
        throw std::runtime_error("Lock taken");
      }
      if (client.run_script(count, {}, pattern).as_int() >= depot::TRANSFER_SLOT_MAX) throw std::runtime_error("Full");
      client.command("SET", key, kHost, "EX", 60);
      client.run_script(unlock, lock_keys, owner);
      const std::string release_owner[] = {kelm::utils::new_uuid4()};
      redis::RedisClient release_client = redis.client();
      if (!release_client.command("SET", lock_keys[0], release_owner[0], "NX", "PX", 60000).is_status("OK")) {
        throw std::runtime_error("Lock taken");
      }
      release_client.command("UNLINK", key);
      release_client.run_script(unlock, lock_keys, release_owner);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("slots/acquire_release", through_slot_functions)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("slots/bare_commands", bare_commands)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("transfer slot pairs", "slots/acquire_release", "slots/bare_commands", 0.5);
  const int status = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  for (const auto& key : access().client().scan_keys(access().key("*"))) access().client().command("UNLINK", key);
  return status;
}
