#include "common/client/verification_flags.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"

namespace kelm::client {

namespace {

constexpr std::array<std::pair<ServiceVerificationFlag, std::string_view>, 5> kFlagNames = {{
    {ServiceVerificationFlag::strict_check, "strict_check"},
    {ServiceVerificationFlag::jov_kelm_ca, "jov_kelm_ca"},
    {ServiceVerificationFlag::accept_all, "accept_all"},
    {ServiceVerificationFlag::kelm_ca, "kelm_ca"},
    {ServiceVerificationFlag::replace_expired_ca, "replace_expired_ca"},
}};

}  // namespace

std::string_view to_string(ServiceVerificationFlag flag) {
  for (const auto& [value, name] : kFlagNames) {
    if (value == flag) return name;
  }
  return "";
}

ServiceVerificationFlag verification_flag_from_string(std::string_view text) {
  for (const auto& [value, name] : kFlagNames) {
    if (name == text) return value;
  }
  throw exceptions::ValueError(fmt::format("Invalid verification mode {}", text));
}

std::vector<ServiceVerificationFlag> normalize_verification_flags(const std::vector<std::string>& values) {
  std::vector<ServiceVerificationFlag> given;
  for (const std::string& value : values) given.push_back(verification_flag_from_string(value));
  auto has = [](const std::vector<ServiceVerificationFlag>& flags, ServiceVerificationFlag flag) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  };
  std::vector<ServiceVerificationFlag> flags = given;
  if (has(flags, ServiceVerificationFlag::strict_check)) flags = {ServiceVerificationFlag::strict_check};
  if (has(given, ServiceVerificationFlag::jov_kelm_ca) && !has(flags, ServiceVerificationFlag::kelm_ca)) {
    flags.push_back(ServiceVerificationFlag::kelm_ca);
  }
  if (flags.empty()) flags = {ServiceVerificationFlag::strict_check};
  return flags;
}

}  // namespace kelm::client
