/*
 * Pins down the error hierarchy as callers see it: the texts, the class names that travel, and
 * which base classes a handler can catch by. A change to a description, a base or the order of
 * tests in error_class_name() shows up here.
 */
#include "common/exceptions/errors.hpp"

#include <gtest/gtest.h>

namespace kelm::exceptions {
namespace {

TEST(ErrorsTest, TextIsDescriptionAndMessage) {
  EXPECT_STREQ(BackendMissingDataError("No host ids given").what(), "Backend missing data error: No host ids given");
  EXPECT_STREQ(BackendMissingDataError().what(), "Backend missing data error");
  // The description is shared with the base class BackendIOError, so this text does not tell the
  // two apart; the class name does.
  EXPECT_EQ(BackendUnableToConnectError("x").text(), "Backend I/O error: x");
  EXPECT_EQ(KelmServiceUnavailableError("down", 503, "body", 12.5).text(), "Kelm service unavailable error: down");
  EXPECT_STREQ(CanceledException("stop").what(), "stop");
}

TEST(ErrorsTest, SecondNamesAreTheSameClass) {
  try {
    throw BackendPermissionDeniedError("no");
  } catch (const KelmServicePermissionError& e) {
    // The alias leaves no trace: the name comes from the class declaration, not from the name used
    // in the throw.
    EXPECT_EQ(e.class_name(), "KelmServicePermissionError");
  }
  static_assert(std::is_same_v<BackendAuthenticationError, KelmServiceAuthenticationError>);
}

// Handlers rely on these bases; the client certificate error, for one, has to be caught as an
// authentication error to be answered as a refused login.
TEST(ErrorsTest, HandlersCatchByBase) {
  EXPECT_THROW(throw KelmServiceClientCertificateError(), KelmServiceAuthenticationError);
  EXPECT_THROW(throw KelmServiceUnavailableError(), KelmServiceConnectionError);
  EXPECT_THROW(throw BackendUnableToConnectError(), BackendIOError);
  // Backend errors derive from the root, not from BackendError.
  bool caught_as_backend_error = false;
  // The second handler takes the error, so that the test goes on to its check instead of ending in
  // an uncaught exception.
  try {
    throw BackendMissingDataError();
  } catch (const BackendError&) {
    caught_as_backend_error = true;
  } catch (const KelmError&) {
  }
  EXPECT_FALSE(caught_as_backend_error);
}

// The list is printed by types::repr(), with strings in single quotes. An empty list adds no
// parentheses at all.
TEST(ErrorsTest, ProductOrderingErrorListsRequirements) {
  EXPECT_EQ(KelmProductOrderingError("cycle", {"a", 2}).text(),
            "A condition for ordering cannot be fulfilled: cycle (['a', 2])");
  EXPECT_EQ(KelmProductOrderingError("cycle", {}).text(), "A condition for ordering cannot be fulfilled: cycle");
  EXPECT_EQ(KelmProductOrderingError("cycle", {"a"}).debug_form(), "<KelmProductOrderingError(\"cycle\", ['a'])>");
}

TEST(ErrorsTest, DebugFormAndClassNames) {
  EXPECT_EQ(BackendError().debug_form(), "<BackendError>");
  EXPECT_EQ(BackendError("x").debug_form(), "<BackendError(\"x\")>");
  EXPECT_EQ(error_class_name(ValueError("bad")), "ValueError");
  EXPECT_EQ(error_class_name(LicenseMissingError()), "LicenseMissingError");
  EXPECT_EQ(error_class_name(std::runtime_error("x")), "RuntimeError");
  EXPECT_EQ(error_class_name(KeyError("'method'")), "KeyError");
  EXPECT_EQ(error_class_name(FileNotFoundError("x")), "FileNotFoundError");
  EXPECT_EQ(error_class_name(FileExistsError("x")), "FileExistsError");
  // std::logic_error is neither in the tree nor a std::runtime_error, so it falls through to the
  // last name.
  EXPECT_EQ(error_class_name(std::logic_error("x")), "Exception");
  EXPECT_EQ(error_text(RepositoryError("r")), "Repository error: r");
}

}  // namespace
}  // namespace kelm::exceptions
