#pragma once
// The help text of the daemon options: the usage line, the positional arguments and the options
// that the table's help groups show, each help text at column 10 and wrapped at 100 columns,
// followed by the option's environment variable and its default on lines of their own.
//
// Which options show: with a sub-command those whose help groups name it or "all"; without one
// every option except those of the group "expert", which show only in the expert help. The main
// help ends with a paragraph on the order of the sources.

#include <string>

#include "server/config/options.hpp"

namespace vozarerid::config {

// The closing paragraph of the main help, one sentence per line.
extern const char* const kHelpEpilog;

// `bold` marks the environment-variable and default lines for a colour terminal.
std::string format_help(const OptionTable& table, bool expert_help, bool bold);

// Whether standard output is a terminal that shows colour (not "dumb", NO_COLOR unset).
bool stdout_shows_colour();

}  // namespace vozarerid::config
