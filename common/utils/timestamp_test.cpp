/*
 * Checks the clock texts against fixed expectations where the seconds are given, and against a
 * pattern or a second clock reading where they stand for the present moment. Tests that need a
 * known zone hold a guard object that changes TZ for the whole process until their scope ends.
 * Such a test must therefore not overlap with other code that reads or sets the zone.
 */
#include "common/utils/timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/testing/full_match.hpp"

namespace kelm::utils {
namespace {

// Sets the time zone for one test and restores the previous one.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    // An empty optional means TZ was not set at all, which differs from set to an empty text, so
    // the variable is removed again.
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// 1700003000 is 23:03:20 UTC on 14 November, hence 00:03:20 on the 15th one hour east. The first
// case uses 1 because 0 would mean now.
TEST(Timestamp, GivenSecondsInLocalTime) {
  TimeZone zone("CET-1");  // POSIX form: one hour east of UTC, no daylight saving
  struct Case {
    double secs;
    bool date_only;
    const char* expected;
  } cases[] = {
      {1, false, "1970-01-01 01:00:01"},
      {1700000000, false, "2023-11-14 23:13:20"},
      {1700000000.9, false, "2023-11-14 23:13:20"},
      {1700003000, true, "2023-11-15"},
      {-3600, false, "1970-01-01 00:00:00"},
      // The edges of the four-digit years, beyond which the text keeps strftime's forms.
      {-30610224000.0 - 3600, false, "1000-01-01 00:00:00"},
      {-30610224000.0 - 3601, false, "999-12-31 23:59:59"},
      {-30610224000.0 - 3601, true, "999-12-31"},
      {253402297199, false, "9999-12-31 23:59:59"},
      {253402297200, false, "10000-01-01 00:00:00"},
      {253402297200, true, "10000-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp(c.secs, c.date_only), c.expected) << c.secs;
}

TEST(Timestamp, NowInBothFormats) {
  const char* full = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
  const char* date = R"(\d{4}-\d{2}-\d{2})";
  EXPECT_TRUE(kelm::testing::full_match(timestamp(), full)) << timestamp();
  EXPECT_TRUE(kelm::testing::full_match(timestamp(0, true), date)) << timestamp(0, true);
  EXPECT_TRUE(kelm::testing::full_match(utc_timestamp(), full)) << utc_timestamp();
  EXPECT_TRUE(kelm::testing::full_match(utc_timestamp(true), date)) << utc_timestamp(true);
}

TEST(Timestamp, UtcIgnoresTheLocalZone) {
  TimeZone zone("XYZ-10");
  const std::string before = utc_timestamp();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
  // The clock may tick between the two readings.
  EXPECT_TRUE(before == expected || utc_timestamp() == expected) << before << " vs " << expected;
  EXPECT_EQ(utc_timestamp(true), std::string(expected).substr(0, 10));
}

TEST(UnixTimestamp, MillisAndAddedSeconds) {
  const double system_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(unix_timestamp(), system_now, 1.0);
  EXPECT_NEAR(unix_timestamp(false, 60), system_now + 60, 1.0);
  const double millis = unix_timestamp(true);
  const double later = unix_timestamp(true, 60);
  // The 60 seconds must be added before the factor of 1000; added afterwards, they would make a
  // difference of about 60 instead of 60000.
  EXPECT_NEAR(later - millis, 60000, 1000);
  EXPECT_NEAR(millis / 1000, system_now, 1.0);
}

}  // namespace
}  // namespace kelm::utils
