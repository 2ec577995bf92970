/*
 * Runs a child process for an accepted start request and relays its input, output and exit as
 * messages. process_messagebus_message registers a new Process and awaits start, or finds a
 * registered one to write to or stop. start launches the child, sends the start event and leaves
 * three background tasks behind: two read_output loops and one watch_exit. These tasks hold shared
 * pointers, so a Process can outlive its registry entry. watch_exit brings the life to its end: it
 * waits for the exit code, then for the readers, sends the stop event and removes the entry.
 */
#include "common/messagebus/process.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/async_lock.hpp"
#include "common/async/background_tasks.hpp"
#include "common/async/sleep.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/descriptor_write.hpp"
#include "common/system/process.hpp"
#include "common/system/subprocess_environment.hpp"

namespace kelm::messagebus::process {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

logging::KELMLogger& process_log() { return logging::get_logger("kelm.messagebus.process"); }

std::mutex& timings_lock() {
  static std::mutex lock;
  return lock;
}
// Hold timings_lock while using the reference; the setter and getter below copy the whole struct
// under it, so no caller sees a half-written set.
ProcessTimings& current_timings() {
  static ProcessTimings timings;
  return timings;
}

std::mutex& process_registry_lock() {
  static std::mutex lock;
  return lock;
}
// Hold process_registry_lock while using the reference, and release it before any co_await: a
// coroutine suspended with the mutex held would block the other users of the registry.
std::map<std::string, std::shared_ptr<Process>>& process_registry() {
  static std::map<std::string, std::shared_ptr<Process>> registry;
  return registry;
}

// A copy of a launcher descriptor for the loop; the launcher keeps (and closes) its own.
std::unique_ptr<Descriptor> loop_descriptor(const asio::any_io_executor& executor, int fd) {
  // No descriptor gives a null pointer; for the pidfd this makes watch_exit poll on a timer
  // instead.
  if (fd < 0) return nullptr;
  // The lower bound 3 keeps the copy off the standard descriptors, and close-on-exec keeps it out
  // of other children, where an inherited pipe end would hold back the end of input.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "Failed to watch a child descriptor");
  return std::make_unique<Descriptor>(executor, copy);
}

// Keeps the process alive while one of its tasks runs.
asio::awaitable<void> owned_by(std::shared_ptr<Process> process, asio::awaitable<void> task) {
  // A task made from a member function holds only a bare this; the shared pointer in this
  // coroutine's frame is what keeps that object valid until the task ends.
  co_await std::move(task);
  (void)process;
}

std::string text_field(const Message& message, std::string_view name) {
  const types::Value& value = message.get(name);
  return value.is_null() ? std::string() : types::to_text(value);
}

// The answer goes to the response channel of the message that failed, which need not be the
// channel of the start request, and ref_id names that message.
Message process_error(const Message& failed, const RunnerAddress& address, const std::string& text) {
  return Message::create(MessageType::PROCESS_ERROR,
                         types::Map{{"sender", address.sender},
                                    {"channel", std::string(failed.response_channel())},
                                    {"ref_id", std::string(failed.id())},
                                    {"process_id", text_field(failed, "process_id")},
                                    {"error", Error{text, std::nullopt, nullptr}.to_value()}});
}

}  // namespace

void set_process_timings(const ProcessTimings& timings) {
  std::lock_guard lock(timings_lock());
  current_timings() = timings;
}

ProcessTimings process_timings() {
  std::lock_guard lock(timings_lock());
  return current_timings();
}

std::string get_locale_encoding(bool shell) {
  static std::mutex lock;
  // The flag only picks the cache entry. An entry is never recomputed, so later changes to the
  // environment's locale variables have no effect on it.
  static std::map<bool, std::string> cache;
  std::lock_guard guard(lock);
  if (auto found = cache.find(shell); found != cache.end()) return found->second;
  // The locale the environment names, which children start with, not this program's own.
  std::string encoding;
  // newlocale returns null when the named locale is not installed; the program's current locale
  // then supplies the code set.
  if (locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
    // Copied into the string before freelocale, because the returned pointer need not stay valid
    // after the locale is freed.
    encoding = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
  } else {
    encoding = ::nl_langinfo(CODESET);
  }
  cache[shell] = encoding;
  return encoding;
}

