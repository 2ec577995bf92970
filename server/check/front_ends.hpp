#pragma once
// The scheduled health check and the front ends of the sub-commands. None of the sub-commands is
// built yet: each front end says so on standard error and ends with exit code 1.

#include <string_view>

namespace vozarerid::check {

// Runs every registered health check under the Redis lock "check-cache"; there are no checks yet.
void health_check(bool clear_cache = false);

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
