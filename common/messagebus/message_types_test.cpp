// The bus vocabulary: type texts, codes, events, times and ids.

#include "common/messagebus/message_types.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/utils/uuid4.hpp"
#include "common/utils/timestamp.hpp"

namespace kelm::messagebus {
namespace {

using utils::is_uuid4;
using utils::new_uuid4;

// Walks the enum by number, which works because its members run from 0 to 31 without gaps.
TEST(MessageTypes, TextsRoundTrip) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
    const auto type = static_cast<MessageType>(i);
    EXPECT_EQ(message_type_from_text(to_text(type)), type);
    seen.insert(to_text(type));
  }
  // A text used twice would shrink the set below the count.
  EXPECT_EQ(seen.size(), kMessageTypeCount);
  EXPECT_EQ(to_text(MessageType::GENERAL_ERROR), "general_error");
  EXPECT_EQ(to_text(MessageType::JSONRPC_REQUEST), "jsonrpc_request");
  EXPECT_EQ(to_text(MessageType::FILE_CHUNK), "file_chunk");
  // "file_error" is known to the message class table but has no enum member, so the lookup here
  // must fail.
  EXPECT_FALSE(message_type_from_text("file_error"));
  EXPECT_FALSE(message_type_from_text("JSONRPC_REQUEST"));

  EXPECT_EQ(to_text(ErrorCode::TIMEOUT_REACHED), "timeout_reached");
  EXPECT_EQ(error_code_from_text("permission_error"), ErrorCode::PERMISSION_ERROR);
  EXPECT_FALSE(error_code_from_text("FILE_NOT_FOUND"));
  EXPECT_EQ(subscription_operation_from_text("remove"), ChannelSubscriptionOperation::REMOVE);
  EXPECT_EQ(to_text(ChannelSubscriptionOperation::SET), "set");
}

TEST(MessageTypes, EventNames) {
  // The set drops duplicates, so a size of 19 proves that the names are distinct.
  EXPECT_EQ(std::set<std::string_view>(kEventTypes.begin(), kEventTypes.end()).size(), 19U);
  EXPECT_TRUE(is_event_type("host_created"));
  EXPECT_TRUE(is_event_type("test"));
  EXPECT_FALSE(is_event_type("Host_created"));
  EXPECT_FALSE(is_event_type("product_created"));
  EXPECT_EQ(kConnectionUserChannel, "@");
  EXPECT_EQ(kConnectionSessionChannel, "$");
}

TEST(MessageTypes, TimestampIsUtcMilliseconds) {
  // Read first, so that `now` cannot be smaller unless the system clock is set back.
  const auto before = static_cast<std::int64_t>(utils::unix_timestamp(true));
  const std::int64_t now = timestamp();
  const std::int64_t later = timestamp(30);
  const std::int64_t earlier = timestamp(-1.5);
  EXPECT_GE(now, before);
  // The calls read the clock at slightly different moments, so the 30 s shift is checked with a
  // tolerance of one second.
  EXPECT_NEAR(static_cast<double>(later - now), 30000.0, 1000.0);
  EXPECT_NEAR(static_cast<double>(now - earlier), 1500.0, 1000.0);
}

// Checks generator and validator against each other: each new id must pass is_uuid4, and a hundred
// of them must all differ.
TEST(Uuid4, NewIdsAreCanonicalAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_uuid4();
    EXPECT_TRUE(is_uuid4(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100U);
}

// The third group must start with the version digit 4. The fourth starts with the variant, whose
// top two bits must be 10: a and b fit, while c is binary 1100 and fails. Braces, missing hyphens
// and a missing last digit are refused too.
TEST(Uuid4, OnlyTheCanonicalVersion4FormPasses) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : {
           Case{"0f8fad5b-d9cb-469f-a165-70867728950e", true},
           Case{"0f8fad5b-d9cb-469f-b165-70867728950e", true},
           Case{"0F8FAD5B-D9CB-469F-A165-70867728950E", false},  // upper case
           Case{"0f8fad5b-d9cb-169f-a165-70867728950e", false},  // version 1
           Case{"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // variant
           Case{"0f8fad5bd9cb469fa16570867728950e", false},      // no hyphens
           Case{"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
           Case{"0f8fad5b-d9cb-469f-a165-70867728950", false},
           Case{"", false},
       }) {
    EXPECT_EQ(is_uuid4(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace kelm::messagebus
