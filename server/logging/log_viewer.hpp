#pragma once
// The log viewer of the sub-command "log-viewer": it follows this node's Redis log stream from the
// moment it starts and prints the records that pass the record filter of option log-filter and
// reach option log-level-stderr, in the format of option log-format-stderr.

#include <cstdio>

#include "server/config/config.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::logging {

// Clears the stop flag, then prints the stream's new records to `out` until `stop_log_viewer`
// is called; returns once the stream reader has stopped. One viewer per process at a time.
void log_viewer(const config::Config& config, const redis::RedisAccess& redis, std::FILE* out = stdout);
// Makes the running viewer stop; callable from any thread (not from a signal handler).
void stop_log_viewer();

// The sub-command: logging to standard error alone, the viewer on standard output until SIGINT
// or SIGTERM, which end it with exit code 0.
int log_viewer_main(const config::Config& config, const redis::RedisAccess& redis);

}  // namespace vozarerid::logging
