#pragma once
// Matches a call's positional values and keyword map to a method's declared parameters.

#include "server/backend/framework/method_spec.hpp"

namespace vozarerid::backend::rpc {

// Positional values fill the parameters in order, surplus ones go to the variable list; keywords
// fill the parameters they name, others go to the keyword map; parameters left empty take their
// defaults. Raises kelm::exceptions::TypeError naming the method and the parameter for too many
// positional values, a parameter given twice, an unknown keyword without keyword map, or a
// required parameter left empty.
BoundArgs bind_arguments(const MethodSpec& spec, List args, Map kwargs);

// Throws std::logic_error for a signature that no call could bind sensibly: a required
// parameter after one with a default, or a name used twice.
void check_signature(const MethodSpec& spec);

}  // namespace vozarerid::backend::rpc
