#include "common/logging/secret_attributes.hpp"

#include <algorithm>
#include <array>

#include "common/logging/levels.hpp"

namespace kelm::logging {

namespace {

constexpr std::array<std::string_view, 8> kSecretNames{
    "kelmHostKey", "oneTimePassword", "passwordHash", "encryptedPassword",
    "tokenHash",   "otpSecret",       "password",     "rsaPrivateKey",
};

void mask_in_place(types::Value& value) {
  if (value.is_list()) {
    for (types::Value& item : value.as_list()) mask_in_place(item);
  } else if (value.is_map()) {
    for (auto& [name, field] : value.as_map()) {
      if (is_secret_name(name) && !field.is_null()) {
        field = types::Value(std::string(SECRET_REPLACEMENT_STRING));
      } else {
        mask_in_place(field);
      }
    }
  }
}

}  // namespace

bool is_secret_name(std::string_view name) {
  return std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end();
}

types::Value mask_secret_fields(types::Value value, std::span<const std::string> positional_names) {
  if (value.is_list()) {
    types::List& items = value.as_list();
    const std::size_t named = std::min(items.size(), positional_names.size());
    for (std::size_t i = 0; i < named; ++i) {
      if (is_secret_name(positional_names[i]) && !items[i].is_null()) {
        items[i] = types::Value(std::string(SECRET_REPLACEMENT_STRING));
      }
    }
  }
  mask_in_place(value);
  return value;
}

}  // namespace kelm::logging
