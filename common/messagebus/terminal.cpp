/*
 * Runs shells on pseudo-terminals and connects them to message senders. process_messagebus_message
 * opens a terminal, reuses the one registered under the same id, or passes it a follow-up message.
 * A started Terminal has two background tasks, one relaying output and one watching for idleness;
 * both, like a close request, end in close, whose closing_ flag lets only the first caller
 * through. Input takes the other way, through a queue in PtyState that a single writer task
 * empties. That state is shared with pending reads and writes, so they can finish after the Pty
 * object is gone.
 */
#include "common/messagebus/terminal.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/sleep.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/messagebus/descriptor_write.hpp"
#include "common/system/paths.hpp"

namespace kelm::messagebus::terminal {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

logging::KELMLogger& terminal_log() { return logging::get_logger("kelm.messagebus.terminal"); }

std::mutex& terminal_timings_lock() {
  static std::mutex lock;
  return lock;
}
// Hold terminal_timings_lock while using the reference; callers outside the accessors work on a
// copy.
TerminalTimings& current_terminal_timings() {
  static TerminalTimings timings;
  return timings;
}

std::mutex& terminal_registry_lock() {
  static std::mutex lock;
  return lock;
}
// Hold terminal_registry_lock while using the reference, but not across a call to close, which
// takes the same mutex through remove_terminal.
std::map<std::string, std::shared_ptr<Terminal>>& terminal_registry() {
  static std::map<std::string, std::shared_ptr<Terminal>> registry;
  return registry;
}

// Keeps the terminal alive while one of its tasks runs.
asio::awaitable<void> kept_alive(std::shared_ptr<Terminal> terminal, asio::awaitable<void> task) {
  co_await std::move(task);
  (void)terminal;
}

// A null field gives no value, which terminal_size turns into the default.
std::optional<std::int64_t> optional_int(const Message& message, std::string_view name) {
  const types::Value& value = message.get(name);
  if (value.is_null()) return std::nullopt;
  return value.as_int();
}

std::string terminal_id_of(const Message& message) {
  const types::Value& value = message.get("terminal_id");
  return value.is_null() ? std::string() : types::to_text(value);
}

Message terminal_error(const Message& failed, const RunnerAddress& address, const std::string& text) {
  return Message::create(MessageType::TERMINAL_ERROR,
                         types::Map{{"sender", address.sender},
                                    {"channel", std::string(failed.response_channel())},
                                    {"ref_id", std::string(failed.id())},
                                    {"terminal_id", terminal_id_of(failed)},
                                    {"error", Error{text, std::nullopt, nullptr}.to_value()}});
}

// Asks the user database and not the HOME variable. A missing entry is reported as success with a
// null result, hence both tests; the path points into buffer and is copied before that goes away.
std::optional<std::string> home_directory() {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// What a pseudo-terminal's tasks share; they keep it alive after the terminal dropped it.
struct PtyState {
  explicit PtyState(Descriptor master) : master(std::move(master)) {}
  Descriptor master;
  // Input not yet written, oldest first.
  std::deque<std::string> pending;
  // True from the moment a writer task is requested until it has finished, so that at most one
  // exists.
  bool writing = false;
};

// Blocks queued while a write is suspended are picked up by the same loop, which keeps the input
// in order. Closing the master ends the loop.
asio::awaitable<void> write_pending(std::shared_ptr<PtyState> state) {
  while (!state->pending.empty() && state->master.is_open()) {
    std::string data = std::move(state->pending.front());
    state->pending.pop_front();
    try {
      co_await write_all(state->master, std::move(data));
    } catch (const std::exception& error) {
      // The reader sees the end of the terminal and closes it.
      terminal_log().debug("Failed to write to terminal: {}", error.what());
      // After a failed write the rest of the queue is dropped and not retried.
      state->pending.clear();
    }
  }
  // Nothing suspends between the last look at the queue and this line, so on the loop no write can
  // queue a block that finds writing still true but no writer left.
  state->writing = false;
}

// Takes the state by value: close may destroy the Pty while this read is suspended.
asio::awaitable<std::string> read_pty(std::shared_ptr<PtyState> state, std::size_t max) {
  std::string buffer(max, '\0');
  boost::system::error_code ec;
  const std::size_t n =
      co_await state->master.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  // The master reports EIO once no process holds the slave any more.
  if (ec == asio::error::eof || ec == boost::system::errc::io_error) co_return std::string();
  // This includes the abort caused by closing the master in stop; Terminal::read_output recognises
  // that case by closing_.
  if (ec) throw boost::system::system_error(ec);
  // The buffer was sized for the largest read, so it is cut to the bytes that arrived.
  buffer.resize(n);
  co_return buffer;
}

// Joins the launched shell with the loop's own copy of its terminal descriptor.
class ShellPty final : public Pty {
 public:
  ShellPty(system::Popen popen, const asio::any_io_executor& executor)
      : popen_(std::move(popen)), executor_(executor) {
    const int copy = ::fcntl(popen_.terminal_fd(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "Failed to watch the terminal");
    state_ = std::make_shared<PtyState>(Descriptor(executor, copy));
    // The mode belongs to the open terminal that both descriptors refer to, so it applies to the
    // launcher's descriptor as well.
    state_->master.native_non_blocking(true);
  }

  pid_t pid() const override { return popen_.pid(); }

  asio::awaitable<std::string> read(std::size_t max) override { return read_pty(state_, max); }

  // Returns at once; the data is queued and written later. After stop has closed the master, data
  // is dropped silently.
  void write(std::string data) override {
    if (!state_->master.is_open()) return;
    state_->pending.push_back(std::move(data));
    if (state_->writing) return;
    // Set before the task is spawned, so that a second write arriving before it runs does not
    // spawn another, whose output could mix with the first.
    state_->writing = true;
    asio::co_spawn(executor_, write_pending(state_), asio::detached);
  }

  void set_size(system::TerminalSize size) override {
    if (state_->master.is_open()) system::set_terminal_size(state_->master.native_handle(), size);
  }

  asio::awaitable<void> stop() override {
    // Closing the master hangs the terminal up: the shell gets SIGHUP, as when a window closes.
    boost::system::error_code ignored;
    // Also aborts a pending read and keeps later writes and size changes away from the descriptor.
    state_->master.close(ignored);
    popen_.send_signal(SIGHUP);
    // A suspended shell acts on the SIGHUP only once it is continued.
    popen_.send_signal(SIGCONT);
    const auto deadline = Clock::now() + terminal_timings().stop_grace;
    while (!popen_.poll() && Clock::now() < deadline) co_await async::sleep_for(std::chrono::milliseconds(10));
    // The loop may have ended by its deadline, so the state is asked again. SIGKILL cannot be
    // ignored, and wait then collects the child so that no zombie remains.
    if (!popen_.poll()) {
      popen_.kill();
      popen_.wait();
    }
  }

 private:
  system::Popen popen_;
  asio::any_io_executor executor_;
  std::shared_ptr<PtyState> state_;
};

}  // namespace

void set_terminal_timings(const TerminalTimings& timings) {
  std::lock_guard lock(terminal_timings_lock());
  current_terminal_timings() = timings;
}

TerminalTimings terminal_timings() {
  std::lock_guard lock(terminal_timings_lock());
  return current_terminal_timings();
}

// Null and 0 both mean the default, and other values are clamped, so -5 becomes 1. Clamping has to
// precede the cast to unsigned short, which would turn 65537 into 1.
system::TerminalSize terminal_size(std::optional<std::int64_t> rows, std::optional<std::int64_t> cols) {
  const std::int64_t r = rows.value_or(0) == 0 ? kDefaultRows : *rows;
  const std::int64_t c = cols.value_or(0) == 0 ? kDefaultColumns : *cols;
  return system::TerminalSize{static_cast<unsigned short>(std::clamp<std::int64_t>(r, 1, kMaxRows)),
                              static_cast<unsigned short>(std::clamp<std::int64_t>(c, 1, kMaxColumns))};
}

std::unique_ptr<Pty> start_pty(const std::string& shell, const asio::any_io_executor& executor, system::TerminalSize size,
                               const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env) {
  terminal_log().info("Starting new pty with shell '{}', rows {}, cols {}, cwd '{}'", shell, size.rows, size.cols,
                      cwd.value_or(""));
  try {
    system::ProcessOptions options;
    options.args = split_shell_words(shell);
    // Caught by the handler below like any launch error, so the caller gets it with the shell's
    // name in front.
    if (options.args.empty()) throw exceptions::ValueError("Empty shell command");
    system::Environment child_env = system::get_subprocess_environment();
    // Requested variables override inherited ones. TERM is filled in only if neither set it, while
    // SHELL is replaced in any case by the first word of the command: "/bin/bash -l" gives
    // "/bin/bash".
    for (const auto& [name, value] : env) child_env[name] = value;
    child_env.try_emplace("TERM", "xterm-256color");
    child_env["SHELL"] = options.args.front();
    options.env = std::move(child_env);
    options.cwd = cwd;
    // Requests a pseudo-terminal of this size, whose descriptor ShellPty then copies.
    options.terminal = size;
    return std::make_unique<ShellPty>(system::Popen(std::move(options)), executor);
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("Failed to start pty with shell '{}': {}", shell, error.what()));
  }
}

// Resolves the process's cwd link; a process that has ended or may not be inspected gives no
// value.
std::optional<std::string> process_cwd(pid_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(utils::fixed_path(fmt::format("{}/{}/cwd", system::paths::kProc, pid)), error);
  if (error) return std::nullopt;
  return target.string();
}

// Walks the process tree level by level and leaves out pid itself. If 100 has the children 101 and
// 102, and 101 has the child 103, the result is 101, 102, 103.
std::vector<pid_t> process_descendants(pid_t pid) {
  std::vector<pid_t> result;
  std::vector<pid_t> level{pid};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : level) {
      std::error_code error;
      const std::filesystem::path tasks = utils::fixed_path(fmt::format("{}/{}/task", system::paths::kProc, parent));
      // Each thread lists the children it created, so all tasks are visited. A process that has
      // ended meanwhile yields an empty listing instead of an exception.
      for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) next.push_back(child);
      }
    }
    result.insert(result.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return result;
}

