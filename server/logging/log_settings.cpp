/*
 * Turns one set of option values into the stream key, the stream writer's level and the settings
 * of the stream reader. Nothing is kept between calls: each result follows from the arguments.
 * `log_adapter_settings` takes its key from `log_stream_key` and its file group from
 * `admin_group`, the one step that reads the global configuration.
 */
#include "server/logging/log_settings.hpp"

#include <algorithm>
#include <cmath>

#include "common/config/kelm_config.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/log_exception.hpp"

namespace vozarerid::logging {

std::string log_stream_key(const config::OptionValues& options) {
  return options.get_string("redis_prefix") + ":log:" + options.get_string("node_name");
}

int redis_log_level(const config::OptionValues& options) {
  // A larger option value is more verbose, so the maximum is taken before the conversion: 3, 6 and
  // 4 give the level of 6.
  const auto most_verbose = std::max({options.get_int("log_level"), options.get_int("log_level_stderr"),
                                      options.get_int("log_level_file")});
  return kelm::logging::level_from_setting(static_cast<int>(most_verbose));
}

namespace {

std::string admin_group(kelm::config::KelmConfig& global) {
  try {
    return global.get_text("groups", "admingroup");
  } catch (...) {
    // The files then keep the process's group; the failure is no reason to stop logging.
    kelm::logging::handle_log_exception(std::current_exception(), nullptr, true, true);
    return {};
  }
}

}  // namespace

LogAdapterSettings log_adapter_settings(const config::OptionValues& options, kelm::config::KelmConfig& global) {
  LogAdapterSettings s;
  s.stream_key = log_stream_key(options);
  // An unset option becomes an empty template, which the reader takes as no log files.
  s.log_file_template = options.get_optional_string("log_file").value_or("");
  const double megabytes = options.get_double("max_log_size");
  // 2.5 megabytes give 2500000 bytes; zero and negative values give 0.
  s.max_log_bytes = megabytes > 0 ? static_cast<std::uint64_t>(std::llround(megabytes * 1000000.0)) : 0;
  // Negative counts become 0: -3 keeps none.
  s.keep_rotated_logs = static_cast<int>(std::max<std::int64_t>(0, options.get_int("keep_rotated_logs")));
  s.symlink_logs = options.get_bool("symlink_logs");
  s.stderr_level = kelm::logging::level_from_setting(static_cast<int>(options.get_int("log_level_stderr")));
  s.file_level = kelm::logging::level_from_setting(static_cast<int>(options.get_int("log_level_file")));
  s.stderr_format = options.get_string("log_format_stderr");
  s.file_format = options.get_string("log_format_file");
  s.owner.user = options.get_optional_string("run_as_user").value_or("");
  s.owner.group = admin_group(global);
  return s;
}

}  // namespace vozarerid::logging
