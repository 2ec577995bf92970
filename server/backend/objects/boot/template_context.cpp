/*
 * Renders boot templates into GRUB script and builds the pieces they print: menu entries, kernel
 * command lines and the product's snippet. Every rendering makes its variables anew as views on
 * the context's members, so the context must outlive it and stay in place. What a template prints
 * runs through a GRUB writer, which escapes values for the spot they land in and lets script made
 * here through as source. Templates can call back into the context, which renders further
 * templates with writers of their own; a flag on the product stops its snippet from rendering
 * itself without end.
 */
#include "server/backend/objects/boot/template_context.hpp"

#include <fnmatch.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/crypto/password_hash.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/objects/boot/grub_text.hpp"
#include "server/config/constants.hpp"
#include "server/utils/file_cache.hpp"

namespace vozarerid::backend::boot {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using kelm::utils::TemplateArguments;
using kelm::utils::TemplateBindings;
using kelm::utils::TemplateObject;
using kelm::utils::TemplateValue;

kelm::logging::KELMLogger& boot_logger() { return kelm::logging::get_logger("vozarerid.boot"); }

// Null gives an empty text, a string itself, a boolean "True" or "False", and anything else its
// repr, so the number 5 gives "5".
std::string element_text(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.as_string();
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  return kelm::types::repr(value);
}

std::string repr_text(std::string_view text) { return kelm::types::repr(Value(std::string(text))); }

// A null object, a missing field and a field that is no string all give an empty text, so callers
// cannot tell these cases apart.
std::string field_text(const kelm::objects::ObjectPtr& object, std::string_view field) {
  if (!object || !object->hasField(field)) return {};
  const Value& value = object->get(field);
  return value.is_string() ? value.as_string() : std::string();
}

// A text argument, a list of texts, or none.
std::vector<std::string> text_list(const TemplateValue* argument) {
  std::vector<std::string> out;
  if (argument == nullptr || argument->is_undefined()) return out;
  const Value* value = argument->value();
  // An argument that holds no plain value, such as a view, counts as one text: the one it prints.
  if (value == nullptr) return {argument->text()};
  if (value->is_null()) return out;
  if (value->is_list()) {
    for (const Value& item : value->as_list()) out.push_back(element_text(item));
  } else {
    out.push_back(element_text(*value));
  }
  return out;
}

// An argument left out, undefined or null gives none, so a template may pass null to get the
// caller's default.
std::optional<std::string> text_argument(const TemplateValue* argument) {
  if (argument == nullptr || argument->is_undefined()) return std::nullopt;
  if (const Value* value = argument->value(); value != nullptr && value->is_null()) return std::nullopt;
  return argument->text();
}

// Shadow texts "$<id>$<at least one character>$<at least one character>" with an id of one or
// two lower-case letters or digits; gives the id.
std::optional<std::string> shadow_identifier(std::string_view text) {
  // For "$6$salt$hash" the second "$" is at 2, so the id is "6" and the rest "salt$hash"; its "$"
  // at 4 has text on both sides, and "6" is returned. An `end` of 2 or 3 is what limits the id to
  // one or two characters.
  if (text.size() < 2 || text[0] != '$') return std::nullopt;
  const auto end = text.find('$', 1);
  if (end == std::string_view::npos || end < 2 || end > 3) return std::nullopt;
  const std::string_view id = text.substr(1, end - 1);
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  const std::string_view rest = text.substr(end + 1);
  // The search starts at 1 so that the part before this "$" has at least one character: "$6$$x" is
  // no shadow text.
  const auto dollar = rest.find('$', 1);
  if (rest.empty() || dollar == std::string_view::npos || dollar + 1 >= rest.size()) return std::nullopt;
  return std::string(id);
}

// Prints into GRUB script: values as data, script made here where it lands.
kelm::utils::TemplateWriter grub_writer(GrubValueWriter& writer) {
  // The function holds the writer by reference, so the writer must live until the rendering is
  // done; `render` keeps it as a local for that long.
  return [&writer](std::string& out, std::string_view text, kelm::utils::PrintedText kind) {
    if (kind == kelm::utils::PrintedText::source) {
      writer.write_source(out, text);
    } else {
      writer.write(out, text);
    }
  };
}

// ---- what templates see ----

TemplateValue text_value(std::string text) { return TemplateValue(Value(std::move(text))); }

TemplateValue list_value(const std::vector<std::string>& texts) {
  return TemplateValue(Value(List(texts.begin(), texts.end())));
}

// Credentials of hosts and users. A GRUB configuration goes to a device over the network, and
// templates print what they reach: the client's own key travels only as the boot image's "pckey".
bool secret_field(std::string_view name) {
  // `ObjectView` compares field names with this list exactly, case included. A credential field
  // added to the object model has to be added here too, or templates can read it by name.
  static constexpr std::string_view kSecrets[] = {"kelmHostKey",  "oneTimePassword",   "otpSecret",
                                                  "passwordHash", "encryptedPassword", "tokenHash"};
  return std::find(std::begin(kSecrets), std::end(kSecrets), name) != std::end(kSecrets);
}

// GRUB script made here, its values already written for GRUB: printed as it is.
TemplateValue source_value(std::string text) {
  return TemplateValue(std::make_shared<kelm::utils::TemplateSource>(std::move(text)));
}

// A list of GRUB script texts.
class SourceListView final : public TemplateObject {
 public:
  explicit SourceListView(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  // Negative indexes count from the end: with three texts, -1 becomes 2, while -4 becomes -1 and
  // is undefined. A key that is no integer is undefined as well.
  TemplateValue item(const TemplateValue& key) const override {
    const Value* index = key.value();
    if (index == nullptr || !index->is_int()) return TemplateValue::undefined(key.text());
    std::int64_t at = index->as_int();
    if (at < 0) at += static_cast<std::int64_t>(texts_.size());
    if (at < 0 || static_cast<std::size_t>(at) >= texts_.size()) return TemplateValue::undefined(key.text());
    return source_value(texts_[static_cast<std::size_t>(at)]);
  }
  // Each text is wrapped as source again, so that a loop over the list prints script and not
  // escaped data.
  std::vector<TemplateValue> entries() const override {
    std::vector<TemplateValue> out;
    out.reserve(texts_.size());
    for (const std::string& text : texts_) out.push_back(source_value(text));
    return out;
  }
  std::string text() const override { return kelm::types::repr(Value(List(texts_.begin(), texts_.end()))); }
  bool truth() const override { return !texts_.empty(); }

 private:
  std::vector<std::string> texts_;
};

// An object of the object model: its fields by name, but for the secrets.
class ObjectView final : public TemplateObject {
 public:
  explicit ObjectView(kelm::objects::ObjectPtr object) : object_(std::move(object)) {}
  // A secret field and one the object lacks give the same undefined value under the name asked
  // for, so a template sees no difference between them.
  TemplateValue attribute(std::string_view name) const override {
    if (secret_field(name) || !object_->hasField(name)) return TemplateValue::undefined(std::string(name));
    return TemplateValue(object_->get(name));
  }
  std::string text() const override { return object_->repr(); }

