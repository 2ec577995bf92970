/*
 * Checks format_help against the real tables from build_option_table, so a changed option name,
 * default or help text can fail here as well as a changed layout. Exact comparisons of single
 * entries pin down the wrapping and the notes, while substring searches check which options appear
 * for each sub-command.
 */
#include "server/config/help.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vozarerid::config {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The help of one option: its invocation line and the lines indented below it.
std::string entry_of(const std::string& help, const std::string& invocation) {
  // The line break and two spaces tie the match to the start of an invocation line, so a flag
  // mentioned within a help text is not found.
  const auto start = help.find("\n  " + invocation);
  if (start == std::string::npos) return {};
  // The next option starts with two spaces and a dash, whereas help lines have ten spaces and
  // cannot match. For the last option the result runs to the end of the help, closing paragraph
  // included. An unknown invocation gives an empty string.
  auto end = help.find("\n  -", start + 1);
  if (end == std::string::npos) end = help.size();
  return help.substr(start + 1, end - start - 1);
}

TEST(HelpTest, MainHelpLayout) {
  const std::string help = format_help(build_option_table(), false, false);
  EXPECT_TRUE(help.starts_with("usage: vozarerid [-h] [options] [ACTION]\n"));
  EXPECT_TRUE(help.ends_with(std::string("\n\n") + kHelpEpilog)) << help.substr(help.size() - 300);
  // The name fits before column 10, so the help follows on the same line. Its text already holds
  // "(default: ", which suppresses the separate note.
  EXPECT_NE(help.find("\npositional arguments:\n  ACTION  The action to perform (default: start).\n"),
            std::string::npos);

  EXPECT_EQ(entry_of(help, "-l {0,1,2,3,4,5,6,7,8,9}"),
            "  -l {0,1,2,3,4,5,6,7,8,9}, --log-level-stderr {0,1,2,3,4,5,6,7,8,9}\n"
            "          Level of standard error (0 to 9).\n"
            "          [env var: VOZARERID_LOG_LEVEL_STDERR]\n"
            "          (default: 4)");
  EXPECT_EQ(entry_of(help, "--version"), "  --version\n          Show the version and exit.\n          (default: False)");
  EXPECT_NE(entry_of(help, "-c CONFIG_FILE").find("(default: /etc/kelm/vozarerid.conf)"), std::string::npos);
  EXPECT_NE(entry_of(help, "--networks [NETWORKS ...]").find("(default: [])"), std::string::npos);
  // Long choice lists stand in the help text, not in the invocation.
  EXPECT_EQ(entry_of(help, "--skip-setup [SKIP_SETUP ...]"),
            "  --skip-setup [SKIP_SETUP ...]\n"
            "          Setup tasks to skip. Choices: all, backend, dhcpd, file_permissions, files, grafana,\n"
            "          groups, limits, log_files, metric_downsampling, kelm_ca, redis, samba, saml, server_cert,\n"
            "          ssl, sudoers, systemd, users.\n"
            "          [env var: VOZARERID_SKIP_SETUP]\n"
            "          (default: None)");

  for (const auto& line : lines_of(help)) {
    EXPECT_LE(line.size(), 100u) << line;
    // Help texts begin at column 10 at most.
    if (line.starts_with("   ")) {
      EXPECT_TRUE(line.starts_with("          ")) << line;
    }
  }
}

// Names are searched for in the whole help, so a hidden option must not be mentioned in the text
// of a shown one either. The second "health-check" case shows that the expert flag does not widen
// a sub-command's help.
TEST(HelpTest, WhichOptionsShow) {
  const struct {
    std::optional<std::string_view> sub_command;
    bool expert;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {std::nullopt, false, {"--config-file", "--port", "--admin-user", "ACTION"}, {"--redis-prefix", "--ex-help"}},
      {std::nullopt, true, {"--redis-prefix", "--ex-help", "--port"}, {}},
      {"health-check", false, {"--detailed", "--log-level-stderr", "--format", "--checks"},
       {"--port", "--redis-prefix", "ACTION", "--config-file"}},
      {"health-check", true, {"--detailed"}, {"--redis-prefix", "--ex-help"}},
      {"backup-info", false, {"BACKUP_FILE", "--log-level-stderr", "--password"}, {"--port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub_command.value_or("main")) + (c.expert ? " expert" : ""));
    const std::string help = format_help(build_option_table(c.sub_command), c.expert, false);
    for (const auto& name : c.shown) EXPECT_NE(help.find(name), std::string::npos) << name;
    for (const auto& name : c.hidden) EXPECT_EQ(help.find(name), std::string::npos) << name;
    // The paragraph on the order of sources must be there exactly when there is no sub-command.
    EXPECT_EQ(help.find(kHelpEpilog) != std::string::npos, !c.sub_command.has_value());
  }
}

TEST(HelpTest, RequiredArgumentsShowNoDefault) {
  const std::string help = format_help(build_option_table("backup-info"), false, false);
  // The name is too long to share a line with its help. The empty line straight after the help
  // proves that no note follows, since notes would come in between.
  EXPECT_NE(help.find("\n  BACKUP_FILE\n          The backup to describe.\n\n"), std::string::npos) << help;
}

TEST(HelpTest, BoldNotes) {
  const std::string help = format_help(build_option_table(), false, true);
  // The indentation stays outside the escape sequences, and each note is reset before its line
  // ends, so bold does not run on.
  EXPECT_NE(help.find("          \033[1m[env var: VOZARERID_PORT]\033[0m\n          \033[1m(default: 4447)\033[0m\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vozarerid::config
