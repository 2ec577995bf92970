#include "server/messagebus/websocket/unread_budget.hpp"

#include <algorithm>

namespace vozarerid::messagebus {

UnreadBudget::Charge UnreadBudget::cost(std::string_view channel, std::size_t size) const {
  Charge charge{size + kMessageOverhead, false};
  if (!paid_channels_.contains(channel)) {
    charge.bytes += kChannelOverhead;
    charge.channel = true;
  }
  return charge;
}

void UnreadBudget::take(std::string_view channel, const Charge& charge) {
  used_ += charge.bytes;
  if (charge.channel) paid_channels_.emplace(channel);
}

void UnreadBudget::give_back(std::string_view channel, const Charge& charge) {
  used_ -= std::min(used_, charge.bytes);
  if (charge.channel) {
    if (const auto it = paid_channels_.find(channel); it != paid_channels_.end()) paid_channels_.erase(it);
  }
}

}  // namespace vozarerid::messagebus
