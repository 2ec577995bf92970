/*
 * Checks how a response message is built from a request and a response record, and how the request
 * queue passes messages between threads. The `request` helper builds the incoming messages for
 * both tests, with or without a back channel, which decides where the answer goes.
 */
#include "server/jsonrpc/messagebus_jsonrpc.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/messagebus/message_types.hpp"

namespace vozarerid::jsonrpc {
namespace {

using kelm::messagebus::Message;
using kelm::messagebus::MessageType;

Message request(Value rpc_id, std::optional<std::string> back_channel) {
  Map fields{{"sender", "host:client1.example.org"},
             {"channel", "service:depot:cs.example.org:jsonrpc"},
             {"rpc_id", std::move(rpc_id)},
             {"method", "host_getIdents"}};
  if (back_channel) fields.insert_or_assign("back_channel", *back_channel);
  return Message::create(MessageType::JSONRPC_REQUEST, std::move(fields));
}

TEST(JsonRpcResponseMessage, AnswersOnTheBackChannelOrTheSenderWithTheRpcIdAsText) {
  JsonRpcResponse success;
  success.id = 7;
  success.jsonrpc20 = true;
  success.result = List{"a"};
  // The id is the integer 7 here, while the answer must carry it as the text "7"; the result list
  // has to arrive unchanged.
  const Message to_back = request(7, "session:1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  const Message answer = jsonrpc_response_message(to_back, success, "service_worker:node:1");
  EXPECT_EQ(answer.type(), "jsonrpc_response");
  EXPECT_EQ(answer.channel(), "session:1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(answer.sender(), "service_worker:node:1");
  EXPECT_EQ(answer.ref_id(), to_back.id());
  EXPECT_EQ(answer.get("rpc_id"), Value("7"));
  EXPECT_EQ(answer.get("result"), Value(List{"a"}));
  EXPECT_TRUE(answer.get("error").is_null());

  JsonRpcResponse failure;
  failure.id = "x1";
  failure.jsonrpc20 = true;
  failure.is_error = true;
  failure.error_message = "No permission for method 'user_getObjects'";
  failure.error_class = "BackendPermissionDeniedError";
  // Without a back channel the answer goes to the request's sender, here the host.
  const Message refused = jsonrpc_response_message(request("x1", std::nullopt), failure, "@");
  EXPECT_EQ(refused.channel(), "host:client1.example.org");
  EXPECT_EQ(refused.get("rpc_id"), Value("x1"));
  EXPECT_TRUE(refused.get("result").is_null());
  // The record above sets only a message and a class, yet the error object must still hold code 0
  // and null details.
  EXPECT_EQ(refused.get("error"),
            Value(Map{{"message", "No permission for method 'user_getObjects'"},
                      {"code", 0},
                      {"data", Map{{"class", "BackendPermissionDeniedError"}, {"details", nullptr}}}}));
}

TEST(JsonRpcRequestQueue, HandsMessagesFromAnotherThreadInOrderAndTimesOutWhenEmpty) {
  JsonRpcRequestQueue queue;
  EXPECT_FALSE(queue.pop(std::chrono::milliseconds(1)));
  std::thread producer([&queue] {
    queue.push(request(1, std::nullopt));
    queue.push(request(2, std::nullopt));
  });
  const std::optional<Message> first = queue.pop(std::chrono::seconds(30));
  const std::optional<Message> second = queue.pop(std::chrono::seconds(30));
  // Joined before the assertion: a failed ASSERT_TRUE returns from the test at once, and
  // destroying a thread that is still joinable terminates the process.
  producer.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get("rpc_id"), Value(1));
  EXPECT_EQ(second->get("rpc_id"), Value(2));
}

}  // namespace
}  // namespace vozarerid::jsonrpc
