#pragma once
// Sends the single commands of the coroutines of one event loop together: a command given while
// another batch is on its way, or in the same turn of the loop, goes out in the next batch, as one
// write on one connection. Each caller still gets its own reply of the server, read after its
// command was sent, so nothing is answered from memory; the loop only saves the writes, reads and
// wake-ups of the server that separate calls would each cost.
//
// A batcher belongs to one single-threaded loop and is used only there. One batch is on its way
// at a time: the first caller of a batch sends it, and when the batch is answered the first
// waiting caller sends the next one. A failure of the exchange (ConnectionError, TimeoutError)
// reaches every caller of the batch; an error reply only its own caller (ResponseError, as
// `AsyncRedisClient::call` throws it).

#include <deque>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/redis/client.hpp"

namespace vozarerid::redis {

class CommandBatch {
 public:
  CommandBatch() = default;
  CommandBatch(const CommandBatch&) = delete;
  CommandBatch& operator=(const CommandBatch&) = delete;
  ~CommandBatch();

  // The reply to `command`, sent with the commands of the other callers on a connection of
  // `client`; the client must be the same for every call and outlive the call.
  boost::asio::awaitable<Reply> call(AsyncRedisClient& client, Command command);

 private:
  struct Caller;
  boost::asio::awaitable<void> send(AsyncRedisClient& client);

  std::deque<std::shared_ptr<Caller>> waiting_;
  bool sending_ = false;
};

}  // namespace vozarerid::redis
