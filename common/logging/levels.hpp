#pragma once
// The ten log levels. Each level has a name, an internal value (10 to 100, higher is more
// severe) and a kelm level (9 down to 0), the number that options, log formats and callers use:
// kelm level = (100 - internal value) / 10. Internal value 0 (NOTSET) means "no level of its
// own". Everything here is constant and may be read from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// <syslog.h> defines LOG_DEBUG, LOG_INFO, LOG_NOTICE and LOG_WARNING as macros, which would
// replace the names below; this system never logs through syslog.
#if defined(LOG_DEBUG) || defined(LOG_INFO) || defined(LOG_NOTICE) || defined(LOG_WARNING)
#error "common/logging/levels.hpp cannot be used together with <syslog.h>"
#endif

namespace kelm::logging {

// Internal values.
inline constexpr int NOTSET = 0;
inline constexpr int SECRET = 10;
inline constexpr int CONFIDENTIAL = SECRET;
inline constexpr int TRACE = 20;
inline constexpr int DEBUG2 = TRACE;
inline constexpr int DEBUG = 30;
inline constexpr int INFO = 40;
inline constexpr int NOTICE = 50;
inline constexpr int WARNING = 60;
inline constexpr int WARN = WARNING;
inline constexpr int ERROR = 70;
inline constexpr int CRITICAL = 80;
inline constexpr int ESSENTIAL = 90;
inline constexpr int DEVEL = ESSENTIAL;
inline constexpr int COMMENT = ESSENTIAL;
inline constexpr int NONE = 100;

// Kelm levels.
inline constexpr int LOG_SECRET = 9;
inline constexpr int LOG_CONFIDENTIAL = LOG_SECRET;
inline constexpr int LOG_TRACE = 8;
inline constexpr int LOG_DEBUG2 = LOG_TRACE;
inline constexpr int LOG_DEBUG = 7;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_NOTICE = 5;
inline constexpr int LOG_WARNING = 4;
inline constexpr int LOG_WARN = LOG_WARNING;
inline constexpr int LOG_ERROR = 3;
inline constexpr int LOG_CRITICAL = 2;
inline constexpr int LOG_ESSENTIAL = 1;
inline constexpr int LOG_DEVEL = LOG_ESSENTIAL;
inline constexpr int LOG_COMMENT = LOG_ESSENTIAL;
inline constexpr int LOG_NONE = 0;
inline constexpr int LOG_NOTSET = LOG_NONE;

// A terminal colour: a foreground colour with an optional attribute, written as one ANSI SGR
// sequence ("\x1b[1;31m" for bold red).
struct LogColor {
  enum class Attribute : std::uint8_t { Normal, Bold, Thin };
  enum class Foreground : std::uint8_t { Red = 1, Green = 2, Yellow = 3, Cyan = 6, White = 7 };

  Attribute attribute = Attribute::Normal;
  Foreground foreground = Foreground::White;

