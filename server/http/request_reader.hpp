#pragma once
// Reading a request's bytes apart from the connection that brings them: the body type that grows
// with the bytes received, and the limit that the request's head gives its body. Included by the
// server's source and the fuzz target only, since it brings Beast's HTTP parser.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>

#include "server/http/http_server.hpp"

namespace vozarerid::http {

// A request body read into a string that grows with the bytes received: a declared length is
// only a promise, so no more than a first read's worth is reserved for it.
struct RequestBody {
  using value_type = std::string;
  static constexpr std::uint64_t kFirstReserve = 64 * 1024;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      if (length) body_.reserve(static_cast<std::size_t>(*length < kFirstReserve ? *length : kFirstReserve));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t added = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        added += buffer.size();
      }
      ec = {};
      return added;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Made with no body limit: the head decides it (`body_limit_for`), Beast must not judge it before.
using RequestParser = boost::beast::http::request_parser<RequestBody>;

// The limit of the body of a request whose head `parser` has read: the settings' limit for an
// authenticated head or for any other; none when the declared length is above it already, so the
// request is refused (413) without reading its body.
std::optional<std::uint64_t> body_limit_for(const RequestParser& parser, bool authenticated,
                                            const HttpServerSettings& settings);

// Whether a request's head asks for "100 Continue" before it sends its body (only an HTTP/1.1
// client may be sent one).
bool expects_continue(const RequestParser& parser);

// How long the next read of a request body started at `started` may wait, `received` bytes into
// it: the body time-out for each wait, and no longer than the rest of the whole body's time. The
// whole is the time-out; an authenticated body earns more time with each byte at kMinBodyRate, so
// a large upload that keeps coming goes on while one that trickles in ends.
inline constexpr double kMinBodyRate = 16.0 * 1024;
std::chrono::steady_clock::duration body_read_wait(std::chrono::steady_clock::time_point started,
                                                   std::uint64_t received,
                                                   std::chrono::steady_clock::duration timeout, bool authenticated,
                                                   std::chrono::steady_clock::time_point now);

struct ReadResult {
  // 0: a whole request; 413: its body is above the limit; 400: the bytes are no request; -1: the
  // request is not complete.
  int status = 0;
  std::string body;
};
// `bytes` read as one request the way a connection reads it, its head taken as authenticated or
// not.
ReadResult read_request(std::string_view bytes, bool authenticated, const HttpServerSettings& settings);

}  // namespace vozarerid::http
