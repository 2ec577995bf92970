#pragma once
// The client log files (types of config::LOG_TYPES): `log_write` stores a text as
// "<log dir>/<type>/<object id>.log", rotating the previous content into "<object id>.log.<n>"
// and cutting data above the hard limit, then announces "log_updated"; `log_read` reads the
// current file back, cut to a number of characters. A client session writes only its own logs.
//
// Process services used: `config` for the options max-log-size and keep-rotated-logs, read at
// each write so that a reload applies.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::rpc {

// The limits and file rights of one write.
struct LogWriteLimits {
  // Rotate before an append that would pass this many bytes.
  double max_size_bytes = 5.0e6;
  // Rotated copies kept; 0 or below: none.
  std::int64_t keep_rotated = 1;
  // The group of the files; empty: unchanged.
  std::string group;
};

// Writes `data` (cut to LOG_SIZE_HARD_LIMIT bytes, behind the last newline when there is one)
// into `file`, after rotation and clean-up of its copies (failures there are logged).
void write_log_file(const std::filesystem::path& file, std::string_view data, bool append, const LogWriteLimits& limits);

// At most `max_chars` characters (0: all) of `text`, cut behind the last newline within them when
// there is one after the first character.
std::string cut_log_text(std::string text, std::int64_t max_chars);

void register_client_log_methods(BackendProtocol& backend, MethodRegistry& registry);

}  // namespace vozarerid::backend::rpc