 private:
  kelm::objects::ObjectPtr object_;
};

// A null object becomes a null value that templates can test. `ObjectView` uses its object without
// a check, so it must not be made for null.
TemplateValue object_value(const kelm::objects::ObjectPtr& object) {
  if (!object) return TemplateValue(Value());
  return TemplateValue(std::make_shared<ObjectView>(object));
}

// One state as templates see it, for config states and product property states alike. The view
// owns its copy of the state, so it does not depend on the list it was looked up in. It must be
// created with `make_shared`, since `attribute` hands `shared_from_this` to the bindings.
template <typename State>
class StateView final : public TemplateObject, public std::enable_shared_from_this<StateView<State>> {
 public:
  explicit StateView(State state) : state_(std::move(state)) {}
  TemplateValue attribute(std::string_view name) const override {
    return bindings().lookup(this->shared_from_this(), name);
  }
  std::string text() const override { return state_.text(); }
  bool truth() const override { return state_.truth(); }

 private:
  // The table is built once for each state type and shared by all its views; the functions
  // therefore take the view as an argument and capture nothing.
  static const TemplateBindings<StateView>& bindings() {
    static const TemplateBindings<StateView> table{
        {{"id", [](const StateView& s) { return text_value(s.state_.id); }},
         {"exists", [](const StateView& s) { return TemplateValue(Value(s.state_.exists)); }},
         {"values", [](const StateView& s) { return TemplateValue(Value(s.state_.values)); }},
         {"str_values", [](const StateView& s) { return list_value(s.state_.str_values()); }},
         {"value", [](const StateView& s) { return TemplateValue(s.state_.value()); }},
         {"str_value", [](const StateView& s) { return text_value(s.state_.str_value()); }},
         {"bool_value", [](const StateView& s) { return TemplateValue(Value(s.state_.bool_value())); }}},
        {{"password_hash", [](const StateView& s, const TemplateArguments& a) {
            // Arguments left out or null fall back to SHA512 and SHADOW. A state without a
            // password to hash gives null, not an empty text.
            a.check("password_hash", 2, {"method", "format"});
            const auto method = text_argument(a.get(0, "method"));
            const auto format = text_argument(a.get(1, "format"));
            const auto hash = s.state_.password_hash(method.value_or("SHA512"), format.value_or("SHADOW"));
            return TemplateValue(hash ? Value(*hash) : Value());
          }}}};
    return table;
  }
  State state_;
};

// The states of a context, or a filtered set of them, used much like a Python dict: indexing by id
// gives a state, looping gives the ids, and printing gives a map of ids to values. Like
// `StateView` it has to be created with `make_shared`.
template <typename State>
class StatesView final : public TemplateObject, public std::enable_shared_from_this<StatesView<State>> {
 public:
  using States = TemplateContextStates<State>;
  explicit StatesView(std::shared_ptr<const States> states) : states_(std::move(states)) {}
  TemplateValue attribute(std::string_view name) const override {
    return bindings().lookup(this->shared_from_this(), name);
  }
  TemplateValue item(const TemplateValue& key) const override {
    return TemplateValue(std::make_shared<StateView<State>>(states_->lookup(key.text())));
  }
  // The loop gives ids, not states; a template gets the state itself by indexing with the id.
  std::vector<TemplateValue> entries() const override {
    std::vector<TemplateValue> out;
    for (const State& state : states_->states()) out.emplace_back(Value(state.id));
    return out;
  }
  std::string text() const override {
    Map map;
    for (const State& state : states_->states()) map.insert_or_assign(state.id, Value(state.values));
    return kelm::types::repr(Value(std::move(map)));
  }
  bool truth() const override { return !states_->states().empty(); }

