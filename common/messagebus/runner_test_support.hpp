#pragma once
// For the runner tests: one event loop, a send operation that records every message, and runs of
// the loop until the recorded messages show what a test waits for.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/messagebus/message.hpp"
#include "common/messagebus/runner.hpp"

namespace kelm::messagebus::testing {

inline boost::asio::awaitable<void> record_message(std::vector<Message>& into, Message message) {
  into.push_back(std::move(message));
  co_return;
}

class RecordingLoop {
 public:
  SendMessage send() {
    return [this](Message message) { return record_message(sent, std::move(message)); };
  }
  void spawn(boost::asio::awaitable<void> task) { boost::asio::co_spawn(loop, std::move(task), boost::asio::detached); }
  // Runs the loop until `done` holds (true) or 30 s passed (false).
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.run_one_for(std::chrono::milliseconds(20));
      if (loop.stopped()) loop.restart();
    }
    return true;
  }
  // The messages of one type, in order.
  std::vector<Message> of_type(MessageType type) const {
    std::vector<Message> found;
    for (const auto& message : sent) {
      if (message.type() == to_text(type)) found.push_back(message);
    }
    return found;
  }
  std::size_t count(MessageType type) const { return of_type(type).size(); }
  // The bytes of one field over all messages of a type.
  std::string joined(MessageType type, std::string_view field) const {
    std::string all;
    for (const auto& message : of_type(type)) all += message.get(field).as_bytes().data;
    return all;
  }

  boost::asio::io_context loop;
  std::vector<Message> sent;
};

}  // namespace kelm::messagebus::testing
