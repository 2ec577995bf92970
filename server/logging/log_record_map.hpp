#pragma once
// A log record as it travels in the log stream: one map of the record's fields (MessagePack in
// the stream entry's field "record"), and back.
//
// The map holds every field of the record except scope, exc_info, args, contextstring and
// websocket; the message travels as "msg", the final message: secrets masked (unless masking is
// off) and cut to the message limit. Text fields that carry no value (taskName, exc_text,
// stack_info: only log calls that ask for the stack have one) are nil.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/logging/record.hpp"
#include "common/types/value.hpp"

namespace vozarerid::logging {

// The text cut to `max_chars` characters (code points): its first max_chars - 1 characters and
// "…" (U+2026). A text that is not longer, or a limit of 0, leaves it whole. Invalid UTF-8 is
// replaced by U+FFFD first.
std::string cut_message(std::string_view text, std::size_t max_chars);

// The record's map with the final message. With `mask` every registered secret in the message
// and the exception text is replaced by "***secret***" before the message is cut.
kelm::types::Map log_record_to_dict(const kelm::logging::LogRecord& record, std::size_t max_msg_len, bool mask);

// A record from a map that log_record_to_dict made (in this or another process). Fields that are
// missing or of another kind keep their empty values; the level name and kelm level follow the
// level number when they are missing.
kelm::logging::LogRecord log_record_from_dict(const kelm::types::Map& map);

}  // namespace vozarerid::logging
