#pragma once
// Checks for the tests of the framework and of the sub-command: each reports a fixed status and
// message (or what a function makes) and counts its runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/check/check.hpp"

namespace vozarerid::check::testing {

class FixtureCheck : public Check {
 public:
  using Body = std::function<CheckResult(FixtureCheck& self)>;
  FixtureCheck(CheckFields fields, CheckStatus status, std::string message_)
      : Check(std::move(fields)), message(std::move(message_)), status_(status) {}
  FixtureCheck(CheckFields fields, Body body) : Check(std::move(fields)), status_(CheckStatus::ok), body_(std::move(body)) {}

  std::string message;
  std::optional<std::string> upgrade_issue;
  kelm::types::Map details;
  int runs = 0;

  kelm::types::Map own_fields() const override { return {{"fixture_message", message}}; }
  // Public for the tests' bodies.
  using Check::add_partial_checks;

 protected:
  CheckResult check_impl(const CheckSettings&) override {
    ++runs;
    if (body_) return body_(*this);
    return CheckResult(shared_from_this(), status_, message, details, upgrade_issue);
  }

 private:
  CheckStatus status_;
  Body body_;
};

inline std::shared_ptr<FixtureCheck> fixture(std::string id, CheckStatus status, std::string message = {},
                                             std::string name = {}) {
  return std::make_shared<FixtureCheck>(CheckFields{.id = std::move(id), .name = std::move(name)}, status,
                                        std::move(message));
}

}  // namespace vozarerid::check::testing
