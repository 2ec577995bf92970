// The one table of message classes: the envelope, the three families and every message type with
// its own fields.

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/messagebus/message_class.hpp"

namespace kelm::messagebus {

using types::Bytes;
using types::List;
using types::Map;
using types::Value;

namespace {

using Kind = FieldKind;

// `fixed` matters only together with `FieldDefault::Fixed` and is null otherwise. The alias is
// left empty here; a row that needs one writes its FieldSpec out in full, as "os_process_id" does.
FieldSpec field(std::string_view name, FieldKind kind, bool nullable, FieldDefault from, Value fixed = {}) {
  return FieldSpec{name, kind, nullable, from, std::move(fixed), {}};
}
FieldSpec required(std::string_view name, FieldKind kind) { return field(name, kind, false, FieldDefault::Required); }
// A missing key and an explicit null mean the same for such a field, and by default neither
// reaches the wire.
FieldSpec nullable(std::string_view name, FieldKind kind) { return field(name, kind, true, FieldDefault::Null); }
// Not nullable: leaving the key out gives `fixed`, but an explicit null is no accepted value.
FieldSpec defaulted(std::string_view name, FieldKind kind, Value fixed) {
  return field(name, kind, false, FieldDefault::Fixed, std::move(fixed));
}
// For values made anew for each message or taken from its class, such as ids, times and the type
// text.
FieldSpec generated(std::string_view name, FieldKind kind, FieldDefault from) { return field(name, kind, false, from); }

// The order here is the order on the wire and in each class's field indexes, where these eight
// take 0 to 7. `typed` decides only how "type" is filled: a class with a type supplies its own
// text, while the base class has none to supply and must be given one.
std::vector<FieldSpec> envelope(bool typed) {
  return {
      typed ? generated("type", Kind::Text, FieldDefault::TypeText) : required("type", Kind::Text),
      required("sender", Kind::Text),
      required("channel", Kind::Text),
      nullable("back_channel", Kind::Text),
      generated("id", Kind::Uuid4, FieldDefault::NewUuid4),
      generated("created", Kind::Integer, FieldDefault::Now),
      generated("expires", Kind::Integer, FieldDefault::Expiry),
      nullable("ref_id", Kind::Text),
  };
}

// A terminal id must be given, but a process or file id that is missing is replaced by a new
// UUID4. A follow-up message such as ProcessStopEventMessage built without "process_id" therefore
// raises no error and carries an id that belongs to no earlier message.
std::optional<FieldSpec> family_field(MessageFamily family) {
  switch (family) {
    case MessageFamily::None:
      return std::nullopt;
    case MessageFamily::Terminal:
      return required("terminal_id", Kind::NonEmptyText);
    case MessageFamily::Process:
      return generated("process_id", Kind::Uuid4, FieldDefault::NewUuid4);
    case MessageFamily::FileTransfer:
      return generated("file_id", Kind::Uuid4, FieldDefault::NewUuid4);
  }
  // Not reached for the four families; it covers a value outside the enumerators.
  return std::nullopt;
}

// One class as written in the table. `fields` lists only the class's own fields; the table's
// constructor puts the envelope and the family's field in front.
struct ClassRow {
  std::string_view name;
  MessageType type;
  MessageFamily family;
  std::vector<FieldSpec> fields;
  // Further type texts read into this class.
  std::vector<std::string_view> also_read_from = {};
};

// The order of the rows becomes the order of `message_type_to_class()`, and the order of fields
// within a row becomes their wire order. Each `MessageType` needs exactly one row; a missing or
// second one makes the table's constructor throw. The rows are returned by value, so the
// constructor can move the fields out of them.
std::vector<ClassRow> class_rows() {
  using F = MessageFamily;
  using T = MessageType;
  // Makes a new FieldSpec for each row that has a mandatory error record.
  // ChannelSubscriptionEventMessage does not use it, as its error may be null.
  const auto error = [] { return required("error", Kind::ErrorRecord); };
  // For terminal dimensions that must be given; TerminalOpenRequestMessage declares its own
  // nullable ones instead.
  const auto size = [](std::string_view name) { return required(name, Kind::Integer); };
  return {
      {"GeneralErrorMessage", T::GENERAL_ERROR, F::None, {error()}},
      {"EventMessage", T::EVENT, F::None, {required("event", Kind::Text), defaulted("data", Kind::Map, Map{})}},
      {"ChannelSubscriptionRequestMessage",
       T::CHANNEL_SUBSCRIPTION_REQUEST,
       F::None,
       {required("channels", Kind::TextList), defaulted("operation", Kind::Text, "set")}},
      {"ChannelSubscriptionEventMessage",
       T::CHANNEL_SUBSCRIPTION_EVENT,
       F::None,
       {nullable("error", Kind::ErrorRecord), defaulted("subscribed_channels", Kind::TextList, List{})}},
      {"TraceRequestMessage",
       T::TRACE_REQUEST,
       F::None,
       {defaulted("trace", Kind::Map, Map{}), nullable("payload", Kind::Bytes)}},
      {"TraceResponseMessage",
       T::TRACE_RESPONSE,
       F::None,
       {required("req_trace", Kind::Map), required("trace", Kind::Map), nullable("payload", Kind::Bytes)}},
      {"JSONRPCRequestMessage",
       T::JSONRPC_REQUEST,
       F::None,
       {defaulted("api_version", Kind::Text, "1"), generated("rpc_id", Kind::TextOrInteger, FieldDefault::NewUuid4),
        required("method", Kind::Text), defaulted("params", Kind::List, List{})}},
      {"JSONRPCResponseMessage",
       T::JSONRPC_RESPONSE,
       F::None,
       {required("rpc_id", Kind::TextOrInteger), nullable("error", Kind::Any), nullable("result", Kind::Any)}},

      {"TerminalErrorMessage", T::TERMINAL_ERROR, F::Terminal, {error()}},
      {"TerminalOpenRequestMessage",
       T::TERMINAL_OPEN_REQUEST,
       F::Terminal,
       {nullable("rows", Kind::Integer), nullable("cols", Kind::Integer), nullable("shell", Kind::Text),
        defaulted("env", Kind::TextMap, Map{})}},
      {"TerminalOpenEventMessage", T::TERMINAL_OPEN_EVENT, F::Terminal, {size("rows"), size("cols")}},
      {"TerminalDataReadMessage", T::TERMINAL_DATA_READ, F::Terminal, {required("data", Kind::Bytes)}},
      {"TerminalDataWriteMessage", T::TERMINAL_DATA_WRITE, F::Terminal, {required("data", Kind::Bytes)}},
      {"TerminalResizeRequestMessage", T::TERMINAL_RESIZE_REQUEST, F::Terminal, {size("rows"), size("cols")}},
      {"TerminalResizeEventMessage", T::TERMINAL_RESIZE_EVENT, F::Terminal, {size("rows"), size("cols")}},
      {"TerminalCloseRequestMessage", T::TERMINAL_CLOSE_REQUEST, F::Terminal, {}},
      {"TerminalCloseEventMessage", T::TERMINAL_CLOSE_EVENT, F::Terminal, {}},

      {"ProcessErrorMessage", T::PROCESS_ERROR, F::Process, {error()}},
      {"ProcessStartRequestMessage",
       T::PROCESS_START_REQUEST,
       F::Process,
       {defaulted("command", Kind::TextList, List{}), defaulted("timeout", Kind::Integer, 0),
        defaulted("shell", Kind::Boolean, false), defaulted("env", Kind::TextMap, Map{})}},
      {"ProcessStartEventMessage",
       T::PROCESS_START_EVENT,
       F::Process,
       {FieldSpec{"os_process_id", Kind::Integer, false, FieldDefault::Required, {}, "local_process_id"},
        nullable("locale_encoding", Kind::Text)}},
      {"ProcessStopRequestMessage", T::PROCESS_STOP_REQUEST, F::Process, {}},
      {"ProcessStopEventMessage", T::PROCESS_STOP_EVENT, F::Process, {required("exit_code", Kind::Integer)}},
      {"ProcessDataReadMessage",
       T::PROCESS_DATA_READ,
       F::Process,
       {defaulted("stdout", Kind::Bytes, Bytes{}), defaulted("stderr", Kind::Bytes, Bytes{})}},
      {"ProcessDataWriteMessage", T::PROCESS_DATA_WRITE, F::Process, {defaulted("stdin", Kind::Bytes, Bytes{})}},

      {"FileTransferErrorMessage", T::FILE_TRANSFER_ERROR, F::FileTransfer, {error()}, {"file_error"}},
      {"FileUploadRequestMessage",
       T::FILE_UPLOAD_REQUEST,
       F::FileTransfer,
       {required("content_type", Kind::Text), nullable("name", Kind::Text), nullable("size", Kind::Integer),
        nullable("destination_dir", Kind::Text), defaulted("overwrite", Kind::Boolean, false),
        nullable("terminal_id", Kind::Text)}},
      {"FileUploadResponseMessage", T::FILE_UPLOAD_RESPONSE, F::FileTransfer, {nullable("path", Kind::Text)}},
      {"FileUploadResultMessage", T::FILE_UPLOAD_RESULT, F::FileTransfer, {nullable("path", Kind::Text)}},
      {"FileDownloadRequestMessage",
       T::FILE_DOWNLOAD_REQUEST,
       F::FileTransfer,
       {nullable("path", Kind::Text), nullable("terminal_id", Kind::Text), nullable("chunk_size", Kind::Integer),
        defaulted("follow", Kind::Boolean, false)}},
      {"FileDownloadAbortRequestMessage", T::FILE_DOWNLOAD_ABORT_REQUEST, F::FileTransfer, {}},
      {"FileDownloadInformationMessage",
       T::FILE_DOWNLOAD_INFORMATION,
       F::FileTransfer,
       {nullable("size", Kind::Integer)}},
      {"FileChunkMessage",
       T::FILE_CHUNK,
       F::FileTransfer,
       {required("number", Kind::Integer), defaulted("last", Kind::Boolean, false), required("data", Kind::Bytes)}},
  };
}

// Owns all message classes and the indexes over them. The indexes hold plain pointers into `base_`
// and `owned_`, so the table must stay where it was built; it cannot be copied or moved, since
// MessageClass cannot be.
class MessageClassTable {
 public:
  MessageClassTable() : base_("Message", std::nullopt, MessageFamily::None, envelope(false)) {
    // The base class is reachable by name only. It gets no type text, so a lookup by an unknown
    // text yields nullptr and the caller picks the base.
    by_name_.emplace(base_.name(), &base_);
    for (ClassRow& row : class_rows()) {
      // Envelope, then family, then own fields: TerminalResizeEventMessage gets 8 + 1 + 2 = 11,
      // with "terminal_id" at index 8 and "rows" at 9.
      std::vector<FieldSpec> fields = envelope(true);
      if (std::optional<FieldSpec> family = family_field(row.family)) fields.push_back(std::move(*family));
      for (FieldSpec& field : row.fields) fields.push_back(std::move(field));
      auto cls = std::make_unique<MessageClass>(row.name, row.type, row.family, std::move(fields));
      // Relies on the enumerators running from 0 to `kMessageTypeCount` - 1 without gaps, since
      // the value indexes `by_type_` directly.
      const auto index = static_cast<std::size_t>(row.type);
      // Without this check a second row for the same type would silently replace the first in
      // `by_type_`.
      if (by_type_[index] != nullptr) throw std::logic_error(std::string(row.name) + ": type described twice");
      by_type_[index] = cls.get();
      by_name_.emplace(cls->name(), cls.get());
      // Only the view is stored, here and as a map key below, so the text that `to_text` refers to
      // must live as long as the table.
      type_to_class_.emplace_back(to_text(row.type), cls.get());
      // A further text leads to the same class but does not change its type: a
      // FileTransferErrorMessage built without "type" gets the text of FILE_TRANSFER_ERROR, not
      // "file_error".
      for (std::string_view text : row.also_read_from) type_to_class_.emplace_back(text, cls.get());
      // Moved last, because `cls` is null afterwards and the lines above still take its pointer
      // and name.
      owned_.push_back(std::move(cls));
    }
    // Guarantees that `of` can dereference its entry unchecked. A new enumerator without a row is
    // thus reported at the first use of the table, whichever type was asked for.
    for (const MessageClass* cls : by_type_) {
      if (cls == nullptr) throw std::logic_error("a message type without class");
    }
    // `emplace` keeps the first entry if a text occurs twice, so the earlier row would win.
    for (const auto& [text, cls] : type_to_class_) by_type_text_.emplace(text, cls);
  }

