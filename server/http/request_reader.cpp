/*
 * Decides how much of a request body may be read and for how long, and parses a request from bytes
 * already in memory. The head is always parsed first, because the body's limit depends on it and
 * on whether the sender is authenticated.
 */
#include "server/http/request_reader.hpp"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace vozarerid::http {

std::optional<std::uint64_t> body_limit_for(const RequestParser& parser, bool authenticated,
                                            const HttpServerSettings& settings) {
  const std::uint64_t limit = authenticated ? settings.body_limit : settings.unauthenticated_body_limit;
  // A declared length equal to the limit passes. A chunked body declares none, so it passes here
  // too and the parser enforces the returned limit as bytes arrive.
  if (const auto declared = parser.content_length(); declared && *declared > limit) return std::nullopt;
  return limit;
}

std::chrono::steady_clock::duration body_read_wait(std::chrono::steady_clock::time_point started,
                                                   std::uint64_t received,
                                                   std::chrono::steady_clock::duration timeout, bool authenticated,
                                                   std::chrono::steady_clock::time_point now) {
  using Duration = std::chrono::steady_clock::duration;
  // With a 30 s time-out and 160 KiB received, an authenticated body has 30 + 10 = 40 s in all: 35
  // s after the start the next wait is 5 s. An unauthenticated one is past its 30 s by then and
  // gets zero.
  auto whole = started + timeout;
  if (authenticated) {
    whole += std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(received) / kMinBodyRate));
  }
  return std::min(timeout, whole > now ? whole - now : Duration::zero());
}

bool expects_continue(const RequestParser& parser) {
  const auto& head = parser.get();
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (head.version() < 11) return false;
  const auto expect = head.find(boost::beast::http::field::expect);
  if (expect == head.end()) return false;
  std::string_view value = expect->value();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return boost::beast::iequals(value, "100-continue");
}

ReadResult read_request(std::string_view bytes, bool authenticated, const HttpServerSettings& settings) {
  namespace bhttp = boost::beast::http;
  RequestParser parser;
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  // Gives the parser what is left and drops what it consumed, so each call goes on where the last
  // one stopped.
  auto feed = [&] {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    return used;
  };
  // The parser stops at the end of the head, which leaves room to set the limit before any of the
  // body is read.
  while (!parser.is_header_done()) {
    const std::size_t used = feed();
    // All the bytes there will be are already here, so a parser that wants more or makes no
    // progress means a cut-off request, not a malformed one.
    if (ec == bhttp::error::need_more || (!ec && used == 0)) return {-1, {}};
    if (ec) return {400, {}};
  }
  const auto limit = body_limit_for(parser, authenticated, settings);
  if (!limit) return {413, {}};
  parser.body_limit(*limit);
  while (!parser.is_done()) {
    const std::size_t used = feed();
    if (ec == bhttp::error::body_limit) return {413, {}};
    if (ec == bhttp::error::need_more || (!ec && used == 0)) return {-1, {}};
    if (ec) return {400, {}};
  }
  // Bytes after the end of the request are left unread and do not change the result.
  return {0, std::move(parser.get().body())};
}

}  // namespace vozarerid::http
