/*
 * Builds messages from field maps, checks them against their message class and turns them back
 * into maps or MessagePack bytes. Decoded data passes through from_dict to create, where
 * build_fields converts values, fills in defaults and gathers the errors of all fields before
 * throwing. From then on a message holds its non-null fields under their own names in class order;
 * set() keeps that form, but does not validate. Readers rely on it: an absent field means null.
 */
#include "common/messagebus/message.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "common/messagebus/field_values.hpp"
#include "common/utils/uuid4.hpp"
#include "common/utils/msgpack.hpp"

namespace kelm::messagebus {

using types::Map;
using types::Value;
using FieldError = MessageValidationError::FieldError;

namespace {

// Two errors give, for example, "2 validation errors for Error; message: field required; code:
// must not be None".
std::string validation_text(std::string_view class_name, const std::vector<FieldError>& errors) {
  std::string text = std::to_string(errors.size()) + (errors.size() == 1 ? " validation error" : " validation errors") +
                     " for " + std::string(class_name);
  for (const FieldError& error : errors) {
    text += "; ";
    text += error.field;
    text += ": ";
    text += error.reason;
  }
  return text;
}

// The message classes have at most 32 fields (the table checks), so a bit per field is enough.
constexpr std::size_t kMaxFields = 32;
using FieldSet = std::uint32_t;
// `field` must be below 32, the width of the set; a larger shift is undefined.
constexpr FieldSet bit(std::size_t field) { return FieldSet{1} << field; }

// Validates the entries of `map` as fields of `cls` and turns it into the message's field map:
// the non-null fields in field order. A map whose entries are already exactly that (a frame this
// system wrote) is kept as it is; any other is rebuilt.
Map build_fields(const MessageClass& cls, Map map) {
  const auto& fields = cls.fields();
  // No allocation for a frame that holds every field: reading messages is the bus's hot path.
  std::array<Value*, kMaxFields> given{};
  // Marks the fields whose current value came under the alias, so that the own key may still
  // replace it.
  FieldSet given_by_alias = 0;
  bool as_stored = true;  // every entry a field with a value, by its own name, in field order
  // The position after the last field seen. Fields 0, 1, 3 move it to 1, 2, 4; a following field 2
  // lies below 4, so the map is out of order and gets rebuilt.
  std::size_t next = 0;
  for (auto& [key, value] : map.entries()) {
    const std::optional<std::size_t> index = cls.field_index(key, next);
    if (!index) {
      // An unknown key is no error; the rebuild simply leaves it out.
      as_stored = false;
      continue;
    }
    const bool by_alias = fields[*index].name != key;
    if (by_alias || *index < next || value.is_null()) as_stored = false;
    next = *index + 1;
    // The field's own key wins over its alias, in whichever order they come.
    if (by_alias && given[*index] != nullptr && !(given_by_alias & bit(*index))) continue;
    // Points into `map`, so the entries must stay where they are until the values are moved out at
    // the end.
    given[*index] = &value;
    given_by_alias = by_alias ? (given_by_alias | bit(*index)) : (given_by_alias & ~bit(*index));
  }

  std::vector<FieldError> errors;
  std::vector<Value> defaults;
  // One reading of the clock for `created` and `expires`.
  std::int64_t now = 0;
  // Zero means not read yet. The clock is read only if a default needs it, and when both times are
  // defaulted they differ by exactly the validity period.
  auto current_time = [&now]() {
    if (now == 0) now = timestamp();
    return now;
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldSpec& field = fields[i];
    if (given[i] == nullptr) {
      if (field.default_from == FieldDefault::Null) continue;
      // Allocated at the first default needed, so a complete frame never pays for it.
      if (defaults.empty()) defaults.resize(fields.size());
      Value& value = defaults[i];
      switch (field.default_from) {
        case FieldDefault::Required:
          errors.push_back({std::string(field.name), "field required"});
          break;
        case FieldDefault::Null:
          break;
        case FieldDefault::Fixed:
          value = field.fixed;
          break;
        case FieldDefault::TypeText:
          // This default needs a class that has a type; the optional is dereferenced unchecked.
          value = Value(to_text(*cls.type()));
          break;
        case FieldDefault::NewUuid4:
          value = Value(utils::new_uuid4());
          break;
        case FieldDefault::Now:
          value = Value(current_time());
          break;
        case FieldDefault::Expiry:
          value = Value(current_time() + kDefaultMessageValidityPeriod);
          break;
      }
      // A filled-in default is not an entry of `map`, so returning the map as it is would lose it.
      if (!value.is_null()) as_stored = false;
      continue;
    }
    Value& value = *given[i];
    // An explicit null does not take the default: the field ends up unset if it is nullable and is
    // an error otherwise.
    if (value.is_null()) {
      if (!field.nullable) errors.push_back({std::string(field.name), "must not be None"});
      continue;
    }
    // Converts in place, so the converted value is there even when the map is returned without a
    // rebuild.
    detail::convert_field_value(field, value, errors);
  }
  if (!errors.empty()) throw MessageValidationError(cls.name(), std::move(errors));
  if (as_stored) return map;

  Map out;
  out.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Value* value = given[i] != nullptr ? given[i] : (defaults.empty() ? nullptr : &defaults[i]);
    if (value != nullptr && !value->is_null()) out.append_unique(std::string(fields[i].name), std::move(*value));
  }
  return out;
}

// Lives as long as the program, so get() can return a reference for an unset field.
const Value kNull;

}  // namespace