// terminal_id_ and size_ are read from the member request_, as the parameter has been moved from;
// request_ must be initialised before them.
Terminal::Terminal(Message open_request, SendMessage send, RunnerAddress address, std::string default_shell)
    : request_(std::move(open_request)),
      terminal_id_(terminal_id_of(request_)),
      send_(std::move(send)),
      address_(std::move(address)),
      default_shell_(std::move(default_shell)),
      size_(terminal_size(optional_int(request_, "rows"), optional_int(request_, "cols"))),
      last_usage_(Clock::now()) {}

Terminal::~Terminal() = default;

// Restarts the idle period that watch_idle measures.
void Terminal::touch() { last_usage_ = Clock::now(); }

// Addresses whoever sent the current request_, so after reuse the output goes to the new
// requester.
Message Terminal::reply(MessageType type, types::Map fields) const {
  fields.insert_or_assign("sender", address_.sender);
  fields.insert_or_assign("channel", std::string(request_.response_channel()));
  fields.insert_or_assign("terminal_id", terminal_id_);
  return Message::create(type, std::move(fields));
}

// Reports the size in force, after defaults and limits, which may differ from the one asked for.
asio::awaitable<void> Terminal::send_open_event() {
  Message event = reply(MessageType::TERMINAL_OPEN_EVENT,
                        types::Map{{"ref_id", std::string(request_.id())},
                                   {"back_channel", address_.back_channel},
                                   {"rows", static_cast<std::int64_t>(size_.rows)},
                                   {"cols", static_cast<std::int64_t>(size_.cols)}});
  co_await send_(std::move(event));
}

