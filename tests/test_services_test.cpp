// The private Redis and MariaDB servers that the tests use answer on the URLs from the environment.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <mysql.h>

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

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

}  // namespace
