/*
 * Takes access-control text apart in steps: a line into pattern and entries, the entries into
 * single texts, an entry into type and parameters, and the parameters into named items. The first
 * three steps hand out views into the caller's text, so that text must outlive the results, while
 * the last step copies names and values into strings.
 */
#include "common/config/acl_text.hpp"

#include <fmt/format.h>

#include "common/utils/text.hpp"

namespace kelm::config {

std::optional<AclLineText> split_acl_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view entries = utils::trim(line.substr(colon + 1));
  if (entries.empty()) return std::nullopt;
  return AclLineText{utils::trim(line.substr(0, colon)), entries};
}

std::vector<std::string_view> split_acl_entries(std::string_view entries) {
  std::vector<std::string_view> out;
  // The "<=" keeps the empty piece after a final ";": "a;" gives "a" and then, with start 2 equal
  // to the size, "". An empty text gives one empty entry.
  for (std::size_t start = 0; start <= entries.size();) {
    const std::size_t end = std::min(entries.find(';', start), entries.size());
    out.push_back(utils::trim(entries.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

AclEntryText split_acl_entry(std::string_view entry, const AclFail& fail) {
  const std::size_t open = entry.find('(');
  if (open == std::string_view::npos) return AclEntryText{entry, std::nullopt};
  std::string_view params = entry.substr(open + 1);
  if (!utils::trim(params).ends_with(')')) {
    fail(fmt::format("Bad formatted acl entry '{}': trailing ')' missing", entry));
  }
  // Cutting at the last ")" leaves inner lists whole: "x(a(b))" yields "a(b)".
  params = params.substr(0, params.rfind(')'));
  return AclEntryText{utils::trim(entry.substr(0, open)), params};
}

std::vector<AclParam> parse_acl_params(std::string_view params, AclLastCharacter last, const AclFail& fail) {
  std::vector<AclParam> items;
  std::string item;
  std::string value;
  std::vector<std::string> values;
  bool in_list = false;
  const auto bad = [&] { fail(fmt::format("Bad formatted acl type params '{}'", params)); };
  const auto end_value = [&] {
    const std::string_view trimmed = utils::trim(value);
    if (!trimmed.empty()) values.emplace_back(trimmed);
    value.clear();
  };
  const auto end_item = [&] {
    const std::string_view name = utils::trim(item);
    if (!name.empty()) items.push_back(AclParam{std::string(name), std::move(values)});
    item.clear();
    // Needed after the move above as well, and it drops the values of an item without a name.
    values.clear();
    value.clear();
  };
  for (std::size_t i = 0; i < params.size(); ++i) {
    const char c = params[i];
    // Here even a final "," counts as text: "a," gives the item "a,", while the ordinary reading
    // gives "a".
    if (last == AclLastCharacter::text && i + 1 == params.size() && c != ')') {
      (in_list ? value : item) += c;
      if (in_list) bad();
      end_item();
      return items;
    }
    if (c == '(') {
      if (in_list) bad();
      in_list = true;
    } else if (c == ')') {
      if (!in_list || utils::trim(item).empty()) bad();
      end_value();
      in_list = false;
    } else if (c == ',') {
      if (in_list) {
        end_value();
      } else {
        end_item();
      }
    } else {
      (in_list ? value : item) += c;
    }
  }
  if (in_list) bad();
  // The last item has no "," after it to end it. An empty text adds nothing here.
  end_item();
  return items;
}

}  // namespace kelm::config
