#include "legacy/util/changelog_file.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "legacy/util/config_file.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {
namespace {

using types::Map;
using types::Value;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const types::Pattern& release_line() {
  static const types::Pattern pattern(R"(\s*(\S+)\s+\(([^\)]+)\)\s+([^;]+);\s+urgency=(\S+)\s*$)");
  return pattern;
}

// "Tue, 15 Dec 2026 10:00:00": English names in any case, fields apart by white space.
const types::Pattern& trailer_date() {
  static const types::Pattern pattern(
      R"((?i)([a-z]{3}),\s+(\d{1,2})\s+([a-z]{3})\s+(\d{4})\s+(\d{1,2}):(\d{1,2}):(\d{1,2})$)");
  return pattern;
}

int index_ignoring_case(std::string_view name, const auto& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == name.size() &&
        std::equal(name.begin(), name.end(), names[i].begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int number(std::string_view digits) { return std::atoi(std::string(digits).c_str()); }

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDaysIn = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leap_year(year) ? 29 : kDaysIn[static_cast<std::size_t>(month)];
}

std::tm parse_date(std::string_view text) {
  types::MatchGroups g;
  if (!trailer_date().match(text, g)) throw ValueError(fmt::format("time data '{}' does not match the date form", text));
  const int day_of_week = index_ignoring_case(g[1], kDays);
  const int month = index_ignoring_case(g[3], kMonths);
  std::tm tm{};
  tm.tm_year = number(g[4]) - 1900;
  tm.tm_mon = month;
  tm.tm_mday = number(g[2]);
  tm.tm_hour = number(g[5]);
  tm.tm_min = number(g[6]);
  tm.tm_sec = number(g[7]);
  tm.tm_isdst = -1;
  if (day_of_week < 0 || month < 0 || tm.tm_mday < 1 || tm.tm_mday > days_in_month(tm.tm_year + 1900, month) ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 61) {
    throw ValueError(fmt::format("time data '{}' does not match the date form", text));
  }
  // The day of the week and of the year follow from the date, not from the text.
  std::tm normalised = tm;
  const std::time_t seconds = ::timegm(&normalised);
  if (seconds != static_cast<std::time_t>(-1)) {
    tm.tm_wday = normalised.tm_wday;
    tm.tm_yday = normalised.tm_yday;
  }
  return tm;
}

std::string format_date(const std::tm& tm) {
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[static_cast<std::size_t>(tm.tm_wday % 7)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon % 12)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool blank(std::string_view line) { return strip_text(line).empty(); }

void trim_blank_lines(std::vector<std::string>& lines) {
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  std::size_t first = 0;
  while (first < lines.size() && blank(lines[first])) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
}

struct Pending {
  Map fields;
  std::vector<std::string> changelog;
  std::optional<std::tm> date;
};

constexpr std::array<std::string_view, 8> kKeys = {"package", "version", "release", "urgency",
                                                   "changelog", "maintainerName", "maintainerEmail", "date"};

}  // namespace

Map ChangelogEntry::asMap() const {
  return Map{{"package", package},
             {"version", version},
             {"release", release},
             {"urgency", urgency},
             {"changelog", types::List(changelog.begin(), changelog.end())},
             {"maintainerName", maintainerName},
             {"maintainerEmail", maintainerEmail},
             {"date", fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.tm_year + 1900, date.tm_mon + 1,
                                  date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec)}};
}

ChangelogFile::ChangelogFile(const Value& filename, const Value& lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {}

void ChangelogFile::add_entry(const Map& entry, const std::optional<std::tm>& date) {
  for (std::string_view key : kKeys) {
    if (!entry.contains(key)) throw exceptions::KeyError(fmt::format("Missing key '{}' in entry {}", key, types::repr(Value(entry))));
  }
  ChangelogEntry out;
  out.package = types::forceProductId(entry.at("package"));
  out.version = types::forceString(entry.at("version"));
  out.release = types::forceString(entry.at("release"));
  out.urgency = types::forceString(entry.at("urgency"));
  out.changelog = types::forceStringList(entry.at("changelog"));
  out.maintainerName = types::forceString(entry.at("maintainerName"));
  out.maintainerEmail = types::forceEmailAddress(entry.at("maintainerEmail"));
  out.date = date ? *date : types::forceTime(entry.at("date"));
  entries_.push_back(std::move(out));
}

void ChangelogFile::addEntry(const Map& entry) { add_entry(entry, std::nullopt); }

void ChangelogFile::setEntries(const std::vector<Map>& entries) {
  entries_.clear();
  for (const Map& entry : entries) addEntry(entry);
}

const std::vector<ChangelogEntry>& ChangelogFile::getEntries() {
  if (!parsed_) parse();
  return entries_;
}

const std::vector<ChangelogEntry>& ChangelogFile::parse(const std::vector<std::string>& lines) {
  const std::vector<std::string>& source = lines.empty() ? readlines() : lines;
  parsed_ = false;
  entries_.clear();
  std::optional<Pending> current;
  const auto complete = [&] {
    if (!current) return;
    Map fields = current->fields;
    fields.insert_or_assign("changelog", types::List(current->changelog.begin(), current->changelog.end()));
    // Without a trailer there is no date; the date's own error is the one to raise then.
    fields.insert_or_assign("date", Value());
    add_entry(fields, current->date);
    current.reset();
  };
  std::size_t number = 0;
  try {
    for (; number < source.size(); ++number) {
      const std::string& line = source[number];
      types::MatchGroups g;
      if (release_line().match(line, g)) {
        complete();
        current = Pending{Map{{"package", g[1]}, {"version", g[2]}, {"release", g[3]}, {"urgency", g[4]},
                              {"maintainerName", ""}, {"maintainerEmail", ""}},
                          {}, std::nullopt};
      } else if (line.starts_with(" --")) {
        if (line.find("  ") == std::string::npos) {
          throw ValueError("maintainer must be separated from date using two spaces");
        }
        if (!current || current->date) throw ValueError("found trailer out of release");
        const std::string_view text = strip_text(std::string_view(line).substr(3));
        const std::size_t gap = text.find("  ");
        if (gap == std::string_view::npos) throw ValueError("maintainer must be separated from date using two spaces");
        const std::string_view maintainer = text.substr(0, gap);
        std::string_view date = text.substr(gap + 2);
        if (const std::size_t open = maintainer.find('<'); open != std::string_view::npos) {
          current->fields.insert_or_assign("maintainerName", std::string(strip_text(maintainer.substr(0, open))));
          std::string email;
          for (char c : maintainer.substr(open + 1)) {
            if (c != '<' && c != '>') email += c;
          }
          current->fields.insert_or_assign("maintainerEmail", email);
        } else {
          current->fields.insert_or_assign("maintainerName", std::string(maintainer));
        }
        if (const std::size_t plus = date.find('+'); plus != std::string_view::npos) date = date.substr(0, plus);
        current->date = parse_date(strip_text(date));
        trim_blank_lines(current->changelog);
      } else if (!current) {
        if (!blank(line)) throw ValueError("text not in release");
      } else {
        current->changelog.emplace_back(rstrip_text(line));
      }
    }
  } catch (const std::exception& error) {
    throw ValueError(fmt::format("Parse error in line {}: {}", number, exceptions::error_text(error)));
  }
  complete();
  parsed_ = true;
  return entries_;
}

void ChangelogFile::generate() {
  if (entries_.empty()) throw ValueError("No entries to write");
  std::vector<std::string> lines;
  for (const ChangelogEntry& entry : entries_) {
    lines.push_back(fmt::format("{} ({}) {}; urgency={}", entry.package, entry.version, entry.release, entry.urgency));
    lines.emplace_back();
    lines.insert(lines.end(), entry.changelog.begin(), entry.changelog.end());
    if (!blank(lines.back())) lines.emplace_back();
    lines.push_back(fmt::format(" -- {} <{}>  {}", entry.maintainerName, entry.maintainerEmail, format_date(entry.date)));
    lines.emplace_back();
  }
  rewrite(std::move(lines));
}

}  // namespace kelm::legacy::util
