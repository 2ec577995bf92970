#pragma once
// Runs an operation again when it fails. `retry<Kinds...>(options, operation)` returns a callable
// that forwards its arguments to `operation` and makes up to 1 + options.retries attempts.
// Without `Kinds` every std::exception leads to another attempt; with them only errors of one of
// those kinds (or a subclass) do, and any other error is passed on at once. Attempts run on the
// calling thread; `wait` blocks it between attempts.

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/core/demangle.hpp>

#include "common/exceptions/errors.hpp"

namespace kelm::utils {

struct RetryOptions {
  // Attempts after the first.
  int retries = 3;
  // Seconds to sleep between attempts; nothing when 0 or below.
  double wait = 0;
  // When given, every error that leads to another attempt is appended here.
  std::vector<std::exception_ptr>* caught_exceptions = nullptr;
};

namespace detail {

// The kind of an error as log lines show it: the system's class name, else the C++ type.
std::string error_kind(const std::exception& error);
void log_failed_attempt(int attempt, int total, const std::exception& error);
void log_no_more_attempts(int total);
void log_not_retried_kind(const std::exception& error, const std::string& kinds);

template <typename E>
std::string error_kind_name() {
  if constexpr (std::is_constructible_v<E, std::string>) {
    const E sample{std::string()};
    if (auto name = exceptions::error_class_name(sample); name != "Exception") return std::string(name);
  }
  return boost::core::demangle(typeid(E).name());
}

template <typename... Kinds>
std::string error_kind_names() {
  std::string names = "[";
  ((names += (names.size() > 1 ? ", " : "") + error_kind_name<Kinds>()), ...);
  return names + "]";
}

}  // namespace detail

template <typename... Kinds, typename Operation>
auto retry(RetryOptions options, Operation operation) {
  return [options, operation = std::move(operation)](auto&&... args) mutable {
    const int total = 1 + (options.retries > 0 ? options.retries : 0);
    for (int attempt = 1;; ++attempt) {
      try {
        return std::invoke(operation, args...);
      } catch (const std::exception& error) {
        detail::log_failed_attempt(attempt, total, error);
        if (attempt >= total) {
          detail::log_no_more_attempts(total);
          throw;
        }
        if constexpr (sizeof...(Kinds) > 0) {
          if (!(... || (dynamic_cast<const Kinds*>(&error) != nullptr))) {
            detail::log_not_retried_kind(error, detail::error_kind_names<Kinds...>());
            throw;
          }
        }
        if (options.caught_exceptions != nullptr) options.caught_exceptions->push_back(std::current_exception());
        if (options.wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(options.wait));
      }
    }
  };
}

}  // namespace kelm::utils
