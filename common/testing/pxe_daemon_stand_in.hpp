/*
 * Serves one client at a time on a background thread that the constructor starts and the
 * destructor stops and joins. Test code sets the reply and reads the recorded commands from its
 * own thread; one mutex guards that shared data, and an atomic flag ends the loop.
 */
#pragma once
// A stand-in of the PXE configuration daemon for tests: a unix stream socket that takes one command
// per connection, records it, answers with `reply` (after `reply_delay`) and closes the connection.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace kelm::testing {

class PxeDaemonStandIn {
 public:
  explicit PxeDaemonStandIn(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    // bind fails when the path already exists, so a socket file left behind is removed first.
    std::filesystem::remove(path_);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("Cannot listen on " + path_.string());
    }
    // Started once the socket listens, so a client can connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~PxeDaemonStandIn() {
    stop_ = true;
    // Joined before the descriptor is closed, since the thread still polls it; the wait includes
    // any reply delay in progress.
    thread_.join();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  PxeDaemonStandIn(const PxeDaemonStandIn&) = delete;
  PxeDaemonStandIn& operator=(const PxeDaemonStandIn&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void set_reply(std::string reply, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    delay_ = delay;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Commands seen, with the time each arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 50 ms timeout brings the loop back to stop_ even when no client comes.
      if (::poll(&entry, 1, 50) != 1) continue;
      const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
      std::string reply;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mutex_);
        // A peer that closes without sending, or a failed recv, is recorded as an empty command.
        commands_.emplace_back(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        arrivals_.push_back(std::chrono::steady_clock::now());
        reply = reply_;
        delay = delay_;
      }
      // Sleeps without the lock, so a test can read the command before the delayed reply goes out.
      std::this_thread::sleep_for(delay);
      (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  std::filesystem::path path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::string reply_ = "OK";
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> commands_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace kelm::testing
