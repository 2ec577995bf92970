// `vozarerid health-check` over fixture checks, for the tests that run the sub-command as a
// process: the options come from the command line (after the word "health-check") and the
// environment as for the daemon's executable; the cache keys go below VOZARERID_TEST_CHECK_CACHE
// and the server role is VOZARERID_TEST_SERVER_ROLE (default "configserver").
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "server/check/check_manager.hpp"
#include "server/check/front_ends.hpp"
#include "server/check/testing/fixture_checks.hpp"
#include "server/config/config.hpp"

namespace {

using vozarerid::check::CheckManager;
using vozarerid::check::CheckStatus;
using vozarerid::check::testing::fixture;

// First group: a check of every status; the warning one has partial checks, details and upgrade
// issues.
void register_statuses(CheckManager& manager) {
  auto ok = fixture("ok_check", CheckStatus::ok, "All fine", "OK Check");
  ok->depot_check = true;
  ok->documentation = "## OK Check [ok_check]\n\nAlways fine.";
  auto warning = fixture("warning_check", CheckStatus::ok, "Looked at two things", "Warning Check");
  warning->description = "Warns about\nits second part.";
  warning->documentation = "## Warning Check [warning_check]\n\n\tWarns about its `second` part.";
  warning->details = {{"checked", 2}};
  auto first = fixture("warning_check:first", CheckStatus::ok, "first part fine");
  auto second = fixture("warning_check:second", CheckStatus::warning, "second part\nneeds care");
  second->upgrade_issue = "4.4";
  second->details = {{"size", "large"}};
  warning->partial_checks = {first, second};
  manager.register_check({ok, warning});
}

void register_errors(CheckManager& manager) {
  auto error = fixture("error_check", CheckStatus::error, "Broken", "Error Check");
  error->upgrade_issue = "4.3";
  // Text that looks like console styles stays as it is.
  error->details = {{"where", "[red]disk[/red]"}};
  error->documentation = "## Error Check [error_check]\n\nAlways broken.";
  manager.register_check({error});
}

constinit const vozarerid::check::CheckGroup kStatuses{.name = "statuses", .register_checks = &register_statuses};
constinit const vozarerid::check::CheckGroup kErrors{.name = "errors", .register_checks = &register_errors};

std::string env(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args{"health-check"};
  args.insert(args.end(), argv + 1, argv + argc);
  try {
    auto& config = vozarerid::config::init_config(args, kelm::config::kelm_config());
    vozarerid::redis::RedisSettings redis;
    redis.internal_url = config.get_string("redis_internal_url");
    redis.prefix = config.get_string("redis_prefix");
    const vozarerid::check::CheckGroup groups[] = {kStatuses, kErrors};
    CheckManager manager({.redis = vozarerid::redis::RedisAccess(redis),
                          .server_role = env("VOZARERID_TEST_SERVER_ROLE", "configserver"),
                          .checks = config.get_string_list("checks"),
                          .skip_checks = config.get_string_list("skip_checks"),
                          .cache_key_base = env("VOZARERID_TEST_CHECK_CACHE", "vozarerid:checkcache")},
                         groups);
    return vozarerid::check::health_check_main(config, manager);
  } catch (const std::exception& error) {
    std::cerr << "health-check fixture: " << error.what() << "\n";
    return 1;
  }
}
