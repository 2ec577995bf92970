#pragma once
// For tests: process state set for one scope and restored at its end.

#include <stdlib.h>

#include <optional>
#include <string>

#include "common/utils/fixed_paths.hpp"

namespace kelm::testing {

// Sets (or with no value unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the root of the fixed system paths at a directory until the end of the scope.
class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(const std::string& root) : old_(utils::fixed_path_root()) {
    utils::set_fixed_path_root(root);
  }
  ~ScopedSystemRoot() { utils::set_fixed_path_root(old_); }
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

 private:
  std::string old_;
};

}  // namespace kelm::testing
