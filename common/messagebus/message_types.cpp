/*
 * Translates the bus's enums to their wire texts and back through constant tables in which an
 * entry's position is the enum value. Going to text is a plain index, and coming back is a linear
 * search whose hit position is cast to the enum. An unknown text gives an empty optional, so
 * callers decide how to handle it.
 */
#include "common/messagebus/message_types.hpp"

#include <algorithm>
#include <cstddef>

#include "common/utils/timestamp.hpp"

namespace kelm::messagebus {

namespace {

// Must list the texts in the order of MessageType. Two swapped entries would still compile and
// mistranslate both types.
constexpr std::array<std::string_view, kMessageTypeCount> kMessageTypeTexts = {
    "general_error",
    "event",
    "channel_subscription_request",
    "channel_subscription_event",
    "trace_request",
    "trace_response",
    "jsonrpc_request",
    "jsonrpc_response",
    "terminal_error",
    "terminal_open_request",
    "terminal_open_event",
    "terminal_data_read",
    "terminal_data_write",
    "terminal_resize_request",
    "terminal_resize_event",
    "terminal_close_request",
    "terminal_close_event",
    "process_error",
    "process_start_request",
    "process_start_event",
    "process_stop_request",
    "process_stop_event",
    "process_data_read",
    "process_data_write",
    "file_transfer_error",
    "file_upload_request",
    "file_upload_response",
    "file_upload_result",
    "file_download_request",
    "file_download_abort_request",
    "file_download_information",
    "file_chunk",
};
// Catches a member added after FILE_CHUNK's position or a stale count (31 + 1 = 32), but not texts
// in the wrong order.
static_assert(static_cast<std::size_t>(MessageType::FILE_CHUNK) + 1 == kMessageTypeCount);

constexpr std::array<std::string_view, 3> kErrorCodeTexts = {"file_not_found", "timeout_reached", "permission_error"};
constexpr std::array<std::string_view, 3> kOperationTexts = {"set", "add", "remove"};

// Works only for enums numbered from 0 without gaps. "timeout_reached" is found at position 1 and
// so becomes ErrorCode::TIMEOUT_REACHED. The match is exact, including case.
template <typename Enum, std::size_t N>
std::optional<Enum> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  const auto it = std::find(texts.begin(), texts.end(), text);
  if (it == texts.end()) return std::nullopt;
  return static_cast<Enum>(it - texts.begin());
}

}  // namespace

bool is_event_type(std::string_view name) {
  return std::find(kEventTypes.begin(), kEventTypes.end(), name) != kEventTypes.end();
}

std::string_view to_text(ErrorCode code) { return kErrorCodeTexts[static_cast<std::size_t>(code)]; }
std::optional<ErrorCode> error_code_from_text(std::string_view text) {
  return find_text<ErrorCode>(kErrorCodeTexts, text);
}

std::string_view to_text(ChannelSubscriptionOperation operation) {
  return kOperationTexts[static_cast<std::size_t>(operation)];
}
std::optional<ChannelSubscriptionOperation> subscription_operation_from_text(std::string_view text) {
  return find_text<ChannelSubscriptionOperation>(kOperationTexts, text);
}

std::string_view to_text(MessageType type) { return kMessageTypeTexts[static_cast<std::size_t>(type)]; }
std::optional<MessageType> message_type_from_text(std::string_view text) {
  return find_text<MessageType>(kMessageTypeTexts, text);
}

// The shift is in seconds but the result in milliseconds, so -1.5 goes back 1500.
std::int64_t timestamp(double add_seconds) {
  return static_cast<std::int64_t>(utils::unix_timestamp(/*millis=*/true, add_seconds));
}

}  // namespace kelm::messagebus
