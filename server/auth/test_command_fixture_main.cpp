// The sub-command "test" below a system root of the caller's (its "/etc/pam.d" and global
// configuration file), for the tests of the command, which run it through a pseudo-terminal:
//
//   vozarerid-auth-test-fixture <root> <pam_auth|ldap_auth> [disabled auth method ...]
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/logging/console_handler.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/auth/test_command.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  kelm::utils::set_fixed_path_root(argv[1]);
  kelm::config::KelmConfig global(false);
  kelm::logging::Console console;
  const std::vector<std::string> disabled(argv + 3, argv + argc);
  return vozarerid::auth::test_main(argv[2], console, global, disabled);
}
