#pragma once
// The share of Redis that one bus connection may fill with messages into session channels that no
// reader counts. Such a message costs Redis more than its bytes: each stream entry holds the
// message, the sender's context and an entry header, and the first message into a channel makes a
// stream of its own (a key, the stream's radix tree and a listpack node that Redis allocates with
// 4 KiB of room). Measured on Redis 7.0 with the bus's XADD: a new stream with one small message
// holds 4 398 bytes; each further message 12 to 125 bytes beside its message and context.

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace vozarerid::messagebus {

class UnreadBudget {
 public:
  // The entry header and what the stream's nodes add per entry, rounded up.
  static constexpr std::size_t kMessageOverhead = 128;
  // A new stream, rounded up.
  static constexpr std::size_t kChannelOverhead = 4608;

  // What one message was charged.
  struct Charge {
    std::size_t bytes = 0;
    // It paid for its channel's stream.
    bool channel = false;
  };

  explicit UnreadBudget(std::size_t limit) : limit_(limit) {}

  // The charge of a message of `size` bytes (its entry's message and context) into `channel`:
  // the size, the message overhead and, for the first message into a channel not yet paid for,
  // the channel overhead.
  Charge cost(std::string_view channel, std::size_t size) const;
  bool fits(const Charge& charge) const { return charge.bytes <= limit_ && used_ <= limit_ - charge.bytes; }
  // Counted from when the message is sent on.
  void take(std::string_view channel, const Charge& charge);
  // The channel had a reader after all: the message and a channel it paid for cost nothing.
  void give_back(std::string_view channel, const Charge& charge);

  std::size_t used() const { return used_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::set<std::string, std::less<>> paid_channels_;
};

}  // namespace vozarerid::messagebus
