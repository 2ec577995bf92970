#pragma once
// Redis and MariaDB servers of the fleet benchmark's own, so that they run on the daemon's cores
// (they inherit the affinity of the thread that starts them) and carry no other load: scratch data
// in a temporary directory, nothing synced to disk, stopped and removed at the end.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/local_server.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::bench {

class FleetServers {
 public:
  FleetServers() {
    redis_port_ = free_port();
    kelm::system::ProcessOptions redis;
    redis.args = {"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(redis_port_), "--dir",
                  dir_.path().string(), "--save", "", "--appendonly", "no", "--maxclients", "20000"};
    redis.stdin_mode = kelm::system::Stdio::null;
    redis.stdout_mode = kelm::system::Stdio::null;
    redis_.emplace(std::move(redis));

    const auto data = dir_.path() / "mysql";
    std::filesystem::create_directories(data);
    kelm::system::execute({"mariadb-install-db", "--no-defaults", "--user=" + user_name(), "--datadir=" + data.string(),
                           "--auth-root-authentication-method=socket", "--skip-test-db"},
                          kelm::system::AllowedExitCodes{0}, kelm::system::Seconds(120));
    mysql_port_ = free_port();
    socket_ = (dir_.path() / "mysqld.sock").string();
    kelm::system::ProcessOptions mysql;
    // As the test servers: scratch data, no syncing; a pool large enough for the fleet's hosts and
    // connections enough for two workers' pools.
    mysql.args = {"mariadbd", "--no-defaults", "--user=" + user_name(), "--datadir=" + data.string(),
                  "--bind-address=127.0.0.1", fmt::format("--port={}", mysql_port_), "--socket=" + socket_,
                  "--log-error=" + (dir_.path() / "mysqld.log").string(), "--innodb-buffer-pool-size=256M",
                  "--skip-name-resolve", "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
                  "--innodb-flush-method=nosync", "--max-connections=1000"};
    mysql.stdin_mode = kelm::system::Stdio::null;
    mysql.stdout_mode = kelm::system::Stdio::null;
    mysql.stderr_mode = kelm::system::Stdio::null;
    mysql_.emplace(std::move(mysql));
    if (!wait_for_port(redis_port_, [this] { return !redis_->poll(); }, 60)) {
      throw std::runtime_error("the private Redis server did not start");
    }
    if (!wait_for_port(mysql_port_, [this] { return !mysql_->poll(); }, 60)) {
      throw std::runtime_error("the private MariaDB server did not start (see its log)");
    }
    // The daemon's account, made over the root socket as the test servers' set-up does.
    for (int attempt = 0;; ++attempt) {
      const auto made = kelm::system::execute(
          {"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket_, "-uroot", "-e",
           "CREATE USER IF NOT EXISTS 'fleet'@'127.0.0.1' IDENTIFIED BY 'fleet-secret'; "
           "GRANT ALL PRIVILEGES ON *.* TO 'fleet'@'127.0.0.1' WITH GRANT OPTION; "
           "CREATE DATABASE IF NOT EXISTS fleet CHARACTER SET utf8mb4;"},
          kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30));
      if (made.exit_code == 0) break;
      if (attempt == 50) throw std::runtime_error("the private MariaDB server refused the account: " + made.standard_error);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  ~FleetServers() {
    for (auto* server : {&mysql_, &redis_}) {
      if (!*server || (*server)->poll()) continue;
      (*server)->send_signal(SIGTERM);
      if (!(*server)->wait_for(kelm::system::Seconds(30))) {
        (*server)->send_signal(SIGKILL);
        (*server)->wait();
      }
    }
  }

  FleetServers(const FleetServers&) = delete;
  FleetServers& operator=(const FleetServers&) = delete;

  std::string redis_url() const { return fmt::format("redis://127.0.0.1:{}/0", redis_port_); }
  std::string mysql_url() const { return fmt::format("mysql://fleet:fleet-secret@127.0.0.1:{}/fleet", mysql_port_); }
  pid_t redis_pid() const { return redis_->pid(); }
  pid_t mysql_pid() const { return mysql_->pid(); }

 private:
  static std::string user_name() {
    const auto output = kelm::system::execute({"id", "-un"});
    std::string name = output.standard_output;
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name;
  }

  kelm::testing::TempDir dir_;
  std::uint16_t redis_port_ = 0;
  std::uint16_t mysql_port_ = 0;
  std::string socket_;
  std::optional<kelm::system::Popen> redis_;
  std::optional<kelm::system::Popen> mysql_;
};

}  // namespace vozarerid::bench
