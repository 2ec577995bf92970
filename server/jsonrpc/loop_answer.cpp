/*
 * Decides how much of an answer the event loop may encode itself, and stops an encoding that grows
 * too large. loop_encoding judges the results before any writing, walking them against one byte
 * budget that shrinks as values are counted. Where rows are written piece by piece their size
 * isn't judged beforehand, so LoopBoundAnswer measures the pieces as they pass to the next sink.
 */
#include "server/jsonrpc/loop_answer.hpp"

#include "common/async/fiber_share.hpp"
#include "common/objects/shared_value_map.hpp"

namespace vozarerid::jsonrpc {

void LoopBoundAnswer::check(std::size_t size) const {
  // A size equal to the limit still passes: with 262144, the throw starts at 262145. Once
  // something is sent, the answer can't be started anew, so size no longer matters.
  if (size > limit_ && !sent()) throw kelm::async::FiberShareSpent{};
}

void LoopBoundAnswer::pass(std::string& out) {
  // Checked before handing on, so an oversized piece can't leave first.
  check(out.size());
  if (next_ != nullptr) next_->pass(out);
}

void LoopBoundAnswer::hold(std::string& held) {
  check(held.size());
  if (next_ != nullptr) next_->hold(held);
}

void LoopBoundAnswer::release(std::string& out) {
  if (next_ != nullptr) next_->release(out);
}

bool small_value(const Value& value, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  if (value.is_string()) {
    const std::size_t size = value.as_string().size();
    // At least 1 must remain: from a budget of 10, an 8-byte string leaves 1, a 9-byte one fails.
    if (size >= budget) return false;
    budget -= size;
  } else if (value.is_list()) {
    for (const Value& item : value.as_list()) {
      if (!small_value(item, budget)) return false;
    }
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (!small_value(item, budget)) return false;
    }
  } else if (value.kind() == kelm::types::Kind::Bytes) {
    return false;
  }
  return true;
}

namespace {

// Whether a map of shared values is small: it is written whole, its entries copying the bytes of
// leaves encoded once.
bool small_map(const kelm::objects::SharedValueMap& map, std::size_t& budget) {
  for (const Value& leaf : map.values()) {
    if (!small_value(leaf, budget)) return false;
  }
  for (const auto& [key, leaves] : map.entries()) {
    const std::size_t size = 1 + key.size() + leaves.size();
    if (size >= budget) return false;
    budget -= size;
  }
  return true;
}

}  // namespace

LoopEncoding loop_encoding(const std::vector<JsonRpcResponse>& responses, std::string_view serialization,
                           std::size_t limit) {
  // Shared by all records, so many small results together can still go to the pool.
  std::size_t budget = limit;
  // Only the writer of one record's list of objects hands out pieces, in these two encodings.
  if (responses.size() == 1 && responses.front().rows && !responses.front().is_error &&
      (serialization == "json" || serialization == "msgpack")) {
    const kelm::objects::ObjectSource& rows = *responses.front().rows;
    if (rows.lists_objects()) return LoopEncoding::bounded;
    const kelm::objects::SharedValueMap* map = kelm::objects::shared_value_map(rows);
    return map != nullptr && small_map(*map, budget) ? LoopEncoding::whole : LoopEncoding::pool;
  }
  for (const JsonRpcResponse& response : responses) {
    if (response.rows || !small_value(response.result, budget)) return LoopEncoding::pool;
  }
  return LoopEncoding::whole;
}

}  // namespace vozarerid::jsonrpc
