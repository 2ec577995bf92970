// The daemon's command line and environment from outside, parsed the way the configuration
// builds them: a tolerant parse of the main table finds the action word, and a sub-command's
// own table then parses the rest. Every outcome is values or the parser's usage error.
//
// Input: the command-line words separated by NUL bytes; after an empty word, "NAME=value"
// environment entries, also NUL-separated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/arg_parser.hpp"
#include "server/config/options.hpp"

using kelm::types::Value;
using namespace vozarerid::config;

namespace {

const OptionTable& table_for(const std::optional<std::string>& sub_command) {
  static const std::map<std::string, OptionTable> tables = [] {
    std::map<std::string, OptionTable> all;
    all.emplace("", build_option_table());
    for (const auto name : VOZARERID_SUB_COMMANDS) all.emplace(std::string(name), build_option_table(name));
    return all;
  }();
  return tables.at(sub_command.value_or(""));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    words.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto separator = std::find(words.begin(), words.end(), std::string());
  const std::vector<std::string> args(words.begin(), separator);
  std::map<std::string, std::string> environment;
  for (auto it = separator; it != words.end(); ++it) {
    if (const std::size_t eq = it->find('='); eq != std::string::npos) {
      environment.insert_or_assign(it->substr(0, eq), it->substr(eq + 1));
    }
  }

  ParseInput input;
  input.args = args;
  input.environment = [&environment](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  std::optional<std::string> sub_command;
  try {
    input.tolerant = true;
    const ParseResult first = parse_options(table_for(std::nullopt), input);
    if (const Value* action = first.values.find("action"); action != nullptr && action->is_string() &&
                                                           is_sub_command(action->as_string())) {
      sub_command = action->as_string();
      input.args.erase(std::find(input.args.begin(), input.args.end(), *sub_command));
    }
  } catch (const UsageError&) {
  }
  input.tolerant = false;
  try {
    (void)parse_options(table_for(sub_command), input);
  } catch (const UsageError&) {
  }
  return 0;
}
