/*
 * Follows one observer and one that throws through attaching, logging and detaching on the
 * process-wide handler. Because that handler and the secret filter outlive the test, it ends by
 * removing what it added.
 */
#include "common/logging/observable_handler.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"

namespace kelm::logging {
namespace {

struct Collector : LogObserver {
  void messageChanged(Handler& handler, const std::string& text) override {
    // The observer must be handed the shared instance itself.
    EXPECT_EQ(&handler, observable_handler().get());
    texts.push_back(text);
  }
  std::vector<std::string> texts;
};

struct Failing : LogObserver {
  void messageChanged(Handler&, const std::string&) override { throw std::runtime_error("observer broke"); }
};

bool root_has_observable() {
  const auto handlers = logger().handlers();
  for (const auto& handler : *handlers) {
    if (handler.get() == observable_handler().get()) return true;
  }
  return false;
}

TEST(ObservableHandlerTest, ObserversGetTheMaskedTextOfEachRecord) {
  secret_filter().add_secrets({"observed-secret"});
  auto failing = std::make_shared<Failing>();
  auto collector = std::make_shared<Collector>();
  // The failing observer goes first, so that the collector receiving its text proves that the loop
  // went on after the exception.
  observable_handler()->attach_observer(failing);
  observable_handler()->attachObserver(collector);
  observable_handler()->attach_observer(collector);  // present already
  // Three calls but two observers, as the repeated collector is not added again.
  EXPECT_EQ(observable_handler()->observers().size(), 2u);
  EXPECT_TRUE(root_has_observable());

  ::testing::internal::CaptureStderr();
  // The secret comes in as an argument, so masking has to work on the finished message and not on
  // the format string.
  get_logger("observed").error("password is {}", "observed-secret");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The failing observer is reported and the next one still called.
  EXPECT_NE(err.find("observer broke"), std::string::npos) << err;
  EXPECT_EQ(collector->texts, std::vector<std::string>{"password is ***secret***"});

  observable_handler()->detach_observer(failing.get());
  // One observer is left, so the handler must stay on the root logger.
  EXPECT_TRUE(root_has_observable());
  observable_handler()->detachObserver(collector.get());
  EXPECT_FALSE(root_has_observable());

  // Without observers nothing reaches them; attaching adds the handler again.
  ::testing::internal::CaptureStderr();
  get_logger("observed").error("unseen");
  ::testing::internal::GetCapturedStderr();
  observable_handler()->attach_observer(collector);
  EXPECT_TRUE(root_has_observable());
  ::testing::internal::CaptureStderr();
  get_logger("observed").error("seen");
  ::testing::internal::GetCapturedStderr();
  // "unseen" is missing because it was logged while no observer was attached; nothing is kept for
  // later.
  EXPECT_EQ(collector->texts, (std::vector<std::string>{"password is ***secret***", "seen"}));
  observable_handler()->detach_observer(collector.get());
  secret_filter().remove_secrets({"observed-secret"});
}

}  // namespace
}  // namespace kelm::logging
