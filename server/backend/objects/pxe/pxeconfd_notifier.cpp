/*
 * Carries boot configuration commands from request threads to the daemon's unix socket. `queue`
 * stores a command per client with a deadline, the control's thread in `State::run` picks the
 * earliest one that is due, and `send_pxe_command` does the blocking exchange while the lock is
 * released. One mutex guards the pending map, the list of unsent numbers and the two flags, and
 * one condition variable serves the thread, `shutdown` and the destructor. The settings sit beside
 * them as an immutable snapshot that is swapped whole, so reading them needs no lock.
 */
#include "server/backend/objects/pxe/pxeconfd_notifier.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/config/backend_config_file.hpp"
#include "common/logging/logger.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::pxe {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using kelm::types::Value;

kelm::logging::KELMLogger& pxe_log() { return kelm::logging::get_logger("vozarerid.pxe"); }

constexpr std::size_t kReadPiece = 4096;

}  // namespace

PxeSettings read_pxe_settings(const std::filesystem::path& file, PxeSettings current) {
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined also counts as
  // missing. Only `enabled` changes here, so the socket path and depot choice stay as they were
  // and commands queued directly still have a destination.
  if (!std::filesystem::exists(file, error)) {
    pxe_log().error("Config file '{}' not found, kelmpxeconfd control disabled", file.string());
    current.enabled = false;
    return current;
  }
  const kelm::types::Map values = kelm::config::read_backend_config_file(file, true);
  // Keys absent from the file leave `current` untouched, so on a reload a deleted "socketPath"
  // line keeps the path read before rather than going back to the default.
  for (const auto& [key, value] : values) {
    const std::string name = kelm::config::backend_setting_name(key);
    if (name == "enabled") {
      current.enabled = kelm::types::forceBool(value);
    } else if (name == "on_depot" || name == "kelmpxeconfd_on_depot") {
      current.on_depot = kelm::types::forceBool(value);
    } else if (name == "socket_path") {
      current.socket_path = kelm::types::forceString(value);
    }
  }
  return current;
}

std::string send_pxe_command(const std::string& socket_path, const std::string& command, std::chrono::seconds timeout) {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  asio::steady_timer timer(io, timeout);
  bool timed_out = false;
  // Closing the socket makes the operation under way finish with an error, which ends the wait in
  // `run_until`. `timed_out` is set first so that `failure` reports the time-out instead of the
  // abort error. A cancelled wait arrives with an error code and must not close anything.
  timer.async_wait([&](const boost::system::error_code& waited) {
    if (waited) return;
    timed_out = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  const auto failure = [&](std::string_view what, const boost::system::error_code& error) {
    const std::string reason = timed_out ? std::string("timed out") : error.message();
    return std::runtime_error(fmt::format("Failed to connect to socket '{}': {}{}", socket_path, what, reason));
  };

  // Runs the loop until `done` (the timer may run first and close the socket).
  const auto run_until = [&io](const bool& done) {
    // Stops at the handler of the current operation, not at the timer's. After a time-out the loop
    // therefore runs on until the aborted operation has reported, which matters because the
    // handlers write to locals of this function by reference.
    while (!done && io.run_one() > 0) {
    }
  };
  pxe_log().notice("Creating unix socket '{}'", socket_path);
  boost::system::error_code error;
  bool connected = false;
  socket.async_connect(asio::local::stream_protocol::endpoint(socket_path), [&](const boost::system::error_code& done) {
    error = done;
    connected = true;
  });
  run_until(connected);
  if (error || timed_out) throw failure("", error);
  bool written = false;
  asio::async_write(socket, asio::buffer(command), [&](const boost::system::error_code& done, std::size_t) {
    error = done;
    written = true;
  });
  run_until(written);
  if (error || timed_out) throw failure("", error);

  std::string reply;
  std::array<char, kReadPiece> piece{};
  // The reply has no length or terminator; the daemon's closing of the connection marks its end.
  // The timer was started once before connecting, so a slow trickle of pieces does not extend the
  // limit.
  for (;;) {
    bool read_done = false;
    std::size_t got = 0;
    socket.async_read_some(asio::buffer(piece), [&](const boost::system::error_code& done, std::size_t n) {
      error = done;
      got = n;
      read_done = true;
    });
    run_until(read_done);
    // Bytes are kept before the error is looked at, so data delivered together with an end or a
    // failure is not lost to the reply.
    if (got > 0) {
      pxe_log().trace("Received {} bytes from '{}'", got, socket_path);
      reply.append(piece.data(), got);
    }
    if (error == asio::error::eof) break;
    if (error || timed_out) throw failure("Failed to receive: ", error);
  }
  timer.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  // The word counts anywhere in the reply, not just at its start.
  if (reply.find("ERROR") != std::string::npos) {
    throw std::runtime_error(fmt::format("Command '{}' failed: {}", command, reply));
  }
  return reply;
}

// The pending commands and the sending thread. Request threads queue under `mutex`; the thread
// takes a command out of `pending` once its wait has ended and sends it with the lock released.
struct PxeControl::State {
  struct Pending {
    std::string command;
    std::string socket_path;
    Clock::time_point deadline;
    std::uint64_t number = 0;
  };

  // Set by the constructor before the thread starts and not changed afterwards, so it is read
  // without the lock.
  Timing timing;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::atomic<std::shared_ptr<const PxeSettings>> settings{std::make_shared<const PxeSettings>()};
  std::map<std::string, Pending> pending;
  // Numbers of the commands queued and not yet sent (waiting or being sent).
  std::vector<std::uint64_t> unsent;
  // Numbers identify a queued command apart from its client, since one client can have a command
  // being sent and a newer one waiting.
  std::uint64_t next_number = 0;
  bool stopping = false;
  // True while the thread is inside an exchange with the lock released; the destructor uses it to
  // choose between joining and detaching.
  bool exchanging = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (pending.empty()) {
        changed.wait(lock);
        continue;
      }
      // A linear scan for the earliest deadline. The choice is made afresh after each wait,
      // because `queue` may have moved that deadline or added entries while the wait had the lock
      // released.
      const auto due = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
        return a.second.deadline < b.second.deadline;
      });
      if (Clock::now() < due->second.deadline) {
        changed.wait_until(lock, due->second.deadline);
        continue;
      }
      const std::string client_id = due->first;
      const Pending taken = std::move(due->second);
      // Taking the entry out before sending is what lets a command queued during the exchange
      // become a new entry with its own wait, instead of altering one already on its way.
      pending.erase(due);
      exchanging = true;
      lock.unlock();
      pxe_log().info("Updating pxe boot configuration for client '{}'", client_id);
      try {
        const std::string reply = send_pxe_command(taken.socket_path, taken.command, timing.exchange_timeout);
        pxe_log().debug("Got result: {}", reply);
      } catch (const std::exception& error) {
        pxe_log().critical("Failed to update PXE boot configuration for client '{}': {}", client_id, error.what());
      }
      lock.lock();
      exchanging = false;
      // Done after a failure too: a command that failed counts as dealt with, so `shutdown` does
      // not wait for it.
      std::erase(unsent, taken.number);
      changed.notify_all();
    }
  }
};

