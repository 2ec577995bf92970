/*
 * Turns byte counts into short size texts and measured quantities into plain numbers. Formatting
 * picks a unit from one of two fixed tables and rounds after that choice. Reading goes the other
 * way in stages: a pattern splits number and unit, the unit's ending sets the step, the letter
 * before it sets the scale, and the number is then computed as an integer where possible and as a
 * double otherwise. The two directions share no state.
 */
#include "legacy/util/quantities.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "common/types/patterns.hpp"

namespace kelm::legacy::util {
namespace {

struct SizeUnit {
  std::uint64_t divisor;
  std::string_view name;
};

// Both tables must stay in ascending order, because the search in formatFileSize keeps the last
// unit that fits.
constexpr std::array<SizeUnit, 5> kDecimalUnits = {
    {{1, "B"}, {1000, "kB"}, {1000000, "MB"}, {1000000000, "GB"}, {1000000000000, "TB"}}};
constexpr std::array<SizeUnit, 5> kBinaryUnits = {
    {{1, "B"}, {1024, "KiB"}, {1048576, "MiB"}, {1073741824, "GiB"}, {1099511627776, "TiB"}}};

// Folds only ASCII capitals of the text, so the suffix must be given in lower case.
bool ends_with_folded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = tail[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string formatFileSize(std::uint64_t sizeInBytes, int base) {
  const auto& units = base == 10 ? kDecimalUnits : kBinaryUnits;
  // Sizes below the second unit, zero included, stay in bytes.
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < units.size(); ++i) {
    if (sizeInBytes >= units[i].divisor) chosen = i;
  }
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  const double number = std::nearbyint(static_cast<double>(sizeInBytes) / static_cast<double>(units[chosen].divisor));
  return fmt::format("{:.0f}{}", number, units[chosen].name);
}

types::Value removeUnit(const types::Value& value) {
  // The unit has at most four letters, so "8 kbits" does not match and comes back as text.
  static const types::Pattern kUnitForm(R"(([0-9]+(?:\.[0-9]+)?)\s*(\w{0,4})$)");
  const std::string text = types::to_text(value);
  types::MatchGroups groups;
  if (!kUnitForm.match(text, groups)) return text;
  const std::string_view number = groups[1];
  std::string_view unit = groups[2];

  std::int64_t step = 1000;
  if (ends_with_folded(unit, "hz")) {
    unit.remove_suffix(2);
  } else if (ends_with_folded(unit, "bits")) {
    step = 1024;
    unit.remove_suffix(4);
  } else if (ends_with_folded(unit, "b")) {
    step = 1024;
    unit.remove_suffix(1);
  } else if (ends_with_folded(unit, "s") || ends_with_folded(unit, "v")) {
    unit.remove_suffix(1);
  }
  // Case matters from here on: "100 mV" is divided by 1000 to 0.1, while "2400 MHz" is multiplied
  // by 1000 twice.
  const char prefix = unit.empty() ? '\0' : unit.back();
  std::int64_t factor = 1;
  double divisor = 1;
  switch (prefix) {
    case 'n': divisor = static_cast<double>(step) * static_cast<double>(step); break;
    case 'm': divisor = static_cast<double>(step); break;
    case 'k':
    case 'K': factor = step; break;
    case 'M': factor = step * step; break;
    case 'G': factor = step * step * step; break;
    default: break;
  }

  // A fraction or a dividing prefix needs a double; whole numbers stay integers and keep their
  // exact value.
  if (number.find('.') != std::string_view::npos || divisor != 1) {
    double parsed = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (error != std::errc() || end != number.data() + number.size()) return text;
    return parsed * static_cast<double>(factor) / divisor;
  }
  std::int64_t parsed = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  // Twenty nines do not fit into 64 bits, so such a number comes back as its text.
  if (error != std::errc() || end != number.data() + number.size()) return text;
  std::int64_t scaled = 0;
  // When only the scaling overflows, the result is a double, which gives up exactness for range.
  if (__builtin_mul_overflow(parsed, factor, &scaled)) return static_cast<double>(parsed) * static_cast<double>(factor);
  return scaled;
}

}  // namespace kelm::legacy::util
