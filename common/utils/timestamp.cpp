#include "common/utils/timestamp.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace kelm::utils {
namespace {

std::string format_tm(const std::tm& tm, bool date_only) {
  char buffer[32];
  const char* format = date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

}  // namespace

std::string timestamp(double secs, bool date_only) {
  std::time_t t;
  if (secs == 0) {
    t = std::time(nullptr);
  } else {
    if (!std::isfinite(secs)) throw std::out_of_range("timestamp out of range");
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
  const double seconds = std::chrono::duration<double>(now).count() + add_seconds;
  return millis ? seconds * 1000.0 : seconds;
}

}  // namespace kelm::utils
