#pragma once
// What a service client knows of the service's JSON-RPC methods: the per-method read time-outs,
// the parameter table built from the interface that `backend_getInterface` returns, the
// placement of named parameters, and the proxy operations that call a method by name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/call_signature.hpp"
#include "common/types/value.hpp"

namespace kelm::client {

// Read time-out of a call, in seconds: a fixed table, then name prefixes ("hostControl"), else 300.
// Cached per method name.
double get_rpc_timeout(std::string_view method);

// Parameter name -> default, in the order of the entry's `params`.
using ParameterTable = std::vector<std::pair<std::string, types::Value>>;

// The table row of one interface entry: a starred name takes the value of `defaults` at a running
// index over the starred names (none when `defaults` is too short); other names default to none.
ParameterTable method_parameters(const types::Map& entry);

// The positional list for named parameters: the defaults of all parameters with the named values
// put in, cut after the last named one. ValueError "Invalid param '<name>' for method '<method>'".
types::List place_named_parameters(std::string_view method, const ParameterTable& parameters,
                                   const types::Map& named);

// A local operation standing for one method of the service. Its parameters are the entry's
// `args` without "self"; the last of them, as many as `defaults` has values, are optional.
class JsonRpcProxy {
 public:
  // ValueError naming the missing field when the entry lacks one that the proxy needs, or naming
  // 'args' for parameters that no call could bind (a name twice, more than 64).
  explicit JsonRpcProxy(const types::Map& entry);

  const std::string& method() const { return signature_.name; }
  // The parameter list sent for a call with these values, bound as a call of the method would
  // bind them: further positional values go to `varargs`, named values that are no parameter to
  // `keywords`. TypeError for values that have nowhere to go or a parameter left without value.
  types::List call_parameters(const types::List& positional, const types::Map& named = {}) const;

 private:
  types::CallSignature signature_;
};

}  // namespace kelm::client
