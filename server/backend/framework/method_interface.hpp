#pragma once
// The description of a method's call signature as callers see it: the element of
// `backend_getInterface`, what the JSON-RPC endpoint reads to bind a request's parameters and
// what a depot server builds its forwarders from. It is derived from the method's `MethodSpec`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/backend/framework/method_spec.hpp"

namespace vozarerid::backend::rpc {

struct MethodInterface {
  std::string name;
  // Positional parameters without "self"; those with a default carry a leading "*"; then
  // "*<varargs>" and "**<keywords>".
  std::vector<std::string> params;
  // Positional parameter names with "self" first.
  std::vector<std::string> args;
  std::optional<std::string> varargs;
  std::optional<std::string> keywords;
  // The defaults of the last parameters of `args`, in order; none when no parameter has one.
  std::optional<List> defaults;
  bool deprecated = false;
  std::optional<std::string> drop_version;
  std::optional<std::string> alternative_method;
  std::optional<std::string> doc;
  // Parameter name to its declared type text in single quotes (dotted names shown as Any).
  Map annotations;

  // The eleven fields as a map, in the order above.
  Map as_dict() const;
  // The entry of an `as_dict` map (as another server sent it). ValueError naming the key for a
  // missing `name` or `args`, or a value of the wrong kind.
  static MethodInterface from_dict(const Map& map);
  bool operator==(const MethodInterface&) const = default;
};

// Describes the method. The registration's deprecation fields are taken from the spec; a
// `drop_version` makes the method deprecated. The doc is the spec's own or the default text of
// its name's ending, with common indentation removed and leading white space stripped.
MethodInterface get_method_interface(const MethodSpec& spec);

// "'<type>'" with every run of non-blank characters that contains a dot replaced by "Any".
std::string annotation_text(std::string_view declared_type);
// The common leading indentation of the lines removed (blank lines emptied), then leading white
// space stripped; none when nothing is left.
std::optional<std::string> clean_doc(std::string_view doc);

// The description that a method without one gets, by the end of its name; none when no ending
// has a default text.
std::optional<std::string_view> default_doc(std::string_view method_name);

}  // namespace vozarerid::backend::rpc
