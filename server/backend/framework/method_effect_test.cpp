/*
 * Pins the verdict of name_changes_state for a table of names, where true means the name counts as
 * a change. Besides plain verbs and family prefixes it holds near misses: "listed" begins with
 * "list" but a lower-case letter follows, and "_host_control_reachable" has an empty first word,
 * so both count as changes.
 */
#include "server/backend/framework/method_effect.hpp"

#include <gtest/gtest.h>

namespace vozarerid::backend::rpc {
namespace {

TEST(MethodEffectTest, NamesThatAskReadOthersChange) {
  const struct {
    const char* name;
    bool changes;
  } cases[] = {
      {"host_getObjects", false},      {"configState_getValues", false}, {"getClientIds_list", false},
      {"getProduct_hash", false},      {"log_read", false},              {"readLog", false},
      {"userIsAdmin", false},          {"accessControl_userIsReadOnlyUser", false},
      {"areDepotsSynchronous", false}, {"depot_listTransferSlot", false}, {"backend_searchIdents", false},
      {"host_createObjects", true},    {"host_delete", true},            {"configState_updateObjects", true},
      {"setProductActionRequest", true}, {"createClient", true},         {"hostControl_start", true},
      {"service_restoreBackup", true}, {"auditHardware_bulkInsertObjects", true}, {"getaway_now", true},
      {"_host_control_reachable", true}, {"listed", true},               {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(name_changes_state(c.name), c.changes) << c.name;
}

}  // namespace
}  // namespace vozarerid::backend::rpc