 private:
  static const TemplateBindings<StatesView>& bindings() {
    static const TemplateBindings<StatesView> table{
        {},
        {{"get_by_prefix",
          [](const StatesView& s, const TemplateArguments& a) {
            a.check("get_by_prefix", 1, {"prefix"});
            const TemplateValue* prefix = a.get(0, "prefix");
            // The prefix is the one argument here without a default. A null that is passed does
            // not end up in this branch, which covers only an argument left out.
            if (prefix == nullptr) throw kelm::exceptions::TypeError("get_by_prefix() missing argument 'prefix'");
            // The filtered states exist nowhere else, so the new view owns them, unlike the views
            // on the context's members that `unowned` makes.
            return TemplateValue(
                std::make_shared<StatesView>(std::make_shared<const States>(s.states_->get_by_prefix(prefix->text()))));
          }},
         {"cmdline", [](const StatesView& s, const TemplateArguments& a) {
            // Without a pattern all states are taken, and without a prefix to remove the ids stay
            // whole. Both arguments may be one text or a list. The result is source, because
            // `states_cmdline` has already quoted the values.
            a.check("cmdline", 2, {"pattern", "remove_prefix"});
            return source_value(
                states_cmdline(*s.states_, text_list(a.get(0, "pattern")), text_list(a.get(1, "remove_prefix"))));
          }}}};
    return table;
  }
  std::shared_ptr<const States> states_;
};

// A view of a member of the context, which outlives every rendering with it.
template <typename T>
std::shared_ptr<const T> unowned(const T& member) {
  // Aliasing an empty owner gives a pointer that counts no references and deletes nothing, so the
  // member stays the context's own.
  return std::shared_ptr<const T>(std::shared_ptr<const void>(), &member);
}

// Reaches the menu entries of the context by reference. The primary entries come out as plain,
// unrendered texts that are escaped when printed, while `menu_entries` gives rendered ones as
// source.
class GrubView final : public TemplateObject, public std::enable_shared_from_this<GrubView> {
 public:
  explicit GrubView(const TemplateContextGRUB& grub) : grub_(grub) {}
  TemplateValue attribute(std::string_view name) const override { return bindings().lookup(shared_from_this(), name); }
  std::string text() const override { return "<TemplateContextGRUB>"; }

