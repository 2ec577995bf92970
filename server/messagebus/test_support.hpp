#pragma once
// Helpers of the message-bus tests: messages, a loop running several tasks, and the test server
// under a key prefix of each test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/sleep.hpp"
#include "common/messagebus/message.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::messagebus::testing {

inline kelm::messagebus::Message event_message(const std::string& channel, int number = 0) {
  return kelm::messagebus::Message::create(
      kelm::messagebus::MessageType::EVENT,
      kelm::types::Map{{"sender", "service_node:test"},
                       {"channel", channel},
                       {"event", "test"},
                       {"data", kelm::types::Map{{"number", number}}}});
}

inline std::int64_t number_of(const kelm::messagebus::Message& message) {
  return message.get("data").as_map().find("number")->as_int();
}

using kelm::async::sleep_for;

// Every test under its own `redis-prefix`, removed afterwards.
class BusRedisTest : public redis::testing::PrefixedRedisTest {
 protected:
  // The bus under the test's prefix.
  static Transport bus() { return Transport(redis::testing::test_access()); }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return redis::testing::run_async(std::move(operation));
  }
};

}  // namespace vozarerid::messagebus::testing
