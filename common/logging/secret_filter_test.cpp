#include "common/logging/secret_filter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/logging/capture_handler.hpp"
#include "common/logging/context.hpp"
#include "common/logging/context_secret_formatter.hpp"
#include "common/logging/logger.hpp"

namespace kelm::logging {
namespace {

class SecretFilterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    secret_filter().clear_secrets();
    secret_filter().set_min_length(5);
  }
};

TEST_F(SecretFilterTest, PercentEncodingKeepsUnreservedCharactersAndSlash) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"abcXYZ019_.-~/", "abcXYZ019_.-~/"},
      {"pass word", "pass%20word"},
      {"grün/äpfel", "gr%C3%BCn/%C3%A4pfel"},
      {"a+b=c&d%e", "a%2Bb%3Dc%26d%25e"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST_F(SecretFilterTest, TextsShorterThanTheMinimumAreNotRegistered) {
  secret_filter().add_secrets({"abcd", "vwxyz", ""});
  EXPECT_EQ(secret_filter().masked("abcd vwxyz"), "abcd ***secret***");
  // Characters count, not bytes: four letters of two bytes each stay too short.
  secret_filter().add_secrets({"äöüß"});
  EXPECT_EQ(secret_filter().masked("äöüß"), "äöüß");
  secret_filter().set_min_length(8);
  secret_filter().add_secrets({"short7!"});
  EXPECT_EQ(secret_filter().masked("short7!"), "short7!");
}

TEST_F(SecretFilterTest, SecretsAreMaskedPlainAndPercentEncoded) {
  secret_filter().add_secrets({"my pässword/1"});
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"login with my pässword/1 failed", "login with ***secret*** failed"},
      {"url https://u:my%20p%C3%A4ssword/1@host/", "url https://u:***secret***@host/"},
      {"my pässword/1my pässword/1", "***secret******secret***"},
      {"my password/1", "my password/1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_filter().masked(c.text), c.expected) << c.text;
}

TEST_F(SecretFilterTest, IsSecretMatchesWholeRegisteredTextsOnly) {
  secret_filter().add_secrets({"my pässword/1"});
  EXPECT_TRUE(secret_filter().is_secret("my pässword/1"));
  EXPECT_TRUE(secret_filter().is_secret("my%20p%C3%A4ssword/1"));
  EXPECT_FALSE(secret_filter().is_secret("my pässword/12"));
  EXPECT_FALSE(secret_filter().is_secret("pässword"));
  EXPECT_FALSE(secret_filter().is_secret(""));
  secret_filter().clear_secrets();
  EXPECT_FALSE(secret_filter().is_secret("my pässword/1"));
}

TEST_F(SecretFilterTest, SeveralSecretsAndOverlaps) {
  secret_filter().add_secrets({"token-123456", "123456789", "secret"});
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a token-123456 and 123456789", "a ***secret*** and ***secret***"},
      // Overlapping occurrences are masked as one span, so no part of either shows.
      {"token-123456789", "***secret***"},
      // A secret found inside the replacement text is not masked again.
      {"the secret is out", "the ***secret*** is out"},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_filter().masked(c.text), c.expected) << c.text;
}

TEST_F(SecretFilterTest, RemovingASecretKeepsItsEncodedForm) {
  secret_filter().add_secrets({"pass word"});
  secret_filter().remove_secrets({"pass word"});
  EXPECT_EQ(secret_filter().masked("pass word pass%20word"), "pass word ***secret***");
  secret_filter().clear_secrets();
  EXPECT_EQ(secret_filter().masked("pass%20word"), "pass%20word");
}

TEST_F(SecretFilterTest, FormatterMasksTheWholeTextUnlessMaskingIsOff) {
  secret_filter().add_secrets({"hunter2!"});
  LogRecord r = make_record("vozarerid", ERROR, std::source_location::current(), "password hunter2!");
  r.context = types::Map{{"client_address", "hunter2!"}, {"logger", "vozarerid"}};
  r.exc_text = "ValueError: bad password 'hunter2!'";
  ContextSecretFormatter f(std::make_shared<Formatter>("[%(contextstring)s] %(message)s"));
  EXPECT_TRUE(f.filter_enabled());
  EXPECT_EQ(f.format(r), "[***secret***] password ***secret***\nValueError: bad password '***secret***'");
  f.disable_filter();
  EXPECT_EQ(f.format(r), "[hunter2!] password hunter2!\nValueError: bad password 'hunter2!'");
  f.enable_filter();
  EXPECT_EQ(f.format(r), "[***secret***] password ***secret***\nValueError: bad password '***secret***'");
}

