#pragma once
// Errors of the Redis client. Callers that wait for a server catch `ConnectionError` (which
// covers a server still loading its data); everything else is passed on to the caller.

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/exceptions/internal_service_failure.hpp"

namespace vozarerid::redis {

// The texts name the server's address: callers are told only the public message.
class RedisError : public std::runtime_error, public kelm::exceptions::InternalServiceFailure {
 public:
  using std::runtime_error::runtime_error;
  std::string_view public_message() const noexcept override { return "Redis error"; }
};

// The server could not be reached, refused the connection or dropped it, or the connection was
// closed while a reply was awaited. Obtaining a client retries on it.
class ConnectionError : public RedisError {
 public:
  using RedisError::RedisError;
  std::string_view public_message() const noexcept override { return "Redis server not reachable"; }
};

// The server answered "LOADING": it is up but still reading its data set.
class BusyLoadingError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

// No reply came within the socket time-out. Not retried: the command may have run.
class TimeoutError : public RedisError {
 public:
  using RedisError::RedisError;
  std::string_view public_message() const noexcept override { return "Redis server did not answer in time"; }
};

// The server answered with an error reply; the message is the server's text.
class ResponseError : public RedisError {
 public:
  using RedisError::RedisError;
};

// The server refused the credentials of the URL (or wants some): retrying cannot help.
class AuthenticationError : public ResponseError {
 public:
  using ResponseError::ResponseError;
};

// EVALSHA of a script the server does not know yet.
class NoScriptError : public ResponseError {
 public:
  using ResponseError::ResponseError;
};

// EXEC was aborted because a watched key changed.
class WatchError : public RedisError {
 public:
  using RedisError::RedisError;
};

// The reply stream could not be parsed (the peer is no Redis server); the connection is closed.
class ProtocolError : public RedisError {
 public:
  using RedisError::RedisError;
};

// The error for an error reply's text: LOADING, NOSCRIPT, NOAUTH/WRONGPASS get their own kinds.
[[noreturn]] void throw_response_error(const std::string& text);

}  // namespace vozarerid::redis
