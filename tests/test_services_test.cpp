// The private Redis and MariaDB servers that the tests use answer on the URLs from the environment;
// scripts/test-services stops only its own servers, and the local run (scripts/run-local) stops
// both when Ctrl-C ends it. The scripts are run with other ports and directories than the shared
// test servers.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/system/process.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/free_port.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

TEST(TestServices, RedisAnswersPing) {
  const std::string url = env("VOZARERID_REDIS_INTERNAL_URL");
  if (url.empty()) GTEST_SKIP() << "VOZARERID_REDIS_INTERNAL_URL is not set (scripts/test-services start)";
  auto u = boost::urls::parse_uri(url).value();
  std::unique_ptr<redisContext, decltype(&redisFree)> ctx(
      redisConnect(std::string(u.host()).c_str(), std::stoi(std::string(u.port()))), redisFree);
  ASSERT_TRUE(ctx && ctx->err == 0) << (ctx ? ctx->errstr : "no context");
  auto* reply = static_cast<redisReply*>(redisCommand(ctx.get(), "PING"));
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply->str, "PONG");
  freeReplyObject(reply);
}

TEST(TestServices, MariaDbAnswersVersion) {
  const std::string url = env("VOZARERID_MYSQL_INTERNAL_URL");
  if (url.empty()) GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set (scripts/test-services start)";
  auto u = boost::urls::parse_uri(url).value();
  std::unique_ptr<MYSQL, decltype(&mysql_close)> db(mysql_init(nullptr), mysql_close);
  ASSERT_NE(mysql_real_connect(db.get(), std::string(u.host()).c_str(), std::string(u.user()).c_str(),
                               std::string(u.password()).c_str(), std::string(u.path()).substr(1).c_str(),
                               static_cast<unsigned>(std::stoi(std::string(u.port()))), nullptr, 0),
            nullptr)
      << mysql_error(db.get());
  ASSERT_EQ(mysql_query(db.get(), "SELECT VERSION()"), 0) << mysql_error(db.get());
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> res(mysql_store_result(db.get()), mysql_free_result);
  MYSQL_ROW row = mysql_fetch_row(res.get());
  ASSERT_NE(row, nullptr);
  EXPECT_NE(std::string(row[0]).find("MariaDB"), std::string::npos);
}

std::string script(const char* name) { return env("VOZARERID_SOURCE_DIR") + "/scripts/" + name; }

bool answers(int port) { return kelm::testing::accepts_local_connections(port); }

// A pid file that outlived its server names a process that is not the server (its number handed
// out again): `stop` leaves that process alone.
TEST(TestServices, StopSparesAProcessThatAStalePidFileNames) {
  kelm::testing::TempDir dir;
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  kelm::testing::write_file(dir / "redis" / "redis.pid", std::to_string(stranger) + "\n");
  kelm::testing::write_file(dir / "mysql" / "mysqld.pid", std::to_string(stranger) + "\n");
  const auto stopped = kelm::system::execute(
      {"env", "VOZARERID_TEST_SERVICES_DIR=" + dir.path().string(),
       "VOZARERID_TEST_REDIS_PORT=" + std::to_string(kelm::testing::free_local_port()),
       "VOZARERID_TEST_MYSQL_PORT=" + std::to_string(kelm::testing::free_local_port()),
       "VOZARERID_TEST_SERVICES_KEEP=1", script("test-services"), "stop"},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.standard_error;
  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "the process of the stale pid file was ended";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
}

// Ctrl-C on the local run's first start (after the local administrator was added) ends the daemon
// and then both servers. A stand-in for the daemon makes the user table that the run waits for.
TEST(TestServices, CtrlCOnTheLocalRunStopsBothServers) {
  if (env("VOZARERID_SOURCE_DIR").empty()) GTEST_SKIP() << "VOZARERID_SOURCE_DIR is not set";
  kelm::testing::TempDir work;
  kelm::testing::write_file(
      work / "build" / "server" / "vozarerid",
      "#!/bin/sh\n"
      "mariadb --no-defaults --protocol=socket --socket=\"$VOZARERID_TEST_SERVICES_DIR/mysql/mysqld.sock\" -uroot \\\n"
      "  vozarerid_test -e 'CREATE TABLE `USER` (`userId` varchar(200), `passwordHash` varchar(200),"
      " `groups` text, `created` datetime)' || exit 1\n"
      "trap 'exit 0' INT\n"
      "while :; do sleep 0.1; done\n",
      0755);
  const int redis_port = kelm::testing::free_local_port();
  const int mysql_port = kelm::testing::free_local_port();
  kelm::system::ProcessOptions options;
  options.args = {script("run-local"), (work / "build").string()};
  options.cwd = work.path().string();
  options.env = kelm::system::Environment{{"PATH", env("PATH")},
                                          {"HOME", work.path().string()},
                                          {"VOZARERID_LOCAL_REDIS_PORT", std::to_string(redis_port)},
                                          {"VOZARERID_LOCAL_MYSQL_PORT", std::to_string(mysql_port)}};
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::null;
  // A terminal's Ctrl-C reaches its whole foreground process group.
  options.process_group = 0;
  kelm::system::Popen run(std::move(options));
  // Whatever happens, the servers of this test do not outlive it.
  struct Stop {
    ~Stop() {
      kelm::system::execute({"env", "VOZARERID_TEST_SERVICES_DIR=" + services, "VOZARERID_TEST_REDIS_PORT=" + redis,
                             "VOZARERID_TEST_MYSQL_PORT=" + mysql, script("test-services"), "stop"},
                            kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    }
    std::string services, redis, mysql;
  } stop{(work / "var" / "services").string(), std::to_string(redis_port), std::to_string(mysql_port)};

  ASSERT_TRUE(kelm::testing::eventually([&] { return fs::exists(work / "var" / "etc" / "local-admin-created"); }, 120s))
      << "the local administrator was not added";
  ASSERT_TRUE(answers(redis_port) && answers(mysql_port));
  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  EXPECT_TRUE(run.wait_for(kelm::system::Seconds(60)).has_value());
  EXPECT_TRUE(kelm::testing::eventually([&] { return !answers(redis_port) && !answers(mysql_port); }, 30s))
      << "a server still runs after Ctrl-C";
}

}  // namespace