// The launched child and the loop's copies of its descriptors. An empty popen means that no child
// was launched, and a null input means that its standard input is closed.
struct Process::Child {
  std::optional<system::Popen> popen;
  std::unique_ptr<Descriptor> input;
  std::unique_ptr<Descriptor> output;
  std::unique_ptr<Descriptor> error;
  std::unique_ptr<Descriptor> exit;
  async::AsyncLock send_lock;
  // Goes from 2 to 0 over the life of a started child; watch_exit reads it to decide whether
  // output may still be on its way.
  int readers_running = 0;
  // Cancelled when the last reader has ended.
  std::unique_ptr<asio::steady_timer> readers_ended;
};

// process_id_ is read from the member request_, since the parameter has been moved from by then;
// request_ must therefore stay declared before process_id_.
Process::Process(Message start_request, SendMessage send, RunnerAddress address)
    : request_(std::move(start_request)),
      process_id_(text_field(request_, "process_id")),
      send_(std::move(send)),
      address_(std::move(address)),
      child_(std::make_unique<Child>()) {}

// Defined here because the unique_ptr to Child needs the complete type, which the header only
// declares.
Process::~Process() = default;

std::string Process::description() const {
  return fmt::format("Process(command={}, id='{}', shell={})", types::repr(request_.get("command")), process_id_,
                     types::repr(request_.get("shell")));
}

// The three common fields are assigned last and so replace any of the same name in fields.
Message Process::reply(MessageType type, types::Map fields) const {
  fields.insert_or_assign("sender", address_.sender);
  fields.insert_or_assign("channel", std::string(request_.response_channel()));
  fields.insert_or_assign("process_id", process_id_);
  return Message::create(type, std::move(fields));
}

asio::awaitable<void> Process::send(Message message) {
  co_await child_->send_lock.lock();
  async::AsyncLockGuard guard(child_->send_lock);
  co_await send_(std::move(message));
}

// A failed launch is answered here and start returns normally, so process_messagebus_message sends
// no second error. Exceptions from outside the try block, such as those from reading the request's
// fields, do reach it.
asio::awaitable<void> Process::start() {
  process_log().notice("Received ProcessStartRequestMessage {}", description());
  const auto executor = co_await asio::this_coro::executor;

  system::Environment env = system::get_subprocess_environment();
  // The request's variables override the inherited ones, and the process id is set after both so
  // that neither can replace it.
  for (const auto& [name, value] : request_.get("env").as_map()) env[name] = types::to_text(value);
  env["KELM_PROCESS_ID"] = process_id_;

  system::ProcessOptions options;
  const bool shell = request_.get("shell").as_bool();
  for (const auto& part : request_.get("command").as_list()) options.args.push_back(types::to_text(part));
  // The parts are joined with spaces and without quoting, so the shell interprets them: "echo" and
  // "a|tr a b" become the line "echo a|tr a b", which prints b.
  if (shell) {
    std::string line;
    for (const auto& part : options.args) line += (line.empty() ? "" : " ") + part;
    options.args = {"/bin/sh", "-c", line};
  }
  options.env = std::move(env);
  options.stdin_mode = options.stdout_mode = options.stderr_mode = system::Stdio::pipe;

  // Carries the error out of the handler, because co_await is not allowed inside a catch block.
  std::optional<std::string> failure;
  try {
    if (options.args.empty()) throw std::runtime_error("Cannot start a process without a command");
    child_->popen.emplace(std::move(options));
    Child& child = *child_;
    child.input = loop_descriptor(executor, child.popen->stdin_fd());
    // Leaves child.input as this program's only write end of the pipe. With the launcher's end
    // still open, resetting child.input would not give the child an end of input.
    child.popen->close_stdin();
    child.output = loop_descriptor(executor, child.popen->stdout_fd());
    child.error = loop_descriptor(executor, child.popen->stderr_fd());
    child.exit = loop_descriptor(executor, child.popen->pidfd());
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    process_log().error("Failed to start {}: {}", description(), *failure);
    Message error = process_error(request_, address_, *failure);
    co_await send(std::move(error));
    remove_process(process_id_);
    co_return;
  }

  const std::string encoding = get_locale_encoding(shell);
  const ProcessTimings timings = process_timings();
  {
    // The lock covers both the event and the pause, so anything passed to send meanwhile waits
    // until the pause is over.
    co_await child_->send_lock.lock();
    async::AsyncLockGuard guard(child_->send_lock);
    Message event = reply(MessageType::PROCESS_START_EVENT,
                          types::Map{{"back_channel", address_.back_channel},
                                     {"os_process_id", static_cast<std::int64_t>(child_->popen->pid())},
                                     {"locale_encoding", encoding}});
    co_await send_(std::move(event));
    // No output may follow the start event at once.
    co_await async::sleep_for(timings.start_event_pause);
  }
  process_log().info("Started {}", description());
  auto self = shared_from_this();
  // Must exist before the tasks are created: the last reader cancels it and watch_exit waits on
  // it.
  child_->readers_ended = std::make_unique<asio::steady_timer>(executor);
  for (bool standard_error : {true, false}) {
    // Counted before the task is created, so that the reader's own decrement cannot come first.
    ++child_->readers_running;
    async::create_background_task(owned_by(self, read_output(standard_error)), executor,
                                  fmt::format("process-{}-{}", process_id_, standard_error ? "stderr" : "stdout"));
  }
  // With the default timings the watcher starts 200 + 400 = 600 ms after the start event was sent,
  // so even a child that exits at once is reported no sooner.
  co_await async::sleep_for(timings.exit_watch_pause);
  async::create_background_task(owned_by(self, watch_exit()), executor, fmt::format("process-{}-exit", process_id_));
}

