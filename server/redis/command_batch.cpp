/*
 * Merges the commands of concurrent coroutines by queueing them in `waiting_` and letting one
 * caller at a time send for the rest. `call` queues a `Caller`, then either sends or sleeps on its
 * timer; `send` empties the queue, runs the exchange, hands out the replies by position and wakes
 * the batch. `sending_` stays true while the role of sender passes from one caller to the next.
 */
#include "server/redis/command_batch.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/redis/errors.hpp"

namespace vozarerid::redis {

namespace asio = boost::asio;

struct CommandBatch::Caller {
  Caller(const asio::any_io_executor& executor, Command command_)
      : command(std::move(command_)), wake(executor, asio::steady_timer::time_point::max()) {}

  Command command;
  // Cancelled to wake the caller: its reply is there, or it sends the next batch.
  asio::steady_timer wake;
  bool answered = false;
  bool sends = false;
  Reply reply;
  std::exception_ptr failure;
};

CommandBatch::~CommandBatch() = default;

asio::awaitable<Reply> CommandBatch::call(AsyncRedisClient& client, Command command) {
  const auto executor = co_await asio::this_coro::executor;
  auto self = std::make_shared<Caller>(executor, std::move(command));
  waiting_.push_back(self);
  // Queueing and starting the wait happen without a suspension between them, so `send` cannot
  // cancel the timer before this caller waits on it.
  if (sending_) {
    boost::system::error_code ignored;
    co_await self->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!self->answered && !self->sends) {
      // The caller's task was cancelled before its command went out.
      std::erase(waiting_, self);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  } else {
    sending_ = true;
    self->sends = true;
    // The other callers that are ready in this turn of the loop join the batch.
    co_await asio::post(executor, asio::use_awaitable);
  }
  if (self->sends && !self->answered) co_await send(client);
  if (self->failure) std::rethrow_exception(self->failure);
  if (self->reply.is_error()) throw_response_error(self->reply.str);
  co_return std::move(self->reply);
}

asio::awaitable<void> CommandBatch::send(AsyncRedisClient& client) {
  // The batch shares ownership of its callers. A command queued during the exchange lands in the
  // emptied `waiting_` and belongs to the next batch.
  std::vector<std::shared_ptr<Caller>> batch(waiting_.begin(), waiting_.end());
  waiting_.clear();
  std::vector<Command> commands;
  commands.reserve(batch.size());
  for (const auto& caller : batch) commands.push_back(std::move(caller->command));
  std::exception_ptr failure;
  try {
    std::vector<Reply> replies = co_await client.call_all(std::move(commands));
    // Replies are matched by index, so a shorter list would be read past its end below.
    if (replies.size() != batch.size()) throw ProtocolError("Reply count differs from the command count");
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->reply = std::move(replies[i]);
  } catch (...) {
    failure = std::current_exception();
  }
  for (const auto& caller : batch) {
    caller->failure = failure;
    caller->answered = true;
    caller->wake.cancel();
  }
  if (waiting_.empty()) {
    sending_ = false;
  } else {
    // `sending_` stays true here, so a call made before this caller resumes queues up instead of
    // starting a second batch.
    waiting_.front()->sends = true;
    waiting_.front()->wake.cancel();
  }
}

}  // namespace vozarerid::redis
