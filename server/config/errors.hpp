#pragma once
// The daemon's own errors.

#include <stdexcept>

namespace vozarerid::config {

// The base of the daemon's own errors; it adds nothing to a general error.
class VozareridException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An invalid server configuration found by setup; it ends a daemon start with exit code 1.
class ConfigurationError : public VozareridException {
 public:
  using VozareridException::VozareridException;
};

}  // namespace vozarerid::config
