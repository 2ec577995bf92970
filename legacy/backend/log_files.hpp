#pragma once
// The log files a legacy backend keeps per object: "<LOG_DIR>/<type>/<object id>.log" below the
// fixed-path root, rotated copies "<file>.1" (newest), "<file>.2", ... Files are opened without
// following links. Files belong to the admin group: the live file with mode 0640, rotated copies
// 0644; a type directory made here gets 02770.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::legacy::backend {

// The most that one write stores.
inline constexpr std::int64_t LOG_SIZE_HARD_LIMIT = 10000000;

// The log types in order, each with whether reading it needs an object id.
const std::vector<std::pair<std::string_view, bool>>& log_types();

// The tail of `data`, at most `maxSize` characters, starting at a line (leading white space
// removed); `data` itself when it is no longer.
std::string truncateLogData(std::string_view data, std::int64_t maxSize);

struct LogLimits {
  std::int64_t max_log_size = 5000000;
  std::int64_t keep_rotated = 0;
  // The group that gets the files.
  std::string group;
};

// Writes `data` as the log of one object (replacing it, or appended when `append` is true),
// rotating as the limits say. BackendBadValueError for an unknown type or a missing object id,
// ValueError for a bad object id; failures to rotate or to set permissions are logged only.
void write_log(const types::Value& logType, const types::Value& data, const types::Value& objectId,
               const types::Value& append, const LogLimits& limits);

// The log's text (invalid UTF-8 replaced), its tail as truncateLogData cuts it with `maxSize`
// above 0; "" for a missing file. Without object id only the type "vozarerid" is read (the
// daemon's own log); other types fail with BackendBadValueError.
std::string read_log(const types::Value& logType, const types::Value& objectId, const types::Value& maxSize);

}  // namespace kelm::legacy::backend
