#pragma once
// The sub-commands "backup-info" and "backup-extract": they read a backup file and show its meta
// record or unpack it into a tree of JSON and plain files. Each returns the process's exit code:
// 0 on success, 1 on a failure, 2 when interrupted.

namespace vozarerid::config {
class Config;
}

namespace vozarerid::backup {

int backup_info_main(const config::Config& config);
int backup_extract_main(const config::Config& config);

}  // namespace vozarerid::backup
