#pragma once
// Helpers of the Redis tests: the test server's URL, keys that no other test run shares,
// running coroutines, and extra redis-server processes started from the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "server/redis/keys.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"

extern char** environ;

namespace vozarerid::redis::testing {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

inline std::string redis_url() { return env("VOZARERID_REDIS_INTERNAL_URL"); }

inline std::string redis_socket_path() {
  std::string dir = env("VOZARERID_TEST_SERVICES_DIR");
  if (dir.empty()) dir = "/tmp/vozarerid-test-services";
  return dir + "/redis/redis.sock";
}

#define REQUIRE_REDIS()                                                                                  \
  do {                                                                                                   \
    if (::vozarerid::redis::testing::redis_url().empty())                                                \
      GTEST_SKIP() << "VOZARERID_REDIS_INTERNAL_URL is not set (eval \"$(scripts/test-services start)\")"; \
  } while (0)

// A key prefix of its own for every test, so that tests sharing the server never meet.
inline std::string unique_prefix() {
  std::random_device rd;
  return fmt::format("vozarerid-test-{}-{:08x}", ::getpid(), rd());
}

// Points the settings at the test server with a fresh prefix and returns the prefix.
inline std::string use_test_server(double socket_timeout = 0) {
  RedisSettings settings;
  settings.internal_url = redis_url();
  settings.prefix = unique_prefix();
  settings.socket_timeout = socket_timeout;
  set_redis_settings(settings);
  return settings.prefix;
}

// The process's current settings as a handle, for tests that set them with use_test_server.
inline RedisAccess test_access() { return RedisAccess(*redis_settings()); }
inline RedisClient test_client() { return test_access().client(); }
inline boost::asio::awaitable<AsyncRedisClient> async_test_client() { return test_access().async_client(); }

// Deletes a test's keys below `redis_key` on the current settings' server.
inline void delete_test_keys(std::string_view redis_key) {
  RedisClient client = test_client();
  delete_recursively(client, redis_key);
}

// A test under a key prefix of its own on the test server, whose keys are removed afterwards;
// skipped without the test server.
class PrefixedRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_REDIS();
    prefix_ = use_test_server();
  }
  void TearDown() override {
    if (!prefix_.empty()) delete_test_keys(prefix_);
  }

  std::string prefix_;
};

// Runs a coroutine on `loop` until the loop has no more work; its failure is rethrown. The loop
// may be run again for the next coroutine (its Redis pools stay with it).
template <class T>
T run_on(boost::asio::io_context& loop, boost::asio::awaitable<T> operation) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  std::exception_ptr failure;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
          } else {
            result.emplace(co_await std::move(operation));
          }
        } catch (...) {
          failure = std::current_exception();
        }
      },
      boost::asio::detached);
  loop.restart();
  loop.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs a coroutine on a loop of its own until it completes; its failure is rethrown.
template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  boost::asio::io_context loop;
  return run_on(loop, std::move(operation));
}

// A TCP port that nothing listens on right now, below the ephemeral range: a connection to a
// closed ephemeral port can meet itself (TCP simultaneous open) and look like a server.
inline int free_port() {
  std::random_device rd;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = 20000 + static_cast<int>(rd() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error("no free port");
}

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a program with an argument vector (no shell) and waits for it; returns its exit status.
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A redis-server of the test's own, on a free port, with its files in a temporary directory.
// Stopped (by its process id) when the object goes.
class ExtraRedisServer {
 public:
  explicit ExtraRedisServer(std::vector<std::string> extra_args = {}, int port = 0)
      : port_(port == 0 ? free_port() : port),
        dir_(std::filesystem::temp_directory_path() / fmt::format("vozarerid-redis-test-{}-{}", ::getpid(), port_)),
        extra_args_(std::move(extra_args)) {
    std::filesystem::create_directories(dir_);
  }
  ~ExtraRedisServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string url() const { return fmt::format("redis://127.0.0.1:{}", port_); }

  // Starts the server; with `wait`, returns once `ready_port` (default: the port) accepts.
  void start(bool wait = true, int ready_port = 0) {
    std::vector<std::string> argv = {"redis-server", "--port",       std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save",       "",             "--appendonly",        "no",     "--dir",
                                     dir_.string(),  "--daemonize",  "no"};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start redis-server");
    if (!wait) return;
    const int check = ready_port == 0 ? port_ : ready_port;
    for (int i = 0; i < 200 && !port_open(check); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  int port_;
  std::filesystem::path dir_;
  std::vector<std::string> extra_args_;
  pid_t pid_ = 0;
};

}  // namespace vozarerid::redis::testing
