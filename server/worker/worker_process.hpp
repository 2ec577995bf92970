#pragma once
// Worker processes. The manager starts each worker as a new process of the daemon's executable
// (never a fork of the multi-threaded manager), with the worker marker on its command line and
// the read end of a pipe as descriptor 3. On the pipe it writes one MessagePack map: the worker
// record, the manager's command-line words, all its option values and its pid. The worker reads the map
// before any thread starts, takes the values over instead of parsing, and serves HTTPS on its own
// listening socket (SO_REUSEPORT on the common address and port) until SIGTERM.
//
// The `WorkerServer` runs on the worker's main thread: one event loop for every connection and
// task, and a pool of `executor-workers` threads for blocking work.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/system/process.hpp"
#include "common/types/value.hpp"
#include "server/application/app.hpp"
#include "server/redis/redis_access.hpp"
#include "server/worker/worker_info.hpp"

namespace boost::asio {
class io_context;
}

namespace vozarerid::appstate {
class AppStateManager;
}

namespace vozarerid::config {
class Config;
}

namespace vozarerid::http {
class HttpServer;
class SharedAddressCounts;
class SharedTicketKeys;
}

namespace vozarerid::metrics {
class MetricsRegistry;
class WorkerMetricsCollector;
}

namespace vozarerid::worker {

// What the manager hands a new worker.
struct WorkerStart {
  WorkerInfo worker;
  std::vector<std::string> args;
  kelm::types::Map config_items;
  // The manager that started the worker, its parent; 0: none to watch (tests).
  pid_t manager_pid = 0;
  // Whether the daemon's table of connections per address comes as the descriptor after the
  // start data's.
  bool address_counts = false;
  // Whether the daemon's TLS session ticket keys come as the next descriptor.
  bool ticket_keys = false;
};

std::string encode_worker_start(const WorkerStart& start);
// kelm::exceptions::ValueError for data that is no such map.
WorkerStart decode_worker_start(std::string_view data);

// Manager side: starts a new process of `executable` for `worker`, hands it the start data and
// sets the worker's pid. std::runtime_error "Failed to start server process" when the process has
// no pid; the launcher's errors when it cannot start. The worker's signal on the end of its
// parent comes when the starting thread ends: the manager starts workers from its main thread.
// With `address_counts`, the worker counts its connections in the row of its number there, which
// is cleared first.
kelm::system::Popen start_server_process(Worker& worker, const std::vector<std::string>& args,
                                         const kelm::types::Map& config_items, const std::string& executable,
                                         http::SharedAddressCounts* address_counts = nullptr,
                                         http::SharedTicketKeys* ticket_keys = nullptr);

class WorkerServer;
// Adds the daemon's middleware, routes and the application's start-up, shutdown and reload steps to
// a worker's application. Given by the composition root, since the routes reach the backend, which
// lies above the worker. What it returns (the session layer) is kept until the serving has ended.
using AppAssembly = std::function<std::shared_ptr<void>(application::VozareridApp& app, WorkerServer& server,
                                                        const Worker& worker,
                                                        appstate::AppStateManager& app_state)>;

// What a worker process is built from; the composition root makes it once per process.
struct WorkerServices {
  // The process's options (taken over from the manager); a SIGHUP re-reads them.
  config::Config& config;
  redis::RedisAccess redis;
  AppAssembly assemble_app;
  // The message counters of the process's bus connections, for its metrics; none: not counted.
  std::function<std::uint64_t()> bus_messages_sent;
  std::function<std::uint64_t()> bus_messages_received;
  // The process's metrics registry, which the worker's collector writes through; none: one built
  // from the options.
  std::shared_ptr<const metrics::MetricsRegistry> metrics;
};

// The first steps of a worker process, before any thread starts: the thread list, the heap
// settings, and the start data waiting on descriptor `start_fd` with the options it carries,
// which become the process's options. The worker gets SIGTERM when its manager ends, however it
// ends. None (after a message on standard error) for unreadable start data, or when the manager
// has already ended.
struct WorkerBoot {
  WorkerStart start;
  std::vector<std::string> threads;
  std::shared_ptr<http::SharedAddressCounts> address_counts;
  std::shared_ptr<http::SharedTicketKeys> ticket_keys;
};
std::optional<WorkerBoot> boot_worker(int start_fd = kelm::system::kPassedDescriptor);
// The rest of a worker's life; returns the process's exit code.
int run_worker(const WorkerBoot& boot, const WorkerServices& services);

// The server of a worker process.
class WorkerServer {
 public:
  WorkerServer(boost::asio::io_context& loop, std::shared_ptr<Worker> worker, application::VozareridApp& app,
               config::Config& config, redis::RedisAccess redis,
               std::shared_ptr<http::SharedAddressCounts> address_counts = nullptr,
               const WorkerServices* services = nullptr,
               std::shared_ptr<http::SharedTicketKeys> ticket_keys = nullptr);
  ~WorkerServer();
  WorkerServer(const WorkerServer&) = delete;
  WorkerServer& operator=(const WorkerServer&) = delete;

