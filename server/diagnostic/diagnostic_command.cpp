#include "server/diagnostic/diagnostic_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "common/logging/console_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/system/privileges.hpp"
#include "server/config/config.hpp"
#include "server/logging/init_logging.hpp"
#include "server/redis/redis_access.hpp"
#include "server/utils/switch_user.hpp"

namespace vozarerid::diagnostic {
namespace {

namespace fs = std::filesystem;

kelm::logging::KELMLogger& command_log() { return kelm::logging::get_logger("vozarerid.diagnostic"); }

constexpr std::string_view kInterrupted = "Generation of diagnostic data interrupted";

// The write end of the pipe on which the SIGINT handler wakes the interrupt watcher.
int g_interrupt_pipe = -1;

extern "C" void on_diagnostic_interrupt(int) {
  const char byte = 1;
  ssize_t ignored = ::write(g_interrupt_pipe, &byte, 1);
  (void)ignored;
}

void print_error(kelm::logging::Console& console, const std::string& text) {
  console.set_quiet(false);
  console.print("[bold][red]" + kelm::logging::escape_markup(text) + "[/red][/bold]");
}

// Ends the process with 2 when SIGINT arrives while it lives: the handler only writes to a pipe,
// and a thread of its own logs and prints the interruption, which may happen at any point of the
// blocking gathering (a command, a database read, the health check).
class InterruptWatcher {
 public:
  explicit InterruptWatcher(kelm::logging::Console& console) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    g_interrupt_pipe = fds[1];
    struct sigaction action {};
    action.sa_handler = on_diagnostic_interrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
    thread_ = std::thread([this, &console] {
      char byte = 0;
      while (::read(read_end_, &byte, 1) < 0 && errno == EINTR) {
      }
      if (byte != 1) return;  // closed: the command has ended
      command_log().error("{}", kInterrupted);
      print_error(console, std::string(kInterrupted));
      std::fflush(nullptr);
      ::_exit(2);
    });
  }
  ~InterruptWatcher() {
    if (read_end_ < 0) return;
    ::sigaction(SIGINT, &previous_, nullptr);
    const int write_end = g_interrupt_pipe;
    g_interrupt_pipe = -1;
    const char byte = 0;
    ssize_t ignored = ::write(write_end, &byte, 1);
    (void)ignored;
    thread_.join();
    ::close(write_end);
    ::close(read_end_);
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  int read_end_ = -1;
  struct sigaction previous_ {};
  std::thread thread_;
};

// The report gathered on a loop of its own, its blocking sections on one pool thread.
kelm::types::Map gather_report(const DiagnosticServices& services) {
  boost::asio::io_context loop;
  boost::asio::thread_pool pool(1);
  std::exception_ptr failure;
  kelm::types::Map report;
  boost::asio::co_spawn(loop, get_diagnostic_data(services, pool.get_executor()),
                        [&](std::exception_ptr error, kelm::types::Map result) {
                          failure = error;
                          report = std::move(result);
                        });
  loop.run();
  pool.join();
  if (failure) std::rethrow_exception(failure);
  return report;
}

}  // namespace

void switch_to_run_as_user(const config::Config& config) {
  const auto run_as_user = config.get_optional_string("run_as_user");
  if (::geteuid() != 0 || !run_as_user || run_as_user->empty() || *run_as_user == kelm::system::current_login_name()) {
    return;
  }
  try {
    utils::switch_to_user(*run_as_user);
  } catch (const std::exception& error) {
    command_log().debug("Failed to switch to user {}: {}", *run_as_user, error.what());
  }
}

int diagnostic_data_main(const config::Config& config, const redis::RedisAccess& redis,
                         const std::function<DiagnosticServices()>& build_services) {
  auto console = std::make_shared<kelm::logging::Console>();
  console->set_quiet(config.get_bool("quiet"));
  InterruptWatcher interrupts(*console);
  std::optional<fs::path> file;
  try {
    {
      const kelm::logging::Console::Status spinner(*console, "Generating diagnostic data");
      logging::init_logging(config, redis, "local");
      switch_to_run_as_user(config);
      const auto target = config.get_optional_string("target");
      const std::string default_name = data_filename(std::time(nullptr));
      fs::path path = fs::absolute(target && !target->empty() ? fs::path(*target) : fs::path(default_name));
      if (fs::is_directory(path)) path /= default_name;
      file = path.lexically_normal();
      const kelm::types::Map report = gather_report(build_services());
      const std::string bytes = encode_report(report, *file);
      std::ofstream out(*file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) throw std::runtime_error(fmt::format("Could not write '{}'", file->string()));
    }
    console->print(fmt::format("Diagnostic data file '{}' successfully created.",
                               kelm::logging::escape_markup(file->string())));
    return 0;
  } catch (const std::exception& error) {
    const std::string text = file ? fmt::format("Failed to create diagnostic data file '{}': {}", file->string(), error.what())
                                  : fmt::format("Failed to create diagnostic data file: {}", error.what());
    command_log().exception("{}", text);
    print_error(*console, text);
    return 1;
  }
}

}  // namespace vozarerid::diagnostic
