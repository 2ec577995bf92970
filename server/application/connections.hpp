#pragma once
// The open connections of a worker. The HTTP server registers each accepted connection for its
// lifetime; the worker closes them at maintenance and shutdown, and the metrics count them.
// Used from the worker's event loop thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/application/http_types.hpp"

namespace vozarerid::application {

class Connection {
 public:
  virtual ~Connection() = default;
  const ClientAddress& client() const { return client_; }
  // "<handler>(<address>:<port>)", then " - <user agent>" and " - <method> <path>" of the
  // connection's last request when there was one.
  virtual std::string text() const = 0;
  // Asks for the orderly end: an HTTP connection after its current answer, a WebSocket with the
  // closing handshake. Returns at once.
  virtual void shutdown() = 0;
  // Drops the connection without any handshake.
  virtual void abort() = 0;

 protected:
  explicit Connection(ClientAddress client) : client_(std::move(client)) {}

 private:
  ClientAddress client_;
};

class ConnectionRegistry {
 public:
  void add(const std::shared_ptr<Connection>& connection);
  void remove(const Connection* connection);
  // In the order they were opened.
  std::vector<std::shared_ptr<Connection>> list() const;
  std::size_t size() const { return connections_.size(); }
  bool contains(const Connection* connection) const;

 private:
  struct Entry {
    const Connection* key;
    std::weak_ptr<Connection> connection;
  };
  std::vector<Entry> connections_;
};

}  // namespace vozarerid::application
