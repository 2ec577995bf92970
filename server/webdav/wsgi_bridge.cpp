/*
 * Runs a blocking WebDAV handler in a thread pool while its request and answer move on an event
 * loop. The two sides meet in one shared exchange: body chunks go to the handler through a bounded
 * input buffer, and the status, body pieces and a closing marker come back through a bounded
 * message queue. A full queue or an empty buffer blocks the pool thread, whereas the loop side
 * suspends on timers that are cancelled to wake it. The loop starts reading the body when the
 * handler first asks for it, and the request's coroutine returns only after both the body reader
 * and the handler have finished.
 */
#include "server/webdav/wsgi_bridge.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/exceptions/http_error.hpp"
#include "common/logging/logger.hpp"
#include "server/webdav/engine/dav_request.hpp"

namespace vozarerid::webdav {
namespace {

namespace asio = boost::asio;

// With five messages queued, the handler's next one blocks its thread until the sender takes one,
// which keeps a slow client from piling up the answer in memory.
constexpr std::size_t kMaxMessages = 5;

// The messages of the send queue.
struct StartMessage {
  int status = 200;
  HeaderList headers;
};
// `more` is false only on the closing piece, which `run_handler` sends with an empty body after
// the last chunk.
struct BodyMessage {
  std::string body;
  bool more = false;
};
struct EndMarker {};
struct Failure {
  std::exception_ptr error;
};
using Message = std::variant<StartMessage, BodyMessage, EndMarker, Failure>;

// Turns a header name into its environment form: "Content-Type" becomes "CONTENT_TYPE".
std::string upper_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (const char c : name) {
    key.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return key;
}

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What one request's loop side and pool side share.
struct Exchange : std::enable_shared_from_this<Exchange> {
  explicit Exchange(const asio::any_io_executor& loop_executor)
      : loop(loop_executor),
        wake_sender(loop_executor, asio::steady_timer::time_point::max()),
        wake_receiver(loop_executor, asio::steady_timer::time_point::max()),
        receiver_ended(loop_executor, asio::steady_timer::time_point::max()),
        handler_ended(loop_executor, asio::steady_timer::time_point::max()) {}

  asio::any_io_executor loop;
  std::shared_ptr<InputBuffer> input;

  // Send queue: written by the pool thread, read by the sender.
  std::mutex mutex;
  std::condition_variable room;
  std::deque<Message> messages;
  // Touched by the pool thread alone, so it needs no lock.
  bool started = false;
  // Set when the request's side is gone (its task destroyed with the loop): the handler's further
  // messages are dropped instead of waiting for room for ever.
  bool abandoned = false;
  // What the handler passed with its latest start call; the loop reads it only after
  // `handler_done` is set.
  std::exception_ptr start_error;

  // The four timers serve as events. Their expiry is the latest possible time, so a wait ends
  // through `cancel()`, and the waiter must then check its condition again. They are not
  // thread-safe, so other threads post the cancel to the loop.
  asio::steady_timer wake_sender;
  asio::steady_timer wake_receiver;
  asio::steady_timer receiver_ended;
  asio::steady_timer handler_ended;
  // Set on the loop once the pool thread has let go of the request.
  bool handler_done = false;
  // This flag and the three after it are read and written on the loop only and therefore have no
  // lock.
  bool receiver_running = false;
  bool receiver_stop = false;
  bool request_done = false;
  std::exception_ptr receiver_error;

  // Pool side: queues a message, waiting while the queue is full, and wakes the sender.
  void put(Message message) {
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [this] { return messages.size() < kMaxMessages || abandoned; });
      if (abandoned) return;
      messages.push_back(std::move(message));
    }
    // Posted after the lock is released; the shared pointer keeps the exchange and its timer alive
    // until the cancel has run.
    asio::post(loop, [self = shared_from_this()] { self->wake_sender.cancel(); });
  }

  // Loop side: the next message, none while the queue is empty.
  std::optional<Message> take() {
    std::optional<Message> message;
    {
      std::lock_guard lock(mutex);
      if (messages.empty()) return message;
      message = std::move(messages.front());
      messages.pop_front();
    }
    // One waiter is enough to wake, since a single pool thread writes to this queue.
    room.notify_one();
    return message;
  }
};

