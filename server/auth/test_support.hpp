#pragma once
// Helpers of the login tests: a scratch database with the host, group, config and user methods,
// reached as the login code reaches the backend, and the test Redis server under a prefix of the
// test's own.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/objects/transport.hpp"
#include "server/auth/rights/backend_call.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/users/users.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::auth::testing {

class AuthDatabase : public backend::rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    make_backend({&backend::rpc::register_host_methods, &backend::rpc::register_group_methods,
                  &backend::rpc::register_config_methods, &backend::rpc::register_user_methods});
    call_ = [this](std::string_view method, kelm::types::List args, kelm::types::Map kwargs) {
      return kelm::objects::to_value(backend().registry().call(vozarerid::backend::acl::CallContext::internal(), method,
                                                               std::move(args), std::move(kwargs)));
    };
  }

  kelm::types::Value call(std::string_view method, kelm::types::List args = {}, kelm::types::Map kwargs = {}) {
    return call_(method, std::move(args), std::move(kwargs));
  }

  BackendCall call_;
};

// The database fixture with the test Redis server besides.
class AuthDatabaseAndRedis : public AuthDatabase {
 protected:
  void SetUp() override {
    if (redis::testing::redis_url().empty()) {
      GTEST_SKIP() << "VOZARERID_REDIS_INTERNAL_URL is not set (eval \"$(scripts/test-services start)\")";
    }
    AuthDatabase::SetUp();
    if (IsSkipped()) return;
    prefix_ = redis::testing::use_test_server();
  }
  void TearDown() override {
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
    AuthDatabase::TearDown();
  }

  std::string prefix_;
};

}  // namespace vozarerid::auth::testing
