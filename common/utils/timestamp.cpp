/*
 * Formats local or UTC time as text and gives Unix time as a number. Both text functions break a
 * time_t into calendar fields and pass them to format_tm, which writes common dates directly and
 * leaves the rest to strftime. Fractions of a second are dropped in the text but kept in
 * unix_timestamp.
 */
#include "common/utils/timestamp.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace kelm::utils {
namespace {

// Needs a value from 0 to 99: 37 is written as "3" and "7".
void put_two(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// Written digit by digit: objects get timestamps by the thousand. Years beyond four digits and
// fields out of range take strftime's path, whose forms they keep.
std::string format_tm(const std::tm& tm, bool date_only) {
  const int year = tm.tm_year + 1900;
  // These limits keep each number given to put_two within two digits.
  const bool plain = year >= 1000 && year <= 9999 && tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 0 &&
                     tm.tm_mday <= 99 && tm.tm_hour >= 0 && tm.tm_hour <= 99 && tm.tm_min >= 0 && tm.tm_min <= 99 &&
                     tm.tm_sec >= 0 && tm.tm_sec <= 99;
  if (!plain) {
    char buffer[64];
    const char* format = date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
  }
  std::string out(date_only ? "0000-00-00" : "0000-00-00 00:00:00");
  // The offsets skip the separators already in `out`; 2024 is written as 20 and 24.
  put_two(out.data(), year / 100);
  put_two(out.data() + 2, year % 100);
  put_two(out.data() + 5, tm.tm_mon + 1);
  put_two(out.data() + 8, tm.tm_mday);
  if (!date_only) {
    put_two(out.data() + 11, tm.tm_hour);
    put_two(out.data() + 14, tm.tm_min);
    put_two(out.data() + 17, tm.tm_sec);
  }
  return out;
}

}  // namespace

std::string timestamp(double secs, bool date_only) {
  std::time_t t;
  // Zero stands for the current time, so the epoch itself cannot be requested this way.
  if (secs == 0) {
    t = std::time(nullptr);
  } else {
    // Converting NaN or an infinity to an integer is undefined, so they are refused first.
    if (!std::isfinite(secs)) throw std::out_of_range("timestamp out of range");
    // Rounds down also before the epoch: -0.5 becomes -1, where a plain cast would give 0.
    t = static_cast<std::time_t>(std::floor(secs));
  }
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw std::out_of_range("timestamp out of range");
  return format_tm(tm, date_only);
}

std::string utc_timestamp(bool date_only) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format_tm(tm, date_only);
}

double unix_timestamp(bool millis, double add_seconds) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Added before scaling, so `add_seconds` is in seconds in either mode: 2 adds 2000 to a result
  // in milliseconds.
  const double seconds = std::chrono::duration<double>(now).count() + add_seconds;
  return millis ? seconds * 1000.0 : seconds;
}

}  // namespace kelm::utils
