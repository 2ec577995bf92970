#pragma once
// The small template engine of the daemon's HTML pages, for the subset of the Jinja syntax that
// our templates use:
//   {{ name }} and {{ name.member }}   the value, HTML-escaped (null prints nothing)
//   {% if test %} ... {% elif test %} ... {% else %} ... {% endif %}   nestable
//   tests: `name`, `not name` (truth value), `name == "text"`, `name != "text"`
//   {% for item in list %} ... {% endfor %}   the body once per entry, `item` bound to it; nestable
//   {# comment #}
// A template that breaks these rules fails with kelm::exceptions::ValueError naming the place.
// Thread-safe: rendering keeps no state.

#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::utils {

std::string render_template(std::string_view text, const types::Map& values);

}  // namespace kelm::utils
