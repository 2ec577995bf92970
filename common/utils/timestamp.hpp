#pragma once
// Timestamp texts of the object model and epoch seconds. Every function reads the clock itself
// and may be called from any thread.

#include <string>

namespace kelm::utils {

// The local time of `secs` (seconds since the epoch; 0 means now) as "YYYY-MM-DD HH:MM:SS",
// or "YYYY-MM-DD" with `date_only`.
std::string timestamp(double secs = 0, bool date_only = false);

// The current UTC time in the same two formats; creation and last-seen fields are filled with it.
std::string utc_timestamp(bool date_only = false);

// The current time in seconds since the epoch plus `add_seconds`, with its fraction; with
// `millis` the same sum times 1000. Callers that store integers cut the fraction.
double unix_timestamp(bool millis = false, double add_seconds = 0.0);

}  // namespace kelm::utils
