#include "server/redis/command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vozarerid::redis {
namespace {

TEST(Command, WireFormOfMixedArguments) {
  struct Case {
    Command command;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {Command("PING"), "*1\r\n$4\r\nPING\r\n"},
      {Command("SET", "k", std::string("a\0b", 3), "PX", 1000),
       std::string("*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na\0b\r\n$2\r\nPX\r\n$4\r\n1000\r\n", 47)},
      {Command("INCRBY", "n", std::int64_t{-7}), "*3\r\n$6\r\nINCRBY\r\n$1\r\nn\r\n$2\r\n-7\r\n"},
      {Command("GET", ""), "*2\r\n$3\r\nGET\r\n$0\r\n\r\n"},
      {Command("X", 18446744073709551615ull), "*2\r\n$1\r\nX\r\n$20\r\n18446744073709551615\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    c.command.append_to(out);
    EXPECT_EQ(out, c.wire) << c.command.text();
  }
}

TEST(Command, ArgumentsAndNames) {
  const std::vector<std::string> keys = {"a", "b"};
  Command c("del");
  c.args(keys).arg(2.5);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1], "a");
  EXPECT_EQ(c[3], "2.5");
  EXPECT_EQ(c.name(), "DEL");
  EXPECT_EQ(c.text(), "del a b 2.5");
  Command copy(c);
  EXPECT_EQ(copy.text(), c.text());
}

}  // namespace
}  // namespace vozarerid::redis
