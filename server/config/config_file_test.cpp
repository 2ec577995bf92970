#include "server/config/config_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/temp_dir.hpp"

namespace vozarerid::config {
namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ConfigFileTest, OptionLines) {
  const struct {
    const char* line;
    bool is_option;
    const char* indentation;
    const char* key;
    const char* value;
  } cases[] = {
      {"log-level = 6", true, "", "log-level", "6"},
      {"  Log-Level\t=  7  ", true, "  ", "Log-Level", "7"},
      {"key=a=b", true, "", "key", "a=b"},
      {"networks = [a, b]\r", true, "", "networks", "[a, b]"},
      {"# log-level = 6", false, "", "", ""},
      {"  ; log-level = 6", false, "", "", ""},
      {"networks =", false, "", "", ""},
      {"networks =   ", false, "", "", ""},
      {"no equals sign", false, "", "", ""},
      {"= value", false, "", "", ""},
      {"", false, "", "", ""},
      {" \t ", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto line = parse_option_line(c.line);
    ASSERT_EQ(line.has_value(), c.is_option);
    if (!line) continue;
    EXPECT_EQ(line->indentation, c.indentation);
    EXPECT_EQ(line->key, c.key);
    EXPECT_EQ(line->value, c.value);
  }
}

TEST(ConfigFileTest, ValuesTakeFirstOrderAndLastValue) {
  const Map values = config_file_values("Workers = 2\n# workers = 9\nport = 1\nworkers = 3\nnetworks =\n");
  EXPECT_EQ(values, (Map{{"workers", "3"}, {"port", "1"}}));
  const auto entries = config_file_entries("log-level = 6\nport = 1\nlog-level-file = 2\n", {"log-level", "log-level-file"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "port");
  EXPECT_EQ(entries[0].value, "1");
}

TEST(ConfigFileTest, WrittenValueTexts) {
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(7), "7"},
      {Value(0.5), "0.5"},
      {Value("text"), "text"},
      {Value(), ""},
      {Value(List{}), "[]"},
      {Value(List{"10.0.0.0/8", "127.0.0.1/32"}), "[10.0.0.0/8, 127.0.0.1/32]"},
      {Value(List{true, 5}), "[true, 5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_value_text(c.value), c.text) << kelm::types::repr(c.value);
}

TEST(ConfigFileTest, LineBreaksAreRefused) {
  for (const Value& value : {Value("a\nb"), Value("a\rb"), Value(List{"ok", "x\ny"})}) {
    try {
      check_config_value("admin-networks", value);
      ADD_FAILURE() << "accepted " << kelm::types::repr(value);
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), "Option 'admin-networks': line breaks are not allowed");
    }
  }
  EXPECT_NO_THROW(check_config_value("port", Value("a b\t")));
}

TEST(ConfigFileTest, KeysMustBeOptionNames) {
  const struct {
    std::string key;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"port", nullptr},
      {"Log-Level-Stderr", nullptr},
      {"ssl-server-key2", nullptr},
      {"port\nadmin-networks = 0.0.0.0/0", "Option 'port\\nadmin-networks = 0.0.0.0/0': line breaks are not allowed"},
      {"port\r", "Option 'port\\r': line breaks are not allowed"},
      {"", "Invalid option name ''"},
      {"port = 1 ; x", "Invalid option name 'port = 1 ; x'"},
      {"a=b", "Invalid option name 'a=b'"},
      {"#port", "Invalid option name '#port'"},
      {";port", "Invalid option name ';port'"},
      {" port", "Invalid option name ' port'"},
      {"-port", "Invalid option name '-port'"},
      {"4port", "Invalid option name '4port'"},
      {"log_level", "Invalid option name 'log_level'"},
      {"port\tx", "Invalid option name 'port\\tx'"},
      {"p\xc3\xb6rt", "Invalid option name 'p\xc3\xb6rt'"},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_NO_THROW(check_config_key(c.key)) << c.key;
      continue;
    }
    try {
      check_config_key(c.key);
      ADD_FAILURE() << "accepted " << c.key;
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

TEST(ConfigFileTest, Rewrite) {
  const struct {
    const char* name;
    const char* text;
    Map wanted;
    const char* expected;
  } cases[] = {
      {"repeated key: first line takes the last value, later lines go", "LOG-level = 6\nport = 1\nlog-level = 7\n",
       Map{{"log-level", "7"}, {"port", "1"}}, "log-level = 7\nport = 1\n"},
      {"new key appended before the final line break; comments and blanks stay",
       "# comment\n\nport = 1\n; other\n", Map{{"port", "1"}, {"workers", Value(2)}},
       "# comment\n\nport = 1\n; other\nworkers = 2\n"},
      {"only the last empty line gives way", "port = 1\n\n", Map{{"port", "1"}, {"workers", "2"}},
       "port = 1\n\nworkers = 2\n"},
      {"line without value survives", "networks =\nport = 1\n", Map{{"port", Value(2)}}, "networks =\nport = 2\n"},
      {"identical text value keeps the line as written", "  Port=1  \n", Map{{"port", "1"}}, "  Port=1  \n"},
      {"a value that is no text is always rewritten, keeping the indentation", "  Port=1\n", Map{{"port", Value(1)}},
       "  port = 1\n"},
      {"removed key dropped", "debug = true\n# keep\nport = 1\n", Map{{"port", "1"}}, "# keep\nport = 1\n"},
      {"file without final line break", "port = 1", Map{{"port", "1"}, {"workers", "2"}},
       "port = 1\nworkers = 2\n"},
      {"unchanged file without final line break stays so", "port = 1", Map{{"port", "1"}}, "port = 1"},
      {"empty file", "", Map{{"networks", Value(List{"10.0.0.0/8", "127.0.0.1/32"})}},
       "networks = [10.0.0.0/8, 127.0.0.1/32]\n"},
      {"null is written without value", "", Map{{"saml-idp-slo-url", Value()}}, "saml-idp-slo-url =\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_config_text(c.text, c.wanted), c.expected);
  }
}

class ConfigFileOnDiskTest : public ::testing::Test {
 protected:
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir(fs::temp_directory_path());
  fs::path path_ = dir_.path() / "vozarerid.conf";
};

TEST_F(ConfigFileOnDiskTest, MissingFileIsCreatedOwnerOnly) {
  EXPECT_EQ(read_config_file(path_.string(), kelm::system::LockMethod::flock), "");
  ASSERT_TRUE(fs::exists(path_));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(flock_works(path_.string()));
}

TEST_F(ConfigFileOnDiskTest, UpdateKeepsModeAndReturnsText) {
  for (const auto method : {kelm::system::LockMethod::flock, kelm::system::LockMethod::lockf}) {
    std::ofstream(path_) << "# settings\nport = 1\n";
    ::chmod(path_.c_str(), 0640);
    const std::string text = update_config_file(path_.string(), method, [](Map& values) {
      EXPECT_EQ(values, (Map{{"port", "1"}}));
      values.insert_or_assign("workers", Value(3));
    });
    EXPECT_EQ(text, "# settings\nport = 1\nworkers = 3\n");
    EXPECT_EQ(read(path_), text);
    EXPECT_EQ(read_config_file(path_.string(), method), text);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
}

TEST_F(ConfigFileOnDiskTest, UnopenableFileIsAnError) {
  const std::string missing_dir = (dir_.path() / "missing" / "vozarerid.conf").string();
  EXPECT_THROW(read_config_file(missing_dir, kelm::system::LockMethod::flock), std::runtime_error);
  EXPECT_THROW(flock_works(missing_dir), std::runtime_error);
}

}  // namespace
}  // namespace vozarerid::config
