#pragma once
// The maintainer scripts of a package ("KELM/preinst", "KELM/postinst"), run while a depot
// installs it: started as programs of their own (the interpreter line chooses the interpreter, a
// file without one runs under /bin/sh), with an environment made only of the product's facts and
// the caller's additions, both output streams on one pipe and a time limit.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/package/kelm_package.hpp"
#include "common/system/subprocess_environment.hpp"

namespace vozarerid::backend::depot {

// `script` rewritten for this server: when it begins with "#!", every "python" or "python3" that
// follows the start, a white-space character or "/" and is followed by white space becomes
// "kelm-python", and CR LF line ends become LF. Other scripts are returned unchanged.
// `had_crlf` tells whether line ends were rewritten.
std::string rewrite_package_script(std::string_view script, bool* had_crlf = nullptr);

// Runs `script_path` of `package` and returns its output's lines; none when there is no such
// file. The environment is PRODUCT_ID, PRODUCT_TYPE, PRODUCT_VERSION, PACKAGE_VERSION,
// CLIENT_DATA_DIR and KELM_SERVER_VERSION, then `env` (which overrides them). Any failure (the
// file, no interpreter, an exit status other than 0, the time-out, output that is not UTF-8)
// throws std::runtime_error "Failed to execute package script '<name>' of package '<id>': <error>".
std::vector<std::string> run_package_script(const kelm::package::KelmPackage& package,
                                            const std::filesystem::path& script_path,
                                            const std::filesystem::path& client_data_dir,
                                            const kelm::system::Environment& env,
                                            std::chrono::seconds timeout = std::chrono::seconds(600));

}  // namespace vozarerid::backend::depot
