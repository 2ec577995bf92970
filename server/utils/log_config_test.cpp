/*
 * Compares the JSON text with literal expectations, then checks that the same text reaches the log
 * at the level asked for. The second test builds a real configuration from given arguments, with a
 * temporary system root and an empty environment, so that settings of the machine do not get in.
 */
#include "server/utils/log_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/log_capture.hpp"

namespace vozarerid::utils {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

TEST(ConfigJsonTest, IndentedByTwoWithSortedKeys) {
  struct Case {
    Map items;
    std::string expected;
  };
  // The rows cover an empty map, a list inside a map, nested and empty containers with scalar
  // values, and a key outside ASCII. "Z" sorts before "ü" because its byte 0x5A is lower than the
  // first UTF-8 byte 0xC3.
  const Case cases[] = {
      {Map{}, "{}"},
      {Map{{"workers", 2}, {"log_level", 5}, {"admin_networks", Value(List{"0.0.0.0/0", "::/0"})}},
       "{\n  \"admin_networks\": [\n    \"0.0.0.0/0\",\n    \"::/0\"\n  ],\n  \"log_level\": 5,\n  \"workers\": 2\n}"},
      {Map{{"b", Value(Map{{"z", nullptr}, {"a", true}})}, {"a", Value(List{})}, {"c", 0.5}},
       "{\n  \"a\": [],\n  \"b\": {\n    \"a\": true,\n    \"z\": null\n  },\n  \"c\": 0.5\n}"},
      {Map{{"ü", "ä"}, {"Z", "x"}}, "{\n  \"Z\": \"x\",\n  \"ü\": \"ä\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_json(c.items), c.expected);
}

TEST(LogConfigTest, LogsAllOptionValuesAtTheGivenLevel) {
  kelm::testing::TempDir root;
  std::filesystem::create_directories(root / "etc/kelm");
  kelm::testing::ScopedSystemRoot root_guard(root.path());
  kelm::testing::ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
  kelm::config::KelmConfig global(false);
  config::ConfigSources sources;
  sources.args = {"--workers", "3"};
  // Only the address is handed over; `global` is declared before `config` and so outlives it.
  sources.global = &global;
  // Answers that no variable is set, whatever name is asked for.
  sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  config::Config config(std::move(sources));

  kelm::testing::LogCapture log;
  // A level other than the default INFO shows that the argument is used.
  log_config(config, kelm::logging::NOTICE);
  const std::string expected = "Config: " + config_json(config.items());
  EXPECT_TRUE(log.contains(kelm::logging::NOTICE, expected));
  // `expected` comes from config_json itself, so this ties it to a known value: the argument "3"
  // appears as a number, without quotes.
  EXPECT_NE(expected.find("\n  \"workers\": 3,\n"), std::string::npos);
}

}  // namespace
}  // namespace vozarerid::utils
