// Message classes: the table, construction with defaults, validation, the map form and routing.

#include "common/messagebus/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils/uuid4.hpp"

namespace kelm::messagebus {
namespace {

using utils::is_uuid4;
using utils::new_uuid4;

using types::Bytes;
using types::List;
using types::Map;
using types::Value;
using Names = std::vector<std::string_view>;

// A canonical version 4 id in lower case: the third group starts with 4 and the fourth with a. It
// stands in wherever a field must pass the id check.
const char* const kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Starts from the sender and channel that validation requires, then lays `extra` over them.
// Because of insert_or_assign, a key in `extra` replaces the default, so a case can also override
// one of these two.
Map envelope(Map extra = {}) {
  Map fields{{"sender", "user:admin"}, {"channel", "service:config:jsonrpc"}};
  for (auto& [key, value] : extra) fields.insert_or_assign(key, value);
  return fields;
}

// Drops the inherited fields by position. The eight envelope fields come first, and a class with a
// family has that family's id field at index 8, so nine are skipped there. A
// terminal_close_request thus gives an empty list. The result holds views of the names, not
// copies.
Names own_field_names(const MessageClass& cls) {
  Names names;
  const std::size_t skip = cls.family() == MessageFamily::None ? 8 : 9;
  for (std::size_t i = skip; i < cls.fields().size(); ++i) names.push_back(cls.fields()[i].name);
  return names;
}

// The rows follow the order of the class table, since row i is compared with entry i. There are 33
// rows for 32 message types because "file_error" is a second type text for the class of
// "file_transfer_error".
TEST(MessageTable, EveryTypeHasItsClassAndFields) {
  struct Row {
    std::string_view type;
    std::string_view cls;
    MessageFamily family;
    Names own;
  };
  using F = MessageFamily;
  const std::vector<Row> rows = {
      {"general_error", "GeneralErrorMessage", F::None, {"error"}},
      {"event", "EventMessage", F::None, {"event", "data"}},
      {"channel_subscription_request", "ChannelSubscriptionRequestMessage", F::None, {"channels", "operation"}},
      {"channel_subscription_event", "ChannelSubscriptionEventMessage", F::None, {"error", "subscribed_channels"}},
      {"trace_request", "TraceRequestMessage", F::None, {"trace", "payload"}},
      {"trace_response", "TraceResponseMessage", F::None, {"req_trace", "trace", "payload"}},
      {"jsonrpc_request", "JSONRPCRequestMessage", F::None, {"api_version", "rpc_id", "method", "params"}},
      {"jsonrpc_response", "JSONRPCResponseMessage", F::None, {"rpc_id", "error", "result"}},
      {"terminal_error", "TerminalErrorMessage", F::Terminal, {"error"}},
      {"terminal_open_request", "TerminalOpenRequestMessage", F::Terminal, {"rows", "cols", "shell", "env"}},
      {"terminal_open_event", "TerminalOpenEventMessage", F::Terminal, {"rows", "cols"}},
      {"terminal_data_read", "TerminalDataReadMessage", F::Terminal, {"data"}},
      {"terminal_data_write", "TerminalDataWriteMessage", F::Terminal, {"data"}},
      {"terminal_resize_request", "TerminalResizeRequestMessage", F::Terminal, {"rows", "cols"}},
      {"terminal_resize_event", "TerminalResizeEventMessage", F::Terminal, {"rows", "cols"}},
      {"terminal_close_request", "TerminalCloseRequestMessage", F::Terminal, {}},
      {"terminal_close_event", "TerminalCloseEventMessage", F::Terminal, {}},
      {"process_error", "ProcessErrorMessage", F::Process, {"error"}},
      {"process_start_request", "ProcessStartRequestMessage", F::Process, {"command", "timeout", "shell", "env"}},
      {"process_start_event", "ProcessStartEventMessage", F::Process, {"os_process_id", "locale_encoding"}},
      {"process_stop_request", "ProcessStopRequestMessage", F::Process, {}},
      {"process_stop_event", "ProcessStopEventMessage", F::Process, {"exit_code"}},
      {"process_data_read", "ProcessDataReadMessage", F::Process, {"stdout", "stderr"}},
      {"process_data_write", "ProcessDataWriteMessage", F::Process, {"stdin"}},
      {"file_transfer_error", "FileTransferErrorMessage", F::FileTransfer, {"error"}},
      {"file_error", "FileTransferErrorMessage", F::FileTransfer, {"error"}},
      {"file_upload_request",
       "FileUploadRequestMessage",
       F::FileTransfer,
       {"content_type", "name", "size", "destination_dir", "overwrite", "terminal_id"}},
      {"file_upload_response", "FileUploadResponseMessage", F::FileTransfer, {"path"}},
      {"file_upload_result", "FileUploadResultMessage", F::FileTransfer, {"path"}},
      {"file_download_request",
       "FileDownloadRequestMessage",
       F::FileTransfer,
       {"path", "terminal_id", "chunk_size", "follow"}},
      {"file_download_abort_request", "FileDownloadAbortRequestMessage", F::FileTransfer, {}},
      {"file_download_information", "FileDownloadInformationMessage", F::FileTransfer, {"size"}},
      {"file_chunk", "FileChunkMessage", F::FileTransfer, {"number", "last", "data"}},
  };
  // A hard stop, because the loop indexes the table with positions taken from `rows`.
  ASSERT_EQ(message_type_to_class().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(message_type_to_class()[i].first, row.type);
    const MessageClass* cls = message_class_for_type(row.type);
    // Must end the test on failure: the next lines dereference the pointer.
    ASSERT_NE(cls, nullptr) << row.type;
    EXPECT_EQ(cls->name(), row.cls);
    EXPECT_EQ(cls->family(), row.family) << row.type;
    EXPECT_EQ(own_field_names(*cls), row.own) << row.type;
    // Compares addresses, so the lookups by type and by class name must reach the same object. For
    // the two file error types this also proves that they share one class object.
    EXPECT_EQ(find_message_class(row.cls), cls);
  }
  const Names envelope_names{"type", "sender", "channel", "back_channel", "id", "created", "expires", "ref_id"};
  const auto& base = base_message_class().fields();
  ASSERT_EQ(base.size(), envelope_names.size());
  for (std::size_t i = 0; i < base.size(); ++i) EXPECT_EQ(base[i].name, envelope_names[i]);
  // Index 8 is the first slot after the envelope's 0 to 7, where each family puts its id.
  // own_field_names relies on this position.
  EXPECT_EQ(message_class(MessageType::TERMINAL_OPEN_REQUEST).fields()[8].name, "terminal_id");
  EXPECT_EQ(message_class(MessageType::PROCESS_STOP_REQUEST).fields()[8].name, "process_id");
  EXPECT_EQ(message_class(MessageType::FILE_CHUNK).fields()[8].name, "file_id");
}

TEST(Message, JsonRpcRequestDefaults) {
  const Message request = Message::create(MessageType::JSONRPC_REQUEST, envelope({{"method", "host_getObjects"}}));
  EXPECT_EQ(request.class_name(), "JSONRPCRequestMessage");
  EXPECT_EQ(request.type(), "jsonrpc_request");
  EXPECT_EQ(request.get("api_version"), Value("1"));
  EXPECT_EQ(request.get("params"), Value(List{}));
  // Neither id was passed in, so both were generated, and the inequality below shows that one is
  // not a copy of the other.
  EXPECT_TRUE(is_uuid4(request.get("rpc_id").as_string()));
  EXPECT_TRUE(is_uuid4(request.id()));
  EXPECT_NE(request.get("rpc_id").as_string(), request.id());
  // The default expiry is counted from the message's own creation time, so the difference is
  // exactly the validity period and needs no tolerance.
  EXPECT_EQ(request.expires(), request.created() + 60000);
  // The five seconds allow for a slow run between creating the message and reading the clock
  // again.
  EXPECT_NEAR(static_cast<double>(request.created()), static_cast<double>(timestamp()), 5000.0);
  EXPECT_FALSE(request.expired());

  const Map dict = request.to_dict();
  EXPECT_FALSE(dict.contains("back_channel"));
  EXPECT_FALSE(dict.contains("ref_id"));
  EXPECT_EQ(dict.at("params"), Value(List{}));
  // Six envelope fields have a value (type, sender, channel, id, created, expires) and the class
  // adds four: api_version, rpc_id, method and params.
  EXPECT_EQ(dict.size(), 10U);
  // Passing true keeps the null fields, so back_channel and ref_id come back and 10 becomes 12.
  const Map with_nulls = request.to_dict(true);
  EXPECT_EQ(with_nulls.size(), 12U);
  EXPECT_TRUE(with_nulls.at("back_channel").is_null());
}

TEST(Message, FromDictPicksTheClassByType) {
  // "local_process_id" is accepted on input as another key for os_process_id. The message stores
  // and writes the value only under the field's own name, as the checks on `dict` show.
  const Message started = Message::from_dict(Map{{"type", "process_start_event"},
                                                 {"sender", "host:client.domain.local"},
                                                 {"channel", "service_worker:node:1:process"},
                                                 {"process_id", kId},
                                                 {"local_process_id", 4711}});
  EXPECT_EQ(started.class_name(), "ProcessStartEventMessage");
  EXPECT_EQ(started.get("os_process_id"), Value(4711));
  const Map dict = started.to_dict();
  EXPECT_EQ(dict.at("os_process_id"), Value(4711));
  EXPECT_FALSE(dict.contains("local_process_id"));
  // The field's own key wins over the alias, in either order.
  for (const Map& both : {Map{{"os_process_id", 1}, {"local_process_id", 2}}, Map{{"local_process_id", 2}, {"os_process_id", 1}}}) {
    Map map = envelope({{"type", "process_start_event"}});
    for (const auto& [key, value] : both) map.insert_or_assign(key, value);
    EXPECT_EQ(Message::from_dict(map).get("os_process_id"), Value(1));
  }

  // An unknown type falls back to the base class instead of failing. "payload" and "rows" are
  // fields of other classes but not of the base, so they are dropped and just the eight envelope
  // fields remain.
  const Message unknown = Message::from_dict(envelope({{"type", "shiny_new_type"}, {"payload", "x"}, {"rows", 3}}));
  EXPECT_EQ(unknown.class_name(), "Message");
  EXPECT_EQ(unknown.type(), "shiny_new_type");
  EXPECT_EQ(unknown.to_dict(true).size(), 8U);
  // fields() leaves out null values, here back_channel and ref_id, so 8 becomes 6.
  EXPECT_EQ(unknown.fields().size(), 6U);

  // The second type text selects the shared class but is kept as written, so the message goes out
  // again as "file_error". The missing file_id is filled with a new id.
  const Message file_error = Message::from_dict(envelope({{"type", "file_error"}, {"error", Map{{"message", "gone"}}}}));
  EXPECT_EQ(file_error.class_name(), "FileTransferErrorMessage");
  EXPECT_EQ(file_error.type(), "file_error");
  EXPECT_TRUE(is_uuid4(file_error.get("file_id").as_string()));

  // On a class, the class is built whatever the type says.
  const Message forced = Message::from_dict(message_class(MessageType::EVENT), envelope({{"type", "trace_request"}, {"event", "test"}}));
  EXPECT_EQ(forced.class_name(), "EventMessage");
  EXPECT_EQ(forced.type(), "trace_request");
  EXPECT_EQ(forced.get("data"), Value(Map{}));
}

// One message that must be refused. `name` becomes the end of the test's name, so it must be
// unique and hold only letters, digits or underscores. `failing` lists the expected fields in the
// order of the class's fields, not in the order of the keys passed in.
struct Invalid {
  std::string name;
  std::string type;  // empty: from_dict on the base
  Map fields;
  std::vector<std::string> failing;
};

class InvalidMessages : public ::testing::TestWithParam<Invalid> {};

// Validation collects all failures before it throws, so one exception has to name every bad field
// of the message.
TEST_P(InvalidMessages, FailAsAWholeNamingEachField) {
  const Invalid& c = GetParam();
  try {
    if (c.type.empty()) {
      Message::from_dict(c.fields);
    } else {
      // The pointer is used unchecked, so a case must give a type text that the class table knows.
      Message::create(*message_class_for_type(c.type), c.fields);
    }
    // Reached only if nothing was thrown. An exception of another type is not caught below, and
    // the framework reports it as a failure.
    FAIL() << "no error";
  } catch (const MessageValidationError& error) {
    std::vector<std::string> fields;
    // The readable text must carry a "field: reason" part for each error, so a log line alone
    // shows what was wrong.
    for (const auto& e : error.errors()) {
      fields.push_back(e.field);
      EXPECT_NE(std::string(error.what()).find(e.field + ": " + e.reason), std::string::npos) << error.what();
    }
    // Compares whole lists, so an extra error, a missing one or a changed order fails the case.
    EXPECT_EQ(fields, c.failing) << error.what();
  }
}

// Some cases pin down more than their name says. "MissingRequired" does not list type, as create()
// supplies it from the class. "ListsAndMaps" passes params before rpc_id but expects rpc_id first,
// which is the class's field order. "ErrorRecord" shows that faults inside a nested record are
// reported with a dotted name. terminal_id is required but may be any text that is not empty, such
// as "t", while process_id must have the id form and may be absent. 2.5 fails as an integer
// because converting it would lose the fraction.
INSTANTIATE_TEST_SUITE_P(
    Message, InvalidMessages,
    ::testing::Values(
        Invalid{"MissingRequired", "jsonrpc_request", Map{{"channel", "c"}}, {"sender", "method"}},
        Invalid{"NoTypeOnTheBase", "", Map{{"sender", "s"}, {"channel", "c"}}, {"type"}},
        Invalid{"TypeNotAText", "", envelope({{"type", 5}}), {"type"}},
        Invalid{"ChannelNotAText", "event", Map{{"sender", "s"}, {"channel", 12}, {"event", "test"}}, {"channel"}},
        Invalid{"UpperCaseId", "event", envelope({{"event", "test"}, {"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}), {"id"}},
        Invalid{"VersionOneId", "event", envelope({{"event", "test"}, {"id", "0f8fad5b-d9cb-169f-a165-70867728950e"}}), {"id"}},
        Invalid{"IdNotAText", "event", envelope({{"event", "test"}, {"id", 17}}), {"id"}},
        Invalid{"EmptyTerminalId", "terminal_close_request", envelope({{"terminal_id", ""}}), {"terminal_id"}},
        Invalid{"MissingTerminalId", "terminal_data_read", envelope({{"data", "x"}}), {"terminal_id"}},
        Invalid{"BadProcessId", "process_stop_request", envelope({{"process_id", "1234"}}), {"process_id"}},
        Invalid{"WrongKinds",
                "terminal_open_request",
                envelope({{"terminal_id", "t"}, {"rows", "many"}, {"cols", 2.5}, {"env", Map{{"TERM", 1}}}}),
                {"rows", "cols", "env"}},
        Invalid{"NullForANonNullField", "event", envelope({{"event", "test"}, {"data", Value()}}), {"data"}},
        Invalid{"ListsAndMaps",
                "jsonrpc_request",
                envelope({{"method", "m"}, {"params", "x"}, {"rpc_id", List{}}}),
                {"rpc_id", "params"}},
        Invalid{"TextList", "channel_subscription_request", envelope({{"channels", List{"a", 1}}}), {"channels"}},
        Invalid{"BooleanIsNotConverted", "process_start_request", envelope({{"shell", "yes"}}), {"shell"}},
        Invalid{"BytesNotText", "file_chunk", envelope({{"number", 1}, {"data", 5}}), {"data"}},
        Invalid{"InvalidUtf8ForText", "event", envelope({{"event", Bytes("\xff\xfe")}}), {"event"}},
        Invalid{"ErrorRecord",
                "general_error",
                envelope({{"error", Map{{"code", "no_such_code"}}}}),
                {"error.message", "error.code"}},
        Invalid{"ErrorNotAMap", "terminal_error", envelope({{"terminal_id", "t"}, {"error", "boom"}}), {"error"}},
        Invalid{"CreatedNotANumber", "event", envelope({{"event", "test"}, {"created", "yesterday"}}), {"created"}},
        // Integer fields are signed 64-bit; larger ones would read back as 0 (an `expires` of 0 never expires).
        Invalid{"ExpiresAboveInt64", "event", envelope({{"event", "test"}, {"expires", UINT64_MAX}}), {"expires"}},
        Invalid{"CreatedJustAboveInt64",
                "event",
                envelope({{"event", "test"}, {"created", std::uint64_t{INT64_MAX} + 1}}),
                {"created"}},
        Invalid{"SizeTextAboveInt64", "file_chunk", envelope({{"number", "18446744073709551615"}, {"data", "x"}}), {"number"}},
        Invalid{"NegativeTextBelowInt64", "process_stop_event", envelope({{"exit_code", "-9223372036854775809"}}), {"exit_code"}},
        Invalid{"DoubleAboveInt64", "terminal_resize_request", envelope({{"terminal_id", "t"}, {"rows", 1e19}, {"cols", 2}}), {"rows"}}),
    [](const ::testing::TestParamInfo<Invalid>& info) { return info.param.name; });

// A value of another kind is converted only if nothing is lost: digits to an integer, text to
// bytes, UTF-8 bytes to text, and a double without a fraction, such as 1.7e12, to an integer.
TEST(Message, LosslessConversions) {
  const Message chunk = Message::create(MessageType::FILE_CHUNK,
                                        envelope({{"number", "12"}, {"data", "text becomes bytes"}, {"last", true}}));
  EXPECT_EQ(chunk.get("number"), Value(12));
  EXPECT_EQ(chunk.get("data"), Value(Bytes("text becomes bytes")));
  const Message event = Message::create(
      MessageType::EVENT, envelope({{"event", Bytes("host_created")}, {"created", 1.7e12}, {"expires", "-1"}}));
  EXPECT_EQ(event.get("event"), Value("host_created"));
  EXPECT_EQ(event.get("created"), Value(std::int64_t{1700000000000}));
  // A negative expiry passes validation, as the only limit tested for this field is the 64-bit
  // range.
  EXPECT_EQ(event.get("expires"), Value(-1));
  // rpc_id takes an integer or a text. 7.0 is neither and becomes 7, while "7" is already a valid
  // text and stays one, so a reply carries the same kind of id as its request.
  const Message response = Message::create(MessageType::JSONRPC_RESPONSE, envelope({{"rpc_id", 7.0}}));
  EXPECT_EQ(response.get("rpc_id"), Value(7));
  EXPECT_EQ(Message::create(MessageType::JSONRPC_RESPONSE, envelope({{"rpc_id", "7"}})).get("rpc_id"), Value("7"));
  // Conversion also reaches into lists: the bytes element of the command becomes text.
  const Message process = Message::create(MessageType::PROCESS_START_REQUEST,
                                          envelope({{"command", List{"ls", Bytes("-l")}}, {"env", Map{{"LANG", "C"}}}}));
  EXPECT_EQ(process.get("command"), Value(List{"ls", "-l"}));
  EXPECT_EQ(process.get("timeout"), Value(0));
  EXPECT_EQ(process.get("shell"), Value(false));
}

TEST(Message, ErrorRecord) {
  // The error record is normalised to exactly three keys: code 0 becomes null, the absent details
  // are added as null and the unknown "x" is dropped.
  const Message general =
      Message::create(MessageType::GENERAL_ERROR, envelope({{"error", Map{{"message", "boom"}, {"code", 0}, {"x", 1}}}}));
  const Value& error = general.get("error");
  EXPECT_EQ(error, Value(Map{{"message", "boom"}, {"code", Value()}, {"details", Value()}}));
  // to_dict() omits null fields only at the top level. Inside the record the null code and details
  // stay, hence three entries.
  EXPECT_EQ(general.to_dict().at("error").as_map().size(), 3U);

  const Error record = Error::from_value(Value(Map{{"message", "late"}, {"code", "timeout_reached"}, {"details", "d"}}));
  EXPECT_EQ(record.message, "late");
  EXPECT_EQ(record.code, ErrorCode::TIMEOUT_REACHED);
  EXPECT_EQ(record.details, Value("d"));
  EXPECT_EQ(Error::from_value(record.to_value()).code, ErrorCode::TIMEOUT_REACHED);
  // A valid code is not enough, as the record needs a message.
  EXPECT_THROW(Error::from_value(Value(Map{{"code", "file_not_found"}})), MessageValidationError);

  // In a subscription event the error is optional and null by default, unlike in the error
  // messages.
  const Message event = Message::create(MessageType::CHANNEL_SUBSCRIPTION_EVENT, envelope());
  EXPECT_TRUE(event.get("error").is_null());
  EXPECT_EQ(event.get("subscribed_channels"), Value(List{}));
}

TEST(Message, RoutingAndExpiry) {
  // The empty back_channel is deliberate: it counts as not set, so the response channel falls back
  // to the sender.
  Message message = Message::create(MessageType::CHANNEL_SUBSCRIPTION_REQUEST,
                                    envelope({{"channels", List{"event:host_created"}}, {"back_channel", ""}}));
  EXPECT_EQ(message.get("operation"), Value("set"));
  EXPECT_EQ(message.response_channel(), "user:admin");
  // Changes are not validated again.
  message.set("back_channel", Value("session:0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(message.response_channel(), "session:0f8fad5b-d9cb-469f-a165-70867728950e");
  message.set("operation", Value("bogus"));
  EXPECT_EQ(message.get("operation"), Value("bogus"));
  // Access to a name that is not a field of the class throws instead of adding it or returning
  // null.
  EXPECT_THROW(message.set("nonexistent", Value(1)), std::out_of_range);
  EXPECT_THROW(message.get("local_process_id"), std::out_of_range);

  // Zero means that the message never expires, so it must not be compared with the clock as a time
  // in the past.
  message.set("expires", Value(0));
  EXPECT_FALSE(message.expired());
  message.set("expires", Value(timestamp(-1)));
  EXPECT_TRUE(message.expired());
  message.set("expires", Value(1000));
  // With an explicit time the boundary can be tested: a message that expires at 1000 is already
  // expired at 1000, but not at 999.
  EXPECT_TRUE(message.expired(1000));
  EXPECT_FALSE(message.expired(999));

  EXPECT_EQ(message.debug_form(),
            "Message(type=channel_subscription_request, channel=service:config:jsonrpc, sender=user:admin)");
  EXPECT_EQ(message.text_form(), "(channel_subscription_request, service:config:jsonrpc, user:admin)");
}

TEST(Message, FieldsStayInFieldOrder) {
  // Keys in another order, unknown keys and null values: the message holds its fields in order.
  Message message = Message::from_dict(Map{{"event", "test"},
                                           {"unknown", 1},
                                           {"channel", "event:test"},
                                           {"ref_id", Value()},
                                           {"type", "event"},
                                           {"sender", "s"}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : message.fields()) keys.push_back(key);
  // The unknown key is gone, the null ref_id is not listed, and the generated id, created and
  // expires stand in their envelope slots before the class's own fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sender", "channel", "id", "created", "expires", "event", "data"}));
  // Fields set later go to their fixed slot, not to the end: back_channel lands after channel, and
  // ref_id after expires. Setting id to null takes it out of the listing.
  message.set("back_channel", Value("b"));
  message.set("ref_id", Value(kId));
  message.set("id", Value());
  keys.clear();
  for (const auto& [key, value] : message.fields()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sender", "channel", "back_channel", "created", "expires", "ref_id",
                                            "event", "data"}));
  // A field without a value can still be read and gives null. Only names outside the class throw.
  EXPECT_TRUE(message.get("id").is_null());
  EXPECT_EQ(message.ref_id(), kId);
}

// Input that is not a map gives the same exception type as a bad field, so callers need a single
// handler.
TEST(Message, NotAMap) {
  EXPECT_THROW(Message::from_dict(Value(List{1, 2})), MessageValidationError);
  EXPECT_THROW(Message::from_dict(Value("event")), MessageValidationError);
}

}  // namespace
}  // namespace kelm::messagebus
