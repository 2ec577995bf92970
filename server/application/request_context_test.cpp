#include "server/application/request_context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace vozarerid::application {
namespace {

using namespace std::chrono_literals;

class RequestContextTest : public ::testing::Test {
 protected:
  void SetUp() override { contextvar_server_timing.set(nullptr); }
  void TearDown() override { contextvar_server_timing.set(nullptr); }
};

TEST_F(RequestContextTest, ClientSessionIsNullOutsideARequestAndRestoredAfterItsScope) {
  EXPECT_EQ(contextvar_client_session.get(), nullptr);
  auto session = std::make_shared<session::KELMSession>();
  session->set_username("adminuser");
  {
    auto scope = contextvar_client_session.scoped(session);
    EXPECT_EQ(contextvar_client_session.get(), session);
    SessionPtr seen_elsewhere = session;
    std::thread([&] { seen_elsewhere = contextvar_client_session.get(); }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
  }
  EXPECT_EQ(contextvar_client_session.get(), nullptr);
}

TEST_F(RequestContextTest, LaterMeasurementOfTheSameNameReplacesTheEarlierOne) {
  contextvar_server_timing.set(std::make_shared<ServerTimings>());
  {
    auto timing = server_timing("database");
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_GE(contextvar_server_timing.get()->at("database"), 30.0);
  {
    auto timing = server_timing("database");
    std::this_thread::sleep_for(2ms);
  }
  const double second = contextvar_server_timing.get()->at("database");
  EXPECT_GE(second, 2.0);
  EXPECT_LT(second, 30.0);
}

TEST_F(RequestContextTest, OutsideARequestAMeasurementStartsANewCurrentMap) {
  ServerTimingsPtr yielded;
  {
    auto timing = server_timing("jsonrpc_forward");
    yielded = timing.timings();
  }
  ASSERT_NE(contextvar_server_timing.get(), nullptr);
  EXPECT_EQ(contextvar_server_timing.get(), yielded);
  EXPECT_TRUE(yielded->contains("jsonrpc_forward"));
}

TEST_F(RequestContextTest, FailingBlockLeavesItsEntryAtZero) {
  auto timings = std::make_shared<ServerTimings>();
  contextvar_server_timing.set(timings);
  try {
    auto timing = server_timing("database_result_processing");
    std::this_thread::sleep_for(2ms);
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(timings->at("database_result_processing"), 0.0);

  contextvar_server_timing.set(nullptr);
  try {
    auto timing = server_timing("database");
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(contextvar_server_timing.get(), nullptr);
}

}  // namespace
}  // namespace vozarerid::application
