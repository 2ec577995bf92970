/*
 * Keeps connections in registration order without owning them, identifying each by its address.
 * Entries hold weak pointers, so a registered connection can still be destroyed.
 */
#include "server/application/connections.hpp"

#include <algorithm>

namespace vozarerid::application {

void ConnectionRegistry::add(const std::shared_ptr<Connection>& connection) {
  // Adding a connection twice keeps its first place.
  if (!contains(connection.get())) connections_.push_back({connection.get(), connection});
}

void ConnectionRegistry::remove(const Connection* connection) {
  std::erase_if(connections_, [&](const Entry& e) { return e.key == connection; });
}

std::vector<std::shared_ptr<Connection>> ConnectionRegistry::list() const {
  std::vector<std::shared_ptr<Connection>> result;
  result.reserve(connections_.size());
  for (const auto& entry : connections_) {
    // Expired entries are left out but stay stored, so size() may exceed the list's length.
    if (auto connection = entry.connection.lock()) result.push_back(std::move(connection));
  }
  return result;
}

bool ConnectionRegistry::contains(const Connection* connection) const {
  return std::any_of(connections_.begin(), connections_.end(), [&](const Entry& e) { return e.key == connection; });
}

}  // namespace vozarerid::application