// The base class is initialised first, so the text is built before `errors` is moved away.
MessageValidationError::MessageValidationError(std::string_view class_name, std::vector<FieldError> errors)
    : exceptions::ValueError(validation_text(class_name, errors)), errors_(std::move(errors)) {}

Value Error::to_value() const {
  return Value(Map{{"message", message}, {"code", code ? Value(to_text(*code)) : Value()}, {"details", details}});
}

Error Error::from_value(const Value& value) {
  std::vector<FieldError> errors;
  const Value record = detail::error_record(value, "error", errors);
  if (!errors.empty()) throw MessageValidationError("Error", std::move(errors));
  const Map& map = record.as_map();
  Error error;
  error.message = map.at("message").as_string();
  // A code that is not a string leaves the error without one.
  if (const Value& code = map.at("code"); code.is_string()) error.code = error_code_from_text(code.as_string());
  error.details = map.at("details");
  return error;
}

Message Message::create(const MessageClass& cls, Map fields) { return Message(cls, build_fields(cls, std::move(fields))); }

Message Message::create(MessageType type, Map fields) { return create(messagebus::message_class(type), std::move(fields)); }

// A type that is absent, not a string, empty or unknown selects the base class, and fields which
// that class lacks are dropped.
Message Message::from_dict(Map map) {
  const MessageClass* cls = nullptr;
  if (const Value* type = map.find("type"); type != nullptr && type->is_string() && !type->as_string().empty()) {
    cls = message_class_for_type(type->as_string());
  }
  return create(cls != nullptr ? *cls : base_message_class(), std::move(map));
}

Message Message::from_dict(Value value) {
  if (!value.is_map()) {
    throw MessageValidationError("Message", {{"(root)", "a message must be a dict, not " +
                                                               std::string(types::kind_name(value.kind()))}});
  }
  return from_dict(std::move(value.as_map()));
}

Message Message::from_msgpack(std::string_view data) { return from_dict(utils::msgpack_decode(data)); }

// The caller's class decides here; the type inside the data does not select another.
Message Message::from_msgpack(const MessageClass& cls, std::string_view data) {
  Value value = utils::msgpack_decode(data);
  if (!value.is_map()) {
    throw MessageValidationError(cls.name(), {{"(root)", "a message must be a dict, not " +
                                                                std::string(types::kind_name(value.kind()))}});
  }
  return create(cls, std::move(value.as_map()));
}

