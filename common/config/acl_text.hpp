#pragma once
// The grammar of the access-control list file "acl.conf", shared by the daemon's reader and the
// older library's: a content line is "<method pattern> : <entry>; <entry>; ...", an entry is a
// type optionally followed by parameters in parentheses, and the parameters are items separated
// by "," of which each is a name optionally followed by a value list "(a, b)". The readers differ
// in what they make of the pieces and in their messages; the pieces' errors go through the
// reader's `fail`, which must throw.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::config {

using AclFail = std::function<void(const std::string& message)>;

struct AclLineText {
  // Both trimmed; the pattern may be empty.
  std::string_view pattern;
  std::string_view entries;
};
// Pattern and entry texts of a content line; none when the line has no ":" after at least one
// character or nothing but blanks after it.
std::optional<AclLineText> split_acl_line(std::string_view line);

// The entry texts of a line's entry part, split at every ";" and trimmed (empty ones kept).
std::vector<std::string_view> split_acl_entries(std::string_view entries);

struct AclEntryText {
  // Trimmed.
  std::string_view type;
  // The text between the first "(" and the final ")", untrimmed; none without "(".
  std::optional<std::string_view> params;
};
// A trimmed entry text split into type and parameters; fails with "Bad formatted acl entry
// '<entry>': trailing ')' missing" when the text after "(" does not end with ")".
AclEntryText split_acl_entry(std::string_view entry, const AclFail& fail);

struct AclParam {
  // Trimmed; empty values dropped.
  std::string name;
  std::vector<std::string> values;
};
// How the last character of a parameter text is read: like any other, or (the older reader)
// added to the item or value as text unless it closes a value list, the item ending there.
enum class AclLastCharacter { ordinary, text };
// The items of a parameter text, items with an empty name left out. Fails with "Bad formatted acl
// type params '<params>'" for a "(" inside an open list, a ")" without an open list or without an
// item name, and a list still open at the end.
std::vector<AclParam> parse_acl_params(std::string_view params, AclLastCharacter last, const AclFail& fail);

}  // namespace kelm::config