// An error while launching the shell is answered here and the terminal closed; errors before that,
// such as a missing shell, are thrown to process_messagebus_message.
asio::awaitable<void> Terminal::start() {
  const types::Value& requested = request_.get("shell");
  const std::string shell = requested.is_null() || types::to_text(requested).empty() ? default_shell_ : types::to_text(requested);
  if (shell.empty()) throw std::runtime_error("No shell specified");
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : request_.get("env").as_map()) env[name] = types::to_text(value);
  // Set after the requested variables, so that they cannot replace the id.
  env["KELM_TERMINAL_ID"] = terminal_id_;

  const TerminalTimings timings = terminal_timings();
  if (timings.start_delay.count() > 0) co_await async::sleep_for(timings.start_delay);
  const auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> failure;
  try {
    // size_ is read after the delay, so a resize that arrives during it still counts.
    pty_ = start_pty(shell, executor, size_, home_directory(), env);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    terminal_log().error("Failed to start pty: {}", *failure);
    Message error = terminal_error(request_, address_, "Failed to create new terminal: " + *failure);
    co_await send_(std::move(error));
    // The requester gets the error first and then a close event; close also takes the terminal out
    // of the registry.
    co_await close();
    co_return;
  }
  terminal_log().info("PTY started with pid {}", pty_->pid());
  touch();
  // Awaited before the reader is created, so no output can precede the open event.
  co_await send_open_event();
  auto self = shared_from_this();
  async::create_background_task(kept_alive(self, read_output()), executor, fmt::format("terminal-{}-reader", terminal_id_));
  async::create_background_task(kept_alive(self, watch_idle()), executor, fmt::format("terminal-{}-manager", terminal_id_));
}