// Releases the handler thread however the request's task ends.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  // Frees a handler blocked at either end: `put` returns without queueing, and a waiting `read`
  // throws. The flag is set under the mutex so that a `put` about to wait cannot miss it. After a
  // normal finish both steps change nothing that matters.
  ~AbandonOnExit() {
    {
      std::lock_guard lock(exchange_->mutex);
      exchange_->abandoned = true;
    }
    exchange_->room.notify_all();
    exchange_->input->discard();
  }
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;

 private:
  std::shared_ptr<Exchange> exchange_;
};

// Cancelling completes the wait with an error code; `as_tuple` returns that code instead of
// throwing, so a wake-up is not mistaken for a failure.
asio::awaitable<void> wait_on(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Reads the body off the connection into the input buffer until it ends, the handler is done or
// the request has failed.
asio::awaitable<void> receive(std::shared_ptr<Exchange> exchange, std::shared_ptr<application::RequestBodyStream> body) {
  try {
    while (!exchange->receiver_stop) {
      std::string chunk = co_await body->read();
      // An empty chunk marks the end of the body. A chunk refused by a full buffer stays in
      // `chunk` and is offered again after each wake-up, so no bytes are lost or reordered.
      if (chunk.empty()) break;
      while (!exchange->receiver_stop && !exchange->input->try_write(chunk)) co_await wait_on(exchange->wake_receiver);
    }
  } catch (...) {
    // A body broken off, too large or too slow: the handler sees a short body; the failure is
    // answered when the handler has not answered yet.
    exchange->receiver_error = std::current_exception();
  }
  // The two endings must stay apart: after `fail` the handler's read throws, after `end_of_data`
  // it gets an empty piece and takes the body as complete.
  if (exchange->receiver_error) {
    exchange->input->fail(exchange->receiver_error);
  } else {
    exchange->input->end_of_data();
  }
  // The flag changes before the cancel because the woken coroutine tests it again and would
  // otherwise go back to waiting.
  exchange->receiver_running = false;
  exchange->receiver_ended.cancel();
}

// Runs on the pool thread and turns all the handler does into messages: a start, the chunks, an
// empty closing piece and the end marker. An exception from the handler or its body becomes a
// `Failure` in place of the end marker, so the sender's loop ends in either case.
void run_handler(const DavHandler& handler, const std::shared_ptr<Exchange>& exchange, Environ environ) {
  try {
    const StartResponse start = [&exchange](std::string_view status, const HeaderList& headers,
                                            std::exception_ptr error) {
      // A repeated start call changes only the recorded error; the status and headers of the first
      // accepted call stand.
      exchange->start_error = error;
      if (exchange->started) return;
      int code = 0;
      // Takes the digits before the first space: "207 Multi-Status" gives 207. An empty number, a
      // non-digit or a value outside 100 to 999 throws into the handler.
      const std::string_view number = status.substr(0, status.find(' '));
      for (const char c : number) {
        if (c < '0' || c > '9') throw std::invalid_argument(fmt::format("Invalid status '{}'", status));
        code = code * 10 + (c - '0');
      }
      if (number.empty() || code < 100 || code > 999) throw std::invalid_argument(fmt::format("Invalid status '{}'", status));
      StartMessage message{code, {}};
      for (const auto& [name, value] : headers) {
        if (!is_ascii(name) || !is_ascii(value)) {
          throw std::invalid_argument(fmt::format("Header '{}' is not ASCII", name));
        }
        std::string key(trim_blanks(name));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        message.headers.emplace_back(std::move(key), std::string(trim_blanks(value)));
      }
      // Set only after the status and all headers have passed, so a refused call does not count as
      // the start.
      exchange->started = true;
      exchange->put(std::move(message));
    };
    // A null body is allowed and gives an answer with only the closing piece.
    std::unique_ptr<ResponseBody> body = handler(environ, start);
    if (body) {
      try {
        while (auto chunk = body->next()) exchange->put(BodyMessage{std::move(*chunk), true});
      } catch (...) {
        // The body is closed on failure as well as on success, before the exception goes on to
        // become a `Failure`.
        body->close();
        throw;
      }
      body->close();
    }
    // Needed even without any chunk: the sender holds the head back until a body piece arrives, so
    // a bodyless answer would otherwise never leave.
    exchange->put(BodyMessage{{}, false});
    exchange->put(EndMarker{});
  } catch (...) {
    exchange->put(Failure{std::current_exception()});
  }
}

}  // namespace