 private:
  static const TemplateBindings<GrubView>& bindings() {
    static const TemplateBindings<GrubView> table{
        {{"primary_menu_entries", [](const GrubView& g) { return list_value(g.grub_.primary_menu_entries); }}},
        {{"menu_entries", [](const GrubView& g, const TemplateArguments& a) {
            // Without a config id, or with null, the list holds only the primary entries and the
            // default snippet.
            a.check("menu_entries", 1, {"config_id"});
            return TemplateValue(
                std::make_shared<SourceListView>(g.grub_.menu_entries(text_argument(a.get(0, "config_id")))));
          }}}};
    return table;
  }
  const TemplateContextGRUB& grub_;
};

// Gives templates the boot image's command line. It keeps a reference to the context's member, so
// it is only good while that context lives.
class BootimageView final : public TemplateObject, public std::enable_shared_from_this<BootimageView> {
 public:
  explicit BootimageView(const TemplateContextKelmLinuxBootimage& image) : image_(image) {}
  TemplateValue attribute(std::string_view name) const override { return bindings().lookup(shared_from_this(), name); }
  std::string text() const override { return "<TemplateContextKelmLinuxBootimage>"; }

 private:
  static const TemplateBindings<BootimageView>& bindings() {
    static const TemplateBindings<BootimageView> table{
        {},
        {{"cmdline", [](const BootimageView& b, const TemplateArguments& a) {
            a.check("cmdline", 2, {"additional_params", "config_id_prefix"});
            std::optional<Map> additional;
            // Null, or an argument that holds no plain value, counts as not given; any other value
            // that is not a map is a type error.
            if (const TemplateValue* params = a.get(0, "additional_params");
                params != nullptr && params->value() != nullptr && !params->value()->is_null()) {
              if (!params->value()->is_map()) {
                throw kelm::exceptions::TypeError("additional_params must be a map of parameters");
              }
              additional = params->value()->as_map();
            }
            // Leaving the prefix out and passing null differ: the first takes the default prefix,
            // the second gives an empty one, with which `cmdline` reads no parameters from config
            // states.
            const TemplateValue* prefix = a.get(1, "config_id_prefix");
            return source_value(b.image_.cmdline(
                additional, prefix == nullptr ? "netboot.linux-bootimage.cmdline" : text_argument(prefix).value_or("")));
          }}}};
    return table;
  }
  const TemplateContextKelmLinuxBootimage& image_;
};

// Shows the product's fields directly on the template variable, next to `product` and `grub_cfg`,
// which win over fields of those names. It uses the product without a null check, which holds
// because the context creates its product member only when it is given one.
class ProductView final : public TemplateObject, public std::enable_shared_from_this<ProductView> {
 public:
  explicit ProductView(const TemplateContextProduct& product) : product_(product) {}
  TemplateValue attribute(std::string_view name) const override {
    if (name == "product") return object_value(product_.product());
    if (name == "grub_cfg") {
      // The function value holds the view itself, so it can still be called after the template has
      // let go of the variable it came from.
      auto self = shared_from_this();
      return TemplateValue(std::make_shared<kelm::utils::TemplateFunction>(
          "grub_cfg", [self](const TemplateArguments& a) {
            a.check("grub_cfg", 0, {});
            return source_value(self->product_.grub_cfg());
          }));
    }
    // The lookup goes through `ObjectView` so that secret fields stay undefined here too.
    return ObjectView(product_.product()).attribute(name);
  }
  std::string text() const override { return product_.product()->repr(); }

 private:
  const TemplateContextProduct& product_;
};

}  // namespace

// ---- states ----

Value TemplateContextConfigState::value() const {
  // The result is null, a boolean or a string, and nothing else; `password_hash` relies on this. A
  // boolean in front decides alone and later values are ignored. Otherwise the elements are joined
  // with commas, so "a" and the number 5 give "a,5", and a single number comes out as text.
  if (values.empty()) return Value();
  if (values.front().is_bool()) return values.front();
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ',';
    joined += element_text(values[i]);
  }
  return Value(std::move(joined));
}

// False becomes an empty text here, where `text` prints "False"; a placeholder for a property that
// is false therefore vanishes from the snippet.
std::string TemplateContextConfigState::str_value() const {
  const Value v = value();
  if (v.is_bool()) return v.as_bool() ? "True" : "";
  return element_text(v);
}

std::vector<std::string> TemplateContextConfigState::str_values() const {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const Value& item : values) out.push_back(element_text(item));
  return out;
}

// The joined value is judged, not the elements: the number 0 arrives here as the text "0".
bool TemplateContextConfigState::bool_value() const { return value().truthy(); }

std::string TemplateContextConfigState::text() const { return element_text(value()); }

// In a template's condition a state that does not exist is false, whatever values it carries.
bool TemplateContextConfigState::truth() const { return exists && bool_value(); }

