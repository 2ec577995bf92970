#pragma once
// For tests: the text of the error a call throws, so that a table can name the expected text.

#include <exception>
#include <string>
#include <utility>

namespace kelm::testing {

// The what() of the `Error` that `call` throws; an error of another class passes through and
// fails the test on its own.
template <typename Error = std::exception, typename Call>
std::string error_of(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error of the expected class>";
}

}  // namespace kelm::testing
