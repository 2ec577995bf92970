#pragma once
// The vocabulary of the message bus: message types, error codes, subscription operations, the
// event names, the channel aliases and message times. Everything here is constant data; every
// function may be called from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelm::messagebus {

// The default lifetime of a message, in milliseconds.
inline constexpr std::int64_t kDefaultMessageValidityPeriod = 60000;
// Written by a peer in place of its own user channel; the broker replaces it.
inline constexpr std::string_view kConnectionUserChannel = "@";
// Written by a peer in place of its own session channel.
inline constexpr std::string_view kConnectionSessionChannel = "$";

// The names of the event channels "event:<name>".
inline constexpr std::array<std::string_view, 19> kEventTypes = {
    "app_state_changed",       "config_created",          "config_deleted",         "config_updated",
    "configState_created",     "configState_deleted",     "configState_updated",    "host_connected",
    "host_created",            "host_deleted",            "host_disconnected",      "host_updated",
    "log_updated",             "productOnClient_created", "productOnClient_deleted", "productOnClient_updated",
    "test",                    "user_connected",          "user_disconnected",
};
// Compared case-sensitively.
bool is_event_type(std::string_view name);

// Codes of the error record that error messages carry.
enum class ErrorCode : std::uint8_t { FILE_NOT_FOUND, TIMEOUT_REACHED, PERMISSION_ERROR };
using MessageErrorEnum = ErrorCode;
std::string_view to_text(ErrorCode code);
std::optional<ErrorCode> error_code_from_text(std::string_view text);

enum class ChannelSubscriptionOperation : std::uint8_t { SET, ADD, REMOVE };
std::string_view to_text(ChannelSubscriptionOperation operation);
std::optional<ChannelSubscriptionOperation> subscription_operation_from_text(std::string_view text);

// One member per message type; the member names are the type texts in upper case.
enum class MessageType : std::uint8_t {
  GENERAL_ERROR,
  EVENT,
  CHANNEL_SUBSCRIPTION_REQUEST,
  CHANNEL_SUBSCRIPTION_EVENT,
  TRACE_REQUEST,
  TRACE_RESPONSE,
  JSONRPC_REQUEST,
  JSONRPC_RESPONSE,
  TERMINAL_ERROR,
  TERMINAL_OPEN_REQUEST,
  TERMINAL_OPEN_EVENT,
  TERMINAL_DATA_READ,
  TERMINAL_DATA_WRITE,
  TERMINAL_RESIZE_REQUEST,
  TERMINAL_RESIZE_EVENT,
  TERMINAL_CLOSE_REQUEST,
  TERMINAL_CLOSE_EVENT,
  PROCESS_ERROR,
  PROCESS_START_REQUEST,
  PROCESS_START_EVENT,
  PROCESS_STOP_REQUEST,
  PROCESS_STOP_EVENT,
  PROCESS_DATA_READ,
  PROCESS_DATA_WRITE,
  FILE_TRANSFER_ERROR,
  FILE_UPLOAD_REQUEST,
  FILE_UPLOAD_RESPONSE,
  FILE_UPLOAD_RESULT,
  FILE_DOWNLOAD_REQUEST,
  FILE_DOWNLOAD_ABORT_REQUEST,
  FILE_DOWNLOAD_INFORMATION,
  FILE_CHUNK,
};
inline constexpr std::size_t kMessageTypeCount = 32;
// The type text: the member name in lower case ("jsonrpc_request").
std::string_view to_text(MessageType type);
std::optional<MessageType> message_type_from_text(std::string_view text);

// The current UTC time in integer milliseconds since the epoch, shifted by `add_seconds`
// (fractional, may be negative) and truncated: `timestamp(30)` for a request valid for 30 s.
std::int64_t timestamp(double add_seconds = 0);

}  // namespace kelm::messagebus