  // The colour's name as configuration texts write it: "bold_red", "thin_yellow", "white".
  std::string name() const;
  std::string sgr_sequence() const;
  bool operator==(const LogColor&) const = default;
};

// The SGR sequence that ends a coloured span.
inline constexpr std::string_view kColorReset = "\x1b[0m";

// One row of the level table; the tables below are derived from it.
struct LevelInfo {
  int level;
  std::string_view name;
  int kelm_level;
  std::optional<LogColor> color;  // none for NONE
};

inline constexpr std::array<LevelInfo, 10> kLevelTable{{
    {SECRET, "SECRET", LOG_SECRET, LogColor{LogColor::Attribute::Thin, LogColor::Foreground::Yellow}},
    {TRACE, "TRACE", LOG_TRACE, LogColor{LogColor::Attribute::Thin, LogColor::Foreground::White}},
    {DEBUG, "DEBUG", LOG_DEBUG, LogColor{LogColor::Attribute::Normal, LogColor::Foreground::White}},
    {INFO, "INFO", LOG_INFO, LogColor{LogColor::Attribute::Bold, LogColor::Foreground::White}},
    {NOTICE, "NOTICE", LOG_NOTICE, LogColor{LogColor::Attribute::Bold, LogColor::Foreground::Green}},
    {WARNING, "WARNING", LOG_WARNING, LogColor{LogColor::Attribute::Bold, LogColor::Foreground::Yellow}},
    {ERROR, "ERROR", LOG_ERROR, LogColor{LogColor::Attribute::Normal, LogColor::Foreground::Red}},
    {CRITICAL, "CRITICAL", LOG_CRITICAL, LogColor{LogColor::Attribute::Bold, LogColor::Foreground::Red}},
    {ESSENTIAL, "ESSENTIAL", LOG_ESSENTIAL, LogColor{LogColor::Attribute::Bold, LogColor::Foreground::Cyan}},
    {NONE, "NONE", LOG_NONE, std::nullopt},
}};

namespace detail {
template <typename Row>
constexpr auto derive_table(Row (*row)(const LevelInfo&)) {
  std::array<Row, kLevelTable.size()> out{};
  for (std::size_t i = 0; i < kLevelTable.size(); ++i) out[i] = row(kLevelTable[i]);
  return out;
}
}  // namespace detail

// internal value -> name
inline constexpr auto LEVEL_TO_NAME = detail::derive_table<std::pair<int, std::string_view>>(
    [](const LevelInfo& l) { return std::pair{l.level, l.name}; });
// name -> internal value
inline constexpr auto NAME_TO_LEVEL = detail::derive_table<std::pair<std::string_view, int>>(
    [](const LevelInfo& l) { return std::pair{l.name, l.level}; });
// internal value -> kelm level
inline constexpr auto LEVEL_TO_KELM_LEVEL = detail::derive_table<std::pair<int, int>>(
    [](const LevelInfo& l) { return std::pair{l.level, l.kelm_level}; });
// kelm level -> internal value
inline constexpr auto KELM_LEVEL_TO_LEVEL = detail::derive_table<std::pair<int, int>>(
    [](const LevelInfo& l) { return std::pair{l.kelm_level, l.level}; });
// level name -> colour, for every level but NONE
inline constexpr auto LOG_COLORS = [] {
  std::array<std::pair<std::string_view, LogColor>, kLevelTable.size() - 1> out{};
  std::size_t n = 0;
  for (const auto& l : kLevelTable) {
    if (l.color) out[n++] = {l.name, *l.color};
  }
  return out;
}();

// The row of an internal value, or null for a value outside the table (NOTSET included).
const LevelInfo* find_level(int level) noexcept;
// The level name for a record: the table's name, "NOTSET" for 0, else "Level <n>".
std::string level_name(int level);
// The internal value of a level name (the ten names only), or none.
std::optional<int> level_from_name(std::string_view name) noexcept;
// The kelm level of an internal value; a value outside the table keeps its number.
int kelm_level(int level) noexcept;
// The internal value of a kelm level 0..9; other numbers are returned unchanged.
int level_from_kelm_level(int kelm_level) noexcept;
// Option and configuration values: below 10 a kelm level, from 10 on an internal value.
int level_from_setting(int value) noexcept;

// Fixed texts.
inline constexpr std::string_view DEFAULT_FORMAT =
    "[%(kelmlevel)d] [%(asctime)s.%(msecs)03d] [%(contextstring)-15s] %(message)s   (%(filename)s:%(lineno)d)";
inline constexpr std::string_view DEFAULT_COLORED_FORMAT =
    "%(log_color)s[%(kelmlevel)d] [%(asctime)s.%(msecs)03d]%(reset)s [%(contextstring)-15s] %(message)s   "
    "(%(filename)s:%(lineno)d)";
inline constexpr std::string_view DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr std::string_view SECRET_REPLACEMENT_STRING = "***secret***";

}  // namespace kelm::logging
