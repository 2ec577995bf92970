#pragma once
// Remote processes: one child per start request, speaking the process messages. Every process
// message that reaches a runner goes through `process_messagebus_message`, which finds the
// process by its `process_id` in one process-wide registry.
//
// A `Process` belongs to the event loop that started it: its pipes and its pidfd are watched
// there, and everything it sends passes its send lock, so the start event comes first and the
// stop event after the output. The registry is also read from other threads (the server's
// workers, shutdown), hence its mutex.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "common/messagebus/runner.hpp"

namespace kelm::messagebus::process {

// The pauses of a process's life; tests shorten them.
struct ProcessTimings {
  // After the start event, before any output may follow it.
  std::chrono::milliseconds start_event_pause{200};
  // Between starting the output readers and watching for the exit.
  std::chrono::milliseconds exit_watch_pause{400};
  // Stopping checks 40 times this far apart: SIGTERM at the 11th check, SIGKILL at the 21st and
  // 31st.
  std::chrono::milliseconds stop_check_interval{100};
};
void set_process_timings(const ProcessTimings& timings);
ProcessTimings process_timings();

// The code set of the locale that children get (from the environment), cached per flag.
std::string get_locale_encoding(bool shell);

class Process : public std::enable_shared_from_this<Process> {
 public:
  // The largest piece of output read and sent at once.
  static constexpr std::size_t max_data_size = 8192;

  Process(Message start_request, SendMessage send, RunnerAddress address);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& process_id() const { return process_id_; }
  // "Process(command=[...], id='<id>', shell=<flag>)".
  std::string description() const;

  // Starts the child and its readers; a child that cannot start is reported to the requester and
  // the process leaves the registry.
  boost::asio::awaitable<void> start();
  // Closes the input and ends the child (SIGTERM, then SIGKILL); the exit watcher reports it.
  boost::asio::awaitable<void> stop();
  // Writes all of `data` and returns once it is written.
  boost::asio::awaitable<void> write_stdin(std::string data);
  void close_stdin();

 private:
  struct Child;
  boost::asio::awaitable<void> send(Message message);
  boost::asio::awaitable<void> read_output(bool standard_error);
  boost::asio::awaitable<void> watch_exit();
  Message reply(MessageType type, types::Map fields) const;

  Message request_;
  std::string process_id_;
  SendMessage send_;
  RunnerAddress address_;
  std::unique_ptr<Child> child_;
};

// The one entry point of every process message for this runner. Failures are answered with a
// ProcessErrorMessage to the message's response channel, and the process of that id, if any, is
// stopped.
boost::asio::awaitable<void> process_messagebus_message(Message message, SendMessage send, RunnerAddress address);

std::shared_ptr<Process> find_process(const std::string& process_id);
void remove_process(const std::string& process_id);
std::vector<std::shared_ptr<Process>> get_processes();
// Stops every registered process, one after the other, and takes them out of the registry (the
// worker's shutdown: the registry must not hold them past their loop).
boost::asio::awaitable<void> stop_running_processes();

}  // namespace kelm::messagebus::process
