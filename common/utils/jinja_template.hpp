#pragma once
// The small template engine of the daemon, for the subset of the Jinja syntax that our templates
// use: the HTML pages (escaped) and the network-boot texts (each value written by a writer that
// keeps it data in the text's own language).
//   {{ expression }}                       the value's text (null and undefined print nothing)
//   {% if e %} ... {% elif e %} ... {% else %} ... {% endif %}      nestable
//   {% for name in e %} ... {% else %} ... {% endfor %}              the body once per entry
//   {# comment #}; "-" inside a tag's braces trims the white space on that side
// Expressions: names, "quoted" and 'quoted' texts, integers, true/false/none (any case), list
// literals [a, b], attributes (a.b, which also looks up a map's key), subscripts (a[e]), calls
// with positional and keyword arguments (a(e, k=e)), not, and, or, ==, !=, <, <=, >, >=, in,
// not in, and parentheses.
// An undefined name, or a missing attribute or entry of an existing value, is undefined: it prints
// nothing, is false and iterates as empty; an attribute, subscript or call on an undefined value
// fails with UndefinedError. One line end at the very end of the template is not kept.
// There is nothing beyond the given variables: no include, import, extends, file or environment
// access. Loops and output are bounded (kMaxTemplateIterations, kMaxTemplateOutput).
// A template that breaks these rules fails with kelm::exceptions::ValueError naming the place.
// Thread-safe: rendering keeps no state.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"

namespace kelm::utils {

// An attribute, subscript or call on an undefined value.
class UndefinedError : public exceptions::ValueError {
 public:
  using exceptions::ValueError::ValueError;
};

// Loop iterations of one rendering, nested renderings included, and bytes of one output.
inline constexpr std::size_t kMaxTemplateIterations = 100000;
inline constexpr std::size_t kMaxTemplateOutput = 16 * 1024 * 1024;

class TemplateObject;

// A value as a template sees it: undefined (with the name that made it, for messages), a plain
// value, or an object of the program.
class TemplateValue {
 public:
  TemplateValue() = default;
  TemplateValue(types::Value value) : data_(std::move(value)) {}  // NOLINT: values convert freely
  TemplateValue(std::shared_ptr<const TemplateObject> object) : data_(std::move(object)) {}  // NOLINT
  static TemplateValue undefined(std::string name) {
    TemplateValue v;
    v.data_ = Undefined{std::move(name)};
    return v;
  }

  bool is_undefined() const { return std::holds_alternative<Undefined>(data_); }
  // The plain value, or null for undefined and objects.
  const types::Value* value() const { return std::get_if<types::Value>(&data_); }
  const TemplateObject* object() const {
    const auto* o = std::get_if<std::shared_ptr<const TemplateObject>>(&data_);
    return o != nullptr ? o->get() : nullptr;
  }
  const std::string& undefined_name() const;

  // What the template prints, and what a condition sees.
  std::string text() const;
  bool truth() const;

 private:
  struct Undefined {
    std::string name;
  };
  std::variant<Undefined, types::Value, std::shared_ptr<const TemplateObject>> data_ = Undefined{};
};

struct TemplateArguments {
  std::vector<TemplateValue> positional;
  std::vector<std::pair<std::string, TemplateValue>> named;

  // The argument at `position` or under `name`; null when it is not given. Fails with a type
  // error when both are given.
  const TemplateValue* get(std::size_t position, std::string_view name) const;
  // Fails with a type error naming `function` when more than `count` positional arguments or a
  // name outside `names` are given.
  void check(std::string_view function, std::size_t count, std::initializer_list<std::string_view> names) const;
};

// An object of the program that templates reach. The defaults: no attributes (undefined), a
// subscript looks up the attribute of the key's text, and calls and loops fail with a type error.
class TemplateObject {
 public:
  virtual ~TemplateObject() = default;
  virtual TemplateValue attribute(std::string_view name) const;
  virtual TemplateValue item(const TemplateValue& key) const;
  virtual TemplateValue call(const TemplateArguments& arguments) const;
  virtual std::vector<TemplateValue> entries() const;
  virtual std::string text() const = 0;
  virtual bool truth() const { return true; }
};

// A text that is output already, made for the language of the output (by a rendering of its own or
// by code that wrote its values for that language): printed unchanged, whatever the escaping.
class TemplateSource final : public TemplateObject {
 public:
  explicit TemplateSource(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }
  bool truth() const override { return !text_.empty(); }

 private:
  std::string text_;
};

// A callable: an operation bound to its object.
class TemplateFunction final : public TemplateObject {
 public:
  using Body = std::function<TemplateValue(const TemplateArguments&)>;
  TemplateFunction(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  TemplateValue call(const TemplateArguments& arguments) const override { return body_(arguments); }
  std::string text() const override { return "<function " + name_ + ">"; }

 private:
  std::string name_;
  Body body_;
};

// The binding table of one C++ type: its attributes and operations by name. An object's
// attribute() answers with `lookup`; operations come back as functions bound to the object.
template <typename T>
struct TemplateBindings {
  using Attribute = TemplateValue (*)(const T&);
  using Operation = TemplateValue (*)(const T&, const TemplateArguments&);
  std::vector<std::pair<std::string_view, Attribute>> attributes;
  std::vector<std::pair<std::string_view, Operation>> operations;

  // `self` is kept alive by the functions it hands out.
  TemplateValue lookup(const std::shared_ptr<const T>& self, std::string_view name) const {
    for (const auto& [key, read] : attributes) {
      if (key == name) return read(*self);
    }
    for (const auto& [key, run] : operations) {
      if (key == name) {
        return TemplateValue(std::make_shared<TemplateFunction>(
            std::string(name), [self, run](const TemplateArguments& arguments) { return run(*self, arguments); }));
      }
    }
    return TemplateValue::undefined(std::string(name));
  }
};

using TemplateVariables = std::vector<std::pair<std::string, TemplateValue>>;

enum class TemplateEscape { html, none };

// Renders `text` with `variables`; with TemplateEscape::html every printed value is HTML-escaped.
// TemplateSource values are printed as they are.
std::string render_template(std::string_view text, const TemplateVariables& variables, TemplateEscape escape);

// What a printed text is: a value (data), or a TemplateSource (output already).
enum class PrintedText { value, source };

// Appends a printed text to `out`, the output of this rendering so far (which tells where in the
// output's language the text lands).
using TemplateWriter = std::function<void(std::string& out, std::string_view text, PrintedText kind)>;

// Renders `text` with `variables`, every printed text written by `write`.
std::string render_template(std::string_view text, const TemplateVariables& variables, const TemplateWriter& write);

// A template parsed once and rendered any number of times, from any thread: for templates read
// from files, which change far less often than they are rendered.
class ParsedTemplate {
 public:
  // Fails as a rendering of `text` would before it printed anything.
  explicit ParsedTemplate(std::string text);
  ~ParsedTemplate();
  ParsedTemplate(const ParsedTemplate&) = delete;
  ParsedTemplate& operator=(const ParsedTemplate&) = delete;

  const std::string& text() const;

 private:
  friend std::string render_template(const ParsedTemplate&, const TemplateVariables&, const TemplateWriter&);
  struct Parsed;
  // The parsed structure refers into the text: both stay where they were made.
  std::unique_ptr<const Parsed> parsed_;
};

// The rendering of render_template(template.text(), variables, write), without parsing again.
std::string render_template(const ParsedTemplate& parsed, const TemplateVariables& variables,
                            const TemplateWriter& write);

// The HTML pages' form: plain values, escaped.
std::string render_template(std::string_view text, const types::Map& values);

}  // namespace kelm::utils
