#pragma once
// Values written out for people and shells: indented JSON, HTML and shell arrays. Objects are
// first put into their transport form.

#include <map>
#include <string>
#include <string_view>

#include "common/objects/transport.hpp"

namespace kelm::legacy::util {

// JSON indented by 4 blanks per level, ": " between key and value, non-ASCII characters as \u
// escapes. Byte strings have no JSON form (TypeError).
std::string objectToBeautifiedText(const objects::ObjectValue& obj);

// The value as HTML: lists and maps in indented divisions, keys in <font class="json_key">.
std::string objectToHtml(const objects::ObjectValue& obj);

// Carriage returns removed, tabs as three blanks, & " ' blank < > as entities and each line end
// as "<br />" followed by the line end.
std::string replaceSpecialHTMLCharacters(std::string_view text);

// Shell variable name to its array text: the value in "RESULT", each nested list or map in a
// "RESULT<n>" of its own, referred to from its parent as ${RESULT<n>[*]}.
std::map<std::string, std::string> objectToBash(const objects::ObjectValue& obj);

}  // namespace kelm::legacy::util
