/*
 * Converts between internal values, names, kelm levels and terminal colours by looking them up in
 * the constant tables of the header. Numbers outside the tables pass through or get a generated
 * name, so custom levels still work.
 */
#include "common/logging/levels.hpp"

#include <fmt/format.h>

namespace kelm::logging {

std::string LogColor::name() const {
  std::string out;
  if (attribute == Attribute::Bold) out = "bold_";
  if (attribute == Attribute::Thin) out = "thin_";
  switch (foreground) {
    case Foreground::Red: return out + "red";
    case Foreground::Green: return out + "green";
    case Foreground::Yellow: return out + "yellow";
    case Foreground::Cyan: return out + "cyan";
    case Foreground::White: return out + "white";
  }
  return out;
}

std::string LogColor::sgr_sequence() const {
  // SGR foreground codes start at 30, so Red (1) gives 31.
  const int color = 30 + static_cast<int>(foreground);
  switch (attribute) {
    case Attribute::Bold: return fmt::format("\x1b[1;{}m", color);
    case Attribute::Thin: return fmt::format("\x1b[2;{}m", color);
    case Attribute::Normal: break;
  }
  return fmt::format("\x1b[{}m", color);
}

const LevelInfo* find_level(int level) noexcept {
  // The table is ordered by internal value in steps of ten.
  if (level < SECRET || level > NONE || level % 10 != 0) return nullptr;
  // For example, 60 gives index 5, the WARNING row. The check above keeps 0 from giving a negative
  // index.
  return &kLevelTable[static_cast<std::size_t>(level / 10 - 1)];
}

std::string level_name(int level) {
  if (const LevelInfo* info = find_level(level)) return std::string(info->name);
  if (level == NOTSET) return "NOTSET";
  return fmt::format("Level {}", level);
}

std::optional<int> level_from_name(std::string_view name) noexcept {
  for (const auto& [n, level] : NAME_TO_LEVEL) {
    if (n == name) return level;
  }
  return std::nullopt;
}

int kelm_level(int level) noexcept {
  const LevelInfo* info = find_level(level);
  return info ? info->kelm_level : level;
}

int level_from_kelm_level(int kelm_level) noexcept {
  for (const auto& [k, level] : KELM_LEVEL_TO_LEVEL) {
    if (k == kelm_level) return level;
  }
  return kelm_level;
}

// The ranges do not overlap: 4 becomes 60, while 60 stays 60. A setting of 0 is kelm level 0 and
// gives NONE (100), not NOTSET.
int level_from_setting(int value) noexcept { return value < SECRET ? level_from_kelm_level(value) : value; }

}  // namespace kelm::logging
