#pragma once
// The scheduled health check and the front ends of the sub-commands. None of the sub-commands is
// built yet: each front end says so on standard error and ends with exit code 1.

#include <string_view>

#include "server/redis/redis_access.hpp"

namespace vozarerid::check {

// How long a run waits for the lock "check-cache", and when the lock expires by itself.
inline constexpr double kCheckCacheLockAcquireTimeout = 60.0;
inline constexpr double kCheckCacheLockTimeout = 300.0;

// Runs every registered health check under the Redis lock "check-cache" of `redis`, so that runs
// of all processes never overlap; there are no checks yet. kelm::exceptions::LockTimeoutError when
// the lock is not taken in time.
void health_check(const redis::RedisAccess& redis, bool clear_cache = false);

// Each returns the process's exit code.
int get_config_main();
int set_config_main();
int setup_main();
int log_viewer_main();
int health_check_main();
int diagnostic_data_main();
int backup_main();
int backup_info_main();
int restore_main();
int backup_extract_main();
int test_main();

// The message of a sub-command that is not built: "vozarerid <name>: not built yet".
int not_built(std::string_view sub_command);

}  // namespace vozarerid::check