// Gives none when there is nothing to hash: no values, a boolean or an empty text. An unknown
// method or format name is left to the two conversions, which run before the password is looked
// at.
std::optional<std::string> TemplateContextConfigState::password_hash(std::string_view method,
                                                                     std::string_view format) const {
  const Value v = value();
  if (v.is_null() || v.is_bool() || (v.is_string() && v.as_string().empty())) return std::nullopt;
  // `value` gives only null, a boolean or a string, and the first two have returned above, so this
  // is a string.
  const std::string& password = v.as_string();
  const auto algorithm = kelm::crypto::to_hashing_algorithm(method);
  const auto hash_format = kelm::crypto::to_password_hash_format(format);
  // A password that is already a GRUB hash is passed on as it is, whatever method was asked for.
  if (hash_format == kelm::crypto::PasswordHashFormat::GRUB && password.starts_with("grub.")) return password;
  if (hash_format == kelm::crypto::PasswordHashFormat::SHADOW) {
    // A stored hash cannot be turned into one of another method. With SHA512 requested,
    // "$6$salt$hash" is returned unchanged, while "$5$salt$hash" is a value error.
    if (const auto id = shadow_identifier(password)) {
      if (*id == "6" && algorithm == kelm::crypto::HashingAlgorithm::SHA512) return password;
      throw kelm::exceptions::ValueError(fmt::format("Password is already hashed with method {}, but {} is requested",
                                                     *id, kelm::crypto::value(algorithm)));
    }
  }
  return kelm::crypto::create_password_hash(password, algorithm, std::nullopt, hash_format);
}

// Gives "name", "name=value" or none when the parameter is to be left out. Callers skip none, so a
// bad name costs one parameter and a warning, not the whole command line.
std::optional<std::string> cmdline_param_to_string(std::string_view name, const Value& values) {
  if (!grub_kernel_parameter_name(name)) {
    boot_logger().warning(
        "Kernel parameter {} is left out of the command line: a name holds letters, digits and \"-_.:/=+@%~^!\" only",
        repr_text(name));
    return std::nullopt;
  }
  // A single value is handled as a list of one.
  const List list = values.is_list() ? values.as_list() : List{values};
  // A boolean in front makes the parameter a bare switch: true gives just the name, false drops
  // it, and further values are not read.
  if (!list.empty() && list.front().is_bool()) {
    if (list.front().as_bool()) return std::string(name);
    return std::nullopt;
  }
  std::string joined;
  bool any = false;
  for (const Value& item : list) {
    // Null, false and empty elements are skipped without leaving a comma behind.
    if (item.is_null() || (item.is_bool() && !item.as_bool()) || (item.is_string() && item.as_string().empty())) {
      continue;
    }
    if (any) joined += ',';
    // Each element is quoted on its own, so the separating commas stay outside the quotes: for
    // `console`, the values "tty0", "" and "ttyS0,115200" give `console=tty0,"ttyS0,115200"`.
    joined += grub_kernel_word(element_text(item));
    any = true;
  }
  // With nothing left to write the parameter is dropped, so no "name=" with an empty value
  // appears.
  if (!any) return std::nullopt;
  return fmt::format("{}={}", name, joined);
}

// Writes the chosen states as kernel parameters in the order of the states. Unlike the boot
// image's `cmdline` it neither sorts nor merges: two ids that end up with the same name are both
// written.
template <typename State>
std::string states_cmdline(const TemplateContextStates<State>& states, const std::vector<std::string>& patterns,
                           const std::vector<std::string>& remove_prefixes) {
  std::vector<std::string> params;
  for (const State& state : states.states()) {
    // One matching pattern is enough. With flags of 0, "*" also matches dots and slashes, so "a.*"
    // takes "a.b.c".
    if (!patterns.empty() && std::none_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
          return fnmatch(pattern.c_str(), state.id.c_str(), 0) == 0;
        })) {
      continue;
    }
    std::string_view name = state.id;
    // The prefixes are tried in turn on what the earlier ones left: "a." and then "b." turn
    // "a.b.c" into "c", while the other order leaves "b.c". A name that is used up entirely is
    // refused as empty by `cmdline_param_to_string`.
    for (const std::string& prefix : remove_prefixes) {
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
    }
    if (auto param = cmdline_param_to_string(name, Value(state.values))) params.push_back(std::move(*param));
  }
  return fmt::format("{}", fmt::join(params, " "));
}

// The template's body is in this source file, so users elsewhere link against these two
// instantiations; another state type needs a line of its own.
template std::string states_cmdline(const TemplateContextConfigStates&, const std::vector<std::string>&,
                                    const std::vector<std::string>&);
