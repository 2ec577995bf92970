/*
 * Turns check results into text and an exit code. console_health_check drives the rest: it takes
 * the monitoring, JSON or console path, receives the results through a callback and hands them to
 * the renderers. Styled text is built as markup with the checks' own text escaped on insertion,
 * while monitoring and plain JSON text is escaped as a whole just before printing. The summary is
 * indexed by return_code (0 ok, 1 warning, 2 error) and feeds both the completion line and the
 * exit code.
 */
#include "server/check/health_check_console.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/types/json.hpp"
#include "server/config/config.hpp"

namespace vozarerid::check {
namespace {

using kelm::logging::escape_markup;
using kelm::types::Value;

// Console styles by status: ok bold green, warning bold yellow, error bold red.
std::string styled(CheckStatus status, std::string_view text) {
  // Indexed by return_code, so the order must stay ok, warning, error.
  static constexpr std::string_view kColours[] = {"green", "yellow", "red"};
  const std::string_view colour = kColours[return_code(status)];
  return fmt::format("[bold][{0}]{1}[/{0}][/bold]", colour, text);
}

// The version `issue` does not lie above `target`.
bool not_above(const std::string& issue, const std::string& target) {
  // An equal version counts as well: with target 4.3 an issue at 4.3 is kept and one at 4.4 is
  // not.
  return !upgrade_version_less(target, issue);
}

// Splits at line breaks into views of text, which must outlive them. Even empty text gives one
// element, and console_print_message relies on that when it takes lines[0]; a trailing break adds
// an empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

void pretty(const Value& value, bool markup, int depth, std::string& out) {
  // Members sit one level deeper than their closing bracket: 2 and 0 spaces at depth 0, 4 and 2 at
  // depth 1. The opening bracket gets no indentation, because the caller has already written the
  // key or indentation before it.
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
  const char* open_bracket = markup ? "\\[" : "[";
  auto scalar = [&](const Value& v) {
    // JSON encoding comes before the markup escape; the other way round, the encoder would double
    // the backslashes added for the markup and they would show up in the output.
    std::string text = kelm::types::json_encode(v);
    if (!markup) return text;
    const char* colour = v.is_string() ? "green" : v.is_number() ? "cyan" : "magenta";
    return fmt::format("[{0}]{1}[/{0}]", colour, escape_markup(text));
  };
  if (value.is_map()) {
    const auto& map = value.as_map();
    if (map.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, item] : map) {
      if (!first) out += ",\n";
      first = false;
      std::string key_text;
      kelm::types::write_json_string(key, key_text);
      out += indent;
      out += markup ? fmt::format("[bold][blue]{}[/blue][/bold]", escape_markup(key_text)) : key_text;
      out += ": ";
      pretty(item, markup, depth + 1, out);
    }
    out += "\n" + closing + "}";
  } else if (value.is_list()) {
    const auto& list = value.as_list();
    if (list.empty()) {
      out += open_bracket;
      out += "]";
      return;
    }
    out += open_bracket;
    out += "\n";
    bool first = true;
    for (const auto& item : list) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      pretty(item, markup, depth + 1, out);
    }
    out += "\n" + closing + "]";
  } else {
    out += scalar(value);
  }
}

constexpr std::string_view kNoChecks = "No valid checks selected. Please check your configuration.";

}  // namespace

HealthCheckOptions health_check_options(const config::Config& config) {
  HealthCheckOptions options;
  options.format = config.get_string("format");
  options.list = config.get_bool("list");
  options.detailed = config.get_bool("detailed");
  options.documentation = config.get_bool("documentation");
  options.clear_cache = config.get("clear_cache").truthy();
  const Value upgrade = config.get("upgrade_check");
  // A version string is used as the target. A plain true becomes 1000, high enough that an issue
  // such as 4.4 does not lie above it. An empty string or false leaves the target unset, which
  // means an ordinary run.
  if (upgrade.is_string() && !upgrade.as_string().empty()) {
    options.upgrade_check = upgrade.as_string();
  } else if (upgrade.is_bool() && upgrade.as_bool()) {
    options.upgrade_check = "1000";
  }
  options.checks = config.get_string_list("checks");
  return options;
}

CheckStatus overall_check_status(const StatusSummary& summary) {
  // The worst status present decides, whatever the numbers: one error outranks five warnings. A
  // summary of zeros is ok, hence exit code 0 for a monitoring run without checks.
  if (summary[2] > 0) return CheckStatus::error;
  if (summary[1] > 0) return CheckStatus::warning;
  return CheckStatus::ok;
}

