/*
 * Turns an exception pointer into the answer that the transports format, by throwing the same
 * error twice. The first pass fills the texts: class name, message and a default refusal. The
 * second picks status, headers and log level by type, and for some types replaces the refusal.
 * exception_text() runs before both passes, so that the first can still overwrite the details of
 * an InternalServiceFailure.
 */
#include "common/exceptions/error_answer.hpp"

#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "common/exceptions/errors.hpp"
#include "common/exceptions/internal_service_failure.hpp"
#include "common/exceptions/request_validation_error.hpp"

namespace kelm::exceptions {
namespace {

constexpr std::string_view kUnknownError = "Unknown error";

// A refused login: the status that the refusing side chose, else 401, and a challenge.
void login_refusal(ErrorAnswer& answer, const KelmServiceError& error, std::string_view refusal,
                   const ErrorContext& context) {
  // An error made without a status gives 401, one that carries 403 keeps 403.
  answer.status = error.status_code().value_or(401);
  answer.refusal = std::string(refusal);
  if (!context.xml_http_request) answer.headers.emplace_back(kAuthenticateHeader, kAuthenticateChallenge);
  answer.log_level = context.routine_probe ? ErrorLogLevel::debug : ErrorLogLevel::warning;
}

}  // namespace

ErrorAnswer error_answer(const std::exception_ptr& error, const ErrorContext& context) {
  ErrorAnswer answer;
  answer.class_name = "Exception";
  answer.message = std::string(kUnknownError);
  answer.refusal = answer.message;
  // std::rethrow_exception() needs a non-null pointer; a null one is answered with 500, "Unknown
  // error" and empty details.
  if (!error) return answer;
  answer.details = exception_text(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    answer.class_name = error_class_name(caught);
    answer.message = error_text(caught);
    // A cross-cast: the mixin is no std::exception, so only the dynamic type tells. `details`
    // already holds the full text here and has to be replaced as well.
    if (const auto* internal = dynamic_cast<const InternalServiceFailure*>(&caught)) {
      answer.message = std::string(internal->public_message());
      answer.details = answer.class_name + ": " + answer.message;
    }
    answer.refusal = answer.message;
  } catch (...) {
    return answer;
  }
  try {
    std::rethrow_exception(error);
  } catch (const KelmServiceAuthenticationError& e) {
    login_refusal(answer, e, "Authentication error", context);
  } catch (const KelmServicePermissionError& e) {
    login_refusal(answer, e, "Permission denied", context);
  } catch (const KelmServiceConnectionRefusedError& e) {
    // The management console understands 426 as "update me".
    answer.status = e.message().find("min-vestrel-version") != std::string::npos ? 426 : 403;
    // message() leaves out the fixed description that `message` carries in front of it.
    answer.refusal = e.message();
    answer.log_level = ErrorLogLevel::warning;
  } catch (const RequestValidationError&) {
    answer.status = 422;
    answer.log_level = ErrorLogLevel::debug;
  } catch (const HttpError& e) {
    answer.status = e.status_code();
    answer.refusal = e.detail();
    answer.headers = e.headers();
    answer.log_level = ErrorLogLevel::debug;
  } catch (...) {
    // Everything else is a fault of ours: 500, logged as an error with the stack.
  }
  return answer;
}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const KelmError& e) {
    return std::string(e.class_name()) + ": " + e.text();
  } catch (const std::exception& e) {
    std::string kind(error_class_name(e));
    // Only the catch-all name gives way to the C++ type: std::logic_error("odd") becomes
    // "std::logic_error: odd", while a std::runtime_error stays "RuntimeError".
    if (kind == "Exception") kind = boost::core::demangle(typeid(e).name());
    return kind + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kelm::exceptions
