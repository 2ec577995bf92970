/*
 * Runs the shared Redis operations on pooled connections, once blocking the calling thread and
 * once awaited on an event loop. Plain calls hold a lease until their operation has ended.
 * Pipelines queue commands locally and keep a lease from watch() until execute() or reset(), since
 * Redis ties watches to the connection. A lease whose watches may still be set is discarded
 * instead of going back for reuse. When the asynchronous pool is full, the coroutine queues a
 * waiter and sleeps on a timer that the pool cancels to wake it.
 */
#include "server/redis/client.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/redis/errors.hpp"

namespace vozarerid::redis {

namespace asio = boost::asio;

namespace {

// Throws for the first error in command order; the other replies, good or bad, are then lost to
// the caller.
void raise_first_error(const std::vector<Reply>& replies) {
  for (const Reply& r : replies) {
    if (r.is_error()) throw_response_error(r.str);
  }
}

Command watch_command(std::span<const std::string> keys) {
  // Checked here so that an empty key list fails before a connection is leased.
  if (keys.empty()) throw std::invalid_argument("WATCH needs at least one key");
  Command c("WATCH");
  c.args(keys);
  return c;
}

}  // namespace

// Synchronous client: each call leases a connection and runs the shared coroutine on it.

void RedisClient::run_erased(const std::function<asio::awaitable<void>(Connection&)>& operation) {
  // The lease stays in scope for the whole run. Results do not pass through here: run() in the
  // header stores them through its lambda's capture.
  auto lease = pool_->acquire();
  lease->run(operation);
}

Reply RedisClient::call(const Command& command) {
  // Capturing by reference works because run() returns only after the coroutine has ended.
  return run([&](Connection& c) { return ops::call(c, command); });
}

std::vector<Reply> RedisClient::call_all(std::span<const Command> commands) {
  return run([&](Connection& c) { return ops::pipeline(c, commands); });
}

// Takes no connection yet; that happens in watch(), immediate() or execute().
Pipeline RedisClient::pipeline(bool transaction) { return Pipeline(pool_, transaction); }

ScanPage RedisClient::scan(std::string_view cursor, std::string_view match, std::size_t count) {
  // The views are copied into strings, which the operation takes by value.
  return run([&](Connection& c) { return ops::scan(c, std::string(cursor), std::string(match), count); });
}

std::vector<std::string> RedisClient::scan_keys(std::string_view match, std::size_t count) {
  std::vector<std::string> keys;
  run([&](Connection& c) {
    // One connection serves the whole walk. The strings are moved out of each page, and nothing
    // here sorts them or drops duplicates. If a page fails, the exception leaves and the keys
    // gathered so far are lost.
    return ops::scan_pages(c, std::string(match), count, [&](std::vector<std::string>& page) -> asio::awaitable<void> {
      keys.insert(keys.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
      co_return;
    });
  });
  return keys;
}

Reply RedisClient::run_script(const Script& script, std::span<const std::string> keys,
                              std::span<const std::string> args) {
  return run([&](Connection& c) { return ops::run_script(c, script, keys, args); });
}

kelm::types::Map RedisClient::info(std::string_view section) {
  return run([&](Connection& c) { return ops::info(c, std::string(section)); });
}

Pipeline::~Pipeline() {
  // Both tests are needed: after a move the optional still has a value, but the lease in it is
  // empty.
  if (lease_ && *lease_) lease_->discard();
}

void Pipeline::watch(std::span<const std::string> keys) {
  if (!transaction_) throw std::logic_error("WATCH needs a transaction pipeline");
  const Command command = watch_command(keys);
  // A further watch() reuses the lease, so its keys join the earlier ones on the same connection.
  if (!lease_ || !*lease_) lease_ = pool_->acquire();
  try {
    (*lease_)->run([&](Connection& c) -> asio::awaitable<void> { co_await ops::call(c, command); });
  } catch (...) {
    // After a failure it is unknown whether the watches were set, so the connection is not reused.
    // The pipeline is then unwatched, but its queued commands remain.
    lease_->discard();
    lease_.reset();
    throw;
  }
}

Reply Pipeline::immediate(const Command& command) {
  std::optional<SyncPool::Lease> temporary;
  // While watching, the read must use the watched connection; otherwise a temporary lease serves
  // it. `temporary` is declared outside the expression so that this lease lives until the return.
  SyncPool::Lease* lease = (lease_ && *lease_) ? &*lease_ : &temporary.emplace(pool_->acquire());
  Reply reply;
  (*lease)->run([&](Connection& c) -> asio::awaitable<void> { reply = co_await ops::call(c, command); });
  return reply;
}

std::vector<Reply> Pipeline::execute(bool raise_on_error) {
  // The queue is emptied before anything is sent, so a failed execute() leaves no commands behind
  // for the next one. The clear() is there because a moved-from vector has no specified content.
  std::vector<Command> commands = std::move(commands_);
  commands_.clear();
  // Moving the lease into a local and resetting the member ends the watching state, even if the
  // run throws. The destructor then finds nothing to discard, and the pipeline can be filled
  // again.
  SyncPool::Lease lease = (lease_ && *lease_) ? std::move(*lease_) : pool_->acquire();
  lease_.reset();
  std::vector<Reply> replies;
  // EXEC ends the watches, also when it fails, so the connection goes back clean.
  lease->run([&](Connection& c) -> asio::awaitable<void> {
    if (transaction_) {
      replies = co_await ops::transaction(c, commands);
    } else {
      replies = co_await ops::pipeline(c, commands);
    }
  });
  // Raised only after all replies are in. Redis does not roll back, so commands that succeeded
  // stay in effect.
  if (raise_on_error) raise_first_error(replies);
  return replies;
}

void Pipeline::reset() {
  commands_.clear();
  // Without a lease there can be no watches, so Redis is not contacted.
  if (!lease_ || !*lease_) return;
  SyncPool::Lease lease = std::move(*lease_);
  lease_.reset();
  try {
    lease->run([](Connection& c) -> asio::awaitable<void> { co_await ops::call(c, Command("UNWATCH")); });
  } catch (...) {
    // Without a confirmed UNWATCH the watches may still be set, and they would affect the next
    // user of the connection.
    lease.discard();
    throw;
  }
}

// Asynchronous client: the same coroutines, awaited on the caller's loop.

asio::awaitable<AsyncPool::Lease> acquire_async(std::shared_ptr<AsyncPool> pool) {
  // Mostly a connection is idle: no timer and no waiter for that.
  if (auto lease = pool->acquire_or_wait(nullptr)) co_return std::move(*lease);
  // The timer has to live on the loop of the awaiting coroutine, where the cancel below is
  // dispatched too.
  const auto executor = co_await asio::this_coro::executor;
  // The pool wakes a waiter by cancelling its timer, on the waiter's own loop. A connection is
  // mostly handed back on that loop itself, inside its run: the timer is then cancelled at once
  // (dispatch), and the waiter resumes in the loop's next turn instead of the one after. On a busy
  // loop each turn is long, and the connection given to the waiter lies unused meanwhile.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto waiter = std::make_shared<AsyncPool::Waiter>();
  // The weak pointer lets a late wake do nothing once the coroutine and its timer are gone.
  waiter->wake = [executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::dispatch(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  // Tries again, this time with a waiter to queue: a connection may have come free since the first
  // attempt.
  if (auto lease = pool->acquire_or_wait(waiter)) co_return std::move(*lease);

  // Leaves the queue also when the waiting coroutine is destroyed: a slot given to it meanwhile
  // goes back to the pool.
  struct Queued {
    AsyncPool& pool;
    std::shared_ptr<AsyncPool::Waiter> waiter;
    // Set once the wait is over, so that the destructor does not leave the queue a second time.
    bool done = false;
    ~Queued() {
      if (done) return;
      try {
        (void)pool.stop_waiting(waiter);
      } catch (...) {
        // Making a connection for the slot failed: nothing is held.
      }
    }
  } queued{*pool, waiter};
  const double seconds = pool->params().wait_timeout;
  // A limit of zero or less means waiting without end. A value of 2.5 is kept as 2.5 seconds, as
  // the conversion goes through a floating-point duration.
  if (seconds > 0) {
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  } else {
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  boost::system::error_code ignored;
  // A cancel reports an error and an expiry does not, but the difference is not used: whether
  // stop_waiting() yields a lease decides. A connection assigned just as the time ran out is
  // therefore still taken.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // Set before stop_waiting(), so that the destructor does not call it again if it throws.
  queued.done = true;
  if (auto lease = pool->stop_waiting(waiter)) co_return std::move(*lease);
  throw pool->wait_failure();
}

// The command is taken by value because the coroutine starts only when awaited, when the caller's
// temporaries may be gone.
asio::awaitable<Reply> AsyncRedisClient::call(Command command) {
  auto lease = co_await acquire_async(pool_);
  co_return co_await ops::call(*lease, std::move(command));
}

asio::awaitable<std::vector<Reply>> AsyncRedisClient::call_all(std::vector<Command> commands) {
  auto lease = co_await acquire_async(pool_);
  // The commands stay in this frame, which outlives the awaited pipeline.
  co_return co_await ops::pipeline(*lease, commands);
}

AsyncPipeline AsyncRedisClient::pipeline(bool transaction) { return AsyncPipeline(pool_, transaction); }

asio::awaitable<ScanPage> AsyncRedisClient::scan(std::string cursor, std::string match, std::size_t count) {
  auto lease = co_await acquire_async(pool_);
  co_return co_await ops::scan(*lease, std::move(cursor), std::move(match), count);
}

asio::awaitable<std::vector<std::string>> AsyncRedisClient::scan_keys(std::string match, std::size_t count) {
  auto lease = co_await acquire_async(pool_);
  std::vector<std::string> keys;
  // The callback refers to `keys` in this frame, which stays alive until the walk has been awaited
  // to its end.
  std::function<asio::awaitable<void>(std::vector<std::string>&)> collect =
      [&](std::vector<std::string>& page) -> asio::awaitable<void> {
    keys.insert(keys.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    co_return;
  };
  co_await ops::scan_pages(*lease, std::move(match), count, std::move(collect));
  co_return keys;
}

asio::awaitable<Reply> AsyncRedisClient::run_script(const Script& script, std::vector<std::string> keys,
                                                    std::vector<std::string> args) {
  auto lease = co_await acquire_async(pool_);
  // Keys and arguments live in this frame for the whole call; only the script belongs to the
  // caller.
  co_return co_await ops::run_script(*lease, script, keys, args);
}

asio::awaitable<kelm::types::Map> AsyncRedisClient::info(std::string section) {
  auto lease = co_await acquire_async(pool_);
  co_return co_await ops::info(*lease, std::move(section));
}

AsyncPipeline::~AsyncPipeline() {
  // A destructor cannot await an UNWATCH, so a lease still held is discarded. Awaiting reset()
  // beforehand keeps the connection usable.
  if (lease_ && *lease_) lease_->discard();
}

asio::awaitable<void> AsyncPipeline::watch(std::vector<std::string> keys) {
  if (!transaction_) throw std::logic_error("WATCH needs a transaction pipeline");
  const Command command = watch_command(keys);
  // Waits here if the pool is full; a lease from an earlier watch() is kept, so that all watches
  // share one connection.
  if (!lease_ || !*lease_) lease_ = co_await acquire_async(pool_);
  try {
    co_await ops::call(**lease_, command);
  } catch (...) {
    lease_->discard();
    lease_.reset();
    throw;
  }
}

asio::awaitable<Reply> AsyncPipeline::immediate(Command command) {
  // Reads on the watched connection, so that the watches set there cover the values seen.
  if (lease_ && *lease_) co_return co_await ops::call(**lease_, std::move(command));
  auto lease = co_await acquire_async(pool_);
  co_return co_await ops::call(*lease, std::move(command));
}

asio::awaitable<std::vector<Reply>> AsyncPipeline::execute(bool raise_on_error) {
  // Taken before the first suspension, so commands added while this one waits belong to the next
  // execute().
  std::vector<Command> commands = std::move(commands_);
  commands_.clear();
  // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
  AsyncPool::Lease lease;
  if (lease_ && *lease_) {
    lease = std::move(*lease_);
  } else {
    lease = co_await acquire_async(pool_);
  }
  // From here the local lease alone owns the connection, so a failure below leaves the pipeline
  // without one.
  lease_.reset();
  std::vector<Reply> replies;
  if (transaction_) {
    replies = co_await ops::transaction(*lease, commands);
  } else {
    replies = co_await ops::pipeline(*lease, commands);
  }
  if (raise_on_error) raise_first_error(replies);
  co_return replies;
}

asio::awaitable<void> AsyncPipeline::reset() {
  commands_.clear();
  if (!lease_ || !*lease_) co_return;
  // The member is emptied before the await, so the pipeline no longer counts as watching, whatever
  // UNWATCH does.
  AsyncPool::Lease lease = std::move(*lease_);
  lease_.reset();
  try {
    co_await ops::call(*lease, Command("UNWATCH"));
  } catch (...) {
    lease.discard();
    throw;
  }
}

}  // namespace vozarerid::redis
