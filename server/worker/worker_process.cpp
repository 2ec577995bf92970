/*
 * Starts worker processes for a manager and runs a worker inside the new process.
 * start_server_process() spawns the executable and sends the encoded start data through a pipe; in
 * the child, boot_worker() reads it and sets up the configuration, and run_worker() builds the
 * event loop, the application and a WorkerServer. WorkerServer::serve() then spans the worker's
 * life: Redis record, background tasks, start-up, listening, shutdown. SIGTERM sets the `exiting_`
 * and `force_exit_` flags, which the coroutines on the loop poll. Blocking jobs run on a separate
 * pool that must be joined before what they use is destroyed.
 */
#include "server/worker/worker_process.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/network.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/config/config.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"
#include "server/http/shared_address_counts.hpp"
#include "server/http/shared_ticket_keys.hpp"
#include "server/logging/init_logging.hpp"
#include "server/messagebus/identities.hpp"
#include "server/metrics/collectors.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "common/async/background_tasks.hpp"

namespace vozarerid::worker {
namespace {

namespace asio = boost::asio;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.worker"); }

constexpr int kMemoryCleanupInterval = 120;
// Blocks up to this size come from the heap, not from mappings of their own: bus messages (file
// chunks of 256 KiB, several copies in flight) would otherwise be page-faulted in and unmapped
// one by one, each unmap interrupting every thread of the worker.
constexpr int kHeapMmapThreshold = 4 << 20;
// Free heap top kept between the memory clean-ups, which hand everything free back.
constexpr int kHeapTrimThreshold = 64 << 20;
// Half of the expiry, 60 / 2 = 30 seconds, so that a renewal comes before the record runs out.
constexpr int kRecordRenewalInterval = kWorkerRecordExpiry / 2;

// Reads up to end of file, which a pipe reports after its last write end is closed; until then
// this blocks. A read interrupted by a signal is repeated.
std::string read_all(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("Failed to read the worker start data: {}", std::strerror(errno)));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// A write may take just a part of the data, so what was taken is cut off the front and the rest is
// written in the next round. Data larger than the pipe's buffer blocks here until the child reads.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("Failed to hand the start data to the worker: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The names of the threads of this process ("/proc/self/task/<tid>/comm").
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kelm::utils::fixed_path("/proc/self/task"), ec)) {
    // The thread id stays as the name if `comm` cannot be read, for instance because the thread
    // has ended; the entry still counts, and run_worker() checks the number of entries.
    std::string name = entry.path().filename().string();
    if (FILE* file = std::fopen((entry.path() / "comm").c_str(), "r")) {
      char buffer[64] = {};
      if (std::fgets(buffer, sizeof buffer, file) != nullptr) name = buffer;
      std::fclose(file);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

// The keys are the ones decode_worker_start() looks up. Descriptors are not in the data:
// `address_counts` and `ticket_keys` are flags that say whether the child was given one of each.
std::string encode_worker_start(const WorkerStart& start) {
  List args;
  for (const auto& arg : start.args) args.emplace_back(arg);
  return kelm::utils::msgpack_encode(
      Value(Map{{"worker", start.worker.to_map()},
                {"args", std::move(args)},
                {"config", start.config_items},
                {"manager_pid", std::int64_t{start.manager_pid}},
                {"address_counts", start.address_counts},
                {"ticket_keys", start.ticket_keys}}));
}

WorkerStart decode_worker_start(std::string_view data) {
  const Value value = kelm::utils::msgpack_decode(data);
  try {
    WorkerStart start;
    const Map& map = value.as_map();
    start.worker = WorkerInfo::from_map(map.at("worker").as_map());
    for (const auto& arg : map.at("args").as_list()) start.args.push_back(arg.as_string());
    start.config_items = map.at("config").as_map();
    // These three may be absent and then keep the defaults of WorkerStart; the fields before them
    // are required.
    if (const Value* manager = map.find("manager_pid")) start.manager_pid = static_cast<pid_t>(manager->as_int());
    if (const Value* counts = map.find("address_counts")) start.address_counts = counts->as_bool();
    if (const Value* keys = map.find("ticket_keys")) start.ticket_keys = keys->as_bool();
    return start;
  } catch (const kelm::exceptions::ValueError&) {
    throw;
  } catch (const std::exception& error) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid worker start data: {}", error.what()));
  }
}

// Spawns the worker, sets `worker.pid` and returns the process. The child finds its descriptors by
// position, so their order in `pass_fds` is fixed: the pipe's read end, then the address counts if
// used, then the ticket keys if used. boot_worker() relies on the same order. Both shared objects
// may be null and stay with the caller.
kelm::system::Popen start_server_process(Worker& worker, const std::vector<std::string>& args,
                                         const kelm::types::Map& config_items, const std::string& executable,
                                         http::SharedAddressCounts* address_counts,
                                         http::SharedTicketKeys* ticket_keys) {
  int fds[2];
  // Close-on-exec keeps both ends out of other processes started from here. A copy of the write
  // end in another process would hold off the end of file that read_all() waits for in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(fmt::format("Failed to start server process: {}", std::strerror(errno)));
  }
  kelm::system::ProcessOptions options;
  options.args = {executable, std::string(kWorkerProcessMarker), worker.id()};
  options.pass_fds = {fds[0]};
  // A worker whose number has no row runs without the counts. The flag, the descriptor and the
  // clearing follow `counted` together, so the child does not look for a descriptor it was not
  // given.
  const bool counted = address_counts != nullptr && http::SharedAddressCounts::has_row(worker.worker_num);
  if (counted) {
    // Done before the process exists, so that the clearing cannot wipe counts of the new worker.
    address_counts->clear_row(worker.worker_num);
    options.pass_fds.push_back(address_counts->fd());
  }
  if (ticket_keys != nullptr) options.pass_fds.push_back(ticket_keys->fd());
  std::optional<kelm::system::Popen> process;
  try {
    process.emplace(std::move(options));
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[0]);
  if (process->pid() <= 0) {
    ::close(fds[1]);
    throw std::runtime_error("Failed to start server process");
  }
  worker.pid = process->pid();
  // A child that died before reading gives EPIPE, not SIGPIPE: the manager ignores SIGPIPE.
  try {
    // The parent's read end is closed by now, so a dead child makes the write fail instead of
    // blocking. Closing the write end afterwards is what lets the child's read_all() return.
    write_all(fds[1], encode_worker_start(WorkerStart{worker, args, config_items, ::getpid(), counted, ticket_keys != nullptr}));
  } catch (const std::exception& error) {
    // Logged and not thrown: the process exists and the caller must still get it. A child left
    // with cut-off data fails to decode it in boot_worker().
    log().warning("{}: {}", worker.to_string(), error.what());
  }
  ::close(fds[1]);
  return std::move(*process);
}

