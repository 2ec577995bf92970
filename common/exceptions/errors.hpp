#pragma once
// The system's error hierarchy. Every error kind has a fixed short description; its text (what())
// is that description, or the description, ": " and the message. Handlers catch by base class;
// the class name travels in JSON-RPC error objects, and a second name (an alias below) never does.
//
// Validation failures are not part of the tree: they are `ValueError`s (and `TypeError`s for a
// value of the wrong kind), which show those class names wherever a class name travels; the
// decoders' and the value accessors' errors derive from them.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::exceptions {

// A value that a check refused: the message names the kind and the bad value.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of a kind that an operation cannot take.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A required member of a map is missing; the text is the member's name in single quotes.
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A file or an entry of one that an operation needs is not there; travels as "FileNotFoundError".
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that an operation would create is there already; travels as "FileExistsError".
class FileExistsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Value read as a kind it does not hold.
class ValueKindError : public TypeError {
 public:
  using TypeError::TypeError;
};

// Text that is no valid JSON or exceeds the decoder's limits; the message says where and why.
class JsonDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A value that JSON cannot carry (byte strings): "Object of type bytes is not JSON serializable".
class JsonEncodeError : public TypeError {
 public:
  using TypeError::TypeError;
};

// A lock (an advisory file lock, a named Redis lock) that was not taken within its time-out.
class LockTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class KelmError : public std::exception {
 public:
  explicit KelmError(std::string message = {}) : message_(std::move(message)) {}

  // The fixed description of the error kind ("Backend missing data error").
  virtual std::string_view short_description() const noexcept { return "Kelm error"; }
  // The class's own name, as it travels in JSON-RPC error objects.
  virtual std::string_view class_name() const noexcept { return "KelmError"; }

  const std::string& message() const noexcept { return message_; }
  // The description alone, or description ": " message.
  virtual std::string text() const;
  // <ClassName> or <ClassName("message")>, for logging an error as a value.
  virtual std::string debug_form() const;
  const char* what() const noexcept override;

 private:
  std::string message_;
  mutable std::string what_;
};

// The class name of any error as it travels: the tree's own names, "ValueError", "TypeError",
// "FileNotFoundError", "FileExistsError", "RuntimeError" for other failed operations, and
// "Exception" for everything else.
std::string_view error_class_name(const std::exception& error) noexcept;
// The error's text: KelmError::text(), else what().
std::string error_text(const std::exception& error);

