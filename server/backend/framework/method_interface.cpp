/*
 * Derives the caller-visible description of a method from its MethodSpec and converts it to and
 * from a map. get_method_interface walks the parameters once, filling names, defaults and
 * annotations side by side, and takes the doc from the spec or else from a table keyed by name
 * ending. as_dict and from_dict share one set of keys, so a change to one needs the same change in
 * the other; from_dict checks a field's kind before taking it and reports a mismatch through
 * invalid_entry.
 */
#include "server/backend/framework/method_interface.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::backend::rpc {

namespace {

// A macro because adjacent string literals join at compile time, which a named constant could not
// do inside the table below.
#define KELM_GET_OBJECTS_FILTER_LINES                                                       \
  "If a list of attributes is specified, only these are read from the backend.\n"           \
  "The filter object consists of attribute-value pairs that are ANDed during the search.\n" \
  "If the value is a list, the individual entries are ORed during the search.\n"            \
  "For strings, \"*\" can be used as a wildcard.\n"

// The default descriptions by name ending; the first matching row wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kDefaultDocs = {{
    {"_insertObject",
     "Creates a new object in the backend.\n"
     "If the object already exists, it will be completely overwritten with the new values.\n"
     "Attributes that are not passed (or passed with the value 'null') will be set to 'null' in the backend.\n"},
    {"_updateObject",
     "Updates an object in the backend.\n"
     "Attributes that are not passed (or passed with the value 'null'), will not be changed in the backend.\n"
     "If the object does not exist, no change takes place, no object is created.\n"},
    {"_createObjects",
     "An object or a list of objects can be passed.\n"
     "Each object will be created in the backend.\n"
     "Existing objects will be overwritten.\n"},
    {"_updateObjects",
     "An object or a list of objects can be passed.\n"
     "Each object will be updated if it exists or created if it does not exist yet.\n"},
    {"_getObjects", "Returns a list of objects that match the specified filter.\n" KELM_GET_OBJECTS_FILTER_LINES},
    {"_getHashes",
     "Returns a list of objects as dictionaries that match the specified filter.\n" KELM_GET_OBJECTS_FILTER_LINES},
    {"_getIdents",
     "Returns a list of object identifiers that match the specified filter.\n"
     "Possible returnTypes are: \"str\" (default), \"dict\", \"list\" and \"tuple\".\n"
     "The filter object consists of attribute-value pairs that are ANDed during the search.\n"
     "If the value is a list, the individual entries are ORed during the search.\n"
     "For strings, \"*\" can be used as a wildcard.\n"},
    {"_deleteObjects",
     "Deletes a list of objects.\n"
     "Only the attributes identifying the object ('type'/'id'/'ident') are used to select the objects to be "
     "deleted.\n"},
    {"_delete",
     "Deletes the object identified by the specified parameters.\n"
     "For string attributes, \"*\" can be used as a wildcard.\n"},
}};

#undef KELM_GET_OBJECTS_FILTER_LINES

// A fixed ASCII set: the result does not depend on the locale, and negative char values, as in
// UTF-8 text, need no cast.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An absent text becomes a null value, so its key still appears in the map; optional_text turns
// that null back into an empty optional.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

[[noreturn]] void invalid_entry(std::string_view key) {
  throw kelm::exceptions::ValueError(fmt::format("Invalid interface entry: '{}'", key));
}

// A missing key and a null value are treated alike. An empty string counts as present and is
// returned as it is.
std::optional<std::string> optional_text(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) invalid_entry(key);
  return value->as_string();
}

// `required` refuses only a missing or null entry; an empty list passes even then. One item that
// is not a string rejects the whole list.
std::vector<std::string> text_list(const Map& map, std::string_view key, bool required) {
  const Value* value = map.find(key);
  if (value == nullptr || value->is_null()) {
    if (required) invalid_entry(key);
    return {};
  }
  if (!value->is_list()) invalid_entry(key);
  std::vector<std::string> texts;
  texts.reserve(value->as_list().size());
  for (const Value& item : value->as_list()) {
    if (!item.is_string()) invalid_entry(key);
    texts.push_back(item.as_string());
  }
  return texts;
}

}  // namespace

// The endings include the underscore, so "host_getObjects" finds a text and a bare "getObjects"
// does not. The returned view points at a string literal and stays valid for the life of the
// program.
std::optional<std::string_view> default_doc(std::string_view method_name) {
  for (const auto& [ending, doc] : kDefaultDocs) {
    if (method_name.ends_with(ending)) return doc;
  }
  return std::nullopt;
}

// Works word by word: "str | foo.Bar" splits into "str", "|" and "foo.Bar", and only the last
// holds a dot, giving "'str | Any'". Blanks are copied one at a time, so the spacing survives.
std::string annotation_text(std::string_view declared_type) {
  std::string out = "'";
  std::size_t pos = 0;
  while (pos < declared_type.size()) {
    if (is_blank(declared_type[pos])) {
      out += declared_type[pos++];
      continue;
    }
    // The character at `pos` is not blank here, so `end` moves at least one place and the outer
    // loop makes progress.
    std::size_t end = pos;
    while (end < declared_type.size() && !is_blank(declared_type[end])) ++end;
    const auto word = declared_type.substr(pos, end - pos);
    out += word.find('.') == std::string_view::npos ? word : std::string_view("Any");
    pos = end;
  }
  out += "'";
  return out;
}

