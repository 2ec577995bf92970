/*
 * Turns option names into attribute names and reads the stored values with a type. Every typed
 * read goes through get(), so an unknown name fails in one place, while the conversion is left to
 * the value itself.
 */
#include "server/config/option_values.hpp"

#include <algorithm>

#include "common/exceptions/errors.hpp"

namespace vozarerid::config {

using kelm::types::Value;

std::string attribute_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

const Value& OptionValues::get(std::string_view name) const {
  const Value* value = values_.find(attribute_name(name));
  // The lookup used the converted name, but the error quotes the name as the caller wrote it.
  if (value == nullptr) throw kelm::exceptions::ValueError("Invalid option " + kelm::types::quote(name));
  return *value;
}

// Writes under the key that get() reads: setting "log-level" replaces what "log_level" held.
void OptionValues::set(std::string_view name, Value value) {
  values_.insert_or_assign(attribute_name(name), std::move(value));
}

std::string OptionValues::get_string(std::string_view name) const { return get(name).as_string(); }

std::optional<std::string> OptionValues::get_optional_string(std::string_view name) const {
  const Value& value = get(name);
  if (value.is_null()) return std::nullopt;
  return value.as_string();
}

std::int64_t OptionValues::get_int(std::string_view name) const { return get(name).as_int(); }

double OptionValues::get_double(std::string_view name) const { return get(name).as_double(); }

bool OptionValues::get_bool(std::string_view name) const { return get(name).as_bool(); }

std::vector<std::string> OptionValues::get_string_list(std::string_view name) const {
  const Value& value = get(name);
  std::vector<std::string> out;
  // Null is caught before as_list(), which accepts a list only.
  if (value.is_null()) return out;
  for (const auto& element : value.as_list()) out.push_back(kelm::types::to_text(element));
  return out;
}

}  // namespace vozarerid::config
