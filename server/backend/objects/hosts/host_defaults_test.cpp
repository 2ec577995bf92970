/*
 * Checks that a depot server gets its missing URLs, keeps the one it came with, and is left alone
 * by a second run.
 */
#include "server/backend/objects/hosts/host_defaults.hpp"

#include <gtest/gtest.h>

#include "common/objects/object_registry.hpp"

namespace vozarerid::backend::rpc {
namespace {

using kelm::types::Value;

TEST(HostDefaultsTest, FillsOnlyEmptyDepotUrls) {
  // The given URL differs from the default and contains an address, so overwriting it would be
  // noticed.
  kelm::objects::BaseObject depot = kelm::objects::make_object(
      "KelmDepotserver", {{"id", "depot.test.local"}, {"depotRemoteUrl", "smb://10.0.0.1/share"}});
  EXPECT_TRUE(auto_fill_depotserver_urls(depot));
  EXPECT_EQ(depot.get("depotLocalUrl"), Value("file:///var/lib/kelm/depot"));
  EXPECT_EQ(depot.get("depotRemoteUrl"), Value("smb://10.0.0.1/share"));
  // The host id is put into the pattern in full, not as a short name.
  EXPECT_EQ(depot.get("depotWebdavUrl"), Value("webdavs://depot.test.local:4447/depot"));
  EXPECT_EQ(depot.get("repositoryLocalUrl"), Value("file:///var/lib/kelm/repository"));
  EXPECT_EQ(depot.get("repositoryRemoteUrl"), Value("smb://depot.test.local/kelm_repository"));
  EXPECT_EQ(depot.get("workbenchLocalUrl"), Value("file:///var/lib/kelm/workbench"));
  EXPECT_EQ(depot.get("workbenchRemoteUrl"), Value("smb://depot.test.local/kelm_workbench"));

  const kelm::objects::BaseObject filled = depot;
  EXPECT_FALSE(auto_fill_depotserver_urls(depot)) << "all seven set";
  // Compares the whole object, so a change hidden behind a false result would show.
  EXPECT_EQ(depot.to_hash(), filled.to_hash());
}

}  // namespace
}  // namespace vozarerid::backend::rpc
