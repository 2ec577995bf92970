/*
 * Builds the MySQL settings in layers and rewrites the settings file line by line. Reading applies
 * the file's pairs first and the URL after them, then registers the resulting password with the
 * log's secret filter. The rewrites never parse the file as a whole: split_key_line cuts one line
 * into pieces, a single piece is replaced, and the pieces are joined again, so comments and layout
 * survive. The text functions work on strings alone, while the file functions around them do the
 * reading, the atomic write and the logging.
 */
#include "server/backend/mysql/config/mysql_config.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/config/atomic_file.hpp"
#include "common/config/backend_config_file.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"

namespace vozarerid::backend::mysql {

namespace {

kelm::logging::KELMLogger& settings_log() { return kelm::logging::get_logger("vozarerid.backend.mysql"); }

// One line of the form <indent>"<key>"<sep><value><rest>; `sep` is the colon with its blanks.
struct KeyLine {
  std::string indent;
  std::string key;
  std::string sep;
  std::string value;
  std::string rest;
};

// Joining indent, the quoted key, sep, value and rest gives the line back unchanged, which both
// rewrites rely on. For example, `  "port" : 3306,  # x` splits into two blanks, port, ` : `, 3306
// and `,  # x`. A line whose first non-blank character is not a double quote gives nullopt, so
// comments and a line starting with `config = {` are passed over.
std::optional<KeyLine> split_key_line(std::string_view line) {
  KeyLine out;
  std::size_t pos = 0;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  out.indent = std::string(line.substr(0, pos));
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  const std::size_t key_end = line.find('"', pos + 1);
  if (key_end == std::string_view::npos) return std::nullopt;
  out.key = std::string(line.substr(pos + 1, key_end - pos - 1));
  std::size_t sep_end = key_end + 1;
  while (sep_end < line.size() && (line[sep_end] == ' ' || line[sep_end] == '\t')) ++sep_end;
  if (sep_end >= line.size() || line[sep_end] != ':') return std::nullopt;
  ++sep_end;
  while (sep_end < line.size() && (line[sep_end] == ' ' || line[sep_end] == '\t')) ++sep_end;
  out.sep = std::string(line.substr(key_end + 1, sep_end - key_end - 1));
  const std::size_t value_start = sep_end;
  std::size_t value_end = value_start;
  if (value_end < line.size() && (line[value_end] == '"' || line[value_end] == '\'')) {
    // A backslash skips two characters, so an escaped quote does not end the value: "old\"pw" is
    // taken whole. That step can run past the end of the line, which is why the check below uses
    // >= before treating the value as unclosed.
    const char quote = line[value_end++];
    while (value_end < line.size() && line[value_end] != quote) value_end += line[value_end] == '\\' ? 2 : 1;
    if (value_end >= line.size()) return std::nullopt;
    ++value_end;
  } else {
    // A bare value ends at a blank, comma, brace, comment sign or line break. Whatever stopped it
    // goes into rest and is written back behind the new value.
    while (value_end < line.size() && line[value_end] != ',' && line[value_end] != '}' && line[value_end] != '#' &&
           line[value_end] != ' ' && line[value_end] != '\t' && line[value_end] != '\n' && line[value_end] != '\r') {
      ++value_end;
    }
  }
  out.value = std::string(line.substr(value_start, value_end - value_start));
  out.rest = std::string(line.substr(value_end));
  return out;
}

// A value as a settings-file literal: a quoted text with backslash and quote escaped.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The backslash must be escaped as well as the quote, or a value ending in a backslash would
    // swallow the closing quote. The text pa"ss becomes "pa\"ss".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void write_config_file(const std::filesystem::path& path, std::string_view text) {
  // The file holds the database password.
  kelm::config::write_file_atomically(path, text, 0600);
}

}  // namespace

MySQLSettings read_mysql_settings(const std::filesystem::path& config_file, std::string_view internal_url,
                                  int workers) {
  MySQLSettings settings;
  settings.config_file = config_file;
  // The pool size is divided by the worker count later, so a count of zero or below is raised to
  // 1.
  settings.workers = workers < 1 ? 1 : workers;
  for (const auto& [key, value] : kelm::config::read_backend_config_file(config_file)) {
    apply_mysql_setting(settings, key, value);
  }
  if (!internal_url.empty()) apply_mysql_url(settings, internal_url);
  // Runs after the file and the URL, so the password registered is the one in effect.
  if (!settings.password.empty()) kelm::logging::secret_filter().add_secrets({settings.password});
  return settings;
}

