#pragma once
// The credentials file through which the MySQL client programs ("mysqldump", "mysql") log in:
// given to them as "--defaults-file=<path>" so the password never appears on a command line.

#include <string>
#include <string_view>

namespace kelm::legacy::tools {

// Writes a new file, readable and writable by its owner only, in the system's temporary
// directory: the option group "[<program>]" with the user name and password as quoted, escaped
// values. A user name or password holding a double quote, a line break or NUL is refused with a
// ValueError before any file is written. Returns the file's path; the caller removes the file.
std::string createMySQLDefaultsFile(std::string_view program, std::string_view username, std::string_view password);

}  // namespace kelm::legacy::tools
