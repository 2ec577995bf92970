#pragma once
// The upkeep of the bus connections of one event loop in one pass per interval: each connection's
// session is checked and marked as used by the bus, and every connection slot is refreshed in one
// Redis round trip for all of them. One timer per loop instead of one per connection keeps a loop
// with thousands of connections from waking for each of them, and their refreshes from queueing
// for the pooled Redis connections one by one.
//
// `ConnectionSweep::of` gives the sweep of the calling loop (kept with its io_context, it ends with
// it). Connections join with `add` and leave with `remove`; the pass runs while any is there. The
// callbacks run on the loop, never during `add` or `remove`, and never after `remove`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "server/messagebus/redis_transport.hpp"

namespace vozarerid::messagebus {

struct SweptConnection {
  // Checks the connection's session and marks it used; a connection that must end starts its own
  // end here.
  std::function<void()> keep_session;
  // None: the connection holds no slot.
  std::optional<ConnectionSlot> slot;
  // The slot could not be refreshed throughout: the connection is to end.
  std::function<void()> slot_lost;
};

struct ConnectionSweepTiming {
  // Seconds between two passes (the shortest interval of the connections present).
  double interval = 30.0;
  // Pause before a failed slot refresh is tried again.
  double retry_pause = 1.0;
  // A slot not refreshed for this long counts no more.
  std::int64_t slot_stale_ms = 90000;
};

class ConnectionSweep {
 public:
  using Id = std::uint64_t;

  static ConnectionSweep& of(const boost::asio::any_io_executor& executor);

  virtual Id add(SweptConnection connection, const Transport& transport, const ConnectionSweepTiming& timing) = 0;
  virtual void remove(Id id) = 0;

 protected:
  virtual ~ConnectionSweep() = default;
};

}  // namespace vozarerid::messagebus
