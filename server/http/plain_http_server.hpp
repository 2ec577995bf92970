#pragma once
// A small plain-HTTP/1.1 server for one purpose at a time (the ACME HTTP-01 responder): one
// request per connection, answered by a handler, on an event loop and thread of its own that end
// with the object. Request bodies above 64 KiB and requests that take more than 10 seconds are
// dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vozarerid::http {

struct PlainRequest {
  std::string method;
  std::string target;
  // Names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
};

struct PlainAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using PlainHandler = std::function<PlainAnswer(const PlainRequest&)>;

class PlainHttpServer {
 public:
  // Listens on `port` (0: a free one) of every local address, IPv6 and IPv4, or of 127.0.0.1
  // alone with `loopback_only`. A port that cannot be bound: std::system_error.
  PlainHttpServer(std::uint16_t port, PlainHandler handler, bool loopback_only = false);
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vozarerid::http
