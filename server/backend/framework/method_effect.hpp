#pragma once
// Which methods change state, for the refusal of read-only callers (the registry's access check).
//
// A method says so in its spec (`MethodSpec::changes_state`); without that, its name decides:
// a method reads when its verb asks for something ("get", "search", "read", "list", "is",
// "are", "userIs"), either as the name's first word ("getClientIds_list", "userIsAdmin") or
// after the family prefix ("host_getObjects", "log_read"). Every other method, a name that is
// not understood included, counts as a change: refusal is the safe side.

#include <string_view>

#include "server/backend/framework/method_spec.hpp"

namespace vozarerid::backend::rpc {

// The judgement of the name alone.
bool name_changes_state(std::string_view name);
// The spec's own statement, else the judgement of its name.
bool changes_state(const MethodSpec& spec);

}  // namespace vozarerid::backend::rpc
