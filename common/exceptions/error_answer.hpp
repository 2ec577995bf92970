#pragma once
// What an error that leaves a request becomes, decided once for every transport: the session
// middleware's HTTP refusal, the REST error body, the JSON-RPC error object and the bus's general
// error only format this answer (and may pick the fields their form carries).

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/exceptions/http_error.hpp"

namespace kelm::exceptions {

// The challenge of answers that ask for credentials.
inline constexpr std::string_view kAuthenticateHeader = "WWW-Authenticate";
inline constexpr std::string_view kAuthenticateChallenge = R"(Basic realm="kelm", charset="UTF-8")";

enum class ErrorLogLevel : std::uint8_t { debug, warning, error };

// What the transport knows of the request that bears on the answer.
struct ErrorContext {
  // A script's XMLHttpRequest deals with a refusal itself: no browser login prompt for it.
  bool xml_http_request = false;
  // A client's routine probe whose refusal is expected (a WebDAV client's MKCOL of "System Volume
  // Information", its PROPFIND of "/"): refusals are logged at debug level only.
  bool routine_probe = false;
};

struct ErrorAnswer {
  int status = 500;
  // The class name as it travels in error objects.
  std::string class_name;
  // The error's text, as error objects carry it.
  std::string message;
  // The text of an HTTP refusal (body and "x-kelm-error"): login failures do not tell why.
  std::string refusal;
  // For administrators only: the error's kind and text.
  std::string details;
  HttpError::HeaderList headers;
  ErrorLogLevel log_level = ErrorLogLevel::error;
};

// Outside input is never fatal: whatever a peer sends ends as an answer and a log line.
// A degraded mode logs at warning once and serves on; only our own faults log as errors.
//
// The answer to an error, first match wins:
//   KelmServiceAuthenticationError   its own status, else 401; "Authentication error"; challenge
//   KelmServicePermissionError       its own status, else 401; "Permission denied"; challenge
//   KelmServiceConnectionRefusedError 426 for a console below "min-vestrel-version", else 403
//   RequestValidationError           422
//   HttpError                        its status, detail and headers
//   anything else                    500, logged as an error
// The challenge (WWW-Authenticate) is left out for an XMLHttpRequest. An InternalServiceFailure
// travels with its public message only, in `message`, `refusal` and `details` alike.
ErrorAnswer error_answer(const std::exception_ptr& error, const ErrorContext& context = {});

// "<kind>: <text>" of an error: the system's class name for its own errors, else the C++ type
// name; "unknown exception" for things that are no std::exception.
std::string exception_text(const std::exception_ptr& error);

}  // namespace kelm::exceptions
