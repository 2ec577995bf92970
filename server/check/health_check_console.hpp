#pragma once
// The `health-check` sub-command: runs the checks and prints their results for a person (console
// text), a program (JSON) or a monitoring system (Checkmk, Nagios, Zabbix), lists the checks and
// prints their manual. The renderers are pure functions of results; console_health_check prints
// them on a console as the results arrive.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/console_handler.hpp"
#include "server/check/check_manager.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::check {

struct HealthCheckOptions {
  // "cli", "json", "checkmk", "nagios" or "zabbix".
  std::string format = "cli";
  bool list = false;
  bool detailed = false;
  bool documentation = false;
  bool clear_cache = false;
  // The target version of --upgrade-check ("1000" without a value); none without the option.
  std::optional<std::string> upgrade_check;
  // Option checks, as the list of configured checks shows it.
  std::vector<std::string> checks;
};

HealthCheckOptions health_check_options(const config::Config& config);

// Counts per status, in the order ok, warning, error.
using StatusSummary = std::array<int, 3>;
// Error when the summary counts an error, else warning when it counts a warning, else ok.
CheckStatus overall_check_status(const StatusSummary& summary);

// One top-level result as console markup lines (empty when nothing is shown: with a target version
// a result without upgrade issues, unless detailed).
std::string process_check_result(const CheckResult& result, const std::optional<std::string>& target, bool detailed);
// One partial result as console markup, left-padded by `indent`.
std::string console_print_message(const CheckResult& result, int indent = 0, bool detailed = false);
// "<STATUS>: Check completed with <e> errors and <w> warnings." as console markup.
std::string completion_line(const StatusSummary& summary);
// The manual as Markdown: the introduction and every possible check's documentation.
std::string health_check_manual(const std::vector<std::shared_ptr<Check>>& possible_checks);
// The list of possible checks as console markup (--list, with names and descriptions when
// detailed).
std::string check_list(const CheckManager& manager, bool detailed);
// The error line, the configured and the available checks, when no check is registered.
std::string no_checks_message(const CheckManager& manager, const std::vector<std::string>& configured);

// One line (with real line breaks for "zabbix") per result and a line feed after each, as
// "checkmk", "nagios" or "zabbix" show them.
std::string render_monitoring(const std::vector<CheckResult>& results, std::string_view format);
// The JSON summary (get_json_result) with an indent of two spaces; as console markup coloured by
// syntax when `markup` (else plain text).
std::string render_json(const std::vector<CheckResult>& results, bool markup = false);
// A JSON value with an indent of two spaces, keys in their order.
std::string pretty_json(const kelm::types::Value& value, bool markup = false);

// The sub-command's exit code: the overall status's code (0, 1, 2), 1 when no check is
// registered, 0 after the manual or a list.
int console_health_check(CheckManager& manager, const HealthCheckOptions& options, kelm::logging::Console& console);

}  // namespace vozarerid::check
