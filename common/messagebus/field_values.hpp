#pragma once
// The validation and lossless conversion of one message field by its kind; used by message.cpp.

#include <string>
#include <vector>

#include "common/messagebus/message.hpp"

namespace kelm::messagebus::detail {

// Checks `value` (never null here) against the field's kind and converts it in place where
// nothing is lost; each fault is added to `errors` under the field's name.
void convert_field_value(const FieldSpec& field, types::Value& value,
                         std::vector<MessageValidationError::FieldError>& errors);

// The error record's map form {"message", "code", "details"} from any map; faults are added to
// `errors` under "<prefix>.<key>".
types::Value error_record(const types::Value& value, std::string_view prefix,
                          std::vector<MessageValidationError::FieldError>& errors);

}  // namespace kelm::messagebus::detail