std::string console_print_message(const CheckResult& result, int indent, bool detailed) {
  const std::string_view status = status_upper(result.check_status);
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  // Later lines start under the first character of the message: indent 3, the 7 letters of WARNING
  // and 3 for the separator make 13 spaces. The details below use indent plus 10 whatever the
  // status.
  const std::string continuation(static_cast<std::size_t>(indent) + status.size() + 3, ' ');
  const auto lines = lines_of(result.message);
  std::string out = fmt::format("{}{} - {}", pad, styled(result.check_status, status), escape_markup(lines[0]));
  for (std::size_t i = 1; i < lines.size(); ++i) out += fmt::format("\n{}{}", continuation, escape_markup(lines[i]));
  if (detailed) {
    const std::string detail_pad(static_cast<std::size_t>(indent) + 10, ' ');
    for (const auto& [key, value] : result.details) {
      out += fmt::format("\n{}{}: {}", detail_pad, escape_markup(key), escape_markup(detail_text(value)));
    }
  }
  return out;
}

std::string process_check_result(const CheckResult& result, const std::optional<std::string>& target, bool detailed) {
  std::vector<const CheckResult*> partials;
  for (const auto& partial : result.partial_results) {
    // Without a target every part is kept; with one, only parts whose own issue does not lie above
    // it. The pointers refer into result, which outlives them.
    if (!target || (partial.upgrade_issue && not_above(*partial.upgrade_issue, *target))) partials.push_back(&partial);
  }
  CheckStatus status = result.check_status;
  std::string message = result.message;
  // A target replaces the status and message of the check. Matching parts take precedence over the
  // issue of the result itself; with neither, a run without details returns an empty string, which
  // tells the caller to print nothing.
  if (target) {
    if (!partials.empty()) {
      status = CheckStatus::error;
      message = fmt::format("{} upgrade issues", partials.size());
    } else if (result.upgrade_issue && not_above(*result.upgrade_issue, *target)) {
      status = CheckStatus::error;
      message = "1 upgrade issue";
    } else {
      if (!detailed) return {};
      status = CheckStatus::ok;
      message = "No upgrade issues";
    }
  }
  std::string out = fmt::format("\u25cf [bold]{}[/bold] [cyan]\\[{}][/cyan]: {}\n", escape_markup(result.check->name),
                                escape_markup(result.check->id), styled(status, status_upper(status)));
  out += fmt::format("   {} [bold]{}[/bold]\n", styled(status, "\u2794"), escape_markup(message));
  if (detailed) {
    for (const auto& [key, value] : result.details) {
      out += fmt::format("     {}: {}\n", escape_markup(key), escape_markup(detail_text(value)));
    }
  }
  if (!detailed) return out + "\n";
  if (!partials.empty()) out += "\n";
  for (const CheckResult* partial : partials) out += console_print_message(*partial, 3, detailed) + "\n";
  return out + "\n";
}

std::string completion_line(const StatusSummary& summary) {
  const CheckStatus status = overall_check_status(summary);
  return fmt::format("{}: [bold]Check completed with {} errors and {} warnings.[/bold]",
                     styled(status, status_upper(status)), summary[2], summary[1]);
}

std::string health_check_manual(const std::vector<std::shared_ptr<Check>>& possible_checks) {
  std::string manual =
      "# health check manual\n"
      "\n"
      "The kelmconfd provides a health check that checks various settings and version and can detect possible "
      "problems.\n"
      "The health check can be called in different ways.\n"
      "All variants get their data from the API call `service_healthCheck`.\n"
      "The kelm API returns the data of the health check as JSON.\n"
      "Such a JSON file is especially useful for support requests.\n"
      "\n"
      "- vozarerid health-check\n"
      "- JSONRPC method `service_healthCheck`\n"
      "\n"
      "> \U0001F4A1: You can use the RPC interface on the admin page to call the `service_healthCheck` method.\n"
      "\n"
      "All the checks are described below:\n";
  for (const auto& check : possible_checks) {
    std::string documentation = check->documentation;
    // Works on a copy, as the check is shared. The text becomes part of a Markdown document, where
    // a leading tab could turn a line into a code block.
    std::erase(documentation, '\t');
    manual += "\n" + documentation + "\n";
  }
  return manual;
}

std::string check_list(const CheckManager& manager, bool detailed) {
  std::string out;
  for (const auto& check : manager.possible_checks()) {
    const std::string state =
        manager.is_registered(check->id) ? "[green]active[/green]" : "[red]inactive[/red]";
    if (!detailed) {
      out += fmt::format("[cyan]{}[/cyan]: {}\n", escape_markup(check->id), state);
      continue;
    }
    out += fmt::format("[bold]{}[/bold] [cyan]\\[{}][/cyan]: {}\n", escape_markup(check->name),
                       escape_markup(check->id), state);
    std::string_view description = check->description;
    const auto first = description.find_first_not_of(" \t\n");
    const auto last = description.find_last_not_of(" \t\n");
    // For a description of white space alone both searches find nothing; the empty view then still
    // yields one line, printed as two spaces.
    description = first == std::string_view::npos ? std::string_view{} : description.substr(first, last - first + 1);
    for (const auto line : lines_of(description)) out += fmt::format("  {}\n", escape_markup(line));
    out += "\n";
  }
  return out;
}