// Looks only once per interval, so an idle terminal closes up to about one interval after its
// timeout. For the same reason this task can keep a closed terminal's object alive for that long.
asio::awaitable<void> Terminal::watch_idle() {
  const TerminalTimings timings = terminal_timings();
  while (!closing_) {
    co_await async::sleep_for(timings.idle_check_interval);
    if (closing_) break;
    if (Clock::now() - last_usage_ > timings.idle_timeout) {
      terminal_log().info("Terminal idle timeout");
      co_await close();
      break;
    }
  }
}

// Each block is sent before the next is read, so a slow receiver holds the shell's output back.
asio::awaitable<void> Terminal::read_output() {
  std::optional<std::string> ended;
  while (!closing_ && pty_) {
    std::string data;
    try {
      data = co_await pty_->read(kReadBlockSize);
    } catch (const std::exception& error) {
      // close makes the pending read fail, which is expected then and not logged.
      if (!closing_) {
        terminal_log().debug("Terminal error: {}", error.what());
        terminal_log().error("{}", error.what());
      }
      ended = error.what();
      break;
    }
    if (data.empty()) {
      terminal_log().debug("Terminal IO error: {}", "EOF (no data)");
      ended = "EOF";
      break;
    }
    // closing_ can have changed while the read was suspended; no output is sent once closing has
    // begun.
    if (closing_) break;
    touch();
    Message output = reply(MessageType::TERMINAL_DATA_READ, types::Map{{"data", types::Bytes(std::move(data))}});
    co_await send_(std::move(output));
  }
  // Reached with closing_ unset when the shell ended by itself or the read failed.
  if (!closing_) co_await close();
}

// The size is kept even without a pty, and start then launches the shell with it.
void Terminal::set_size(std::optional<std::int64_t> rows, std::optional<std::int64_t> cols) {
  size_ = terminal_size(rows, cols);
  if (pty_) pty_->set_size(size_);
}

asio::awaitable<void> Terminal::reuse(Message open_request) {
  // Replaced first, so that the open event below, and output sent from now on, carry the new
  // requester's channel.
  request_ = std::move(open_request);
  const auto rows = optional_int(request_, "rows");
  const auto cols = optional_int(request_, "cols");
  // Compared after defaults and limits were applied, since size_ holds values of that kind.
  const system::TerminalSize wanted = terminal_size(rows, cols);
  if (wanted.rows == size_.rows && wanted.cols == size_.cols) {
    // The same size would change nothing for the shell: one row less first makes it redraw.
    set_size(rows.value_or(kDefaultRows) - 1, cols);
  }
  // With 30 rows in place and 30 asked for, the terminal goes to 29 and back to 30, two real
  // changes.
  set_size(rows, cols);
  touch();
  co_await send_open_event();
}

// The last readable directory in level order wins, so a program started from the shell counts
// before the shell: with the shell in /home and a nested one in /tmp, the answer is /tmp.
std::optional<std::string> Terminal::get_cwd() const {
  if (!pty_) return std::nullopt;
  std::optional<std::string> cwd = process_cwd(pty_->pid());
  if (!cwd) return std::nullopt;
  for (pid_t descendant : process_descendants(pty_->pid())) {
    if (auto dir = process_cwd(descendant)) cwd = std::move(dir);
  }
  return cwd;
}

asio::awaitable<void> Terminal::process_message(Message message) {
  // Any message counts as use, including one that is not valid here.
  touch();
  const auto type = message_type_from_text(message.type());
  if (type == MessageType::TERMINAL_DATA_WRITE) {
    // Input for a terminal that is closing or has no pty yet is dropped without an answer.
    if (!closing_ && pty_) pty_->write(message.get("data").as_bytes().data);
  } else if (type == MessageType::TERMINAL_RESIZE_REQUEST) {
    // A missing dimension becomes the default, not the current value.
    set_size(optional_int(message, "rows"), optional_int(message, "cols"));
    Message event = reply(MessageType::TERMINAL_RESIZE_EVENT,
                          types::Map{{"ref_id", std::string(message.id())},
                                     {"rows", static_cast<std::int64_t>(size_.rows)},
                                     {"cols", static_cast<std::int64_t>(size_.cols)}});
    co_await send_(std::move(event));
  } else if (type == MessageType::TERMINAL_CLOSE_REQUEST) {
    co_await close(std::move(message));
  } else {
    terminal_log().warning("Received invalid message type '{}'", message.type());
  }
}

