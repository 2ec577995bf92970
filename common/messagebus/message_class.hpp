#pragma once
// The table of message classes. Every message class is described once, as data: its name, its
// type text, its family and its fields (name, kind, whether null is allowed, default). The
// envelope fields come first, then the family's field, then the class's own fields; validation,
// defaults, the map form and the MessagePack form are derived from the table. The table is built
// once at first use and only read afterwards, so any thread may use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messagebus/message_types.hpp"
#include "common/types/value.hpp"

namespace kelm::messagebus {

// What a field holds, and so which values it accepts (see message.hpp for the conversions).
enum class FieldKind : std::uint8_t {
  Text,
  NonEmptyText,   // a text of at least one character
  Integer,
  Boolean,
  Bytes,
  Uuid4,          // a canonical lower-case UUID4 text
  TextOrInteger,
  TextList,
  List,           // a sequence of any values
  Map,            // text keys, any values
  TextMap,        // text keys, text values
  ErrorRecord,    // the `Error` record: {"message", "code", "details"}
  Any,
};

// Where a field's value comes from when the map lacks it.
enum class FieldDefault : std::uint8_t {
  Required,  // none: the field must be given
  Null,
  Fixed,     // `FieldSpec::fixed`
  TypeText,  // the class's own type text
  NewUuid4,
  Now,       // the current time in milliseconds
  Expiry,    // the creation time plus the default validity period
};

struct FieldSpec {
  std::string_view name;
  FieldKind kind = FieldKind::Any;
  bool nullable = false;
  FieldDefault default_from = FieldDefault::Required;
  types::Value fixed;
  // A second key the field is read from when its own key is missing; always written as `name`.
  std::string_view alias = {};
};

enum class MessageFamily : std::uint8_t { None, Terminal, Process, FileTransfer };

class MessageClass {
 public:
  MessageClass(std::string_view name, std::optional<MessageType> type, MessageFamily family,
               std::vector<FieldSpec> fields);
  MessageClass(const MessageClass&) = delete;
  MessageClass& operator=(const MessageClass&) = delete;

  // "JSONRPCRequestMessage"; "Message" for the envelope alone.
  std::string_view name() const { return name_; }
  // None for the base `Message`.
  std::optional<MessageType> type() const { return type_; }
  MessageFamily family() const { return family_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }
  // The field of that key, its alias included. `hint`: the field expected here (maps written by
  // this system hold the fields in order), tried first.
  std::optional<std::size_t> field_index(std::string_view key, std::size_t hint = 0) const;
  // The field whose alias is `key`.
  std::optional<std::size_t> alias_index(std::string_view key) const;

 private:
  std::string_view name_;
  std::optional<MessageType> type_;
  MessageFamily family_;
  std::vector<FieldSpec> fields_;
};

// The class of messages whose type has no class of its own.
const MessageClass& base_message_class();
// The class of a type text (both "file_transfer_error" and "file_error" give the file-transfer
// error class), or nullptr.
const MessageClass* message_class_for_type(std::string_view type_text);
const MessageClass& message_class(MessageType type);
// By class name ("JSONRPCRequestMessage", "Message"), or nullptr.
const MessageClass* find_message_class(std::string_view class_name);
// Every type text (33, "file_error" included) with its class, in table order.
const std::vector<std::pair<std::string_view, const MessageClass*>>& message_type_to_class();

}  // namespace kelm::messagebus
