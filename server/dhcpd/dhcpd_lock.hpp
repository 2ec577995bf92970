#pragma once
// The DHCP lock: the one lock around every read and write of the DHCP server's configuration
// file. A re-entrant lock of the process keeps its threads apart, an exclusive file lock on the
// lock-log file the daemon's processes; the process lock is always taken first.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/system/file_lock.hpp"

namespace vozarerid::dhcpd {

// "/var/lib/vozarerid/.kelm-dhcpd-lock" below the fixed-path root.
std::string default_dhcpd_lock_log_path();

class DhcpdLock {
 public:
  static constexpr std::chrono::duration<double> kFileLockTimeout{10.0};

  explicit DhcpdLock(std::string lock_log_path = default_dhcpd_lock_log_path());

  const std::string& lock_log_path() const { return lock_log_path_; }

  // Holds the DHCP lock for its scope. Taking it appends "<time>;<process id>;<lock type>" to the
  // lock-log file, which keeps the 100 lines before the new one. A file lock not had within 10 s
  // fails with LockTimeoutError "Failed to lock file after 10.00 seconds".
  class Hold {
   public:
    Hold(DhcpdLock& lock, std::string_view lock_type);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    DhcpdLock& lock_;
    std::unique_lock<std::recursive_mutex> process_lock_;
    int fd_ = -1;
  };

  // Lock types: "config_read", "config_update" or the empty text.
  Hold hold(std::string_view lock_type = {}) { return Hold(*this, lock_type); }

 private:
  std::string lock_log_path_;
  std::recursive_mutex mutex_;
};

}  // namespace vozarerid::dhcpd
