#pragma once
// What the daemon's logging layer takes from the options: the key of the node's log stream, the
// levels of the stream writer, and the settings of the stream reader (log files and standard
// error). Each is read from one option value set as a whole, so a reload sees all old or all new
// values.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/config/kelm_config.hpp"
#include "server/config/option_values.hpp"
#include "server/logging/async_rotating_file_handler.hpp"

namespace vozarerid::logging {

// The length bound of the log stream, held by approximate trimming on every write.
inline constexpr std::size_t LOG_STREAM_MAX_RECORDS = 50000;

// "<redis-prefix>:log:<node-name>".
std::string log_stream_key(const config::OptionValues& options);

// The level of the stream writer in log mode "redis": the most verbose of the options
// log-level, log-level-stderr and log-level-file, as internal value.
int redis_log_level(const config::OptionValues& options);

struct LogAdapterSettings {
  std::string stream_key;
  // Option log-file; "%m" stands for the client address or "vozarerid"; empty: no files.
  std::string log_file_template;
  // Option max-log-size (megabytes) x 1000000, rounded; 0: no limit.
  std::uint64_t max_log_bytes = 0;
  int keep_rotated_logs = 0;
  bool symlink_logs = false;
  // Internal values of log-level-stderr and log-level-file.
  int stderr_level = 0;
  int file_level = 0;
  std::string stderr_format;
  std::string file_format;
  // Owner and group of the log files: option run-as-user and the administrators' group of the
  // global configuration.
  LogFileOwner owner;
};

// Reads the reader's settings; the group comes from the global configuration `global` (empty
// when it cannot be read).
LogAdapterSettings log_adapter_settings(const config::OptionValues& options, kelm::config::KelmConfig& global);

}  // namespace vozarerid::logging
