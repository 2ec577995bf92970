#include "server/backend/framework/method_effect.hpp"

#include <array>

namespace vozarerid::backend::rpc {

namespace {

constexpr std::array<std::string_view, 7> kReadingVerbs{"get", "search", "read", "list", "is", "are", "userIs"};

// "getObjects", "get" and "read" begin with a reading verb; "getaway" or "islands" do not: the
// verb ends the word or an upper-case letter follows it.
bool asks(std::string_view word) {
  for (const std::string_view verb : kReadingVerbs) {
    if (!word.starts_with(verb)) continue;
    if (word.size() == verb.size()) return true;
    const char next = word[verb.size()];
    if (next >= 'A' && next <= 'Z') return true;
  }
  return false;
}

}  // namespace

bool name_changes_state(std::string_view name) {
  const std::size_t underscore = name.find('_');
  const std::string_view first = name.substr(0, underscore);
  if (asks(first)) return false;
  if (underscore == std::string_view::npos || first.empty()) return true;
  std::string_view second = name.substr(underscore + 1);
  second = second.substr(0, second.find('_'));
  return !asks(second);
}

bool changes_state(const MethodSpec& spec) {
  return spec.changes_state ? *spec.changes_state : name_changes_state(spec.name);
}

}  // namespace vozarerid::backend::rpc
