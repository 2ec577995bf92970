/*
 * Checks how a task's context gets into log lines and decides which of them pass. The tests log
 * through one named logger into a capturing handler whose formatter writes the context string, a
 * bar and the message, so one captured line shows both. Context, filter map and context name
 * outlive a single test, so the fixture resets them afterwards, and a test may rely on starting
 * with an empty context. The cases go from tokens and scopes through threads to the context string
 * and the filter.
 */
#include "common/logging/context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/exceptions/errors.hpp"
#include "common/logging/capture_handler.hpp"
#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/logger.hpp"

namespace kelm::logging {
namespace {

using types::List;
using types::Map;
using types::Value;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.set_propagate(false);
    log_.set_level(DEBUG);
    capture_->set_formatter(std::make_shared<ContextSecretFormatter>(std::make_shared<Formatter>("%(contextstring)s|%(message)s")));
    log_.add_handler(capture_);
  }
  void TearDown() override {
    // The logger is found by name and lives on, while each test makes its own handler; one left
    // attached would go on receiving the records of later tests.
    log_.remove_handler(capture_.get());
    log_.set_context_name("");
    set_filter(nullptr);
    exchange_context(nullptr);
  }

  KELMLogger& log_ = get_logger("ctxtest");
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(ContextTest, SetContextReplacesOrMergesAndTheTokenRestores) {
  EXPECT_TRUE(get_context().empty());
  auto first = set_context(Map{{"client_address", "192.168.20.101"}});
  EXPECT_EQ(get_context(), (Map{{"client_address", "192.168.20.101"}}));

  // With false the new entries are added to the current map instead of replacing it.
  auto merged = set_context(Map{{"instance", "pkg"}}, false);
  EXPECT_EQ(get_context(), (Map{{"client_address", "192.168.20.101"}, {"instance", "pkg"}}));
  merged.restore();
  EXPECT_EQ(get_context(), (Map{{"client_address", "192.168.20.101"}}));
  merged.restore();  // a second time does nothing
  EXPECT_EQ(get_context(), (Map{{"client_address", "192.168.20.101"}}));

  auto replaced = set_context(Map{{"instance", "pkg"}});
  EXPECT_EQ(get_context(), (Map{{"instance", "pkg"}}));
  // Tokens are restored in the reverse order of their calls, as each one puts back the map that
  // was current before its own call.
  replaced.restore();
  auto cleared = set_context(nullptr);
  EXPECT_TRUE(get_context().empty());
  cleared.restore();
  first.restore();
  EXPECT_TRUE(get_context().empty());
}

TEST_F(ContextTest, OnlyMapsAreContexts) {
  for (const Value& bad : {Value("client_address=1"), Value(List{"a"}), Value(1)}) {
    try {
      auto token = set_context(bad);
      // Reached only when set_context did not throw.
      ADD_FAILURE() << "accepted " << types::repr(bad);
    } catch (const exceptions::ValueError& e) {
      EXPECT_STREQ(e.what(), "new_context must be a dictionary");
    }
  }
  EXPECT_THROW(auto scope = log_context(Value("x")), exceptions::ValueError);
}

TEST_F(ContextTest, LogContextRestoresWhenTheScopeEndsAlsoByFailure) {
  auto outer = log_context(Map{{"client_address", "10.0.0.1"}});
  try {
    auto inner = log_context(Map{{"instance", "x"}}, false);
    // Two entries: client_address from the outer scope and the merged instance.
    EXPECT_EQ(get_context().size(), 2u);
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_context(), (Map{{"client_address", "10.0.0.1"}}));
}

TEST_F(ContextTest, NewThreadsStartEmptyAndBoundWorkTakesACopy) {
  auto scope = log_context(Map{{"client_address", "10.0.0.1"}});
  // Starts with an entry, so that an empty map afterwards proves the thread really assigned it.
  Map in_plain_thread{{"unset", true}};
  std::thread([&] { in_plain_thread = get_context(); }).join();
  EXPECT_TRUE(in_plain_thread.empty());

  Map in_bound_thread;
  std::thread(bind_context([&] {
    in_bound_thread = get_context();
    // The child's own change stays the child's.
    auto child = set_context(Map{{"client_address", "10.0.0.2"}});
  })).join();
  // The child's set_context came after this copy was taken, and the parent's context below is
  // untouched by it.
  EXPECT_EQ(in_bound_thread, (Map{{"client_address", "10.0.0.1"}}));
  EXPECT_EQ(get_context(), (Map{{"client_address", "10.0.0.1"}}));

  // The bound call restores whatever the executing thread had before.
  auto work = bind_context([](int x) { return x + static_cast<int>(get_context().size()); });
  auto other = set_context(Map{{"a", 1}, {"b", 2}});
  // The work was bound while the context had one entry, so it sees size 1 and returns 10 + 1 = 11,
  // although the calling thread now has two entries.
  EXPECT_EQ(work(10), 11);
  EXPECT_EQ(get_context().size(), 2u);
}

TEST_F(ContextTest, RecordsCarryTheTaskContextAndTheLoggerName) {
  log_.info("outside");
  {
    auto scope = log_context(Map{{"client_address", "192.168.20.101"}});
    log_.info("inside");
  }
  const auto records = capture_->records();
  ASSERT_EQ(records.size(), 2u);
  // The logger's name is in the record's context even outside a scope, but context_string leaves
  // it out, so the first line below starts with the bar.
  EXPECT_EQ(records[0].context, (Map{{"logger", "ctxtest"}}));
  EXPECT_EQ(records[1].context, (Map{{"client_address", "192.168.20.101"}, {"logger", "ctxtest"}}));
  EXPECT_EQ(capture_->lines(), (std::vector<std::string>{"|outside", "192.168.20.101|inside"}));
  // The task's own map is not changed by the filter.
  EXPECT_TRUE(get_context().empty());
}

TEST_F(ContextTest, ContextStringPutsTheContextNameFirst) {
  log_.set_context_name("x");
  {
    // This instance equals the context name and is written once; the "y" of the next scope differs
    // and follows the name.
    auto scope = log_context(Map{{"instance", "x"}, {"client_address", "192.168.20.101"}});
    log_.info("a");
  }
  {
    auto scope = log_context(Map{{"instance", "y"}, {"client_address", "192.168.20.101"}});
    log_.info("b");
  }
  // Outside a scope only the "logger" entry is left, so the context name stands alone before the
  // bar.
  log_.info("c");
  EXPECT_EQ(capture_->lines(), (std::vector<std::string>{"x,192.168.20.101|a", "x,y,192.168.20.101|b", "x|c"}));
}

TEST_F(ContextTest, FilterStringsBecomeFilterMaps) {
  using FilterMap = ContextFilter::FilterMap;
  // Entries are separated by ";" and their values by ",", with blanks around them trimmed. An
  // entry needs exactly one "=": of "a=b=c;instance=pkg;nothing" only instance remains. In a list
  // each element is an entry of its own.
  const struct {
    Value input;
    FilterMap expected;
  } cases[] = {
      {"client_address=192.168.20.101", {{"client_address", {"192.168.20.101"}}}},
      {" client_address = 10.0.0.1 , 10.0.0.2 ;instance=pkg", {{"client_address", {"10.0.0.1", "10.0.0.2"}}, {"instance", {"pkg"}}}},
      {"", {}},
      {"a=b=c;instance=pkg;nothing", {{"instance", {"pkg"}}}},
      {List{"client_address=1", "instance=a,b"}, {{"client_address", {"1"}}, {"instance", {"a", "b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(types::repr(c.input));
    set_filter_from_string(c.input);
    const auto map = context_filter().filter_map();
    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(*map, c.expected);
  }
  // A null input takes the filter map away altogether, which is not the same as an empty map.
  set_filter_from_string(nullptr);
  EXPECT_EQ(context_filter().filter_map(), nullptr);
  try {
    set_filter_from_string(5);
    ADD_FAILURE() << "accepted";
  } catch (const exceptions::ValueError& e) {
    EXPECT_STREQ(e.what(), "filter_string must be either string or list");
  }
  // Strings belong to set_filter_from_string; set_filter refuses them.
  EXPECT_THROW(set_filter("client_address"), exceptions::ValueError);
}

TEST_F(ContextTest, TheFilterMapDecidesWhichRecordsPass) {
  set_filter_from_string("client_address=192.168.20.101");
  // Dropped, since a record without the filtered key does not match.
  log_.info("outside any request");
  {
    auto scope = log_context(Map{{"client_address", "192.168.20.101"}});
    log_.info("matching request");
  }
  {
    auto scope = log_context(Map{{"client_address", "10.0.0.1"}});
    log_.info("other request");
  }
  {
    auto scope = log_context(Map{{"client_address", ""}});
    log_.info("empty address");
  }
  set_filter(Map{{"instance", List{"a", "b"}}, {"client_address", "10.0.0.1"}});
  {
    auto scope = log_context(Map{{"client_address", "10.0.0.1"}, {"instance", "b"}});
    log_.info("both match");
  }
  {
    auto scope = log_context(Map{{"client_address", "10.0.0.1"}, {"instance", "c"}});
    log_.info("instance differs");
  }
  set_filter_from_string("");
  log_.info("empty filter lets everything pass");
  // The ignored entry leaves no condition behind, so the record after it passes.
  set_filter_from_string("a=b=c");
  log_.info("an entry with two equal signs is ignored");
  // Four of the eight records logged above get through.
  EXPECT_EQ(capture_->lines(), (std::vector<std::string>{"192.168.20.101|matching request", "10.0.0.1,b|both match",
                                                         "|empty filter lets everything pass",
                                                         "|an entry with two equal signs is ignored"}));
}

TEST_F(ContextTest, SetFilterAttachesTheFilterToEveryLogger) {
  KELMLogger& bare = get_logger("ctxtest.bare");
  // The filter is already attached at this point, so it is taken off by hand to give set_filter
  // something to do; even an empty map attaches it again.
  bare.remove_filter(&context_filter());
  EXPECT_FALSE(bare.has_filter(&context_filter()));
  set_filter(Map{});
  EXPECT_TRUE(bare.has_filter(&context_filter()));
  // get_logger attaches it as well.
  bare.remove_filter(&context_filter());
  EXPECT_TRUE(get_logger("ctxtest.bare").has_filter(&context_filter()));
}

}  // namespace
}  // namespace kelm::logging
