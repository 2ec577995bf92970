/*
 * Checks the bytes a `Command` produces, its indexing and text forms, and that a failed in-place
 * write is rolled back.
 */
#include "server/redis/command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vozarerid::redis {
namespace {

TEST(Command, WireFormOfMixedArguments) {
  struct Case {
    Command command;
    std::string wire;
  };
  // The expected text with a zero byte needs its length, since a plain literal would end at that
  // byte: 4 for the header, then 9 + 7 + 9 + 8 + 10 for the five arguments, 47 in all.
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

TEST(Command, ArgumentWrittenInPlaceAndCountHeaderGrows) {
  Command c("XADD", "k");
  c.arg_written(3, [](std::string& out) { out.append("abc"); });
  const std::string wire = "*3\r\n$4\r\nXADD\r\n$1\r\nk\r\n$3\r\nabc\r\n";
  EXPECT_EQ(c.wire(), wire);
  EXPECT_EQ(c[2], "abc");
  // A writer that breaks its announced size leaves the command as it was.
  EXPECT_THROW(c.arg_written(2, [](std::string& out) { out.append("xyz"); }), std::logic_error);
  EXPECT_EQ(c.wire(), wire);
  EXPECT_EQ(c.size(), 3u);
  // Three arguments plus seven make ten, so the header grows from four bytes to five in front of
  // arguments already written. Index 9 is the last one added, 6.
  for (int i = 0; i < 7; ++i) c.arg(i);
  EXPECT_EQ(c.wire().substr(0, 5), "*10\r\n");
  EXPECT_EQ(c[9], "6");
  EXPECT_EQ(Command().wire(), "*0\r\n");
}

TEST(Command, ArgumentsAndNames) {
  const std::vector<std::string> keys = {"a", "b"};
  Command c("del");
  c.args(keys).arg(2.5);
  // An assertion that stops the test, because the next lines index by position.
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