template std::string states_cmdline(const TemplateContextProductPropertyStates&, const std::vector<std::string>&,
                                    const std::vector<std::string>&);

// ---- GRUB menu entries and the boot image's command line ----

std::vector<std::string> TemplateContextGRUB::menu_entries(const std::optional<std::string>& config_id) const {
  // An empty snippet is treated like a missing one, so that it adds no blank entry.
  std::shared_ptr<const kelm::utils::ParsedTemplate> snippet = context_.default_product_snippet();
  if (snippet && snippet->text().empty()) snippet = nullptr;
  std::vector<std::string> values;
  if (config_id) {
    // Menu entries are GRUB script and template source, which only administrators write: a value
    // the client may have set itself gives way to its depot's.
    const TemplateContextConfigState state = context_.config_states.lookup(*config_id);
    if (state.client_set) {
      boot_logger().warning("Menu entries of {} set for client {} are not used: they are taken from the depot",
                            repr_text(*config_id), repr_text(field_text(context_.client, "id")));
    }
    // Values that are not truthy, such as an empty text, add no entry.
    for (const Value& value : state.client_set ? state.depot_values : state.values) {
      if (value.truthy()) values.push_back(element_text(value));
    }
  }
  // The primary entries, the snippet, the values: each rendered, in this order.
  std::vector<std::string> entries;
  entries.reserve(primary_menu_entries.size() + (snippet ? 1 : 0) + values.size());
  // Each entry is rendered with a new writer that starts outside any quotes, so a quote left open
  // in one entry does not change how values in the next are escaped.
  for (const std::string& entry : primary_menu_entries) entries.push_back(context_.render(entry));
  if (snippet) entries.push_back(context_.render(*snippet));
  for (const std::string& entry : values) entries.push_back(context_.render(entry));
  return entries;
}

// Lower numbers come first on the command line; the shared 99 leaves the remaining parameters in
// the order they were set.
int TemplateContextKelmLinuxBootimage::cmdline_param_position(std::string_view name) {
  if (name == "quiet") return 1;
  if (name == "splash") return 2;
  if (name == "loglevel") return 3;
  return 99;
}

std::string TemplateContextKelmLinuxBootimage::cmdline(const std::optional<Map>& additional_params,
                                                       std::string_view config_id_prefix) const {
  std::vector<std::pair<std::string, Value>> params;
  // Setting a name again replaces its value but keeps its first place, so each name occurs once.
  // The order of the calls below is thus the order of precedence: built-in parameters, config
  // states, the image's own additions, then those of the call.
  const auto set = [&params](std::string_view name, Value value) {
    for (auto& [key, old] : params) {
      if (key == name) {
        old = std::move(value);
        return;
      }
    }
    params.emplace_back(std::string(name), std::move(value));
  };
  std::string service = context_.config_states.lookup("clientconfig.configserver.url").str_value();
  if (!service.empty()) {
    if (!service.ends_with("/rpc")) {
      while (service.ends_with('/')) service.pop_back();
      service += "/rpc";
    }
    set("service", Value(service));
  }
  if (context_.client) {
    const std::string id = field_text(context_.client, "id");
    // The host name ends at the first dot: "pc1.lab.test" gives `hn` "pc1" and `dn` "lab.test".
    // Without a dot the whole id is the host name and the domain is empty, which leaves `dn` out
    // when the parameters are written.
    const auto dot = id.find('.');
    set("host_id", Value(id));
    set("hn", Value(id.substr(0, dot)));
    set("dn", Value(dot == std::string::npos ? std::string() : id.substr(dot + 1)));
    if (const std::string mac = field_text(context_.client, "hardwareAddress"); !mac.empty()) set("macaddress", Value(mac));
  }
  if (context_.product) set("product", Value(field_text(context_.product->product(), "id")));
  // An empty prefix means that no config states are read, not that all of them are.
  if (!config_id_prefix.empty()) {
    // The prefix is brought to exactly one dot at its end, so "a.b" and "a.b." mean the same and
    // neither matches the id "a.bc".
    std::string prefix(config_id_prefix);
    while (prefix.ends_with('.')) prefix.pop_back();
    prefix += '.';
    for (const auto& state : context_.config_states.states()) {
      if (!state.id.starts_with(prefix)) continue;
      std::string_view name = std::string_view(state.id).substr(prefix.size());
      while (name.starts_with('.')) name.remove_prefix(1);
      // The password is sent as a hash. One already hashed with another method makes
      // `password_hash` throw, and with it the building of the command line.
      if (name == "pwh") {
        // Written in quotes with each "$" escaped, as every element with a "$" is.
        if (auto hash = state.password_hash("sha512", "shadow")) set("pwh", Value(std::move(*hash)));
        // This skips the plain assignment below even when there is no hash, so the loop never puts
        // the state's own text on the command line as `pwh`.
        continue;
      }
      set(name, Value(state.values));
    }
  }
  // These run after the config states so that they override them; the parameters of the call
  // follow and override both.
  for (const auto& [name, value] : additional_cmdline_params) set(name, value);
  if (additional_params) {
    for (const auto& [name, value] : *additional_params) set(name, value);
  }
  const auto has = [&params](std::string_view name) {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
  };
  if (has("loglevel")) {
    const auto splash = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "splash"; });
    // Only a `splash` that will really be written removes `loglevel`: one that is false or empty
    // renders to none and leaves it in place.
    if (splash != params.end() && cmdline_param_to_string(splash->first, splash->second)) {
      std::erase_if(params, [](const auto& p) { return p.first == "loglevel"; });
    }
  }
  // The sort has to be stable, since most names share one position and must keep the order in
  // which they were set. A name is judged by its part before "=", because names may contain that
  // character.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) {
    const auto position = [](const std::string& name) {
      return cmdline_param_position(std::string_view(name).substr(0, name.find('=')));
    };
    return position(a.first) < position(b.first);
  });
  std::vector<std::string> rendered;
  for (const auto& [name, value] : params) {
    // False and empty parameters drop out here, so a later source can switch off an earlier
    // parameter by setting it to false.
    if (auto text = cmdline_param_to_string(name, value)) rendered.push_back(std::move(*text));
  }
  return fmt::format("{}", fmt::join(rendered, " "));
}

