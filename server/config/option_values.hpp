#pragma once
// Option values held by attribute name ("log_level"), with typed reads. A value set is replaced
// as a whole; callers that share one across threads swap the whole set (for example through
// std::atomic<std::shared_ptr<const OptionValues>>), never edit it under readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace vozarerid::config {

class OptionValues {
 public:
  OptionValues() = default;
  explicit OptionValues(kelm::types::Map values) : values_(std::move(values)) {}

  const kelm::types::Map& items() const { return values_; }
  bool contains(std::string_view attribute) const { return values_.contains(attribute); }

  // The value of an option; kelm::exceptions::ValueError "Invalid option '<name>'" for a name
  // that is no option. "-" in the name is read as "_".
  const kelm::types::Value& get(std::string_view name) const;
  void set(std::string_view name, kelm::types::Value value);

  // Typed reads; a value of another kind raises kelm::exceptions::ValueKindError.
  std::string get_string(std::string_view name) const;
  // Null gives no value.
  std::optional<std::string> get_optional_string(std::string_view name) const;
  std::int64_t get_int(std::string_view name) const;
  double get_double(std::string_view name) const;
  bool get_bool(std::string_view name) const;
  // A list of texts; null gives an empty list.
  std::vector<std::string> get_string_list(std::string_view name) const;

 private:
  kelm::types::Map values_;
};

// "log-level" -> "log_level".
std::string attribute_name(std::string_view name);

}  // namespace vozarerid::config