MySQLSettings read_mysql_settings(const config::Config& config) {
  const std::filesystem::path dir = kelm::utils::placed_path(config.get_string("backend_config_dir"));
  const std::string url = config.get_optional_string("mysql_internal_url").value_or(std::string());
  MySQLSettings settings = read_mysql_settings(dir / "mysql.conf", url, static_cast<int>(config.get_int("workers")));
  // Both time-outs are set after the file and URL have been applied, so the process options decide
  // them whatever the settings held before.
  settings.read_timeout = static_cast<int>(config.get_int("mysql_read_timeout"));
  settings.write_timeout = static_cast<int>(config.get_int("mysql_write_timeout"));
  return settings;
}

std::string upgrade_config_text(std::string_view text, int workers, bool* changed) {
  std::string out;
  bool any = false;
  // The lines keep their own line breaks, so appending them untouched reproduces the text exactly.
  for (const std::string_view line : kelm::utils::split_lines(text, kelm::utils::LineEnds::keep)) {
    const auto key_line = split_key_line(line);
    const bool per_worker =
        key_line && (key_line->key == "connectionPoolSize" || key_line->key == "connectionPoolMaxOverflow");
    std::int64_t number = 0;
    if (per_worker) {
      // The whole value must be one integer that fits 64 bits. A quoted "50", a 5.5 or an
      // overflowing number leaves the line as it was and does not count as a change.
      const auto [ptr, ec] = std::from_chars(key_line->value.data(), key_line->value.data() + key_line->value.size(), number);
      if (ec != std::errc() || ptr != key_line->value.data() + key_line->value.size() || key_line->value.empty()) {
        out += line;
        continue;
      }
    } else {
      out += line;
      continue;
    }
    const std::string snake = kelm::utils::camel_to_snake(key_line->key);
    const std::string& indent = key_line->indent;
    // A second run changes nothing: the old setting now stands behind a comment sign, where
    // split_key_line finds no key, and the snake-case key is not one of the two names looked for.
    // Without that, 50 with 2 workers would become 100 and then 200.
    out += fmt::format("{}# {} was automatically converted to {}, which is now per server instead of per worker.\n",
                       indent, key_line->key, snake);
    out += fmt::format("{}# \"{}\"{}{},\n", indent, key_line->key, key_line->sep, key_line->value);
    // The rest of the line (a comma, a comment, the line break) stays behind the new value.
    out += fmt::format("{}\"{}\"{}{}{}", indent, snake, key_line->sep, number * (workers < 1 ? 1 : workers),
                       key_line->rest);
    any = true;
  }
  if (changed != nullptr) *changed = any;
  return out;
}

std::string update_config_text(std::string_view text, const MySQLSettings& settings) {
  std::string out;
  for (const std::string_view line : kelm::utils::split_lines(text, kelm::utils::LineEnds::keep)) {
    const auto key_line = split_key_line(line);
    // Stays unset for lines without a key or with another key, and those are copied as they are.
    // Missing keys are not added. The port is written as a bare number even where the file had it
    // in quotes.
    std::optional<std::string> value;
    if (key_line) {
      if (key_line->key == "address") value = quoted_literal(settings.address);
      if (key_line->key == "port") value = std::to_string(settings.port);
      if (key_line->key == "database") value = quoted_literal(settings.database);
      if (key_line->key == "username") value = quoted_literal(settings.username);
      if (key_line->key == "password") value = quoted_literal(settings.password);
    }
    if (!value) {
      out += line;
      continue;
    }
    out += key_line->indent + "\"" + key_line->key + "\"" + key_line->sep + *value + key_line->rest;
  }
  return out;
}

void upgrade_config_file(const MySQLSettings& settings) {
  const auto& path = settings.config_file;
  // With an error code, exists() reports a failed lookup as false instead of throwing, so such a
  // path is skipped like a missing file.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    settings_log().info("MySQL config file '{}' does not exist, skipping upgrade", path.string());
    return;
  }
  bool changed = false;
  const std::string text = upgrade_config_text(kelm::system::read_text_file(path.string()), settings.workers, &changed);
  // Without a converted line the file is not written at all.
  if (!changed) return;
  write_config_file(path, text);
  settings_log().notice("Updated '{}' to use connection pool size per server instead of per worker.", path.string());
}

void update_config_file(const MySQLSettings& settings) {
  const std::string text = update_config_text(kelm::system::read_text_file(settings.config_file.string()), settings);
  write_config_file(settings.config_file, text);
}

}  // namespace vozarerid::backend::mysql
