/*
 * Brings option values into the form their type prescribes, or throws ValueError with the text the
 * user sees. convert_value chooses the branch by type: typed values are passed on or widened right
 * there, while texts go to a parser that must use up the whole trimmed text. Addresses, networks
 * and domains are handed to the common parsers and come back as normalised text. Refused numbers
 * get their wording from invalid, refused addresses from the function that tried them.
 */
#include "server/config/value_types.hpp"

#include <charconv>
#include <cmath>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/types/ip_address.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::config {

using kelm::exceptions::ValueError;
using kelm::types::Value;

namespace {

using kelm::utils::trim;
// repr puts quotes around a text and none around a number, so the message tells the text '1.5'
// from the number 1.5.
[[noreturn]] void invalid(ValueType type, const Value& value) {
  throw ValueError("invalid " + std::string(value_type_name(type)) + " value: " + kelm::types::repr(value));
}

// Whole numbers as the command line writes them: blanks around, an optional sign, digits with
// single underscores between them.
std::int64_t parse_integer(const Value& value) {
  const std::string_view text = trim(value.as_string());
  std::string digits;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    // from_chars takes a minus but refuses a plus, so just the minus is carried over.
    if (text[i] == '-') digits += '-';
    ++i;
  }
  // True right after a digit, which is what lets an underscore follow: 1_000 gives 1000, while _1,
  // 1__0 and 1_ are refused.
  bool last_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      last_digit = false;
    } else {
      invalid(ValueType::integer, value);
    }
  }
  std::int64_t result = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  // A blank text or a lone plus leaves digits empty, a lone minus gives from_chars no number, and
  // a value beyond 64 bits is out of range; they are refused alike.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) invalid(ValueType::integer, value);
  return result;
}

double parse_decimal(const Value& value) {
  std::string_view text = trim(value.as_string());
  // from_chars knows no leading plus; without it +1e3 reads as 1000.
  if (text.starts_with('+')) text.remove_prefix(1);
  double result = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  // The pointer check refuses a text with a rest after the number, such as 1.5x.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) invalid(ValueType::decimal, value);
  return result;
}

}  // namespace

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::text: return "str";
    case ValueType::integer: return "int";
    case ValueType::decimal: return "float";
    case ValueType::str_lower: return "str_lower";
    case ValueType::str2bool: return "str2bool";
    case ValueType::ip_address: return "ip_address";
    case ValueType::network_address: return "network_address";
    case ValueType::network_address_or_domain: return "network_address_or_domain";
  }
  // Reached only by a value outside the enumeration.
  return "str";
}

bool str2bool(const Value& value) {
  if (value.is_bool()) return value.as_bool();
  // Numbers are judged by their text, so the integer 1 gives true and 2 gives false.
  const std::string text = kelm::utils::to_lower(kelm::types::to_text(value));
  return text == "yes" || text == "true" || text == "y" || text == "1";
}

std::string ip_address(std::string_view text) {
  try {
    return kelm::types::parse_ip_address(text).text();
  } catch (const ValueError& error) {
    throw ValueError("Invalid ip address: " + std::string(text) + ": " + error.what());
  }
}

std::string network_address(std::string_view text) {
  try {
    return kelm::types::parse_ip_network(text, true).text();
  } catch (const ValueError& error) {
    throw ValueError("Invalid network address '" + std::string(text) + ": " + error.what());
  }
}

// The network form goes first, so a text that both parsers would take counts as a network. When
// both refuse, the message names both forms and drops their separate reasons.
std::string network_address_or_domain(std::string_view text) {
  try {
    return kelm::types::parse_ip_network(text, true).text();
  } catch (const ValueError&) {
    // Not a network: a domain name is the other accepted form.
  }
  try {
    return kelm::types::forceDomain(Value(text));
  } catch (const ValueError&) {
    throw ValueError("Neither a valid network address nor a valid domain name: " + kelm::types::quote(text));
  }
}

Value convert_value(ValueType type, const Value& value) {
  switch (type) {
    case ValueType::text:
      return value.is_string() ? value : Value(kelm::types::to_text(value));
    case ValueType::str_lower:
      return Value(kelm::utils::to_lower(kelm::types::to_text(value)));
    case ValueType::str2bool:
      return Value(str2bool(value));
    case ValueType::integer:
      if (value.is_int()) return value;
      // 3.0 gives 3, while 1.5 differs from its truncation, is no text either and is refused.
      // isfinite is needed because infinity equals its own truncation.
      if (value.is_double() && std::isfinite(value.as_double()) && value.as_double() == std::trunc(value.as_double())) {
        return Value(static_cast<std::int64_t>(value.as_double()));
      }
      if (!value.is_string()) invalid(type, value);
      return Value(parse_integer(value));
    case ValueType::decimal:
      // Integers are widened, so the option holds a double whatever the source gave: 2 becomes
      // 2.0.
      if (value.is_number()) return Value(value.as_double());
      if (!value.is_string()) invalid(type, value);
      return Value(parse_decimal(value));
    case ValueType::ip_address:
      return Value(ip_address(kelm::types::to_text(value)));
    case ValueType::network_address:
      return Value(network_address(kelm::types::to_text(value)));
    case ValueType::network_address_or_domain:
      return Value(network_address_or_domain(kelm::types::to_text(value)));
  }
  return value;
}

}  // namespace vozarerid::config