// ---- the product's GRUB snippet ----

std::string TemplateContextProduct::grub_cfg() const {
  // Picks the product's own template or the default snippet, renders it and only then fills in the
  // %name% placeholders. With this order the values put in for placeholders are never run as
  // template code.
  const std::string product_id = field_text(product_, "id");
  boot_logger().debug("Generating grub config for product '{}'", product_id);
  const std::string own = field_text(product_, "pxeConfigTemplate");
  std::string own_snippet;
  // The default snippet is a file, parsed once for every rendering.
  std::shared_ptr<const kelm::utils::ParsedTemplate> parsed;
  // These two names, like an empty field, select the default snippet; any other text in the field
  // is itself the template.
  if (!own.empty() && own != "install3264" && own != "install-x64") {
    boot_logger().info("Using PXE config template directly from product {}", repr_text(product_id));
    own_snippet = own + "\n";
  } else {
    boot_logger().info("Using default product GRUB config template");
    parsed = context_.default_product_snippet();
    if (!parsed) {
      throw kelm::exceptions::FileNotFoundError(
          fmt::format("Default grub config file '{}' not found", context_.product_snippet_path().string()));
    }
  }
  const std::string& snippet = parsed ? parsed->text() : own_snippet;
  // A snippet that calls `product.grub_cfg` would render itself forever. The check comes before
  // the guard below is made, so the inner call throws without clearing the outer call's flag.
  if (rendering_) {
    boot_logger().error("Recursion detected in product specific GRUB config template for product {}: {}",
                        repr_text(product_id), snippet);
    throw kelm::exceptions::ValueError("Recursion detected in product specific GRUB config template");
  }
  rendering_ = true;
  // Clears the flag on every way out, exceptions included; otherwise a failed rendering would make
  // the next call look like a recursion.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{rendering_};
  std::string text;
  try {
    // The default snippet is already parsed, while a product's own template is parsed from its
    // text on each call.
    text = parsed ? context_.render(*parsed) : context_.render(snippet);
  } catch (const kelm::utils::UndefinedError& error) {
    std::string variables;
    for (const auto& [name, value] : context_.context_args()) variables += fmt::format("\n{} = {}", name, value.text());
    boot_logger().error("Error rendering grub config template for product '{}': {}\nTemplate:\n{}\nContext:{}",
                        product_id, error.what(), snippet, variables);
    throw;
  }
  // The placeholders' values are data (property states are the client's to set): each is written
  // for where it lands in the script.
  const auto replace_all = [&text](std::string_view from, std::string_view to) {
    // The text before the placeholder is copied first, so the value is escaped for exactly the
    // quoting at that spot. The search goes on after the written value, so a value containing its
    // own placeholder cannot loop. A value with a line break raises a value error, but only if its
    // placeholder occurs.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;) {
      std::string replaced = text.substr(0, at);
      append_grub_value(replaced, to);
      const std::size_t next = replaced.size();
      replaced.append(text, at + from.size());
      text = std::move(replaced);
      at = next;
    }
  };
  // Without a client these placeholders stay in the text as they are.
  if (context_.client) {
    const std::string id = field_text(context_.client, "id");
    const auto dot = id.find('.');
    replace_all("%fqdn%", id);
    replace_all("%host_id%", id);
    replace_all("%hostname%", id.substr(0, dot));
    replace_all("%domain%", dot == std::string::npos ? std::string() : id.substr(dot + 1));
  }
  // The host's placeholders are filled in before, so with a client a property named "hostname"
  // does not replace the host's name. Several values are joined with commas, and false leaves
  // nothing.
  for (const auto& state : context_.product_property_states.states()) {
    replace_all("%" + state.id + "%", state.str_value());
  }
  return text;
}

