/*
 * Checks that backend_exit ends the session bound to the calling context, and leaves a stored
 * session alone when none is bound. One session is stored through the test's own manager, then the
 * method is called twice through the registry, without and with that session in the context
 * variable.
 */
#include "server/jsonrpc/general_methods.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/io_context.hpp>

#include "common/utils/temp_dir.hpp"
#include "server/application/request_context.hpp"
#include "server/backend/core/backend.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/test_support.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::backend {
namespace {

TEST(GeneralMethodsTest, BackendExitDeletesTheCallingSession) {
  REQUIRE_REDIS();
  // Comes before any call: the handler builds its own SessionManager from
  // `redis::redis_settings()`, not from `sessions` below.
  const std::string prefix = redis::testing::use_test_server();
  // Declared ahead of the backend, so the directory holding its configuration paths is destroyed
  // after it.
  const kelm::utils::TempDir dir = kelm::utils::make_temp_dir();
  BackendParts parts;
  parts.groups = main::method_groups();
  parts.mysql = std::make_unique<mysql::MySQLConnection>(mysql::MySQLSettings{});
  parts.depot_server_init = [](Backend&) {};
  const Backend backend(Flavour::unprotected,
                        {.server_role = "depotserver", .depot_id = "depot.test.local", .acl_file = dir.path() / "acl.conf",
                         .extension_config_dir = dir.path() / "extend.d"},
                        std::make_shared<NoEvents>(), std::move(parts));

  session::SessionManagerSettings settings;
  settings.redis = redis::testing::test_access();
  settings.options = [] { return session::SessionOptions{}; };
  session::SessionManager sessions(std::move(settings));
  // The store keeps its Redis client on the loop it first ran on.
  boost::asio::io_context loop;
  auto session = std::make_shared<session::KELMSession>("192.0.2.1");
  redis::testing::run_on(loop, sessions.init(*session));
  redis::testing::run_on(loop, sessions.store(session));
  // Without this check, the final `EXPECT_FALSE` would also hold for a session that was never
  // stored.
  ASSERT_TRUE(redis::testing::run_on(loop, sessions.is_stored(*session)));
  // Outside a request there is no session to end.
  EXPECT_TRUE(kelm::objects::to_value(backend.registry().call(acl::CallContext::internal(), "backend_exit")).is_null());
  EXPECT_TRUE(redis::testing::run_on(loop, sessions.is_stored(*session)));
  {
    // The handler reads this variable when it runs, so the call has to stay inside the block.
    auto scope = application::contextvar_client_session.scoped(session);
    (void)backend.registry().call(acl::CallContext::internal(), "backend_exit");
  }
  // The handler gets this same object through the shared pointer, so the mark shows here without a
  // reload.
  EXPECT_TRUE(session->deleted);
  EXPECT_FALSE(redis::testing::run_on(loop, sessions.is_stored(*session)));
  redis::testing::delete_test_keys(prefix);
}

}  // namespace
}  // namespace vozarerid::backend
