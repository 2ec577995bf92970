#include "common/config/backend_config_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/exceptions/errors.hpp"

namespace kelm::config {
namespace {

using types::Value;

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
    EXPECT_EQ(result ? types::repr(Value(*result)) : "nothing", c.expected) << c.text;
  }
}

TEST(BackendConfigFileTest, RefusesAnythingButTheLiteral) {
  const struct {
    const char* text;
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
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const exceptions::BackendConfigurationError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("Failed to read settings file 'dhcpd.conf': "), std::string::npos) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << c.text << " -> " << text;
    }
  }
}

TEST(BackendConfigFileTest, RefusesDeepNesting) {
  const std::string text = "config = {\"a\": " + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_THROW(parse_backend_config_text(text, "deep.conf"), exceptions::BackendConfigurationError);
}

TEST(BackendConfigFileTest, ReadsFiles) {
  char dir_template[] = "/tmp/backend-config-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  EXPECT_TRUE(read_backend_config_file(dir / "missing.conf").empty());

  std::ofstream(dir / "jsonrpc.conf") << "config = {\"username\": \"depot.example.org\"}\n";
  EXPECT_EQ(types::repr(Value(read_backend_config_file(dir / "jsonrpc.conf"))), "{'username': 'depot.example.org'}");

  std::ofstream(dir / "empty.conf") << "# nothing\n";
  EXPECT_THROW(read_backend_config_file(dir / "empty.conf"), exceptions::BackendConfigurationError);
  std::filesystem::remove_all(dir);
}

TEST(BackendConfigFileTest, CamelCaseKeysBecomeSnakeCase) {
  const struct {
    const char* key;
    const char* expected;
  } cases[] = {
      {"connectionPoolSize", "connection_pool_size"}, {"address", "address"}, {"fixedAddressFormat", "fixed_address_format"},
      {"dhcpdOnDepot", "dhcpd_on_depot"},             {"URL", "_u_r_l"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(camel_to_snake(c.key), c.expected);
}

}  // namespace
}  // namespace kelm::config
