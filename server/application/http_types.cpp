/*
 * Implements case-insensitive header lookup and the sequence of calls that gives a request one
 * answer. Whole, streamed and WebSocket answers all pass through begin(), which refuses a second
 * start and runs the hooks before the head goes to the sink.
 */
#include "server/application/http_types.hpp"

#include <algorithm>
#include <stdexcept>

namespace vozarerid::application {
bool header_name_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void Headers::set(std::string name, std::string value) {
  // Must come first, because the next line moves from the name.
  erase(name);
  add(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    // The view points into the stored field, so changing the headers can invalidate it.
    if (header_name_equal(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool Headers::erase(std::string_view name) {
  return std::erase_if(fields_, [&](const Field& f) { return header_name_equal(f.first, name); }) > 0;
}

void Responder::begin(Response& head) {
  if (started_) throw std::logic_error("The response was already started");
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) (*it)(head);
  // Set after the hooks: if one throws, the answer does not count as started.
  started_ = true;
  status_ = head.status;
}

boost::asio::awaitable<void> Responder::send(Response response) {
  // Set before begin() so that the hooks already see whole() as true.
  whole_ = true;
  begin(response);
  finished_ = true;
  co_await sink_.send_response(std::move(response));
}

boost::asio::awaitable<void> Responder::start(Response head) {
  head.body.clear();
  begin(head);
  co_await sink_.send_head(std::move(head));
}

boost::asio::awaitable<void> Responder::write(std::string chunk) {
  if (!started_ || finished_) throw std::logic_error("No streamed response is open");
  // In chunked coding a zero-length chunk ends the body, so an empty piece is not passed on.
  if (!chunk.empty()) co_await sink_.send_chunk(std::move(chunk));
}

boost::asio::awaitable<void> Responder::end() {
  if (!started_ || finished_) throw std::logic_error("No streamed response is open");
  finished_ = true;
  co_await sink_.send_end();
}

boost::asio::awaitable<std::shared_ptr<WebSocket>> Responder::accept_websocket(Headers headers) {
  Response head{101, std::move(headers), {}};
  begin(head);
  // From here write() and end() throw.
  finished_ = true;
  co_return co_await sink_.accept_websocket(std::move(head.headers));
}

Response text_response(int status, std::string body) {
  Response response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
  return response;
}

}  // namespace vozarerid::application