TEST_F(SecretFilterTest, SecretsRegisteredLaterAreMaskedInExistingOutputs) {
  KELMLogger& log = get_logger("secrets1");
  auto capture = std::make_shared<CaptureHandler>();
  capture->set_formatter(std::make_shared<ContextSecretFormatter>());
  log.add_handler(capture);
  log.set_propagate(false);
  log.warning("key {}", "k3y-ABCDEF");
  secret_filter().add_secrets({"k3y-ABCDEF"});
  log.warning("key {}", "k3y-ABCDEF");
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{"key k3y-ABCDEF", "key ***secret***"}));
  log.remove_handler(capture.get());
  log.set_propagate(true);
}

TEST_F(SecretFilterTest, AddingSecretsWrapsTheRootOutputsFormatters) {
  auto plain = std::make_shared<CaptureHandler>(NONE);
  auto inner = std::make_shared<Formatter>("%(message)s");
  plain->set_formatter(inner);
  auto unformatted = std::make_shared<CaptureHandler>(NONE);
  logger().add_handler(plain);
  logger().add_handler(unformatted);
  secret_filter().add_secrets({"wrapped-secret"});
  const auto wrapped = std::dynamic_pointer_cast<ContextSecretFormatter>(plain->formatter());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->inner(), inner);
  EXPECT_EQ(unformatted->formatter(), nullptr);
  // The starting output already masks and stays as it is.
  const auto starting = logger().handlers()->front()->formatter();
  secret_filter().add_secrets({"another-secret"});
  EXPECT_EQ(logger().handlers()->front()->formatter(), starting);
  EXPECT_EQ(plain->formatter(), wrapped);
  logger().remove_handler(plain.get());
  logger().remove_handler(unformatted.get());
}

TEST_F(SecretFilterTest, MaskingWhileOtherThreadsAddSecrets) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) secret_filter().add_secrets({"concurrent-" + std::to_string(i)});
    stop = true;
  });
  secret_filter().add_secrets({"stable-secret"});
  while (!stop) {
    EXPECT_EQ(secret_filter().masked("x stable-secret y"), "x ***secret*** y");
  }
  writer.join();
  EXPECT_EQ(secret_filter().masked("concurrent-199"), "***secret***");
}

TEST_F(SecretFilterTest, OnePassFindsOccurrencesThatShareBeginningsAndEnds) {
  // Texts that are prefixes, suffixes and inner parts of one another: the matcher must fall back
  // from a partial match to the longest suffix that can still grow into a secret.
  secret_filter().set_min_length(4);
  secret_filter().add_secrets({"abcabd", "bcab", "cabx", "aabcabcabd", "xyzab", "zabca"});
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"abcabcabd", "a***secret***"},
      {"abcabx", "a***secret***"},
      {"aabcabcabd!", "***secret***!"},
      {"xyzabcabd", "***secret***"},
      {"abca bcabd", "abca ***secret***d"},
      {"abcab", "a***secret***"},
      {"ababab", "ababab"},
      {"xyzabca", "***secret***"},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_filter().masked(c.text), c.expected) << c.text;
}

TEST_F(SecretFilterTest, TaskSecretsAreMaskedInThatTasksRecordsOnly) {
  KELMLogger& log = get_logger("secrets-task");
  auto capture = std::make_shared<CaptureHandler>();
  capture->set_formatter(std::make_shared<ContextSecretFormatter>());
  log.add_handler(capture);
  log.set_propagate(false);
  const std::size_t registered = secret_filter().size();
  {
    TaskScope task({});
    add_task_secrets({"client key 1", "tiny"});
    log.warning("task: {}", "client key 1 client%20key%201 tiny");
    // Handed to another thread, the record keeps its task's secrets.
    std::thread([&] { log.warning("other thread: {}", "client key 1"); }).join();
    std::thread(bind_context([&] { log.warning("bound: {}", "client key 1"); })).join();
  }
  log.warning("after: {}", "client key 1");
  EXPECT_EQ(capture->lines(), (std::vector<std::string>{"task: ***secret*** ***secret*** tiny",
                                                        "other thread: client key 1", "bound: ***secret***",
                                                        "after: client key 1"}));
  EXPECT_EQ(secret_filter().size(), registered);
  EXPECT_FALSE(secret_filter().is_secret("client key 1"));
  log.remove_handler(capture.get());
  log.set_propagate(true);
}

}  // namespace
}  // namespace kelm::logging