asio::awaitable<void> Terminal::close(std::optional<Message> close_request) {
  if (closing_) co_return;
  terminal_log().info("Close terminal");
  // Set before the first co_await, so that the reader, the idle watch and a close request cannot
  // run the steps below twice.
  closing_ = true;
  // remove_terminal may drop the registry's reference, so this one keeps the object alive to the
  // end.
  auto self = shared_from_this();
  std::optional<std::string> failure;
  try {
    if (!close_event_sent_) {
      close_event_sent_ = true;
      types::Map fields;
      // Null when the terminal closes without a request, for instance after the shell's exit or an
      // idle timeout.
      fields.insert_or_assign("ref_id", close_request ? types::Value(std::string(close_request->id())) : types::Value());
      Message event = reply(MessageType::TERMINAL_CLOSE_EVENT, std::move(fields));
      co_await send_(std::move(event));
    }
  } catch (const std::exception& error) {
    // Noted and not rethrown: the shell must be ended even if the event could not be sent.
    failure = error.what();
  }
  // Done before the wait for the shell's end, so an open request arriving meanwhile creates a new
  // terminal instead of reusing this one.
  remove_terminal(terminal_id_);
  if (pty_) {
    try {
      co_await pty_->stop();
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (failure) terminal_log().error("Failed to close terminal {}: {}", terminal_id_, *failure);
  // The reader still holds its own reference to the terminal's state until its read ends.
  pty_.reset();
}

// The returned shared pointer keeps the terminal valid even if it is removed right afterwards.
std::shared_ptr<Terminal> find_terminal(const std::string& terminal_id) {
  std::lock_guard lock(terminal_registry_lock());
  auto found = terminal_registry().find(terminal_id);
  return found == terminal_registry().end() ? nullptr : found->second;
}

void remove_terminal(const std::string& terminal_id) {
  std::lock_guard lock(terminal_registry_lock());
  terminal_registry().erase(terminal_id);
}

asio::awaitable<void> stop_running_terminals() {
  std::vector<std::shared_ptr<Terminal>> terminals;
  {
    // The lock ends with this block. Held during close it would deadlock, since remove_terminal
    // locks the same mutex.
    std::lock_guard lock(terminal_registry_lock());
    for (const auto& entry : terminal_registry()) terminals.push_back(entry.second);
  }
  for (const auto& terminal : terminals) co_await terminal->close();
  // The registry outlives the loop that the terminals' descriptors belong to: they leave it now,
  // on that loop, not at the process's exit.
  std::lock_guard lock(terminal_registry_lock());
  for (const auto& terminal : terminals) {
    // close returns at once for a terminal that another task is already closing, so an entry may
    // still be there. Comparing the object spares a newer terminal with the same id.
    std::erase_if(terminal_registry(), [&](const auto& entry) { return entry.second == terminal; });
  }
}

asio::awaitable<void> process_messagebus_message(Message message, SendMessage send, RunnerAddress address) {
  const std::string terminal_id = terminal_id_of(message);
  const auto type = message_type_from_text(message.type());
  std::shared_ptr<Terminal> terminal = find_terminal(terminal_id);
  // Noted before the open branch can assign terminal; it selects the wording of the error text.
  const bool existed = terminal != nullptr;
  std::optional<std::string> failure;
  try {
    if (type == MessageType::TERMINAL_OPEN_REQUEST) {
      if (!terminal) {
        terminal = std::make_shared<Terminal>(message, send, address);
        {
          // Registered before start is awaited, so a second open request that arrives during the
          // start reuses this terminal instead of creating another.
          std::lock_guard lock(terminal_registry_lock());
          terminal_registry()[terminal_id] = terminal;
        }
        co_await terminal->start();
      } else {
        co_await terminal->reuse(message);
      }
    } else if (!terminal) {
      throw std::runtime_error(fmt::format("Terminal {} not found", terminal_id));
    } else if (type == MessageType::TERMINAL_DATA_WRITE || type == MessageType::TERMINAL_RESIZE_REQUEST ||
               type == MessageType::TERMINAL_CLOSE_REQUEST) {
      co_await terminal->process_message(message);
    } else {
      throw exceptions::ValueError(fmt::format("Invalid message type {} received", message.type()));
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure) co_return;
  terminal_log().warning("Failed to process {}: {}", message.debug_form(), *failure);
  Message error =
      terminal_error(message, address, (existed ? "Terminal error: " : "Failed to create new terminal: ") + *failure);
  co_await send(std::move(error));
  // Looked up again because the terminal may have left the registry by now. A failure in any
  // message for a registered terminal therefore closes it.
  if (auto registered = find_terminal(terminal_id)) co_await registered->close();
}

}  // namespace kelm::messagebus::terminal
