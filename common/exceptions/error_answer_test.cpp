/*
 * Checks the answer to a refused login under different request contexts, and the one-line text of
 * errors from inside and outside the system's own tree. The errors are wrapped with
 * std::make_exception_ptr(), so nothing has to be thrown by the tests themselves.
 */
#include "common/exceptions/error_answer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/exceptions/errors.hpp"

namespace kelm::exceptions {
namespace {

TEST(ErrorAnswerTest, LoginRefusalsFollowTheRequest) {
  const auto refused = std::make_exception_ptr(KelmServicePermissionError("x"));
  const ErrorAnswer browser = error_answer(refused);
  EXPECT_EQ(browser.headers, (HttpError::HeaderList{{"WWW-Authenticate", R"(Basic realm="kelm", charset="UTF-8")"}}));
  EXPECT_EQ(browser.log_level, ErrorLogLevel::warning);

  // Both flags at once: they act independently, one dropping the challenge and the other lowering
  // the log level, while status and refusal text stay the same.
  ErrorContext probe;
  probe.routine_probe = true;
  probe.xml_http_request = true;
  const ErrorAnswer quiet = error_answer(refused, probe);
  EXPECT_EQ(quiet.status, 401);
  EXPECT_EQ(quiet.refusal, "Permission denied");
  EXPECT_TRUE(quiet.headers.empty());
  EXPECT_EQ(quiet.log_level, ErrorLogLevel::debug);
  // Only refusals of logins are quiet: a fault stays an error.
  EXPECT_EQ(error_answer(std::make_exception_ptr(std::runtime_error("boom")), probe).log_level, ErrorLogLevel::error);
}

TEST(ErrorAnswerTest, ExceptionTextNamesTheKind) {
  // The cases cover each way through exception_text(): KelmError, a named standard error, a
  // demangled type name, a thrown int and a null pointer.
  const struct {
    std::exception_ptr error;
    std::string text;
  } cases[] = {
      {std::make_exception_ptr(BackendMissingDataError("x")), "BackendMissingDataError: Backend missing data error: x"},
      {std::make_exception_ptr(KeyError("'method'")), "KeyError: 'method'"},
      {std::make_exception_ptr(std::logic_error("odd")), "std::logic_error: odd"},
      {std::make_exception_ptr(42), "unknown exception"},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(exception_text(c.error), c.text);
}

}  // namespace
}  // namespace kelm::exceptions