bool Message::has_field(std::string_view name) const {
  const std::optional<std::size_t> index = class_->field_index(name);
  // field_index also finds aliases, and the comparison rules those out.
  return index && class_->fields()[*index].name == name;
}

// Throws for a name the class lacks, but returns null for a known field without a value. The
// reference points into the message, so a later set() may invalidate it.
const Value& Message::get(std::string_view name) const {
  if (!has_field(name)) {
    throw std::out_of_range("'" + std::string(class_->name()) + "' has no field '" + std::string(name) + "'");
  }
  const Value* value = fields().find(name);
  return value != nullptr ? *value : kNull;
}

// Stores the value as given, without conversion; null removes the field.
void Message::set(std::string_view name, Value value) {
  const std::optional<std::size_t> index = class_->field_index(name);
  if (!index || class_->fields()[*index].name != name) {
    throw std::out_of_range("'" + std::string(class_->name()) + "' has no field '" + std::string(name) + "'");
  }
  Map& map = fields_.as_map();
  if (Value* current = map.find(name)) {
    if (value.is_null()) {
      map.erase(name);
    } else {
      *current = std::move(value);
    }
    return;
  }
  if (value.is_null()) return;
  // Before the first field that comes later in the class's order.
  auto& entries = map.entries();
  // With fields 0, 2 and 5 present, field 3 goes in before 5. Each stored key must be a field of
  // the class, as its index is dereferenced unchecked.
  auto at = entries.begin();
  while (at != entries.end() && *class_->field_index(at->first) < *index) ++at;
  entries.insert(at, {std::string(name), std::move(value)});
}

// Empty for an absent or non-string value. The view points into the message and must not outlive
// it.
std::string_view Message::text_of(std::string_view name) const {
  const Value* value = fields().find(name);
  return value != nullptr && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

std::int64_t Message::integer_of(std::string_view name) const {
  const Value* value = fields().find(name);
  if (value == nullptr) return 0;
  if (const auto* number = value->get_if<std::int64_t>()) return *number;
  return 0;
}

std::string_view Message::response_channel() const {
  const std::string_view back = back_channel();
  return back.empty() ? sender() : back;
}

bool Message::expired(std::int64_t now) const {
  const std::int64_t at = expires();
  // Zero, also returned for an absent field, means no expiry. A message expiring at 100 is valid
  // at 99 and expired at 100.
  return at != 0 && at <= now;
}

// With `none_values`, every field of the class appears, the unset ones as null.
Map Message::to_dict(bool none_values) const {
  if (!none_values) return fields();
  Map out;
  out.reserve(class_->fields().size());
  for (const FieldSpec& field : class_->fields()) {
    const Value* value = fields().find(field.name);
    out.append_unique(std::string(field.name), value != nullptr ? *value : Value());
  }
  return out;
}

void Message::write_msgpack(std::string& out, bool none_values) const {
  if (none_values) {
    utils::msgpack_encode(Value(to_dict(true)), out);
  } else {
    utils::msgpack_encode(fields_, out);
  }
}

// Matches the encoding without null fields; writing with `none_values` can take more bytes.
std::size_t Message::msgpack_size() const { return utils::msgpack_encoded_size(fields_); }

std::string Message::to_msgpack(bool none_values) const {
  std::string out;
  write_msgpack(out, none_values);
  return out;
}

std::string Message::debug_form() const {
  return "Message(type=" + types::to_text(get("type")) + ", channel=" + types::to_text(get("channel")) +
         ", sender=" + types::to_text(get("sender")) + ")";
}

std::string Message::text_form() const {
  return "(" + types::to_text(get("type")) + ", " + types::to_text(get("channel")) + ", " +
         types::to_text(get("sender")) + ")";
}

}  // namespace kelm::messagebus