void memory_cleanup(const config::Config& config) {
  const auto options = config.get_string_list("development_options");
  if (std::find(options.begin(), options.end(), "no-memory-cleanup") != options.end()) {
    log().debug("Skipping memory cleanup");
    return;
  }
  log().debug("Running memory cleanup");
  ::malloc_trim(0);
}

struct WorkerServer::Tasks {
  explicit Tasks(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
  std::vector<std::shared_ptr<kelm::async::BackgroundTask>> background;
};

WorkerServer::WorkerServer(asio::io_context& loop, std::shared_ptr<Worker> worker, application::VozareridApp& app,
                           config::Config& config, redis::RedisAccess redis,
                           std::shared_ptr<http::SharedAddressCounts> address_counts, const WorkerServices* services,
                           std::shared_ptr<http::SharedTicketKeys> ticket_keys)
    : loop_(loop), worker_(std::move(worker)), app_(app), config_(config), redis_(std::move(redis)) {
  // A pool without threads would leave its jobs waiting for good, so a setting of 0 or less
  // becomes 1.
  const auto threads = std::max<std::int64_t>(config_.get_int("executor_workers"), 1);
  tasks_ = std::make_unique<Tasks>(static_cast<std::size_t>(threads));
  auto settings = http::http_server_settings(config_);
  if (address_counts) {
    settings.address_counts = std::move(address_counts);
    settings.address_counts_row = static_cast<std::size_t>(worker_->worker_num);
  }
  settings.ticket_keys = std::move(ticket_keys);
  server_ = std::make_unique<http::HttpServer>(loop_, app_, std::move(settings));
  metrics::WorkerMetricsCollector::Sources sources{
      .connections = [this] { return get_connection_count(); }, .messages_sent = {}, .messages_received = {}};
  if (services != nullptr) {
    sources.messages_sent = services->bus_messages_sent;
    sources.messages_received = services->bus_messages_received;
  }
  auto registry = services != nullptr ? services->metrics : nullptr;
  if (!registry) registry = metrics::make_metrics_registry(config_, redis_);
  metrics_ = std::make_unique<metrics::WorkerMetricsCollector>(
      metrics::CollectorSettings{redis_, std::move(registry), config_.get_bool("collect_metrics"),
                                 config_.get_server_role() == "configserver"},
      worker_->node_name, worker_->worker_num, std::move(sources));
}

WorkerServer::~WorkerServer() { stop_blocking_work(); }

// join() lets queued and running jobs finish, so a job that blocks holds this call. It may run
// twice: StopOrder calls it first and the destructor again, when the pool's threads have already
// ended.
void WorkerServer::stop_blocking_work() {
  for (const auto& task : tasks_->background) task->cancel();
  tasks_->pool.join();
}

http::HttpServer& WorkerServer::http_server() { return *server_; }
metrics::WorkerMetricsCollector& WorkerServer::metrics_collector() { return *metrics_; }
asio::any_io_executor WorkerServer::blocking_executor() const { return tasks_->pool.get_executor(); }
std::size_t WorkerServer::get_connection_count() const { return app_.connections.size(); }

// HSET sets no expiry on a new key, so EXPIRE goes in the same pipeline; without it the record of
// a worker that died would stay. For worker 2 on node1 with prefix site1 the key is
// site1:state:workers:node1:2.
asio::awaitable<void> WorkerServer::write_record() {
  auto client = co_await redis_.async_client();
  const std::string key = worker_->redis_state_key(redis_);
  auto pipeline = client.pipeline();
  redis::Command hset("HSET", key);
  for (const auto& [field, value] : worker_->redis_record()) {
    hset.arg(field);
    hset.arg(value.as_string());
  }
  pipeline.add(std::move(hset));
  pipeline.command("EXPIRE", key, kWorkerRecordExpiry);
  co_await pipeline.execute();
}

asio::awaitable<void> WorkerServer::delete_record() {
  auto client = co_await redis_.async_client();
  const std::string key = worker_->redis_state_key(redis_);
  co_await client.command("DEL", key);
}

// Sleeps in steps of one second, so an exit is noticed within about a second and not after the
// full interval of 120 or 30. The result is false when the worker is exiting, which ends the
// calling loop.
asio::awaitable<bool> WorkerServer::sleep_unless_exiting(int seconds) {
  asio::steady_timer timer(loop_);
  for (int i = 0; i < seconds && !exiting_; ++i) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return !exiting_;
}

asio::awaitable<void> WorkerServer::memory_cleanup_task() {
  // g++ 12 miscompiles co_await inside a loop condition.
  for (;;) {
    const bool go_on = co_await sleep_unless_exiting(kMemoryCleanupInterval);
    if (!go_on) break;
    // Connections opened for a burst would otherwise stay open for the life of the worker.
    redis::pool_disconnect_connections();
    memory_cleanup(config_);
  }
}

// Prolongs the record's life instead of rewriting it. EXPIRE answers 0 when the key does not
// exist, and the record is then written in full. A failed beat is logged and the loop goes on.
asio::awaitable<void> WorkerServer::record_renewal_task() {
  for (;;) {
    const bool go_on = co_await sleep_unless_exiting(kRecordRenewalInterval);
    if (!go_on) break;
    try {
      auto client = co_await redis_.async_client();
      const std::string key = worker_->redis_state_key(redis_);
      const redis::Reply renewed = co_await client.command("EXPIRE", key, kWorkerRecordExpiry);
      // Gone with Redis's data (a flush, a restart without persistence): the manager and the
      // application state need it, so it is written again.
      if (renewed.integer == 0) {
        log().warning("{} record missing in redis, writing it again", worker_->to_string());
        co_await write_record();
      }
    } catch (const boost::system::system_error& error) {
      // This is how a cancelled wait or command reports itself, and it must leave the loop;
      // swallowed, it would be logged as a Redis failure and the loop would go on.
      if (error.code() == asio::error::operation_aborted) throw;
      log().error("{} failed to renew its record: {}", worker_->to_string(), error.what());
    } catch (const std::exception& error) {
      // Redis away: the next beat tries again.
      log().error("{} failed to renew its record: {}", worker_->to_string(), error.what());
    }
  }
}

// Runs the worker from its record to the end of its shutdown and takes over `socket_fd`. The
// clean-up after the try block runs on success and on failure, and the first failure is rethrown
// last.
asio::awaitable<void> WorkerServer::serve(int socket_fd) {
  std::exception_ptr failure;
  bool app_started = false;
  bool shut_down = false;
  try {
    co_await write_record();
    tasks_->background.push_back(kelm::async::create_background_task(memory_cleanup_task(), loop_, "memory_cleanup"));
    tasks_->background.push_back(kelm::async::create_background_task(metrics_->main_loop(), loop_, "worker_metrics"));
    tasks_->background.push_back(kelm::async::create_background_task(record_renewal_task(), loop_, "record_renewal"));
    // Set before the start-up and not after it, so that a start-up that fails half way is still
    // followed by the application's shutdown.
    app_started = true;
    co_await app_.startup();
    server_->listen(socket_fd);
    // The server has the socket now; -1 keeps the close below from closing the same number again,
    // which might by then belong to something else.
    socket_fd = -1;
    asio::steady_timer timer(loop_);
    while (!exiting_) {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_await shutdown();
    shut_down = true;
  } catch (...) {
    // A catch block cannot contain co_await, so the exception is kept and the clean-up follows
    // outside.
    failure = std::current_exception();
  }
  // What a failed start-up (or serving) left running on this loop ends before the loop does.
  if (app_started && !shut_down) {
    try {
      co_await app_.shutdown();
    } catch (const std::exception& error) {
      log().error("{} failed to stop its services: {}", worker_->to_string(), error.what());
    }
  }
  if (socket_fd >= 0) ::close(socket_fd);
  try {
    co_await delete_record();
  } catch (const std::exception& error) {
    log().error("{} failed to delete its record: {}", worker_->to_string(), error.what());
  }
  if (failure) std::rethrow_exception(failure);
}

// The first call asks for an orderly stop, a second one forces it. `force_exit_` is therefore
// decided before `exiting_` is set; the other way round the first call would already force.
void WorkerServer::exit() {
  if (exiting_) force_exit_ = true;
  exiting_ = true;
}

// The order matters: accepting stops first, so that no new connection appears while the open ones
// are closed; then running requests end; and the application's services stop after the requests
// that may use them. The background tasks are cancelled last.
asio::awaitable<void> WorkerServer::shutdown() {
  log().info("Shutting down");
  log().info("Stop accepting new connections");
  server_->stop_accepting();
  co_await close_connections(std::nullopt, !force_exit_);
  asio::steady_timer timer(loop_);
  timer.expires_after(std::chrono::milliseconds(100));
  co_await timer.async_wait(asio::use_awaitable);
  metrics_->stop();
  bool announced = false;
  // No time limit applies here: a request that does not end holds the stop until a second exit()
  // forces it.
  while (server_->active_requests() > 0 && !force_exit_) {
    if (!announced) log().info("Waiting for background tasks to complete");
    announced = true;
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A forced exit waits for no request, but still stops the application's services: their readers
  // and tasks live on this loop and must end before it does.
  co_await app_.shutdown();
  for (const auto& task : tasks_->background) task->cancel();
}

// Asks the connections to close and, with `wait`, waits until they are gone, the time is up or the
// exit is forced. Without a list of exceptions no connection is spared; with one, a client whose
// address lies in a listed network stays.
asio::awaitable<void> WorkerServer::close_connections(std::optional<std::vector<std::string>> address_exceptions,
                                                      bool wait) {
  auto& logger = log();
  logger.info("Closing connections, address exceptions: {}",
              address_exceptions ? fmt::format("[{}]", fmt::join(*address_exceptions, ", ")) : "None");
  std::vector<std::shared_ptr<application::Connection>> kept;
  for (const auto& connection : app_.connections.list()) {
    try {
      bool keep = false;
      if (address_exceptions) {
        for (const auto& network : *address_exceptions) {
          if (kelm::utils::ip_address_in_network(connection->client().host, network)) keep = true;
        }
      }
      if (keep) {
        logger.info("Keeping excluded connection {}", connection->text());
        kept.push_back(connection);
        continue;
      }
      logger.debug("Closing connection: {}", connection->text());
      connection->shutdown();
    } catch (const std::exception& error) {
      logger.warning("Failed to close connection {}: {}", connection->text(), error.what());
    }
  }
  if (!wait) co_return;
  // The list is read anew on each call, so connections opened meanwhile count too. With five open
  // and two kept, the wait is for three.
  auto awaited = [&] {
    std::vector<std::shared_ptr<application::Connection>> open;
    for (const auto& connection : app_.connections.list()) {
      if (std::find(kept.begin(), kept.end(), connection) == kept.end()) open.push_back(connection);
    }
    return open;
  };
  if (auto open = awaited(); !open.empty() && !force_exit_) {
    logger.info("Waiting for {} connections to close (timeout={:.2f} seconds)", open.size(),
                std::chrono::duration<double>(connection_close_wait).count());
    for (const auto& connection : open) logger.debug("Waiting for connection: {}", connection->text());
    const auto deadline = std::chrono::steady_clock::now() + connection_close_wait;
    asio::steady_timer timer(loop_);
    while (!(open = awaited()).empty() && !force_exit_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        logger.notice("Timed out while waiting for connections to close");
        for (const auto& connection : open) logger.notice("Connection was not closed in time: {}", connection->text());
        break;
      }
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  if (!kept.empty()) {
    logger.info("All except {} connections closed", kept.size());
  } else {
    logger.info("All connections closed");
  }
}

void WorkerServer::handle_sighup() {
  log().notice("{} reloading", worker_->to_string());
  // Comes first, as the server settings, the logging and the clean-up below read the reloaded
  // configuration.
  config_.reload();
  try {
    server_->update_settings(http::http_server_settings(config_));
  } catch (const std::exception& error) {
    // The server keeps serving with the settings it has.
    log().error("Keeping the previous server settings: {}", error.what());
  }
  logging::init_logging(config_, redis_, config_.get_string("log_mode"), true);
  for (const auto& handler : sighup_handlers) handler();
  memory_cleanup(config_);
}

asio::awaitable<void> WorkerServer::on_app_state_change(std::string type, bool accomplished,
                                                        std::vector<std::string> address_exceptions) {
  log().notice("{} handling {}", worker_->to_string(), type);
  if (accomplished) co_return;
  if (type == "maintenance") {
    log().info("{} closing all connections", worker_->to_string());
    co_await close_connections(std::move(address_exceptions), true);
  }
  // Follows the closing, so the record shows `maintenance` after the connections are gone or the
  // wait has ended.
  worker_->app_state = type;
  co_await write_record();
}

namespace {

asio::awaitable<void> run_server(WorkerServer& server, int socket_fd) { co_await server.serve(socket_fd); }

// The worker follows the stored application state from its start-up to its shutdown; each new
// state reaches the server (maintenance closes connections, the record shows the state).
void follow_app_state(appstate::AppStateManager& app_state, application::VozareridApp& app, WorkerServer& server) {
  app_state.blocking_executor = server.blocking_executor();
  // The handler refers to `server`, which run_worker() destroys before `app_state`. That holds
  // because StopOrder joins the pool and ends the loop before either goes.
  app_state.register_app_state_handler([&server](const application::AppState& state) -> asio::awaitable<void> {
    std::string type(state.type_text());
    std::vector<std::string> exceptions = state.address_exceptions;
    co_await server.on_app_state_change(std::move(type), state.accomplished, std::move(exceptions));
  });
  app.startup_steps.push_back([&app_state]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    kelm::async::create_background_task(app_state.app_state_manager_task(), executor, "app_state_manager");
  });
  app.shutdown_steps.push_back([&app_state]() -> asio::awaitable<void> {
    app_state.stop_app_state_manager_task(false);
    co_return;
  });
}

// The worker's event loop; its end (`end`) destroys the handlers it still holds, while the loop
// object and the services of its I/O objects remain until it is destroyed.
class WorkerLoop : public asio::io_context {
 public:
  WorkerLoop() : asio::io_context(1) {}
  // shutdown() is protected in asio's execution context, hence the derived class.
  void end() { shutdown(); }
};

// The stop order of a worker, whichever way `run_worker` is left. What runs work stops and is
// joined before anything that work uses is destroyed:
//   1. the loop has stopped running (the serving ended: connections closed, the application's
//      shutdown steps run, the background tasks cancelled);
//   2. the blocking-work pool: its queued and running jobs (logins, backend calls) finish, and its
//      threads are joined;
//   3. the loop's handlers that never ran (the frames of unfinished coroutines, the completions of
//      the pool's jobs) are destroyed;
//   4. then, in the reverse order of their making: the signal set, the application's assembly
//      (sessions, logins, backend), the server, the loop, the application, the application state.
// Declared right after the assembly, so that its destructor runs before the assembly's.
class StopOrder {
 public:
  StopOrder(WorkerServer& server, WorkerLoop& loop) : server_(server), loop_(loop) {}
  StopOrder(const StopOrder&) = delete;
  StopOrder& operator=(const StopOrder&) = delete;
  ~StopOrder() {
    loop_.stop();
    server_.stop_blocking_work();
    loop_.end();
  }

 private:
  WorkerServer& server_;
  WorkerLoop& loop_;
};

}  // namespace

int run_worker(const WorkerBoot& boot, const WorkerServices& services) {
  // The threads the process had when it began, before its configuration was read (the
  // configuration may resolve host names on short-lived threads of its own).
  const std::vector<std::string>& threads = boot.threads;
  auto worker = std::make_shared<Worker>(boot.start.worker);
  worker->pid = ::getpid();
  config::Config& config = services.config;
  logging::init_logging(config, services.redis, config.get_string("log_mode"), true);
  auto& logger = log();
  logger.notice("{} started", worker->to_string());
  int exit_code = 0;
  try {
    if (threads.size() > 1) {
      throw std::runtime_error(fmt::format("{} was forked with multiple threads: {}.", worker->to_string(),
                                           fmt::join(threads, ", ")));
    }
    // Below, SIGINT is ignored because Ctrl-C in a terminal reaches the whole foreground process
    // group, while the worker stops by SIGTERM; SIGPIPE is ignored so that a write to a closed
    // connection returns an error instead of ending the process.
    redis::reset_redis_pools();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);

    appstate::AppStateManager app_state(services.redis, worker->node_name, appstate::bus_event_sender(messagebus::Transport(services.redis)));
    application::VozareridApp app;
    WorkerLoop loop;
    WorkerServer server(loop, worker, app, config, services.redis, boot.address_counts, &services, boot.ticket_keys);
    follow_app_state(app_state, app, server);
    const std::shared_ptr<void> assembly =
        services.assemble_app ? services.assemble_app(app, server, *worker, app_state) : nullptr;
    const StopOrder stop_order(server, loop);
    messagebus::set_messagebus_worker_id(worker->id());
    asio::signal_set signals(loop, SIGTERM, SIGHUP);
    // async_wait delivers one signal, so the handler arms itself again at its end, and has a name
    // for that. Without it a second SIGTERM could not force the exit. After signals.cancel() it is
    // called with an error and returns without arming, so that no wait is left.
    std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec,
                                                                               int number) {
      if (ec) return;
      if (number == SIGHUP) {
        server.handle_sighup();
      } else {
        // SIGTERM also comes when the manager dies, as boot_worker() asked for it. The worker then
        // has another parent, so its parent's pid differs from the one in the start data; a 0
        // there skips the comparison.
        if (boot.start.manager_pid != 0 && ::getppid() != boot.start.manager_pid) {
          // Nobody is left to force the stop after the stop time-out: the alarm's default action
          // ends the process then.
          const auto timeout = std::max<std::int64_t>(config.get_int("worker_stop_timeout"), 1);
          logger.warning("{} lost its manager (pid {}), stopping within {} seconds", worker->to_string(),
                         boot.start.manager_pid, timeout);
          ::alarm(static_cast<unsigned>(timeout));
        }
        // A job of the pool waiting for Redis would hold the stop at the pool's join.
        redis::stop_connection_waits();
        server.exit();
      }
      signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    int socket_fd = -1;
    try {
      socket_fd = http::bind_listening_socket(config.get_string("interface"),
                                              static_cast<std::uint16_t>(config.get_int("port")),
                                              static_cast<int>(config.get_int("socket_backlog")));
    } catch (const std::exception& error) {
      logger.error("{}", error.what());
      throw;
    }
    std::exception_ptr failure;
    // When serving ends, well or badly, the loop is stopped here; background tasks still waiting
    // would otherwise keep run() from returning. The exception is carried out to the function's
    // own catch block, which logs it and sets exit code 1.
    asio::co_spawn(loop, run_server(server, socket_fd), [&](std::exception_ptr error) {
      failure = error;
      signals.cancel();
      loop.stop();
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    logger.exception("{} terminated with error: {}", worker->to_string(), error.what());
    exit_code = 1;
  }
  // Outside the try block, so what was built in it is destroyed by now and could still log while
  // going.
  logging::shutdown_logging();
  return exit_code;
}

// Reads what the manager sent and prepares the process for run_worker(). Failures go to stderr,
// because logging is set up later, and give nullopt.
std::optional<WorkerBoot> boot_worker(int start_fd) {
  // Asked for before anything else, so that no moment is left in which the manager could end
  // unnoticed: its end is checked once more below.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  WorkerBoot boot;
  boot.threads = thread_names();
  ::mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  try {
    const std::string data = read_all(start_fd);
    ::close(start_fd);
    boot.start = decode_worker_start(data);
    if (boot.start.address_counts) boot.address_counts = http::SharedAddressCounts::attach(start_fd + 1);
    if (boot.start.ticket_keys) {
      // Positions count from the pipe: if `start_fd` is 3, the counts are at 4 and the keys at 5,
      // or at 4 when there are no counts.
      boot.ticket_keys = http::SharedTicketKeys::attach(start_fd + (boot.start.address_counts ? 2 : 1));
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "vozarerid worker: {}\n", error.what());
    return std::nullopt;
  }
  // The death signal covers a manager that ends after the prctl() call. One that ended before it
  // leaves a worker with another parent, which this comparison finds.
  if (boot.start.manager_pid != 0 && ::getppid() != boot.start.manager_pid) {
    fmt::print(stderr, "vozarerid worker: the manager (pid {}) ended before the worker started\n",
               boot.start.manager_pid);
    return std::nullopt;
  }
  config::init_config(config::InheritedConfig{boot.start.args, boot.start.config_items});
  return boot;
}

}  // namespace vozarerid::worker