InputBuffer::InputBuffer(bool memory_view, std::function<void()> wake_writer, std::function<void()> first_read)
    : memory_view_(memory_view), wake_writer_(std::move(wake_writer)), first_read_(std::move(first_read)) {}

// The chunk is moved from only when it is queued, so the caller can retry with the same string.
// After `discard` it reports success without queueing, which keeps the writer from waiting for
// room that nobody will make.
bool InputBuffer::try_write(std::string& chunk) {
  if (chunk.empty()) return true;
  {
    std::lock_guard lock(mutex_);
    if (discarded_) return true;
    if (queue_.size() >= kMaxChunks) return false;
    queue_.push_back(std::move(chunk));
  }
  arrived_.notify_one();
  return true;
}

// Chunks already queued are still delivered; `read` reports the end only when the queue is empty.
void InputBuffer::end_of_data() {
  {
    std::lock_guard lock(mutex_);
    end_ = true;
  }
  arrived_.notify_all();
}

void InputBuffer::fail(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    // The first error wins, so a later `discard` does not hide why the body broke off.
    if (!error_) error_ = std::move(error);
    end_ = true;
  }
  arrived_.notify_all();
}

void InputBuffer::discard() {
  {
    std::lock_guard lock(mutex_);
    discarded_ = true;
    if (!error_) error_ = std::make_exception_ptr(std::runtime_error("The request body was dropped"));
    end_ = true;
    // Only the queue is emptied. `current_` is left alone because the handler may still hold a
    // view into it.
    queue_.clear();
  }
  arrived_.notify_all();
}

bool InputBuffer::full() const {
  std::lock_guard lock(mutex_);
  return queue_.size() >= kMaxChunks;
}

