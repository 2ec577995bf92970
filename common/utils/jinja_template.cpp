#include "common/utils/jinja_template.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"

namespace kelm::utils {
namespace {

[[noreturn]] void fail(std::string_view what, std::size_t offset) {
  throw exceptions::ValueError(fmt::format("Invalid template at offset {}: {}", offset, what));
}

const types::Value* lookup(const types::Map& values, std::string_view name) {
  const types::Map* scope = &values;
  const types::Value* found = nullptr;
  while (true) {
    const auto dot = name.find('.');
    found = scope->find(name.substr(0, dot));
    if (found == nullptr || dot == std::string_view::npos) return found;
    if (!found->is_map()) return nullptr;
    scope = &found->as_map();
    name.remove_prefix(dot + 1);
  }
}

std::string text_of(const types::Value* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->as_string();
  if (value->is_bool()) return value->as_bool() ? "True" : "False";
  return types::repr(*value);
}

bool test(std::string_view expression, const types::Map& values, std::size_t offset) {
  expression = trim(expression);
  if (expression.starts_with("not ")) return !test(expression.substr(4), values, offset);
  for (const std::string_view op : {"==", "!="}) {
    const auto at = expression.find(op);
    if (at == std::string_view::npos) continue;
    const std::string_view literal = trim(expression.substr(at + 2));
    if (literal.size() < 2 || literal.front() != literal.back() || (literal.front() != '"' && literal.front() != '\'')) {
      fail("a comparison needs a quoted text on its right", offset);
    }
    const bool equal = text_of(lookup(values, trim(expression.substr(0, at)))) == literal.substr(1, literal.size() - 2);
    return op == "==" ? equal : !equal;
  }
  const types::Value* value = lookup(values, expression);
  return value != nullptr && value->truthy();
}

// One open {% if %}: whether its current branch is shown, and whether any branch was taken.
struct Condition {
  bool outer_shown;
  bool taken;
  bool shown;
};

// The offsets of the body's end and of the end of the "{% endfor %}" tag that closes a loop whose
// body begins at `from`; nested loops are skipped.
std::pair<std::size_t, std::size_t> loop_end(std::string_view text, std::size_t from, std::size_t offset) {
  int depth = 1;
  for (std::size_t pos = from; (pos = text.find("{%", pos)) != std::string_view::npos;) {
    const auto close = text.find("%}", pos + 2);
    if (close == std::string_view::npos) fail("tag without its end", pos);
    const std::string_view inner = trim(text.substr(pos + 2, close - pos - 2));
    if (inner.starts_with("for ")) ++depth;
    if (inner == "endfor" && --depth == 0) return {pos, close + 2};
    pos = close + 2;
  }
  fail("for without endfor", offset);
}

}  // namespace

std::string render_template(std::string_view text, const types::Map& values) {
  std::string out;
  std::vector<Condition> conditions;
  const auto shown = [&conditions] { return conditions.empty() || conditions.back().shown; };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find('{', pos);
    if (open == std::string_view::npos || open + 1 >= text.size()) {
      if (shown()) out.append(text.substr(pos));
      break;
    }
    const char kind = text[open + 1];
    if (kind != '{' && kind != '%' && kind != '#') {
      if (shown()) out.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    if (shown()) out.append(text.substr(pos, open - pos));
    const std::string_view closing = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    const auto close = text.find(closing, open + 2);
    if (close == std::string_view::npos) fail("tag without its end", open);
    const std::string_view inner = trim(text.substr(open + 2, close - open - 2));
    pos = close + 2;
    if (kind == '#') continue;
    if (kind == '{') {
      if (shown()) out += html_escape(text_of(lookup(values, inner)));
      continue;
    }
    if (inner.starts_with("for ")) {
      // {% for item in list %}: the body once per entry of the list, with `item` bound to it.
      const std::string_view spec = trim(inner.substr(4));
      const auto in = spec.find(" in ");
      if (in == std::string_view::npos) fail("for without 'in'", open);
      const std::string name(trim(spec.substr(0, in)));
      const auto [body_end, after] = loop_end(text, pos, open);
      if (shown()) {
        const types::Value* list = lookup(values, trim(spec.substr(in + 4)));
        if (list != nullptr && list->is_list()) {
          const std::string_view body = text.substr(pos, body_end - pos);
          types::Map scope = values;
          for (const types::Value& item : list->as_list()) {
            scope.insert_or_assign(name, item);
            out += render_template(body, scope);
          }
        }
      }
      pos = after;
      continue;
    }
    if (inner == "endfor") fail("endfor without for", open);
    if (inner.starts_with("if ")) {
      const bool outer = shown();
      const bool result = outer && test(inner.substr(3), values, open);
      conditions.push_back({outer, result, result});
    } else if (inner.starts_with("elif ")) {
      if (conditions.empty()) fail("elif without if", open);
      Condition& c = conditions.back();
      c.shown = c.outer_shown && !c.taken && test(inner.substr(5), values, open);
      c.taken = c.taken || c.shown;
    } else if (inner == "else") {
      if (conditions.empty()) fail("else without if", open);
      Condition& c = conditions.back();
      c.shown = c.outer_shown && !c.taken;
      c.taken = true;
    } else if (inner == "endif") {
      if (conditions.empty()) fail("endif without if", open);
      conditions.pop_back();
    } else {
      fail(fmt::format("unknown tag '{}'", inner), open);
    }
  }
  if (!conditions.empty()) fail("if without endif", text.size());
  return out;
}

}  // namespace kelm::utils
