/*
 * Converts log records to maps for transport and back. On the way out, secrets are masked on
 * request, texts are made valid UTF-8 and the message is cut to a length in characters; on the way
 * in, entries that are missing or of another type fall back to defaults instead of raising an
 * error.
 */
#include "server/logging/log_record_map.hpp"

#include "common/logging/levels.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/execute.hpp"

namespace vozarerid::logging {
namespace {

using kelm::types::Map;
using kelm::types::Value;

constexpr std::string_view kEllipsis = "\u2026";

// In UTF-8 the bytes after the first of a character have the top bits 10. In "é" (C3 A9) only A9
// matches, so counting the other bytes counts characters.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Nil stands for empty text, and text_of turns it back into an empty string because nil is no
// string.
Value text_or_nil(const std::string& text) { return text.empty() ? Value() : Value(text); }

std::string text_of(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::int64_t int_of(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  if (!v) return 0;
  if (v->is_int()) return v->as_int();
  // Needed for "msecs", which log_record_to_dict sends as a double; the fraction is dropped.
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return 0;
}

double double_of(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->is_number() ? v->as_double() : 0.0;
}

}  // namespace

// The ellipsis counts as one of max_chars: with a limit of 5, "abcdefg" becomes "abcd" and the
// ellipsis. Zero means no limit.
std::string cut_message(std::string_view text, std::size_t max_chars) {
  std::string valid = kelm::system::utf8_text(text);
  if (max_chars == 0) return valid;
  // Byte offset where character number max_chars - 1 begins, found while counting.
  std::size_t chars = 0;
  std::size_t cut_at = std::string::npos;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(valid[i]))) continue;
    if (chars == max_chars - 1) cut_at = i;
    // One character too many is enough to know that the text must be cut, so the rest of a long
    // message is not scanned.
    if (++chars > max_chars) break;
  }
  if (chars <= max_chars) return valid;
  valid.resize(cut_at);
  valid.append(kEllipsis);
  return valid;
}

Map log_record_to_dict(const kelm::logging::LogRecord& record, std::size_t max_msg_len, bool mask) {
  // Masking works on copies, so the record keeps its own text for other users.
  std::string message = record.message;
  std::string exc_text = record.exc_text;
  if (mask) {
    const auto& secrets = kelm::logging::secret_filter();
    secrets.mask(message, record.secrets);
    secrets.mask(exc_text, record.secrets);
  }

  Map map = record.to_map();
  map.erase("message");
  map.erase("contextstring");
  // Fields of the record's extra map that never travel.
  for (const std::string_view key : {"scope", "exc_info", "args", "websocket"}) map.erase(key);
  // Cutting comes after masking: a secret cut in half would no longer match and its first part
  // would be sent.
  map.insert_or_assign("msg", cut_message(message, max_msg_len));
  map.insert_or_assign("msecs", static_cast<double>(record.msecs));
  map.insert_or_assign("taskName", text_or_nil(record.taskName));
  map.insert_or_assign("exc_text", exc_text.empty() ? Value() : Value(kelm::system::utf8_text(exc_text)));
  map.insert_or_assign("stack_info", record.stack_info.empty() ? Value() : Value(kelm::system::utf8_text(record.stack_info)));
  return map;
}

kelm::logging::LogRecord log_record_from_dict(const Map& map) {
  kelm::logging::LogRecord r;
  r.name = text_of(map, "name");
  r.levelno = static_cast<int>(int_of(map, "levelno"));
  // Level name and kelmlevel are derived from levelno when the map lacks them, so levelno has to
  // be read first.
  r.levelname = map.contains("levelname") ? text_of(map, "levelname") : kelm::logging::level_name(r.levelno);
  r.kelmlevel = map.contains("kelmlevel") ? static_cast<int>(int_of(map, "kelmlevel"))
                                          : kelm::logging::kelm_level(r.levelno);
  r.pathname = text_of(map, "pathname");
  r.filename = text_of(map, "filename");
  r.module = text_of(map, "module");
  r.funcName = text_of(map, "funcName");
  r.lineno = static_cast<int>(int_of(map, "lineno"));
  r.created = double_of(map, "created");
  r.msecs = static_cast<int>(int_of(map, "msecs"));
  r.relativeCreated = double_of(map, "relativeCreated");
  r.thread = static_cast<long>(int_of(map, "thread"));
  r.threadName = text_of(map, "threadName");
  r.process = static_cast<int>(int_of(map, "process"));
  r.processName = text_of(map, "processName");
  r.taskName = text_of(map, "taskName");
  r.message = text_of(map, "msg");
  r.exc_text = text_of(map, "exc_text");
  r.stack_info = text_of(map, "stack_info");
  if (const Value* context = map.find("context"); context && context->is_map()) {
    for (const auto& [key, value] : context->as_map()) {
      // Context values that are no strings are converted to text; a context that is no map is
      // skipped.
      r.context.insert_or_assign(key, value.is_string() ? value : Value(kelm::types::to_text(value)));
    }
  }
  return r;
}

}  // namespace vozarerid::logging
