#include "server/backend/objects/general/general_methods.hpp"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "server/backend/framework/family_test_support.hpp"

namespace vozarerid::backend::rpc {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The general methods need no database: the stand-in's connection stays closed.
class GeneralMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_general_methods(backend_, backend_.registry()); }

  mysql::MySQLConnection mysql_{mysql::MySQLSettings{}};
  testing::TestBackend backend_{mysql_};
};

TEST_F(GeneralMethodsTest, InterfaceIsTheBackendsOwn) {
  backend_.interface_list = List{Map{{"name", "backend_exit"}}, Map{{"name", "backend_getInterface"}}};
  EXPECT_EQ(backend_.call("backend_getInterface"), Value(backend_.interface_list));
}

// backend_exit ends the session that the call's context carries, and only that one; a call
// without a session layer (outside a worker) ends nothing.
TEST_F(GeneralMethodsTest, ExitEndsTheSessionOfTheCall) {
  EXPECT_TRUE(backend_.call_as(acl::CallContext::internal().with_session(std::string("s1")), "backend_exit").is_null());

  std::vector<std::string> ended;
  backend_.session_end = [&ended](acl::CallContext context) -> boost::asio::awaitable<void> {
    const auto* session = std::any_cast<std::string>(&context.session());
    ended.push_back(session == nullptr ? "<none>" : *session);
    co_return;
  };
  EXPECT_TRUE(backend_.call_as(acl::CallContext::no_session().with_session(std::string("s2")), "backend_exit").is_null());
  (void)backend_.call("backend_exit");
  EXPECT_EQ(ended, (std::vector<std::string>{"s2", "<none>"}));
}

// The report comes from the process's report service, gathered through the calling backend.
TEST_F(GeneralMethodsTest, DiagnosticDataComesFromTheProcesssReport) {
  try {
    (void)backend_.call("service_getDiagnosticData");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The diagnostic report is not available in this process");
  }
  const BackendProtocol* used = nullptr;
  backend_.services.admin.diagnostic_data = [&used](BackendProtocol& backend) -> boost::asio::awaitable<Value> {
    used = &backend;
    co_return Value(Map{{"vozarerid_version", "1.0"}});
  };
  EXPECT_EQ(backend_.call("service_getDiagnosticData"), Value(Map{{"vozarerid_version", "1.0"}}));
  EXPECT_EQ(used, &backend_);
}

}  // namespace
}  // namespace vozarerid::backend::rpc