  const MessageClass& base() const { return base_; }
  const MessageClass& of(MessageType type) const { return *by_type_[static_cast<std::size_t>(type)]; }
  const MessageClass* of_text(std::string_view text) const {
    const auto it = by_type_text_.find(text);
    return it == by_type_text_.end() ? nullptr : it->second;
  }
  const MessageClass* named(std::string_view name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }
  const std::vector<std::pair<std::string_view, const MessageClass*>>& type_to_class() const { return type_to_class_; }

 private:
  MessageClass base_;
  // Held through pointers so that a class keeps its address while this vector grows; the indexes
  // and every message refer to that address.
  std::vector<std::unique_ptr<MessageClass>> owned_;
  // The braces set every entry to nullptr, which both checks in the constructor depend on.
  std::array<const MessageClass*, kMessageTypeCount> by_type_{};
  std::unordered_map<std::string_view, const MessageClass*> by_type_text_;
  std::unordered_map<std::string_view, const MessageClass*> by_name_;
  // Kept beside the hash map because that one has no defined order, and callers are promised table
  // order.
  std::vector<std::pair<std::string_view, const MessageClass*>> type_to_class_;
};

// Field names are short: comparing them in line beats a library call per key of every message read.
bool same_name(std::string_view a, std::string_view b) {
  // Also keeps the loop in bounds, as `i` is checked against the length of `a` only.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The language runs the initialization of a local static once, even when several threads arrive
// together. If the constructor throws, the table stays unbuilt and the next call tries again. Once
// built it stays at one address, so pointers to its classes can be kept and compared.
const MessageClassTable& table() {
  static const MessageClassTable instance;
  return instance;
}

}  // namespace

MessageClass::MessageClass(std::string_view name, std::optional<MessageType> type, MessageFamily family,
                           std::vector<FieldSpec> fields)
    : name_(name), type_(type), family_(family), fields_(std::move(fields)) {
  // Reading a map keeps one bit per field.
  if (fields_.size() > 32) throw std::logic_error(std::string(name_) + ": more than 32 fields");
}

std::optional<std::size_t> MessageClass::field_index(std::string_view key, std::size_t hint) const {
  // From the hint onwards, then from the start: fields left out of a map are skipped cheaply.
  const std::size_t n = fields_.size();
  // Visits each field once, starting at `hint` and wrapping round. With n = 10 and hint = 8 the
  // order is 8, 9, 0, 1 up to 7. A hint equal to n, as after the last field, starts at 0; a larger
  // one could index past the end, so it must not exceed n.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = hint + k < n ? hint + k : hint + k - n;
    if (same_name(fields_[i].name, key)) return i;
  }
  // Aliases come only after all names have failed, so a key that is a field's own name is never
  // taken for another field's alias.
  return alias_index(key);
}

std::optional<std::size_t> MessageClass::alias_index(std::string_view key) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // An empty alias means that there is none. Without the first test an empty key would match
    // field 0, "type". With it, "local_process_id" in ProcessStartEventMessage gives index 9, the
    // place of "os_process_id" after eight envelope fields and "process_id".
    if (!fields_[i].alias.empty() && fields_[i].alias == key) return i;
  }
  return std::nullopt;
}

const MessageClass& base_message_class() { return table().base(); }
// The text is matched exactly, letter case included; an empty or unknown one gives nullptr, so the
// result must be tested before use.
const MessageClass* message_class_for_type(std::string_view type_text) { return table().of_text(type_text); }
const MessageClass& message_class(MessageType type) { return table().of(type); }
const MessageClass* find_message_class(std::string_view class_name) { return table().named(class_name); }
// Refers to the table itself, so it stays valid and unchanged after the first call; a caller that
// wants to add entries has to copy it.
const std::vector<std::pair<std::string_view, const MessageClass*>>& message_type_to_class() {
  return table().type_to_class();
}

}  // namespace kelm::messagebus