std::optional<std::string> clean_doc(std::string_view doc) {
  // Dedenting has to come before stripping. For "  a\n  b" this order gives "a\nb"; stripping
  // first would leave "a" without indentation, hence no common margin, and "b" would stay
  // indented.
  std::string out = kelm::utils::dedent(doc);
  out.erase(out.begin(), std::find_if_not(out.begin(), out.end(), is_blank));
  if (out.empty()) return std::nullopt;
  return out;
}

// For parameters a and b=1, varargs "rest" and keywords "filter", the result has params [a, *b,
// *rest, **filter], args [self, a, b] and defaults [1].
MethodInterface get_method_interface(const MethodSpec& spec) {
  MethodInterface mi;
  mi.name = spec.name;
  mi.args.reserve(spec.params.size() + 1);
  mi.args.emplace_back("self");
  List defaults;
  for (const auto& param : spec.params) {
    mi.args.push_back(param.name);
    // Defaults are stored without their names, so a reader matches them to the end of `args`. That
    // works only while required parameters come first, an order check_signature insists on.
    if (param.default_value) {
      mi.params.push_back("*" + param.name);
      defaults.push_back(*param.default_value);
    } else {
      mi.params.push_back(param.name);
    }
    if (!param.annotation.empty())
      mi.annotations.insert_or_assign(param.name, Value(annotation_text(param.annotation)));
  }
  // Without defaults the field stays unset rather than becoming an empty list; as_dict then writes
  // null, which from_dict reads back as unset, so the two forms compare equal.
  if (!defaults.empty()) mi.defaults = std::move(defaults);
  mi.varargs = spec.varargs;
  mi.keywords = spec.keywords;
  if (spec.varargs) mi.params.push_back("*" + *spec.varargs);
  if (spec.keywords) mi.params.push_back("**" + *spec.keywords);
  mi.deprecated = spec.is_deprecated();
  mi.drop_version = spec.drop_version;
  mi.alternative_method = spec.alternative_method;
  // A doc in the spec rules out the default text even if it is blank: clean_doc then yields none
  // and the table is not consulted.
  if (spec.doc) {
    mi.doc = clean_doc(*spec.doc);
  } else if (const auto doc = default_doc(spec.name)) {
    mi.doc = clean_doc(*doc);
  }
  return mi;
}

Map MethodInterface::as_dict() const {
  List params_list(params.begin(), params.end());
  List args_list(args.begin(), args.end());
  Map map;
  map.reserve(11);
  map.append_unique("name", Value(name));
  map.append_unique("params", Value(std::move(params_list)));
  map.append_unique("args", Value(std::move(args_list)));
  map.append_unique("varargs", text_or_null(varargs));
  map.append_unique("keywords", text_or_null(keywords));
  map.append_unique("defaults", defaults ? Value(*defaults) : Value());
  map.append_unique("deprecated", Value(deprecated));
  map.append_unique("drop_version", text_or_null(drop_version));
  map.append_unique("alternative_method", text_or_null(alternative_method));
  map.append_unique("doc", text_or_null(doc));
  map.append_unique("annotations", Value(annotations));
  return map;
}

// Keys not read here are ignored, so an entry with additional fields is still accepted.
MethodInterface MethodInterface::from_dict(const Map& map) {
  MethodInterface mi;
  const std::optional<std::string> name = optional_text(map, "name");
  // An empty name is refused with the same error as a missing one.
  if (!name || name->empty()) invalid_entry("name");
  mi.name = *name;
  // `params` may be missing and is then left empty; it is not rebuilt from `args` and `defaults`.
  mi.params = text_list(map, "params", false);
  mi.args = text_list(map, "args", true);
  mi.varargs = optional_text(map, "varargs");
  mi.keywords = optional_text(map, "keywords");
  // Only the list itself is checked, since a default may be a value of any kind.
  if (const Value* defaults = map.find("defaults"); defaults != nullptr && !defaults->is_null()) {
    if (!defaults->is_list()) invalid_entry("defaults");
    mi.defaults = defaults->as_list();
  }
  // A missing or null flag keeps the member's initial false; a `drop_version` in the map does not
  // set it here.
  if (const Value* deprecated = map.find("deprecated"); deprecated != nullptr && !deprecated->is_null()) {
    if (!deprecated->is_bool()) invalid_entry("deprecated");
    mi.deprecated = deprecated->as_bool();
  }
  mi.drop_version = optional_text(map, "drop_version");
  mi.alternative_method = optional_text(map, "alternative_method");
  mi.doc = optional_text(map, "doc");
  if (const Value* annotations = map.find("annotations"); annotations != nullptr && !annotations->is_null()) {
    if (!annotations->is_map()) invalid_entry("annotations");
    mi.annotations = annotations->as_map();
  }
  return mi;
}

}  // namespace vozarerid::backend::rpc
