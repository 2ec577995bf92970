/*
 * Runs the option parser as a whole over the tables that `build_option_table` gives, for the plain
 * daemon and for its sub-commands. Most tests are tables of cases: a row names the words or
 * variables to feed in and what to expect back, and a loop sends each row through the helper
 * `parse`. The helper replaces the process environment with a map, so results do not depend on the
 * machine the tests run on. Accepted input is compared by attribute value and source, rejected
 * input by the text of the UsageError. The tests share no state and can run in any order.
 */
#include "server/config/arg_parser.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vozarerid::config {
namespace {

using kelm::types::List;
using kelm::types::Value;

using Env = std::map<std::string, std::string>;

// Feeds all four sources in one call. An empty `env` still installs a lookup, one that answers
// "unset" for each name, so the process environment is never consulted. `reject_unknown_file_keys`
// keeps its default of true; a test that needs it off has to fill a ParseInput itself.
ParseResult parse(std::vector<std::string> args, std::optional<std::string_view> sub_command = std::nullopt,
                  Env env = {}, std::vector<FileEntry> file = {}, bool tolerant = false) {
  ParseInput input;
  input.args = std::move(args);
  input.file_entries = std::move(file);
  // The lookup captures its own copy of the map, so it does not depend on how long the parameter
  // lives.
  input.environment = [env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  input.tolerant = tolerant;
  return parse_options(build_option_table(sub_command), input);
}

// One attribute to check after a parse. The name is the attribute form, with underscores
// ("log_level"), not the option as typed ("--log-level").
struct Expectation {
  const char* attribute;
  Value value;
};

// A row checks just the attributes it lists, so a default that a row does not name may change
// unnoticed. Rows worth keeping when the parser changes: "--port -1" takes -1 as a value although
// it starts with a dash; "-c=/x.conf" loses its "="; "maintenance" is false when absent, an empty
// list when given bare and a list of networks when given words; "-l9" sets 9 from a joined short
// option.
TEST(OptionParserTest, CommandLineValues) {
  const struct {
    // None selects the table of the daemon itself. The sub-command's name is not repeated in
    // `args`, because its table has no positional argument for it.
    std::optional<std::string_view> sub_command;
    std::vector<std::string> args;
    std::vector<Expectation> expected;
  } cases[] = {
      {{}, {}, {{"action", "start"}, {"workers", 1}, {"maintenance", false}, {"update_ip", true}, {"networks", List{}}}},
      {{}, {"--workers", "3"}, {{"workers", 3}}},
      {{}, {"--workers=3", "--port", "-1"}, {{"workers", 3}, {"port", -1}}},
      {{}, {"-c", "/x.conf"}, {{"config_file", "/x.conf"}}},
      {{}, {"-c/x.conf"}, {{"config_file", "/x.conf"}}},
      {{}, {"-c=/x.conf", "-l9"}, {{"config_file", "/x.conf"}, {"log_level_stderr", 9}}},
      {{}, {"--log-level", "9", "--log-level-file", "0"}, {{"log_level", 9}, {"log_level_file", 0}}},
      {{}, {"--ssl-server-cert-type", "letsencrypt"}, {{"ssl_server_cert_type", "letsencrypt"}}},
      {{}, {"--networks", "192.168.1.1"}, {{"networks", List{"192.168.1.1/32"}}}},
      {{}, {"--networks", "10.0.0.0/8", "Example.ORG", "fd00::1"},
       {{"networks", List{"10.0.0.0/8", "example.org", "fd00::1/128"}}}},
      {{}, {"--admin-networks=10.1.0.0/16"}, {{"admin_networks", List{"10.1.0.0/16"}}}},
      {{}, {"--update-ip"}, {{"update_ip", true}}},
      {{}, {"--update-ip", "no"}, {{"update_ip", false}}},
      {{}, {"--update-ip=Yes", "--ssl", "0"}, {{"update_ip", true}, {"ssl", false}}},
      {{}, {"--welcome-page", "false", "--zeroconf", "TRUE"}, {{"welcome_page", false}, {"zeroconf", true}}},
      {{}, {"--maintenance"}, {{"maintenance", List{}}}},
      {{}, {"--maintenance", "10.1.1.0/24", "::1"}, {{"maintenance", List{"10.1.1.0/24", "::1"}}}},
      {{}, {"--interface", "0000:0000::0001"}, {{"interface", "::1"}}},
      {{}, {"--auth-allowed-groups", "Admins", "{readonly}"}, {{"auth_allowed_groups", List{"admins", "{readonly}"}}}},
      {{}, {"--multi-factor-auth", "TOTP_Optional"}, {{"multi_factor_auth", "totp_optional"}}},
      {{}, {"--max-log-size", "2.5", "--log-slow-async-callbacks", "1"},
       {{"max_log_size", 2.5}, {"log_slow_async_callbacks", 1.0}}},
      {{}, {"--log-level", "6", "reload"}, {{"log_level", 6}, {"action", "reload"}}},
      {{}, {"force-stop", "--workers", "2"}, {{"action", "force-stop"}, {"workers", 2}}},
      {{}, {"--", "stop"}, {{"action", "stop"}}},
      {{}, {"--version", "--setup", "--ex-help"}, {{"version", true}, {"setup", true}, {"ex_help", true}}},
      {{}, {"--disabled-metrics", "node:avg_load", "depot:avg_product_data_transfer_slots"},
       {{"disabled_metrics", List{"node:avg_load", "depot:avg_product_data_transfer_slots"}}}},
      {{}, {"--skip-setup", "all"}, {{"skip_setup", List{"all"}}}},
      {"backup", {}, {{"password", false}, {"quiet", false}, {"backup_target", Value()}}},
      {"backup", {"--password"}, {{"password", Value()}}},
      {"backup", {"--password", "pw", "/tmp/b.msgpack.lz4"}, {{"password", "pw"}, {"backup_target", "/tmp/b.msgpack.lz4"}}},
      {"backup", {"/tmp/b.json", "--quiet", "--password=x"}, {{"backup_target", "/tmp/b.json"}, {"quiet", true}, {"password", "x"}}},
      {"backup-extract", {"a.kelm", "dir", "--overwrite"}, {{"backup_file", "a.kelm"}, {"extract_dir", "dir"}, {"overwrite", true}}},
      {"restore", {"b", "--server-id", "local"}, {{"backup_file", "b"}, {"server_id", "local"}}},
      {"health-check", {}, {{"clear_cache", false}, {"log_level_stderr", 0}, {"format", "cli"}}},
      {"health-check", {"--clear-cache"}, {{"clear_cache", true}}},
      {"health-check", {"--clear-cache", "all", "--docs"}, {{"clear_cache", "all"}, {"documentation", true}}},
      {"health-check", {"--upgrade-check", "--format", "json"}, {{"upgrade_check", true}, {"format", "json"}}},
      {"setup", {}, {{"unattended", false}, {"set_depot_user_password", Value()}, {"rename_server", false}}},
      {"setup", {"--unattended", "{\"configserver\": \"cs\"}", "--rename-server"},
       {{"unattended", "{\"configserver\": \"cs\"}"}, {"rename_server", true}}},
      {"setup", {"--set-depot-user-password"}, {{"set_depot_user_password", true}}},
      {"test", {"ldap_auth"}, {{"test_function", "ldap_auth"}}},
      {"set-config", {"log-level = 6", "networks=[1.2.3.4/32]", "--on-change", "reload"},
       {{"config", List{"log-level = 6", "networks=[1.2.3.4/32]"}}, {"on_change", "reload"}}},
      {"set-config", {}, {{"config", List{}}, {"on_change", Value()}}},
      {"diagnostic-data", {"/tmp/diag.lz4"}, {{"target", "/tmp/diag.lz4"}}},
  };
  for (const auto& c : cases) {
    // The label repeats the command line in each failure message, since the rows share the same
    // source lines. For the sub-command "backup" with "--password" it reads "backup: --password".
    std::string label = std::string(c.sub_command.value_or("")) + ":";
    for (const auto& arg : c.args) label += " " + arg;
    const auto result = parse(c.args, c.sub_command);
    EXPECT_FALSE(result.help_requested) << label;
    for (const auto& e : c.expected) {
      // A null pointer means that the result holds no such attribute. The ASSERT then leaves the
      // whole test, as the next line would dereference the null; later rows are not run in that
      // case.
      const Value* value = result.values.find(e.attribute);
      ASSERT_NE(value, nullptr) << label << " " << e.attribute;
      EXPECT_EQ(*value, e.value) << label << " " << e.attribute << " = " << kelm::types::repr(*value);
    }
  }
}

// Pins the wording of the messages, since callers print it. Integers in a choice list stand
// without quotes and texts with them. Several unknown words end up in one message: "--no-such
// --unattended" fails as a pair here because "--unattended" belongs to the table of "setup", not
// to the main one. "Kerberos" is reported as 'kerberos', which shows that the value is converted
// before it is checked against the choices.
TEST(OptionParserTest, RejectedCommandLinesGiveTheParsersMessage) {
  const struct {
    std::optional<std::string_view> sub_command;
    std::vector<std::string> args;
    const char* message;  // the whole message, or its beginning when it ends with "..."
  } cases[] = {
      {{}, {"--ssl-server-cert-type", "other"},
       "argument --ssl-server-cert-type: invalid choice: 'other' (choose from 'kelm-ca', 'letsencrypt', 'custom-ca')"},
      {{}, {"--log-level", "10"},
       "argument --log-level: invalid choice: 10 (choose from 0, 1, 2, 3, 4, 5, 6, 7, 8, 9)"},
      {{}, {"--log-level-file", "10"}, "argument --log-level-file: invalid choice: 10 ..."},
      {{}, {"-l", "10"}, "argument -l/--log-level-stderr: invalid choice: 10 ..."},
      {{}, {"--networks", "10.0.0.1/8"},
       "argument --networks: Neither a valid network address nor a valid domain name: '10.0.0.1/8'"},
      {{}, {"--trusted-proxies", "10.0.0.1/8"},
       "argument --trusted-proxies: Invalid network address '10.0.0.1/8: 10.0.0.1/8 has host bits set"},
      {{}, {"--interface", "1.2.3"}, "argument --interface: Invalid ip address: 1.2.3: ..."},
      {{}, {"--welcome-page"}, "argument --welcome-page: expected one argument"},
      {{}, {"--workers", "--port", "1"}, "argument --workers: expected one argument"},
      {{}, {"--workers", "two"}, "argument --workers: invalid int value: 'two'"},
      {{}, {"--max-log-size", "big"}, "argument --max-log-size: invalid float value: 'big'"},
      {{}, {"--version=yes"}, "argument --version: ignored explicit argument 'yes'"},
      {{}, {"--no-such", "--unattended"}, "unrecognized arguments: --no-such --unattended"},
      {{}, {"begin"}, "argument ACTION: invalid choice: 'begin' (choose from 'start', 'stop', ..."},
      {{}, {"stop", "extra"}, "unrecognized arguments: extra"},
      {{}, {"--disabled-metrics", "node:avg_load", "worker:nope"},
       "argument --disabled-metrics: invalid choice: 'worker:nope' ..."},
      {{}, {"--skip-setup", "nothing"}, "argument --skip-setup: invalid choice: 'nothing' (choose from 'all', 'backend', ..."},
      {{}, {"--disabled-auth-methods", "Kerberos"}, "argument --disabled-auth-methods: invalid choice: 'kerberos' ..."},
      {"backup-info", {}, "the following arguments are required: BACKUP_FILE"},
      {"backup-extract", {"a"}, "the following arguments are required: EXTRACT_DIR"},
      {"restore", {"--quiet"}, "the following arguments are required: BACKUP_FILE"},
      {"test", {"x"}, "argument TEST_FUNCTION: invalid choice: 'x' (choose from 'pam_auth', 'ldap_auth')"},
      {"set-config", {"--on-change", "later"},
       "argument --on-change: invalid choice: 'later' (choose from 'reload', 'restart')"},
      {"backup", {"a", "b"}, "unrecognized arguments: b"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& arg : c.args) label += " " + arg;
    // An accepted row falls through to ADD_FAILURE, which records the failure and lets the loop go
    // on with the next row. An exception other than UsageError is not caught here and ends the
    // test as failed.
    try {
      parse(c.args, c.sub_command);
      ADD_FAILURE() << "accepted:" << label;
    } catch (const UsageError& error) {
      std::string expected = c.message;
      if (expected.ends_with("...")) {
        // Just the three dots are cut, so a blank before them still has to match. "invalid choice:
        // 10 ..." becomes "invalid choice: 10 " and would not accept a message about 100.
        expected.resize(expected.size() - 3);
        EXPECT_TRUE(error.message().starts_with(expected)) << label << " -> " << error.message();
      } else {
        EXPECT_EQ(error.message(), expected) << label;
      }
      // The exit code is the same for each kind of rejection, so it is checked once per row and
      // not listed in the table.
      EXPECT_EQ(error.exit_code(), 2);
    }
  }
}

// Checks the full text that goes to standard error: the usage line first, then the program name
// with the message, both closed by a line break. The usage names the sub-command, so the table
// given to the parser decides which usage appears.
TEST(OptionParserTest, UsageErrorTextHasTheUsageLine) {
  try {
    parse({}, "backup-info");
    FAIL() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_EQ(error.text(),
              "usage: vozarerid backup-info [-h] [options] BACKUP_FILE\n"
              "vozarerid: error: the following arguments are required: BACKUP_FILE\n");
  }
  // Brackets mark what may be left out: ACTION has a default and CONFIG may be an empty list,
  // while BACKUP_FILE above stands bare because it is required. The dots after CONFIG show that it
  // takes several words.
  EXPECT_EQ(usage_line(build_option_table()), "usage: vozarerid [-h] [options] [ACTION]");
  EXPECT_EQ(usage_line(build_option_table("set-config")), "usage: vozarerid set-config [-h] [options] [CONFIG ...]");
}

// Shows which variable feeds which option and which ones are ignored. The attribute
// "max_session_per_ip" is read from VOZARERID_MAX_SESSIONS_PER_IP; the spelling without the "S"
// leaves the default of 30. VOZARERID_HEALTH_CHECK_FORMAT gives "format" its value even when
// VOZARERID_FORMAT is set too. The variables for "version", "setup" and "action" have no effect,
// so these stay at their defaults.
TEST(OptionParserTest, EnvironmentVariables) {
  const struct {
    Env env;
    std::vector<Expectation> expected;
  } cases[] = {
      {{{"VOZARERID_MAX_SESSION_PER_IP", "5"}}, {{"max_session_per_ip", 30}}},
      {{{"VOZARERID_MAX_SESSIONS_PER_IP", "5"}}, {{"max_session_per_ip", 5}}},
      {{{"VOZARERID_NETWORKS", "[10.0.0.0/8, example.org]"}}, {{"networks", List{"10.0.0.0/8", "example.org"}}}},
      {{{"VOZARERID_NETWORKS", "[]"}}, {{"networks", List{}}}},
      {{{"VOZARERID_ADDON_DIRS", "/opt/addons"}}, {{"addon_dirs", List{"/opt/addons"}}}},
      {{{"VOZARERID_UPDATE_IP", "false"}, {"VOZARERID_SSL", "yes"}}, {{"update_ip", false}, {"ssl", true}}},
      {{{"VOZARERID_VERSION", "true"}, {"VOZARERID_SETUP", "true"}}, {{"version", false}, {"setup", false}}},
      {{{"VOZARERID_HEALTH_CHECK_FORMAT", "nagios"}, {"VOZARERID_FORMAT", "json"}}, {{"format", "nagios"}}},
      {{{"VOZARERID_SETUP_ADMIN_USER", "root"}, {"VOZARERID_ADMIN_USER", "x"}}, {{"admin_user", "root"}}},
      {{{"VOZARERID_ACTION", "stop"}}, {{"action", "start"}}},
  };
  for (const auto& c : cases) {
    // The command line and the file are empty, so a value that differs from the default can have
    // come from the variable alone.
    const auto result = parse({}, std::nullopt, c.env);
    for (const auto& e : c.expected) {
      // The pointer is used unchecked, so a new row has to name an attribute of the main table.
      EXPECT_EQ(*result.values.find(e.attribute), e.value) << e.attribute;
    }
  }
  // A bad variable is reported under the option's command line name, with the same message as for
  // a bad word after "--workers".
  try {
    parse({}, std::nullopt, {{"VOZARERID_WORKERS", "abc"}});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_EQ(error.message(), "argument --workers: invalid int value: 'abc'");
  }
}

// Adds one source at a time over the same file and checks the value together with its recorded
// source. For "workers" this gives 2 from the file, then 3 from the environment, then 4 from the
// command line.
TEST(OptionParserTest, LaterSourcesOverrideEarlierOnes) {
  // "Workers" is written with a capital to show that file keys match in any case. "setup" can be
  // set from the file although its variable is ignored.
  const std::vector<FileEntry> file = {{"Workers", "2"}, {"log-level", "6"}, {"setup", "true"}, {"networks", "[]"}};
  const Env env = {{"VOZARERID_WORKERS", "3"}, {"VOZARERID_LOG_LEVEL", "7"}};

  auto from_file = parse({}, std::nullopt, {}, file);
  EXPECT_EQ(*from_file.values.find("workers"), Value(2));
  EXPECT_EQ(*from_file.values.find("setup"), Value(true));
  EXPECT_EQ(from_file.sources.at("workers"), ValueSource::config_file);

  auto from_env = parse({}, std::nullopt, env, file);
  EXPECT_EQ(*from_env.values.find("workers"), Value(3));
  EXPECT_EQ(from_env.sources.at("workers"), ValueSource::environment);

  // Sources override each other option by option: "workers" comes from the command line, while
  // "log_level" still comes from the environment with 7 in place of the file's 6.
  auto from_args = parse({"--workers", "4"}, std::nullopt, env, file);
  EXPECT_EQ(*from_args.values.find("workers"), Value(4));
  EXPECT_EQ(*from_args.values.find("log_level"), Value(7));
  EXPECT_EQ(from_args.sources.at("workers"), ValueSource::command_line);
  // "port" is given by no source, yet it has an entry in `sources`, so callers can look up any
  // option of the table.
  EXPECT_EQ(from_args.sources.at("port"), ValueSource::default_value);
}

// Covers unknown keys in both modes and shows that the option's type and choices apply to file
// texts too.
TEST(OptionParserTest, ConfigurationFileEntries) {
  try {
    parse({}, std::nullopt, {}, {{"no-such-key", "1"}});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_EQ(error.message(), "unrecognized option in the configuration file: no-such-key");
  }
  // Built by hand, as `parse` offers no way to skip unknown keys. The unknown entry comes first,
  // so the test also shows that parsing goes on after it. The environment stays unset.
  ParseInput input;
  input.file_entries = {{"no-such-key", "1"}, {"admin-networks", "[10.0.0.0/8,  192.168.0.0/16 ]"}};
  input.reject_unknown_file_keys = false;
  const auto result = parse_options(build_option_table(), input);
  EXPECT_EQ(*result.values.find("admin_networks"), Value(List{"10.0.0.0/8", "192.168.0.0/16"}));
  // The log level choices run from 0 to 9, so 12 is rejected here just as on the command line.
  EXPECT_THROW(parse({}, std::nullopt, {}, {{"log-level", "12"}}), UsageError);
}

// Help stops the parse where it stands: "--no-such" after "-h" is not rejected, and "backup-info"
// does not miss its required file.
TEST(OptionParserTest, HelpAndTolerantParsing) {
  EXPECT_TRUE(parse({"--workers", "2", "-h", "--no-such"}).help_requested);
  EXPECT_TRUE(parse({"--help"}, "backup-info").help_requested) << "help needs no required argument";

  // In tolerant mode "--unknown" is collected without taking the next word as its value, so "stop"
  // still becomes the action. The constructor of Config relies on this to find the action among
  // options that the main table does not know. "-h" is neither acted upon nor collected.
  const auto tolerant = parse({"--unknown", "stop", "--ex-help", "-h"}, std::nullopt, {}, {}, true);
  EXPECT_FALSE(tolerant.help_requested);
  EXPECT_EQ(*tolerant.values.find("action"), Value("stop"));
  EXPECT_EQ(*tolerant.values.find("ex_help"), Value(true));
  EXPECT_EQ(tolerant.unknown_args, std::vector<std::string>{"--unknown"});
}

// Blanks between the brackets alone still mean an empty list, but an empty place between two
// commas counts as an element: "[a,,b]" gives three elements, the middle one empty.
TEST(OptionParserTest, ListTextsOfFilesAndVariables) {
  const struct {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"[a,b,c]", {"a", "b", "c"}},
      {" [ a , b ] ", {"a", "b"}},
      {"[]", {}},
      {"[ ]", {}},
      {"plain", {"plain"}},
      {"[a,,b]", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_list_text(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vozarerid::config