// Hands out views of `current_` and fetches the next chunk once that one is used up. A chunk of
// 40000 bytes read 16384 at a time gives pieces of 16384, 16384 and 7232 bytes, after which
// `position_` returns to 0.
std::string_view InputBuffer::read(std::size_t size) {
  // An empty piece means the end of the body, so a read of no bytes could not be told from it.
  if (size == 0) throw std::invalid_argument("A read of no bytes");
  bool first = false;
  bool wake = false;
  std::string_view piece;
  {
    std::unique_lock lock(mutex_);
    first = !std::exchange(read_before_, true);
    // No callback is made when data or the end is already there, as with a body that was received
    // whole before the handler started.
    if (first && first_read_ && !end_ && queue_.empty()) {
      // The lock is released around the callback so that foreign code does not run under it and
      // may itself write to the buffer.
      lock.unlock();
      first_read_();
      lock.lock();
    }
    // Zero means that no partly read chunk is left, so the next one must come from the queue.
    // Moving it into `current_` ends the life of the view returned before.
    if (position_ == 0) {
      arrived_.wait(lock, [this] { return !queue_.empty() || end_; });
      if (queue_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return {};
      }
      // Measured before the pop: a writer waits only at five chunks, so only the step from five to
      // four has to wake it. The call itself is made after the lock is released.
      wake = queue_.size() == kMaxChunks;
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    piece = std::string_view(current_).substr(position_, size);
    position_ += piece.size();
    if (position_ >= current_.size()) position_ = 0;
  }
  if (wake && wake_writer_) wake_writer_();
  return piece;
}

std::string unicode_to_wsgi(std::string_view text) { return to_latin1(text); }

Environ build_environ(const application::Request& request, std::string_view mount_prefix, std::string_view url_scheme,
                      std::shared_ptr<InputStream> input) {
  // Builds the variables the handler sees. For the mount "/depot", the path "/depot/a.txt" becomes
  // SCRIPT_NAME "/depot" and PATH_INFO "/a.txt".
  if (!is_ascii(request.query)) throw DavError(400, "Query string is not ASCII");
  // Checked before decoding, because afterwards an encoded "/" looks the same as a real separator.
  check_raw_path(request.path);
  const std::string path = percent_decode(request.path);
  Environ environ;
  environ.request_path = path;
  auto& vars = environ.vars;
  vars["REQUEST_METHOD"] = request.method;
  // A non-empty SCRIPT_NAME in the process environment replaces the mount prefix here, while
  // PATH_INFO is still cut by the prefix.
  const char* script_name = std::getenv("SCRIPT_NAME");
  vars["SCRIPT_NAME"] = script_name != nullptr && *script_name != '\0' ? unicode_to_wsgi(script_name)
                                                                          : to_latin1(mount_prefix);
  std::string_view path_info = path;
  if (!mount_prefix.empty() && path_info.starts_with(mount_prefix)) path_info.remove_prefix(mount_prefix.size());
  vars["PATH_INFO"] = to_latin1(path_info);
  vars["QUERY_STRING"] = request.query;
  vars["SERVER_PROTOCOL"] = "HTTP/" + request.http_version;
  vars["wsgi.url_scheme"] = url_scheme.empty() ? std::string("http") : std::string(url_scheme);
  // The web core's scope carries no local address.
  vars["SERVER_NAME"] = "localhost";
  vars["SERVER_PORT"] = "80";
  if (!request.scope.client.host.empty()) {
    vars["REMOTE_ADDR"] = request.scope.client.host;
    vars["REMOTE_PORT"] = std::to_string(request.scope.client.port);
  }
  for (const auto& [name, value] : request.headers.fields()) {
    std::string key = upper_key(name);
    // The two content headers keep their plain names, the others get the prefix: "Depth" becomes
    // "HTTP_DEPTH".
    if (key != "CONTENT_LENGTH" && key != "CONTENT_TYPE") key = "HTTP_" + key;
    std::string& entry = vars[key];
    // Repeated headers are joined in order: values "a" and "b" give "a,b".
    if (!entry.empty()) entry.push_back(',');
    entry += to_latin1(value);
  }
  environ.input = std::move(input);
  return environ;
}

WSGIMiddleware::WSGIMiddleware(DavHandler handler, BridgeSettings settings)
    : handler_(std::move(handler)), settings_(std::move(settings)) {}

asio::awaitable<void> WSGIMiddleware::operator()(application::Request& request, application::Responder& responder,
                                                 std::string_view mount_prefix) const {
  if (request.websocket) throw std::logic_error("The WebDAV bridge serves HTTP requests only");
  // A path or query refused before the handler runs is answered here, with the engine's texts.
  std::optional<DavError> refused;
  Environ environ;
  try {
    // The input is null for now: its callbacks need the exchange, which exists only once the path
    // and query have been accepted.
    environ = build_environ(request, mount_prefix, settings_.url_scheme, nullptr);
  } catch (const DavError& error) {
    // The error is copied out because a coroutine may not `co_await` inside a catch block.
    refused = error;
  }
  if (refused) {
    application::Response answer = application::text_response(refused->status(), refused->what());
    answer.headers.add("Access-Control-Allow-Origin", "*");
    co_await responder.send(std::move(answer));
    co_return;
  }
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(loop);
  std::shared_ptr<application::RequestBodyStream> body = request.body_stream;
  // The exchange owns the input buffer and the buffer owns these callbacks, so a strong pointer in
  // them would form a cycle and neither would be freed.
  const std::weak_ptr<Exchange> weak = exchange;
  auto first_read = [weak, body, loop] {
    asio::post(loop, [weak, body] {
      const auto exchange = weak.lock();
      // The handler may have finished before this posted step runs; no receiver may start then, as
      // the request is no longer waiting for one.
      if (!exchange || exchange->request_done || exchange->receiver_running) return;
      exchange->receiver_running = true;
      asio::co_spawn(exchange->loop, receive(exchange, body), asio::detached);
    });
  };
  auto wake_writer = [weak, loop] {
    asio::post(loop, [weak] {
      if (const auto exchange = weak.lock()) exchange->wake_receiver.cancel();
    });
  };
  const bool memory_view = request.method == "POST" || request.method == "PUT";
  exchange->input = std::make_shared<InputBuffer>(memory_view, wake_writer, body ? std::function<void()>(first_read)
                                                                                 : std::function<void()>());
  if (!body) {
    if (!request.body.empty()) {
      // A copy, since `try_write` moves out of its argument and the request should keep its body.
      std::string whole = request.body;
      exchange->input->try_write(whole);
    }
    exchange->input->end_of_data();
  }
  environ.input = exchange->input;
  // Declared before the handler is posted, so the destructor frees the pool thread even when the
  // coroutine is destroyed while suspended.
  const AbandonOnExit release(exchange);
  asio::post(settings_.pool, [handler = handler_, exchange, environ = std::move(environ)]() mutable {
    run_handler(handler, exchange, std::move(environ));
    // The last the pool thread does with the request: the loop learns that the handler let go,
    // and the request's state ends on the loop, where its timers belong.
    const asio::any_io_executor loop = exchange->loop;
    asio::post(loop, [exchange = std::move(exchange)] {
      exchange->handler_done = true;
      exchange->handler_ended.cancel();
    });
  });

  // The sender: the answer leaves as the handler hands it over.
  const bool head_only = request.method == "HEAD";
  // The head is held back until the first body piece shows whether the answer is empty. If the
  // handler fails before that, nothing has been sent yet.
  std::optional<StartMessage> pending;
  bool streaming = false;
  bool answered = false;
  std::exception_ptr failure;
  std::exception_ptr send_failure;
  while (true) {
    std::optional<Message> message = exchange->take();
    if (!message) {
      // The cancel from `put` is posted to the loop, so it runs after this coroutine has suspended
      // and the wake-up is not lost.
      co_await wait_on(exchange->wake_sender);
      continue;
    }
    if (std::holds_alternative<EndMarker>(*message)) break;
    if (auto* failed = std::get_if<Failure>(&*message)) {
      failure = failed->error;
      break;
    }
    if (auto* start = std::get_if<StartMessage>(&*message)) {
      pending = std::move(*start);
      continue;
    }
    auto& piece = std::get<BodyMessage>(*message);
    // Messages are still taken after the answer is complete or broken, or the handler would block
    // in `put` and never finish.
    if (answered) continue;
    try {
      if (!streaming && pending) {
        application::Response head{pending->status, {}, {}};
        for (auto& [name, value] : pending->headers) head.headers.add(std::move(name), std::move(value));
        pending.reset();
        // A first piece without `more` is the empty closing one, so apart from HEAD this branch
        // serves answers without a body.
        if (!piece.more || head_only) {
          // The whole answer is here (or a HEAD answer, which carries no body but keeps the length
          // that GET would send).
          if (!head_only) {
            head.headers.erase("content-length");
            head.body = std::move(piece.body);
          }
          co_await responder.send(std::move(head));
          answered = true;  // nothing more to send
          continue;
        }
        // The piece that released the head is not consumed here; it goes out through the write
        // below. Two chunks thus lead to one start, two writes and one end.
        co_await responder.start(std::move(head));
        streaming = true;
      } else if (!streaming) {
        // Caught below like a broken connection: it is kept as `send_failure` and raised once the
        // handler has ended.
        throw std::logic_error("The WebDAV handler sent a body before its status");
      }
      if (!piece.body.empty()) co_await responder.write(std::move(piece.body));
      if (!piece.more) co_await responder.end();
    } catch (...) {
      // The answer cannot go on (the connection broke, or the handler's answer was refused): the
      // handler is still run to its end, its answer dropped, and the failure raised afterwards.
      if (!send_failure) send_failure = std::current_exception();
      answered = true;
    }
  }

  // The handler has finished: the rest of the body is dropped and the receiver ends.
  exchange->request_done = true;
  // Set before the cancel, so that a receiver waiting for room sees the stop when it wakes. The
  // waits that follow keep the request and its body stream in place until neither side uses them.
  exchange->receiver_stop = true;
  exchange->input->discard();
  exchange->wake_receiver.cancel();
  while (exchange->receiver_running) co_await wait_on(exchange->receiver_ended);
  while (!exchange->handler_done) co_await wait_on(exchange->handler_ended);
  // The handler's own exception comes first, then a failed send. A body failure counts only while
  // no answer has started, and the error given with the start call comes last.
  if (failure) std::rethrow_exception(failure);
  if (send_failure) std::rethrow_exception(send_failure);
  if (exchange->receiver_error && !responder.started()) std::rethrow_exception(exchange->receiver_error);
  if (exchange->start_error) std::rethrow_exception(exchange->start_error);
}

// The route's path doubles as the mount prefix. The closure holds the bridge by shared pointer,
// but its coroutine reaches both captures through the closure itself, so the route must outlive
// the requests it serves.
application::Route WSGIMiddleware::mount_route(std::string path, std::shared_ptr<const WSGIMiddleware> bridge) {
  application::Route route(application::RouteKind::mount, path, {},
                           [bridge, prefix = path](application::Request& request,
                                                   application::Responder& responder) -> asio::awaitable<void> {
                             co_await (*bridge)(request, responder, prefix);
                           });
  route.streamed_body = true;
  return route;
}

}  // namespace vozarerid::webdav
