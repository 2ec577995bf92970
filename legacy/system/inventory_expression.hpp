#pragma once
// The restricted evaluator of the hardware inventories: the value expressions of the
// hardware-audit configuration are data, never code. An expression is a chain of operations after
// a value: ".name(literal, ...)" calls, "[index]" and "[start:stop]" slices. The names come from
// one fixed table of text and number operations; arguments are literals only (quoted texts, whole
// and decimal numbers, True, False, None). Anything else, an argument of the wrong kind and an
// operation that fails on its value raise exceptions::ValueError.
//
// Operations on texts: lower, upper, title, capitalize, strip, lstrip, rstrip (optional
// characters), split, rsplit (optional separator and count), splitlines, replace (old, new,
// optional count), startswith, endswith, find, rfind, index, count, isdigit, isalpha, isalnum,
// isspace, islower, isupper, zfill, center, ljust, rjust, and the conversions int (optional
// base), float and str. Lists (the results of split) take count, index, str and indexing.
// Indexes, slices, find and count measure texts in characters, not bytes.

#include <string_view>

#include "common/types/value.hpp"

namespace kelm::legacy::system {

// `value` with the chain `operations` applied, written as it would follow a dot placed after the
// value ("split(' ')[0].lower()"); an empty chain gives the value unchanged.
types::Value apply_value_operation(const types::Value& value, std::string_view operations);

// A whole expression: a quoted text or a number followed by a chain of operations
// ("'Intel(R) Core'.split('(')[0]").
types::Value evaluate_value_expression(std::string_view expression);

}  // namespace kelm::legacy::system
