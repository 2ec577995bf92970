/*
 * Checks the settings parser from plain text up to files on disk. Most tests run a table: each
 * input text goes through one function, and the printed result or the error message is compared
 * with the expected one, so a new case is usually one more row. The tables of refusals check the
 * error type, the source name and the reason. The two tests that touch the disk each work in a
 * temporary directory of their own and delete it at the end.
 */
#include "common/config/backend_config_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "common/exceptions/errors.hpp"

namespace kelm::config {
namespace {

using types::Value;

// Less obvious rows: in the third, \x41 and the octal \101 both become A, while the unknown escape
// \d keeps its backslash, so C:\data survives. In the fourth, 1_000 reads as the whole number 1000
// and 1e3 as the decimal 1000.0. The fifth has two assignments and a repeated key; the later one
// wins both times, which leaves {'a': 3}.
TEST(BackendConfigFileTest, ReadsTheSettingsLiteralAsData) {
  const struct {
    const char* text;
    const char* expected;  // repr of the mapping, or "nothing" when there is no assignment
  } cases[] = {
      {"# -*- coding: utf-8 -*-\n\nconfig = {\n    \"address\": \"localhost\",  # the host\n"
       "    \"connectionPoolSize\": 20,\n    \"ratio\": -0.5,\n    \"enabled\": True,\n"
       "    \"ssl\": False,\n}\n",
       "{'address': 'localhost', 'connectionPoolSize': 20, 'ratio': -0.5, 'enabled': True, 'ssl': False}"},
      {"config = {'a': [1, 'x', [], {'b': {}}], \"n\": {\"deep\": [True,],},}",
       "{'a': [1, 'x', [], {'b': {}}], 'n': {'deep': [True]}}"},
      {"config={\"s\": \"tab\\tq\\\"\\\\ \\x41\\u00e4 \\101 C:\\data\"}",
       "{'s': 'tab\\tq\"\\\\ Aä A C:\\\\data'}"},
      {"config = {\"hash\": \"a # not a comment\", \"n\": 1_000, \"f\": 1e3, \"g\": .5}",
       "{'hash': 'a # not a comment', 'n': 1000, 'f': 1000.0, 'g': 0.5}"},
      {"config = {\"a\": 1}\nconfig = {\"a\": 2, \"a\": 3}\n", "{'a': 3}"},
      {"config = {}  # empty\n", "{}"},
      {"config = {\"long\": \\\n 1}", "{'long': 1}"},
      {"\n# only comments\n   \n", "nothing"},
      {"", "nothing"},
  };
  for (const auto& c : cases) {
    const auto result = parse_backend_config_text(c.text, "test.conf");
    // Comparing the printed text checks the order of the keys too, and tells 1000 from 1000.0.
    // "nothing" keeps a missing assignment apart from an empty mapping, which prints as {}.
    EXPECT_EQ(result ? types::repr(Value(*result)) : "nothing", c.expected) << c.text;
  }
}

// Lines and columns count from 1. In the row with "; x = 2" the mapping starts at column 10 and is
// eight characters long, so the semicolon is reported at column 18. An unclosed text is reported
// where its line ends, column 21 in that row. A value must begin on the line of its assignment:
// with a line break after the equals sign, the break itself at column 9 is the unexpected text.
TEST(BackendConfigFileTest, RefusesAnythingButTheLiteral) {
  const struct {
    const char* text;
    // A part of the message is enough; rows without a position check the reason alone.
    const char* message;
  } cases[] = {
      {"import os\nconfig = {}\n", "unexpected text at line 1, column 1"},
      {"config = __import__('os').system('id')\n", "unexpected text at line 1, column 10"},
      {"config = {\"a\": 1}\nos.system('id')\n", "unexpected text at line 2, column 1"},
      {"config = {\"a\": 1}; x = 2\n", "unexpected text after the mapping at line 1, column 18"},
      {"  config = {}\n", "unexpected indentation at line 1, column 1"},
      {"config = [1]\n", "the value of 'config' is not a mapping at line 1, column 10"},
      {"config = {\"a\": 1\n", "unexpected end of file"},
      {"config = {a: 1}\n", "expected a quoted key at line 1, column 11"},
      {"config = {\"a\" 1}\n", "expected ':' after key at line 1, column 15"},
      {"config = {\"a\": None}\n", "unexpected text at line 1, column 16"},
      {"config = {\"a\": \"open\n\"}\n", "unterminated text at line 1, column 21"},
      {"config = {\"a\": 012}\n", "leading zeros in a number"},
      {"config = {\"a\": 1x}\n", "invalid number"},
      {"config = {\"a\": 99999999999999999999}\n", "number out of range"},
      {"config = {\"a\": \"\\N{DASH}\"}\n", "named escape sequences are not supported"},
      {"config =\n{}\n", "unexpected text at line 1, column 9"},
  };
  for (const auto& c : cases) {
    try {
      parse_backend_config_text(c.text, "dhcpd.conf");
      // Reached only when the parser accepts the text. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const exceptions::BackendConfigurationError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("Failed to read settings file 'dhcpd.conf': "), std::string::npos) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << c.text << " -> " << text;
    }
  }
}

// The module must be a quoted text, while the config may be any literal, so a plain text passes
// here although parse_backend_config_text insists on a mapping.
TEST(BackendConfigFileTest, LegacySettingsNameTheirModuleAndMayHoldAnyConfigLiteral) {
  const auto both = parse_backend_settings_text("# file\nmodule = 'File'  # the module\nconfig = {\"baseDir\": \"/x\"}\n",
                                                "file.conf");
  EXPECT_EQ(both.module, "File");
  EXPECT_EQ(both.config, types::Value(types::Map{{"baseDir", "/x"}}));
  const auto text_config = parse_backend_settings_text("config = \"text\"\n", "jsonrpc.conf");
  EXPECT_FALSE(text_config.module.has_value());
  EXPECT_EQ(text_config.config, types::Value("text"));
  // With neither assignment the result is two empty fields, not an error.
  const auto empty = parse_backend_settings_text("\n# nothing\n", "empty.conf");
  EXPECT_FALSE(empty.module.has_value());
  EXPECT_FALSE(empty.config.has_value());

  // An unquoted File is refused just like a call, because names are not looked up. In the row with
  // "import os" the quoted name fills columns 10 to 15, so the semicolon is reported at 16.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"module = File\n", "unexpected text at line 1, column 10"},
      {"module = 1\n", "the value of 'module' is not a text at line 1, column 10"},
      {"module = 'File'; import os\n", "unexpected text after the module name at line 1, column 16"},
      {"module = __import__('os')\n", "unexpected text at line 1, column 10"},
      {"backend = 'File'\n", "unexpected text at line 1, column 1"},
  };
  for (const auto& c : refused) {
    try {
      parse_backend_settings_text(c.text, "bad.conf");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const exceptions::BackendConfigurationError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("Failed to read settings file 'bad.conf': "), std::string::npos) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << c.text << " -> " << text;
    }
  }
  // The daemon's own settings files still take no module.
  EXPECT_THROW(parse_backend_config_text("module = 'File'\nconfig = {}\n", "file.conf"),
               exceptions::BackendConfigurationError);
}

