/*
 * Builds the texts of the system's errors and maps any std::exception to the class name and text
 * that leave the process. what() goes through the virtual text(), so an override there changes
 * what() and error_text() together.
 */
#include "common/exceptions/errors.hpp"

#include "common/exceptions/request_validation_error.hpp"

namespace kelm::exceptions {

std::string KelmError::text() const {
  std::string out(short_description());
  if (!message_.empty()) {
    out += ": ";
    out += message_;
  }
  return out;
}

std::string KelmError::debug_form() const {
  std::string out = "<";
  out += class_name();
  if (!message_.empty()) {
    out += "(\"";
    out += message_;
    out += "\")";
  }
  out += '>';
  return out;
}

// The text is kept in the mutable `what_` because the caller gets a bare pointer; it stays valid
// until the next what() on the same object or the object's end. Building the string may throw,
// which noexcept forbids to pass on, hence the fixed fallback.
const char* KelmError::what() const noexcept {
  try {
    what_ = text();
    return what_.c_str();
  } catch (...) {
    return "Kelm error";
  }
}

std::string KelmProductOrderingError::text() const {
  std::string out = KelmError::text();
  // Without a message the requirements are left out too, and the description stands alone.
  if (!message().empty() && !problematic_requirements_.empty()) {
    out += " (";
    out += types::repr(types::Value(problematic_requirements_));
    out += ')';
  }
  return out;
}

std::string KelmProductOrderingError::debug_form() const {
  if (message().empty() || problematic_requirements_.empty()) return KelmError::debug_form();
  return "<" + std::string(class_name()) + "(\"" + message() + "\", " +
         types::repr(types::Value(problematic_requirements_)) + ")>";
}

std::string_view error_class_name(const std::exception& error) noexcept {
  if (const auto* k = dynamic_cast<const KelmError*>(&error)) return k->class_name();
  // Derived classes come before their bases: below ValueError this test would never match. For the
  // same reason both file errors precede std::runtime_error, which also takes HttpError and
  // LockTimeoutError.
  if (dynamic_cast<const RequestValidationError*>(&error) != nullptr) return "RequestValidationError";
  if (dynamic_cast<const ValueError*>(&error) != nullptr) return "ValueError";
  if (dynamic_cast<const TypeError*>(&error) != nullptr) return "TypeError";
  if (dynamic_cast<const KeyError*>(&error) != nullptr) return "KeyError";
  if (dynamic_cast<const CanceledException*>(&error) != nullptr) return "CanceledException";
  if (dynamic_cast<const FileNotFoundError*>(&error) != nullptr) return "FileNotFoundError";
  if (dynamic_cast<const FileExistsError*>(&error) != nullptr) return "FileExistsError";
  if (dynamic_cast<const std::runtime_error*>(&error) != nullptr) return "RuntimeError";
  return "Exception";
}

std::string error_text(const std::exception& error) {
  if (const auto* k = dynamic_cast<const KelmError*>(&error)) return k->text();
  return error.what();
}

}  // namespace kelm::exceptions
