#pragma once
// The attributes and parameters that hold secrets (host keys, one-time passwords, password and
// token hashes, passwords, private keys), and the one routine that masks them by name in values
// about to be logged: JSON-RPC parameters and results, object rows, SQL parameters. The secret
// filter (secret_filter.hpp) only knows the texts registered with it; these values belong to
// many hosts and users and are masked wherever they appear under their names instead.

#include <span>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::logging {

// Whether a field, column or parameter of this name holds a secret. Exact, case-sensitive
// names, as the system spells them.
bool is_secret_name(std::string_view name);

// `value` with the value of every map entry under a secret name, at any depth, replaced by
// SECRET_REPLACEMENT_STRING (null values stay null). When `value` is a list, `positional_names`
// name its entries in order (a method's declared parameters): those under a secret name are
// replaced as well.
types::Value mask_secret_fields(types::Value value, std::span<const std::string> positional_names = {});

}  // namespace kelm::logging