TEST(BackendConfigFileTest, RefusesDeepNesting) {
  // The brackets balance and the mapping is closed, so the depth of 200 is all there is to refuse.
  // The number has to stay above the parser's nesting limit for the test to mean anything.
  const std::string text = "config = {\"a\": " + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_THROW(parse_backend_config_text(text, "deep.conf"), exceptions::BackendConfigurationError);
}

TEST(BackendConfigFileTest, ReadsFiles) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/backend-config-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  // A missing file counts as no settings, whereas the existing file without an assignment further
  // down is an error.
  EXPECT_TRUE(read_backend_config_file(dir / "missing.conf").empty());

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next line reads it.
  std::ofstream(dir / "jsonrpc.conf") << "config = {\"username\": \"depot.example.org\"}\n";
  EXPECT_EQ(types::repr(Value(read_backend_config_file(dir / "jsonrpc.conf"))), "{'username': 'depot.example.org'}");

  std::ofstream(dir / "empty.conf") << "# nothing\n";
  EXPECT_THROW(read_backend_config_file(dir / "empty.conf"), exceptions::BackendConfigurationError);
  std::filesystem::remove_all(dir);
}


}  // namespace
}  // namespace kelm::config

namespace kelm::config {
namespace {

// In the third row the last line beginning with a quoted key is 'y' with three blanks, so the new
// line gets three, although "x" has two; the continuation line "2]," does not count. The mapping
// without keys falls back to four blanks. An existing "enabled" is left alone even when it is
// False.
TEST(BackendConfigFileTest, InsertsTheEnabledOptionInsideTheMapping) {
  const struct {
    const char* text;
    const char* expected;  // the new text, or "unchanged"
  } cases[] = {
      {"# dhcpd\nconfig = {\n    \"dhcpdOnDepot\": False,\n    \"fixedAddressFormat\": \"IP\",\n}\n",
       "# dhcpd\nconfig = {\n    \"enabled\": True,\n    \"dhcpdOnDepot\": False,\n    \"fixedAddressFormat\": \"IP\",\n}\n"},
      {"config={\n\t\"a\": 1\n}", "config={\n\t\"enabled\": True,\n\t\"a\": 1\n}"},
      {"config = {\n  \"x\": [1,\n      2],\n   'y': 2,\n}\n", "config = {\n   \"enabled\": True,\n  \"x\": [1,\n      2],\n   'y': 2,\n}\n"},
      {"config = {\n}\n", "config = {\n    \"enabled\": True,\n}\n"},
      {"config = {\n    \"enabled\": False,\n}\n", "unchanged"},
      {"config = {\n    'enabled': False,\n}\n", "unchanged"},
      {"config = {\"a\": 1, \"enabled\": False}\n", "unchanged"},
      // On one line there is no place inside the mapping.
      {"config = {\"a\": 1}\n", "unchanged"},
      {"# no assignment\n", "unchanged"},
  };
  for (const auto& c : cases) {
    const auto result = insert_enabled_option(c.text, "dhcpd.conf");
    EXPECT_EQ(result.value_or("unchanged"), c.expected) << c.text;
  }
  // An invalid text throws; it is not reported as "unchanged".
  EXPECT_THROW(insert_enabled_option("config = {\n  \"a\": nope\n}\n", "dhcpd.conf"), exceptions::BackendConfigurationError);
}

TEST(BackendConfigFileTest, ReadingWithTheEnabledOptionWritesTheFileOnce) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("kelm-enabled-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "kelmpxeconfd.conf";
  std::ofstream(file) << "config = {\n\t\"port\": \"/var/run/kelmpxeconfd/kelmpxeconfd.socket\",\n}\n";
  // Set before the rewrite, so that the check further down shows that writing back keeps the
  // file's mode.
  std::filesystem::permissions(file, std::filesystem::perms(0640));
  EXPECT_EQ(types::repr(Value(read_backend_config_file(file))), "{'port': '/var/run/kelmpxeconfd/kelmpxeconfd.socket'}");
  const auto map = read_backend_config_file(file, true);
  // The returned map already holds the new key, in first place because its line was inserted above
  // "port".
  EXPECT_EQ(types::repr(Value(map)), "{'enabled': True, 'port': '/var/run/kelmpxeconfd/kelmpxeconfd.socket'}");
  const auto read_text = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto written = read_text();
  EXPECT_EQ(written, "config = {\n\t\"enabled\": True,\n\t\"port\": \"/var/run/kelmpxeconfd/kelmpxeconfd.socket\",\n}\n");
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
  // The key is now present, so a second read must leave the text as it is and not add the line
  // again.
  read_backend_config_file(file, true);
  EXPECT_EQ(read_text(), written);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelm::config