// Declares an error kind that differs from its base only in name and description.
#define KELM_DECLARE_ERROR(Name, Base, Description)                                     \
  class Name : public Base {                                                            \
   public:                                                                              \
    using Base::Base;                                                                   \
    std::string_view short_description() const noexcept override { return Description; } \
    std::string_view class_name() const noexcept override { return #Name; }             \
  }

KELM_DECLARE_ERROR(KelmBackupFileError, KelmError, "Kelm backup file error");
KELM_DECLARE_ERROR(KelmBackupFileNotFound, KelmBackupFileError, "Kelm backup file not found");
KELM_DECLARE_ERROR(KelmBackupBackendNotFound, KelmBackupFileError, "Kelm backend not found in backup");

// Errors of HTTP and message-bus exchanges, with the status and body of the failed answer.
class KelmServiceError : public KelmError {
 public:
  explicit KelmServiceError(std::string message = {}, std::optional<int> status_code = {},
                            std::optional<std::string> content = {})
      : KelmError(std::move(message)), status_code_(status_code), content_(std::move(content)) {}
  std::string_view short_description() const noexcept override { return "Kelm service error"; }
  std::string_view class_name() const noexcept override { return "KelmServiceError"; }

  const std::optional<int>& status_code() const noexcept { return status_code_; }
  const std::optional<std::string>& content() const noexcept { return content_; }

 private:
  std::optional<int> status_code_;
  std::optional<std::string> content_;
};

KELM_DECLARE_ERROR(KelmServiceConnectionRefusedError, KelmServiceError, "Kelm service connection refused error");
KELM_DECLARE_ERROR(KelmServiceAuthenticationError, KelmServiceError, "Kelm service authentication error");
KELM_DECLARE_ERROR(KelmServiceClientCertificateError, KelmServiceAuthenticationError,
                   "Kelm service client certificate error");
KELM_DECLARE_ERROR(KelmServicePermissionError, KelmServiceError, "Kelm service permission error");
KELM_DECLARE_ERROR(KelmServiceConnectionError, KelmServiceError, "Kelm service connection error");
KELM_DECLARE_ERROR(KelmServiceVerificationError, KelmServiceConnectionError, "Kelm service verification error");
KELM_DECLARE_ERROR(KelmServiceTimeoutError, KelmServiceConnectionError, "Kelm service timeout error");

// An HTTP 503: `until` is the monotonic-clock second before which no new request goes out.
class KelmServiceUnavailableError : public KelmServiceConnectionError {
 public:
  explicit KelmServiceUnavailableError(std::string message = {}, std::optional<int> status_code = {},
                                       std::optional<std::string> content = {},
                                       std::optional<double> until = {})
      : KelmServiceConnectionError(std::move(message), status_code, std::move(content)), until_(until) {}
  std::string_view short_description() const noexcept override { return "Kelm service unavailable error"; }
  std::string_view class_name() const noexcept override { return "KelmServiceUnavailableError"; }
  const std::optional<double>& until() const noexcept { return until_; }

 private:
  std::optional<double> until_;
};

// Second names of the same classes.
using BackendAuthenticationError = KelmServiceAuthenticationError;
using BackendPermissionDeniedError = KelmServicePermissionError;

KELM_DECLARE_ERROR(KelmBadRpcError, KelmError, "Kelm bad rpc error");

// A JSON-RPC error answer; `response` is the answer that carried it (a map or null).
class KelmRpcError : public KelmError {
 public:
  explicit KelmRpcError(std::string message = {}, types::Value response = {})
      : KelmError(std::move(message)), response_(std::move(response)) {}
  std::string_view short_description() const noexcept override { return "Kelm rpc error"; }
  std::string_view class_name() const noexcept override { return "KelmRpcError"; }
  const types::Value& response() const noexcept { return response_; }

 private:
  types::Value response_;
};

// Product ordering failed; the requirements that could not be met are listed in the text.
class KelmProductOrderingError : public KelmError {
 public:
  explicit KelmProductOrderingError(std::string message = {}, types::List problematic_requirements = {})
      : KelmError(std::move(message)), problematic_requirements_(std::move(problematic_requirements)) {}
  std::string_view short_description() const noexcept override {
    return "A condition for ordering cannot be fulfilled";
  }
  std::string_view class_name() const noexcept override { return "KelmProductOrderingError"; }
  std::string text() const override;
  std::string debug_form() const override;
  const types::List& problematic_requirements() const noexcept { return problematic_requirements_; }

 private:
  types::List problematic_requirements_;
};

KELM_DECLARE_ERROR(BackendError, KelmError, "Backend error");
KELM_DECLARE_ERROR(BackendIOError, KelmError, "Backend I/O error");
KELM_DECLARE_ERROR(BackendUnableToConnectError, BackendIOError, "Backend I/O error");
KELM_DECLARE_ERROR(BackendConfigurationError, KelmError, "Backend configuration error");
KELM_DECLARE_ERROR(BackendReferentialIntegrityError, KelmError, "Backend referential integrity error");
KELM_DECLARE_ERROR(BackendBadValueError, KelmError, "Backend bad value error");
KELM_DECLARE_ERROR(BackendMissingDataError, KelmError, "Backend missing data error");
KELM_DECLARE_ERROR(BackendTemporaryError, KelmError, "Backend temporary error");
KELM_DECLARE_ERROR(BackendUnaccomplishableError, KelmError, "Backend unaccomplishable error");
KELM_DECLARE_ERROR(LicenseConfigurationError, KelmError, "License configuration error");
KELM_DECLARE_ERROR(LicenseMissingError, KelmError, "License missing error");
KELM_DECLARE_ERROR(RepositoryError, KelmError, "Repository error");

// Outside the tree: an operation that was cancelled. Its text is the message alone.
class CanceledException : public std::exception {
 public:
  explicit CanceledException(std::string message = {}) : message_(std::move(message)) {}
  static constexpr std::string_view kShortDescription = "CanceledException";
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace kelm::exceptions