// ---- the context ----

TemplateContext::TemplateContext(utils::FileCache& files, kelm::objects::ObjectPtr depot_,
                                 kelm::objects::ObjectPtr client_, kelm::objects::ObjectPtr product_on_depot_,
                                 kelm::objects::ObjectPtr product_on_client_, kelm::objects::ObjectPtr product_)
    : depot(std::move(depot_)),
      client(std::move(client_)),
      product_on_depot(std::move(product_on_depot_)),
      product_on_client(std::move(product_on_client_)),
      grub(*this),
      kelm_linux_bootimage(*this),
      files_(files) {
  // The product, like `grub` and `kelm_linux_bootimage` above, is built on a reference to this
  // context, so the context must not be moved to another place afterwards. Without a product the
  // member stays empty and templates see null.
  if (product_) product.emplace(*this, std::move(product_));
}

// The variables of every template. Objects that are missing are present as null, not undefined, so
// templates can test them. The views refer to this context's members, so states changed between
// two renderings show up in the second.
kelm::utils::TemplateVariables TemplateContext::context_args() const {
  return {
      {"depot", object_value(depot)},
      {"client", object_value(client)},
      {"product", product ? TemplateValue(std::make_shared<ProductView>(*product)) : TemplateValue(Value())},
      {"product_on_depot", object_value(product_on_depot)},
      {"product_on_client", object_value(product_on_client)},
      {"product_property_states", TemplateValue(std::make_shared<StatesView<TemplateContextProductPropertyState>>(
                                      unowned(product_property_states)))},
      {"config_states",
       TemplateValue(std::make_shared<StatesView<TemplateContextConfigState>>(unowned(config_states)))},
      {"grub", TemplateValue(std::make_shared<GrubView>(grub))},
      {"kelm_linux_bootimage", TemplateValue(std::make_shared<BootimageView>(kelm_linux_bootimage))},
  };
}

std::string TemplateContext::render(std::string_view text) const {
  // The output only grows while it is rendered: the writer reads each part of it once.
  GrubValueWriter writer;
  return kelm::utils::render_template(text, context_args(), grub_writer(writer));
}

// Does the same for a template that is parsed already, which saves parsing the cached snippet
// again for each rendering.
std::string TemplateContext::render(const kelm::utils::ParsedTemplate& parsed) const {
  GrubValueWriter writer;
  return kelm::utils::render_template(parsed, context_args(), grub_writer(writer));
}

// A path set on the context wins over the configured default.
std::filesystem::path TemplateContext::product_snippet_path() const {
  if (!default_product_snippet_path.empty()) return default_product_snippet_path;
  return kelm::utils::fixed_path(config::DEFAULT_PRODUCT_GRUB_CFG_TEMPLATE());
}

// Null means that there is no such snippet: `menu_entries` then does without it, while `grub_cfg`
// throws.
std::shared_ptr<const kelm::utils::ParsedTemplate> TemplateContext::default_product_snippet() const {
  return files_.get_template(product_snippet_path());
}

// Values that are not set appear as null and are not left out, so the map has the same keys for
// each boot.
Map BootConfig::to_map() const {
  const auto optional = [](const std::optional<std::string>& text) { return text ? Value(*text) : Value(); };
  return Map{{"depot_id", depot_id},
             {"client_id", optional(client_id)},
             {"product_id", optional(product_id)},
             {"pxe_boot_server", optional(pxe_boot_server)},
             {"pxe_boot_filename", optional(pxe_boot_filename)},
             {"grub_config", optional(grub_config)}};
}

}  // namespace vozarerid::backend::boot