PxeControl::PxeControl(std::filesystem::path settings_file) : PxeControl(std::move(settings_file), Timing{}) {}

PxeControl::PxeControl(std::filesystem::path settings_file, Timing timing)
    : file_(std::move(settings_file)), state_(std::make_shared<State>()) {
  state_->timing = timing;
  // The thread holds its own reference to the state, not to the control, so it can finish an
  // exchange after the control is gone.
  state_->thread = std::thread([state = state_] { state->run(); });
}

PxeControl::~PxeControl() {
  bool stuck = false;
  {
    std::unique_lock lock(state_->mutex);
    // Commands still waiting for their deadline are dropped here; a caller that wants them sent
    // calls `shutdown` first.
    state_->stopping = true;
    state_->changed.notify_all();
    // An exchange with a daemon that does not answer keeps its thread, which holds the state,
    // until the exchange's time-out; nobody waits for it.
    stuck = !state_->changed.wait_for(lock, state_->timing.shutdown_wait, [&] { return !state_->exchanging; });
  }
  if (stuck) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

std::shared_ptr<const PxeSettings> PxeControl::settings() const { return state_->settings.load(); }

void PxeControl::read_settings() {
  state_->settings.store(std::make_shared<const PxeSettings>(read_pxe_settings(file_, *settings())));
}

void PxeControl::queue(const std::string& client_id, std::string_view command) {
  // Formatted before locking, so an id that cannot be converted leaves the queue unchanged.
  const std::string text = fmt::format("{} {}", command, kelm::types::forceHostId(Value(client_id)));
  const std::string socket_path = settings()->socket_path;
  {
    std::lock_guard lock(state_->mutex);
    const Clock::time_point deadline = Clock::now() + state_->timing.delay;
    if (auto found = state_->pending.find(client_id); found != state_->pending.end()) {
      pxe_log().debug("Delay reset for KelmPXEConfdConnectionThread {}", client_id);
      // The entry keeps its number, so a `shutdown` already waiting for it goes on waiting for the
      // replacement. With a 3 s delay, "update" at 0 s and "remove" at 2 s give a single "remove"
      // at 5 s.
      found->second.command = text;
      found->second.socket_path = socket_path;
      found->second.deadline = deadline;
    } else {
      pxe_log().debug("KelmPXEConfdConnectionThread {} delaying", client_id);
      const std::uint64_t number = ++state_->next_number;
      state_->pending.emplace(client_id, State::Pending{text, socket_path, deadline, number});
      state_->unsent.push_back(number);
    }
  }
  // With nothing pending the thread sleeps without a time limit, so this wakes it to take up the
  // new deadline.
  state_->changed.notify_all();
}

void PxeControl::shutdown() {
  std::unique_lock lock(state_->mutex);
  // A copy, because each wait releases the lock and `unsent` changes meanwhile. Commands queued
  // after this point are not waited for. Two commands at 3 s each bound the call to about 6 s; a
  // wait that runs out just moves on to the next.
  const std::vector<std::uint64_t> waiting = state_->unsent;
  for (const std::uint64_t number : waiting) {
    state_->changed.wait_for(lock, state_->timing.shutdown_wait, [&] {
      return std::find(state_->unsent.begin(), state_->unsent.end(), number) == state_->unsent.end();
    });
  }
}

std::size_t PxeControl::pending() const {
  std::lock_guard lock(state_->mutex);
  // Counts `unsent` rather than the map, which no longer holds the command being sent.
  return state_->unsent.size();
}

}  // namespace vozarerid::backend::pxe