// Sends each piece before it reads the next, which keeps the order within a stream and lets a slow
// receiver slow the child down through a full pipe. 20000 bytes take at least three messages, for
// example 8192 + 8192 + 3616.
asio::awaitable<void> Process::read_output(bool standard_error) {
  Descriptor& stream = standard_error ? *child_->error : *child_->output;
  std::string buffer(max_data_size, '\0');
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // The end of the pipe arrives as an error code too; any other read error ends the reader in
    // the same way.
    if (ec || n == 0) break;
    types::Map fields;
    fields.insert_or_assign(standard_error ? "stderr" : "stdout", types::Bytes(buffer.data(), n));
    Message data = reply(MessageType::PROCESS_DATA_READ, std::move(fields));
    co_await send(std::move(data));
  }
  // Cancelling without a waiter has no effect, which is why watch_exit looks at the count before
  // it waits.
  if (--child_->readers_running == 0) child_->readers_ended->cancel();
}

asio::awaitable<void> Process::watch_exit() {
  Child& child = *child_;
  std::optional<int> code;
  // Tests whether there is a code, not its value, so an exit code of 0 ends the loop as well.
  while (!(code = child.popen->poll())) {
    boost::system::error_code ec;
    if (child.exit) {
      // A pidfd becomes readable when its process ends. The error code is not examined, because
      // the next poll decides.
      co_await child.exit->async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await async::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Output still in the pipes goes out before the stop event; a grandchild that keeps them open
  // delays it by one second at most.
  if (child.readers_running > 0) {
    boost::system::error_code ec;
    // The last reader's cancel ends this wait early with an error code, which is ignored just like
    // a normal expiry.
    child.readers_ended->expires_after(std::chrono::seconds(1));
    co_await child.readers_ended->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  process_log().info("{} finished with exit code {}", description(), *code);
  // A failed send is only logged, so that the process still leaves the registry below.
  try {
    Message event = reply(MessageType::PROCESS_STOP_EVENT, types::Map{{"exit_code", *code}});
    co_await send(std::move(event));
  } catch (const std::exception& error) {
    process_log().error("Failed to send ProcessStopEventMessage of {}: {}", description(), error.what());
  }
  remove_process(process_id_);
}

// With the default interval of 100 ms the child has about 1 s to end on its closed input, then
// gets SIGTERM, SIGKILL after about 2 s and again after about 3 s; waiting ends after about 4 s.
asio::awaitable<void> Process::stop() {
  process_log().info("Stopping {}", description());
  Child& child = *child_;
  if (!child.popen) co_return;
  close_stdin();
  const auto interval = process_timings().stop_check_interval;
  for (int check = 1; check <= 40; ++check) {
    if (child.popen->poll()) co_return;
    if (check == 11) child.popen->terminate();
    if (check == 21 || check == 31) child.popen->kill();
    co_await async::sleep_for(interval);
  }
  // Giving up does not throw and leaves the registry entry alone; removing it stays with
  // watch_exit.
  process_log().error("Failed to terminate {}", description());
}

// Writing after the input was closed throws, and process_messagebus_message then reports the error
// and stops the process.
asio::awaitable<void> Process::write_stdin(std::string data) {
  if (!child_->input) throw std::runtime_error(fmt::format("Standard input of {} is closed", description()));
  co_await write_all(*child_->input, std::move(data));
}

void Process::close_stdin() { child_->input.reset(); }

std::shared_ptr<Process> find_process(const std::string& process_id) {
  std::lock_guard lock(process_registry_lock());
  auto found = process_registry().find(process_id);
  return found == process_registry().end() ? nullptr : found->second;
}

void remove_process(const std::string& process_id) {
  std::lock_guard lock(process_registry_lock());
  process_registry().erase(process_id);
}

// Returns a snapshot of shared pointers, so the caller can await on the processes without holding
// the mutex.
std::vector<std::shared_ptr<Process>> get_processes() {
  std::lock_guard lock(process_registry_lock());
  std::vector<std::shared_ptr<Process>> result;
  for (const auto& entry : process_registry()) result.push_back(entry.second);
  return result;
}

asio::awaitable<void> stop_running_processes() {
  const std::vector<std::shared_ptr<Process>> stopped = get_processes();
  for (const auto& process : stopped) co_await process->stop();
  // The registry outlives the loop that the processes' descriptors belong to: they leave it now,
  // on that loop, not at the process's exit. Their own tasks keep them until those end.
  std::lock_guard lock(process_registry_lock());
  for (const auto& process : stopped) {
    // Compares the object and not the id: a process registered under the same id during the awaits
    // above keeps its entry.
    std::erase_if(process_registry(), [&](const auto& entry) { return entry.second == process; });
  }
}

asio::awaitable<void> process_messagebus_message(Message message, SendMessage send, RunnerAddress address) {
  const std::string process_id = text_field(message, "process_id");
  const auto type = message_type_from_text(message.type());
  std::optional<std::string> failure;
  try {
    std::shared_ptr<Process> process = find_process(process_id);
    if (type == MessageType::PROCESS_START_REQUEST) {
      if (process) throw std::runtime_error("Process already open: " + process->description());
      process = std::make_shared<Process>(message, send, address);
      {
        // Registered before start is awaited, so messages for this id that arrive while it is
        // suspended find the process.
        std::lock_guard lock(process_registry_lock());
        process_registry()[process_id] = process;
      }
      co_await process->start();
    } else if (!process) {
      throw std::runtime_error(fmt::format("Process {} not found", process_id));
    } else if (type == MessageType::PROCESS_DATA_WRITE) {
      const types::Value& input = message.get("stdin");
      // Null or empty data is the sender's way to signal the end of input.
      if (input.is_null() || input.as_bytes().data.empty()) {
        process->close_stdin();
      } else {
        co_await process->write_stdin(input.as_bytes().data);
      }
    } else if (type == MessageType::PROCESS_STOP_REQUEST) {
      co_await process->stop();
    } else {
      throw exceptions::ValueError(fmt::format("Invalid message type {} received", message.type()));
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure) co_return;
  process_log().warning("Failed to process {}: {}", message.debug_form(), *failure);
  Message error = process_error(message, address, *failure);
  co_await send(std::move(error));
  // Looked up again because the entry may have changed during the awaits. A refused second start
  // request thus stops the process already running under that id.
  if (auto process = find_process(process_id)) co_await process->stop();
}

}  // namespace kelm::messagebus::process