  // How long `close_connections` waits; the time between its checks.
  std::chrono::milliseconds connection_close_wait{5000};

  // Serves on the bound socket until `exit` and returns after the shutdown: writes the worker
  // record, starts the background tasks, runs the application's start-up, accepts connections;
  // the record is deleted in any case.
  boost::asio::awaitable<void> serve(int socket_fd);
  // Begins the exit (SIGTERM): graceful the first time, forced the second time.
  void exit();
  bool exiting() const { return exiting_; }
  bool force_exit() const { return force_exit_; }

  std::size_t get_connection_count() const;
  // Shuts every open connection down except those whose client address lies in one of the
  // networks; with `wait`, waits up to `connection_close_wait` for them to be gone.
  boost::asio::awaitable<void> close_connections(std::optional<std::vector<std::string>> address_exceptions,
                                                 bool wait = true);
  // The SIGHUP handler: re-reads the options and applies them to new connections, re-initialises
  // logging, runs `sighup_handlers` and trims the heap.
  void handle_sighup();
  // Run in order by each SIGHUP on the event loop (the application's reloads); they must not block.
  std::vector<std::function<void()>> sighup_handlers;
  // An application-state change: maintenance closes the connections outside its exceptions; the
  // record then shows the state's type. An accomplished state changes nothing.
  boost::asio::awaitable<void> on_app_state_change(std::string type, bool accomplished,
                                                   std::vector<std::string> address_exceptions);

  http::HttpServer& http_server();
  metrics::WorkerMetricsCollector& metrics_collector();
  // The pool for blocking work (run_blocking).
  boost::asio::any_io_executor blocking_executor() const;
  // Cancels the background tasks and waits until the pool's queued and running jobs have finished
  // and its threads have ended. Called again, it does nothing more.
  void stop_blocking_work();

 private:
  struct Tasks;
  boost::asio::awaitable<void> write_record();
  boost::asio::awaitable<void> delete_record();
  boost::asio::awaitable<void> memory_cleanup_task();
  boost::asio::awaitable<void> record_renewal_task();
  boost::asio::awaitable<void> shutdown();
  // Sleeps `seconds` in steps of one second; false when the server began to exit meanwhile.
  boost::asio::awaitable<bool> sleep_unless_exiting(int seconds);

  boost::asio::io_context& loop_;
  std::shared_ptr<Worker> worker_;
  application::VozareridApp& app_;
  config::Config& config_;
  redis::RedisAccess redis_;
  std::unique_ptr<Tasks> tasks_;
  std::unique_ptr<http::HttpServer> server_;
  std::unique_ptr<metrics::WorkerMetricsCollector> metrics_;
  bool exiting_ = false;
  bool force_exit_ = false;
};

// Gives free heap memory back to the operating system, unless option development-options of
// `config` holds "no-memory-cleanup".
void memory_cleanup(const config::Config& config);

}  // namespace vozarerid::worker
