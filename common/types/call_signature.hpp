#pragma once
// A callable's declared signature (positional parameters with defaults and declared type texts,
// and the names of the variable positional list and of the keyword map) and the one binder that
// matches a call's positional values and keyword map to it. The method registry of the daemon,
// the JSON-RPC client's interface proxies and the legacy backends all bind through it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::types {

// One positional parameter.
struct Param {
  std::string name;
  // None: the parameter is required.
  std::optional<Value> default_value = std::nullopt;
  // The declared type text ("list[str] | None"); empty when none is declared.
  std::string annotation = {};
};

// A declared signature on its own (the method registry keeps the same fields in its MethodSpec).
struct CallSignature {
  std::string name;
  std::vector<Param> params = {};
  // Name of the variable positional parameter list; none when the callable takes none.
  std::optional<std::string> varargs = std::nullopt;
  // Name of the keyword-map parameter; none when the callable takes none.
  std::optional<std::string> keywords = std::nullopt;
};

// A call matched to a signature: one value per declared parameter, in declared order, defaults
// applied; surplus positional values in `varargs`, keywords that name no parameter in `keywords`.
struct BoundValues {
  std::vector<Value> params;
  List varargs;
  Map keywords;

  const Value& operator[](std::size_t index) const { return params[index]; }
  Value& operator[](std::size_t index) { return params[index]; }
};

// Positional values fill the parameters in order, surplus ones go to the variable list; keywords
// fill the parameters they name, others go to the keyword map; parameters left empty take their
// defaults. Raises kelm::exceptions::TypeError naming the callable and the parameter for too many
// positional values, a parameter given twice, an unknown keyword without keyword map, or a
// required parameter left empty. The signature must have passed check_signature.
BoundValues bind_arguments(std::string_view name, const std::vector<Param>& params, bool takes_varargs,
                           bool takes_keywords, List args, Map kwargs);
BoundValues bind_arguments(const CallSignature& signature, List args, Map kwargs);

// Throws std::logic_error for a signature that no call could bind sensibly: more than 64
// parameters, a required parameter after one with a default, or a name used twice.
void check_signature(std::string_view name, const std::vector<Param>& params, const std::optional<std::string>& varargs,
                     const std::optional<std::string>& keywords);
void check_signature(const CallSignature& signature);

}  // namespace kelm::types
