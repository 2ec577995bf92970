#pragma once
// One message of the message bus: its class (message_class.hpp) and its fields. Messages are
// plain mutable records without locks: after construction any field may be changed (the broker
// rewrites sender, channel and back channel) and a change is not validated again.
//
// A message holds its fields as the map of its wire form: the fields whose value is not null, in
// the class's field order. Encoding is then one codec call, and a map decoded from a frame that
// this system wrote becomes the message without being rebuilt.
//
// Construction and reading from a map validate every field and fail as a whole with
// `MessageValidationError`, naming each failing field; no message is half-built. Values of
// another kind are accepted only where nothing is lost: a byte string for a text (valid UTF-8), a
// text for bytes (its UTF-8 bytes), a decimal text or an integral floating-point number for an
// integer, an integer for the code of an error record (stored as null). Keys that are no fields
// of the class are dropped.
//
// Wire form: one MessagePack map per message, keys in field order, bytes as bin, fields whose
// value is null left out unless asked for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/messagebus/message_class.hpp"
#include "common/messagebus/message_types.hpp"
#include "common/types/value.hpp"

namespace kelm::messagebus {

// A message that cannot be built: every failing field with its reason.
class MessageValidationError : public exceptions::ValueError {
 public:
  struct FieldError {
    std::string field;  // "error.code" for a field of the error record
    std::string reason;
  };
  MessageValidationError(std::string_view class_name, std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const { return errors_; }

 private:
  std::vector<FieldError> errors_;
};

// The error record that error messages carry; in a message it stands as the map
// {"message": text, "code": code text or null, "details": any}, all three keys always present.
struct Error {
  std::string message;
  std::optional<ErrorCode> code;
  types::Value details;

  types::Value to_value() const;
  // Reads the map form; throws MessageValidationError (class name "Error").
  static Error from_value(const types::Value& value);
};

class Message {
 public:
  // Builds a message of `cls` from named values: validated and converted, missing fields from
  // their defaults (a new id, the current time, expiry 60000 ms later). Throws
  // MessageValidationError.
  static Message create(const MessageClass& cls, types::Map fields);
  // The same for the class of a type.
  static Message create(MessageType type, types::Map fields);

  // On the base: the class named by the map's `type` (a type without class, an empty or a missing
  // one selects the base `Message`, which requires a type). A value that is no map fails.
  static Message from_dict(types::Map map);
  static Message from_dict(types::Value value);
  // On a class: that class, whatever `type` says.
  static Message from_dict(const MessageClass& cls, types::Map map) { return create(cls, std::move(map)); }
  // MessagePack bytes to a message; a decoding error of the codec (a ValueError) reaches the caller.
  static Message from_msgpack(std::string_view data);
  static Message from_msgpack(const MessageClass& cls, std::string_view data);

  const MessageClass& message_class() const { return *class_; }
  std::string_view class_name() const { return class_->name(); }

  // Field access by name; a name that is no field of the class throws std::out_of_range. A field
  // without value reads as null; setting null removes the value.
  bool has_field(std::string_view name) const;
  const types::Value& get(std::string_view name) const;
  void set(std::string_view name, types::Value value);
  // The fields that have a value, in field order.
  const types::Map& fields() const { return fields_.as_map(); }

  // The envelope's texts; the empty text where the field holds no text.
  std::string_view type() const { return text_of("type"); }
  std::string_view sender() const { return text_of("sender"); }
  std::string_view channel() const { return text_of("channel"); }
  std::string_view back_channel() const { return text_of("back_channel"); }
  std::string_view id() const { return text_of("id"); }
  std::string_view ref_id() const { return text_of("ref_id"); }
  // Milliseconds since the epoch; 0 where the field holds no integer.
  std::int64_t created() const { return integer_of("created"); }
  std::int64_t expires() const { return integer_of("expires"); }

  // Where replies go: `back_channel` when set and not empty, else `sender`.
  std::string_view response_channel() const;
  // True when `expires` is not 0 and not later than `now` (milliseconds); such messages are not
  // delivered.
  bool expired(std::int64_t now = timestamp()) const;

  // Field name to value, nested records as maps; null fields left out unless `none_values`.
  types::Map to_dict(bool none_values = false) const;
  std::string to_msgpack(bool none_values = false) const;
  // Appends the wire form; on failure `out` is left as it was.
  void write_msgpack(std::string& out, bool none_values = false) const;
  // The size of the wire form (null fields left out).
  std::size_t msgpack_size() const;

  // "Message(type=<type>, channel=<channel>, sender=<sender>)" for logs.
  std::string debug_form() const;
  // "(<type>, <channel>, <sender>)".
  std::string text_form() const;

 private:
  Message(const MessageClass& cls, types::Map fields) : class_(&cls), fields_(std::move(fields)) {}
  std::string_view text_of(std::string_view name) const;
  std::int64_t integer_of(std::string_view name) const;

  const MessageClass* class_;
  // Always a map.
  types::Value fields_;
};

}  // namespace kelm::messagebus