std::string no_checks_message(const CheckManager& manager, const std::vector<std::string>& configured) {
  std::string out = fmt::format("{}: {}\n", styled(CheckStatus::error, "Error"), kNoChecks);
  out += fmt::format("[bold]Configured checks[/bold]: {}\n", escape_markup(fmt::format("{}", fmt::join(configured, ", "))));
  out += "[bold]Available checks[/bold]:\n";
  for (const auto& check : manager.possible_checks()) out += escape_markup(check->id) + "\n";
  return out;
}

std::string render_monitoring(const std::vector<CheckResult>& results, std::string_view format) {
  std::string out;
  for (const auto& result : results) {
    // Anything but checkmk and nagios is rendered as zabbix, so the caller has to admit only known
    // formats.
    out += format == "checkmk" ? result.to_checkmk() : format == "nagios" ? result.to_nagios() : result.to_zabbix();
    out += '\n';
  }
  return out;
}

std::string pretty_json(const Value& value, bool markup) {
  std::string out;
  pretty(value, markup, 0, out);
  return out;
}

std::string render_json(const std::vector<CheckResult>& results, bool markup) {
  return pretty_json(Value(get_json_result(results)), markup);
}

int console_health_check(CheckManager& manager, const HealthCheckOptions& options, kelm::logging::Console& console) {
  StatusSummary summary{0, 0, 0};
  // Happens before any check runs, or the run could still be answered from stored results; it also
  // takes effect with the list and documentation options.
  if (options.clear_cache) manager.check_cache_clear("all");
  // Text of the run itself, not markup.
  auto print_plain = [&](std::string_view text) { console.print(escape_markup(text)); };

  if (options.format == "checkmk" || options.format == "nagios" || options.format == "zabbix") {
    manager.health_check(false, [&](const CheckResult& result) {
      ++summary[static_cast<std::size_t>(return_code(result.check_status))];
      std::string text = render_monitoring({result}, options.format);
      // render_monitoring ends each result with a line break and print adds its own, so one is
      // removed to avoid a blank line.
      text.pop_back();
      print_plain(text);
    });
    return return_code(overall_check_status(summary));
  }
  if (options.format == "json") {
    std::vector<CheckResult> results;
    manager.health_check(false, [&](const CheckResult& result) { results.push_back(result); });
    // Coloured on a terminal; elsewhere the plain text, brackets in values included.
    console.print(console.is_terminal() ? render_json(results, true) : escape_markup(render_json(results)));
    return return_code(parse_check_status(get_json_result(results).at("check_status").as_string()));
  }

  // The code below asks for the possible and the registered checks before any run, so registration
  // has to come first. Documentation is handled ahead of the test for an empty selection and thus
  // works without a selected check.
  manager.register_checks();
  if (options.documentation) {
    console.print(kelm::logging::render_markdown(health_check_manual(manager.possible_checks())));
    return 0;
  }
  const bool none = manager.check_ids().empty();
  if (options.list) {
    if (none) {
      std::string text = no_checks_message(manager, options.checks);
      text.pop_back();
      console.print(text);
      return 1;
    }
    std::string text = check_list(manager, options.detailed);
    if (!text.empty()) text.pop_back();
    console.print(text);
    return 0;
  }
  if (none) {
    console.print(fmt::format("{}: {}", styled(CheckStatus::error, "Error"), kNoChecks));
    return 1;
  }
  {
    // The enclosing block ends the spinner's life before the completion line is printed.
    const kelm::logging::Console::Status spinner(console, "Health check running");
    manager.health_check(false, [&](const CheckResult& result) {
      // With a target, a result without an upgrade issue counts as ok whatever its status. One
      // with an issue counts by its own status even when hidden: a warning with issue 4.4 against
      // target 4.3 prints no block but still leads to exit code 1.
      const CheckStatus counted =
          options.upgrade_check && !result.upgrade_issue ? CheckStatus::ok : result.check_status;
      ++summary[static_cast<std::size_t>(return_code(counted))];
      std::string text = process_check_result(result, options.upgrade_check, options.detailed);
      if (text.empty()) return;
      text.pop_back();
      console.print(text);
    });
  }
  console.print(completion_line(summary));
  return return_code(overall_check_status(summary));
}

}  // namespace vozarerid::check
