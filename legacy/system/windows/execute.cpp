// Command execution of the Windows layer: the child starts through the facade with pipes, which
// are read without blocking until the child has ended.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/system/subprocess_environment.hpp"
#include "common/utils/text_encoding.hpp"
#include "legacy/system/windows/windows.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system::windows {
namespace {

using util::general_logger;

// Releases the handles of a child started by `execute` once, whatever way the call ends.
class ChildHandles {
 public:
  // Absent pipes are skipped, so a stream the child inherited leaves nothing here to close.
  ChildHandles(WinApi& api, const ChildProcess& child) : api_(api) {
    for (const Handle handle : {child.process.process, child.process.thread}) handles_.push_back(handle);
    for (const auto& pipe : {child.stdin_pipe, child.stdout_pipe, child.stderr_pipe}) {
      if (pipe) handles_.push_back(*pipe);
    }
  }
  ~ChildHandles() {
    for (const Handle handle : handles_) close(handle);
  }
  ChildHandles(const ChildHandles&) = delete;
  ChildHandles& operator=(const ChildHandles&) = delete;

  // Closes one of the handles now.
  void close_now(Handle handle) {
    // Taking the handle off the list first keeps the destructor from closing it a second time,
    // even when this close fails.
    std::erase(handles_, handle);
    close(handle);
  }

 private:
  void close(Handle handle) {
    // This also runs from the destructor, where an escaping exception would end the program, so a
    // failed close is just logged.
    try {
      api_.close_handle(handle);
    } catch (const std::exception& error) {
      general_logger().debug("Failed to close handle {}: {}", handle, error.what());
    }
  }

  WinApi& api_;
  std::vector<Handle> handles_;
};

std::string from_code_page_850(std::string_view bytes) { return utils::decode_text(bytes, "cp850", "replace"); }

// The output split at line feeds, decoded, without carriage returns and without the empty piece
// after a final line feed.
std::vector<std::string> output_lines(std::string_view output) {
  // Splitting comes before decoding, which is sound because code page 850 uses one byte per
  // character and a line feed can't be part of another one. "a\r\nb" gives "a" and "b".
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = output.find('\n', start);
    std::string line = from_code_page_850(output.substr(start, end == std::string_view::npos ? end : end - start));
    std::erase(line, '\r');
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The loop pushes at least one piece, so back() is valid. Empty output gives one empty piece and
  // ends as no lines; "a\n\n" gives "a" and one empty line.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

// Joins the arguments so that the C runtime's splitting rules give back the same list. An empty
// argument is written as a pair of quotation marks, as it would otherwise vanish.
std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    // Counts a run of backslashes not yet written, since the character after the run decides how
    // many are needed. For a\"b the run is 1, so 2 * 1 + 1 = 3 backslashes go before the quotation
    // mark.
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count literally unless a quotation mark follows them.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // In a quoted argument the closing quotation mark follows, so a trailing run is doubled to
    // keep that mark from being escaped. Unquoted, the run stays as it is.
    line.append(quote ? 2 * backslashes : backslashes, '\\');
    if (quote) line += '"';
  }
  return line;
}

// With getHandle the child is handed over at once; otherwise it is polled until it ends, fails or
// times out, and its output and exit code are then judged. Failures in starting or watching the
// child leave as ExecuteError.
WindowsSystem::Execution WindowsSystem::execute(const Command& cmd, const ExecuteOptions& options) const {
  const std::string shown = command_repr(cmd);
  const auto* text = std::get_if<std::string>(&cmd);
  std::string line = text != nullptr ? *text : windows_command_line(std::get<std::vector<std::string>>(cmd));
  if (options.shell) line = fmt::format("{} /c \"{}\"", api_->environment_variable("COMSPEC").value_or("cmd.exe"), line);
  Environment environment = kelm::system::get_subprocess_environment();
  // The caller's variables are laid over the base environment, so they win where a name occurs in
  // both.
  for (const auto& [name, value] : options.env) environment[name] = value;
  general_logger().info("Executing: {}", shown);

  const auto failed = [&shown](std::int64_t number, const std::string& what) {
    return ExecuteError(number, fmt::format("Command '{}' failed:\n{}", shown, what));
  };
  std::string output;
  std::int64_t exit_code = 0;
  try {
    // Returning before a ChildHandles exists leaves the handles open for the caller. The timeout
    // and exit code checks below don't apply in this mode.
    if (options.getHandle) {
      const ErrorStream stderr_mode = options.captureStderr ? ErrorStream::join : ErrorStream::inherit;
      return Execution{{}, api_->create_child_process(line, environment, ChildStdio{true, true, stderr_mode})};
    }
    const ChildProcess child = api_->create_child_process(
        line, environment,
        ChildStdio{!options.stdin_data.empty(), true, options.captureStderr ? ErrorStream::pipe : ErrorStream::inherit});
    // Built right after the child is created, so that a throw from any later step still closes the
    // handles.
    ChildHandles handles(*api_, child);
    // The pipe exists just when there is input to send. Closing it after the write gives the child
    // its end of input.
    if (child.stdin_pipe) {
      api_->write_file(*child.stdin_pipe, options.stdin_data);
      handles.close_now(*child.stdin_pipe);
    }
    const auto start = std::chrono::steady_clock::now();
    while (true) {
      // The state is taken before the pipes are read. Output written just before the child ended
      // is thus still picked up in the last round; with the order reversed, it could be lost.
      const bool ended = api_->wait_for_single_object(child.process.process, 0) == WAIT_OBJECT_0;
      if (child.stdout_pipe) output += api_->read_available(*child.stdout_pipe);
      if (child.stderr_pipe) {
        const std::string error_output = api_->read_available(*child.stderr_pipe);
        if (!error_output.empty() && options.exitOnStderr) {
          throw failed(0, fmt::format("Command '{}' failed: {}", shown, from_code_page_850(error_output)));
        }
        output += error_output;
      }
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      // A timeout of 0 or less means no limit. The check precedes the break, so a child found
      // ended in a round past the limit still counts as timed out.
      if (options.timeout > 0 && elapsed.count() >= static_cast<double>(options.timeout)) {
        try {
          api_->terminate_process(child.process.process, 1);
        } catch (const std::exception&) {
        }
        throw failed(0, fmt::format("Command '{}' timed out atfer {} seconds", shown, elapsed.count()));
      }
      if (ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached only after the wait has reported the end, so this is the final exit code.
    exit_code = api_->get_exit_code_process(child.process.process);
  } catch (const ExecuteError&) {
    // Errors built above already have their final text and must not be wrapped again by the
    // handlers below.
    throw;
  } catch (const WindowsError& error) {
    throw failed(error.winerror(), error.what());
  } catch (const kelm::system::SystemError& error) {
    throw failed(0, error.what());
  }
  const std::vector<std::string> lines = output_lines(output);
  for (const std::string& piece : lines) general_logger().debug(">>> {}", piece);
  general_logger().debug("Exit code: {}", exit_code);
  // The decoded lines become part of the error text, so the caller sees what the child printed
  // before it failed.
  if (!exit_code_accepted(exit_code, options.ignoreExitCode)) {
    throw ExecuteError(exit_code, fmt::format("Command '{}' failed ({}):\n{}", shown, exit_code, fmt::join(lines, "\n")));
  }
  return Execution{lines, std::nullopt};
}

}  // namespace kelm::legacy::system::windows
