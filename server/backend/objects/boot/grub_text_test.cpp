#include "server/backend/objects/boot/grub_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"

namespace vozarerid::backend::boot {
namespace {

TEST(GrubTextTest, ValuesStayDataWhereverTheyLand) {
  const struct {
    const char* script;
    const char* value;
    const char* written;
  } cases[] = {
      {"set timeout=", "5", "5"},
      {"set a=", "x;y {z} $(c) ${d} \"e' #f [[g]] a|b&c<d> \\",
       "x\\;y \\{z\\} \\$\\(c\\) \\$\\{d\\} \\\"e\\' \\#f \\[\\[g\\]\\] a\\|b\\&c\\<d\\> \\\\"},
      {"menuentry \"Install ", "a \"b\" $c \\d;{}'", "a \\\"b\\\" \\$c \\\\d;{}'"},
      {"menuentry 'Install ", "it's \"x\" $y", "it'\\''s \"x\" $y"},
      // Quotes inside a comment open nothing; the comment ends with its line.
      {"# it's \"\nset a=", ";", "\\;"},
      {"set a=1 # it's ", "'", "\\'"},
      {"set a='x' b=\"y\\\"\" c=", "'", "\\'"},
      // A backslash that ends the script escapes the value's first character already.
      {"set a=x\\", ";y;", ";y\\;"},
      {"set a=\"x\\", "\"y\"", "\"y\\\""},
  };
  for (const auto& c : cases) {
    std::string script = c.script;
    append_grub_value(script, c.value);
    EXPECT_EQ(script, std::string(c.script) + c.written) << c.script << " + " << c.value;
    EXPECT_EQ(grub_position_after(script), grub_position_after(c.script)) << c.script << " + " << c.value;
  }
  for (const std::string& value : {std::string("3\nreboot"), std::string("a\rb"), std::string("a\0b", 3)}) {
    std::string script = "set a=\"";
    EXPECT_THAT(kelm::testing::error_of<kelm::exceptions::ValueError>([&] { append_grub_value(script, value); }),
                ::testing::StartsWith("Cannot write a line break or another control character into the GRUB "
                                      "configuration: "));
  }
  // One writer follows a script that grows between its values, reading each part once.
  GrubValueWriter writer;
  std::string script = "set a=\"";
  writer.write(script, "x\"");
  script += "\" b=";
  writer.write(script, ";");
  script += " # it's ";
  writer.write(script, "'");
  script += "\nset c=\\";
  writer.write(script, ";;");
  EXPECT_EQ(script, "set a=\"x\\\"\" b=\\; # it's \\'\nset c=\\;\\;");
  // Script made elsewhere stands as it is where a statement may, and is data inside quotes or after
  // a backslash.
  const struct {
    const char* script;
    const char* source;
    const char* written;
  } sources[] = {
      {"linux /v ", "a=\"x;y\" b", "a=\"x;y\" b"},
      {"# ", "a\"b\nset c=1", "a\"b\nset c=1"},
      {"echo 'x ", "a=\"x';y\"", "a=\"x'\\'';y\""},
      {"echo \"x ", "a=\"$x;y\"", "a=\\\"\\$x;y\\\""},
      {"echo x\\", "\"a;b\"", "\"a\\;b\\\""},
  };
  for (const auto& c : sources) {
    GrubValueWriter source_writer;
    std::string written = c.script;
    source_writer.write_source(written, c.source);
    EXPECT_EQ(written, std::string(c.script) + c.written) << c.script << " + " << c.source;
  }
  std::string quoted = "echo \"";
  EXPECT_THROW(GrubValueWriter().write_source(quoted, "a\nb"), kelm::exceptions::ValueError);
  EXPECT_EQ(grub_position_after("set a='x"), GrubPosition::single_quoted);
  EXPECT_EQ(grub_position_after("menuentry x {#\"y"), GrubPosition::comment);
  EXPECT_EQ(grub_position_after("set a=x#\"y"), GrubPosition::double_quoted);
}

}  // namespace
}  // namespace vozarerid::backend::boot
