#pragma once
// The share of an answer that a worker's event loop writes itself. A read run in a fiber on the
// loop saves the trip to the pool, but while the fiber converts and encodes nothing else on the
// loop runs: a large answer (tens of megabytes of rows) would hold every other caller of the
// worker for seconds. Such an answer is given up while it is still small and none of it has left
// (kelm::async::FiberShareSpent, as for a fiber that outran its time, fiber_share.hpp), and is
// written anew on the pool, whose threads work beside the loop (a source of objects reads its
// rows anew on each run). Plain functions and one sink: usable from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/jsonrpc/jsonrpc_records.hpp"

namespace vozarerid::jsonrpc {

// Bytes of an answer (and values and text bytes of results) that the loop writes itself; well
// below `StreamedAnswer::kStreamAbove`, so nothing has left when an answer is given up.
inline constexpr std::size_t kLoopAnswerLimit = std::size_t{256} << 10;

// Passes the rows' pieces on to `next` (may be null: the answer stays whole) while the answer is
// within `limit` bytes; past it, with nothing sent yet, throws kelm::async::FiberShareSpent.
class LoopBoundAnswer final : public AnswerSink {
 public:
  explicit LoopBoundAnswer(AnswerSink* next, std::size_t limit = kLoopAnswerLimit) : next_(next), limit_(limit) {}

  void pass(std::string& out) override;
  void hold(std::string& held) override;
  void release(std::string& out) override;
  bool sent() const override { return next_ != nullptr && next_->sent(); }

 private:
  void check(std::size_t size) const;

  AnswerSink* next_;
  std::size_t limit_;
};

// Whether `value` holds fewer values and text bytes than `budget` (and no bytes), taking what it
// counts from `budget`: a bounded walk that gives up once the budget is spent.
bool small_value(const Value& value, std::size_t& budget);

// How the loop may encode a request's answers in a fiber: `whole` for results small enough,
// `bounded` for one record of rows written under a LoopBoundAnswer, `pool` for the rest (rows in
// a batch are read whole while they are encoded, and large results take long to encode).
enum class LoopEncoding { whole, bounded, pool };
LoopEncoding loop_encoding(const std::vector<JsonRpcResponse>& responses, std::string_view serialization,
                           std::size_t limit = kLoopAnswerLimit);

}  // namespace vozarerid::jsonrpc
