#pragma once
// The set-up steps that would change the machine itself (its users and groups, kernel values,
// limits, the files below "/var/lib/kelm", systemd, Samba, sudoers and the DHCP server): every
// daemon and set-up run of the tests and benchmarks leaves them out.

#include <initializer_list>
#include <string>
#include <vector>

namespace vozarerid::e2e {

inline const std::vector<std::string> kMachineSetupSteps = {"limits", "users",     "groups",    "systemd",
                                                            "files",  "file_permissions", "log_files", "samba",
                                                            "dhcpd",  "sudoers"};

// The steps on the test servers' Redis that daemons of the tests leave out as well: the metric
// series of every registered metric, and the clean-up of keys that other tests' daemons share.
inline const std::vector<std::string> kSharedRedisSetupSteps = {"metric_downsampling", "redis"};

// "--skip-setup" with the machine's steps, the shared Redis steps and `also`.
inline std::vector<std::string> skip_setup_args(std::initializer_list<const char*> also = {}) {
  std::vector<std::string> args = {"--skip-setup"};
  args.insert(args.end(), kMachineSetupSteps.begin(), kMachineSetupSteps.end());
  args.insert(args.end(), kSharedRedisSetupSteps.begin(), kSharedRedisSetupSteps.end());
  args.insert(args.end(), also.begin(), also.end());
  return args;
}

// The same list as the value of the environment variable VOZARERID_SKIP_SETUP ("[a, b]").
inline std::string skip_setup_value(std::initializer_list<const char*> also = {}) {
  std::string value;
  for (const auto& step : kMachineSetupSteps) value += (value.empty() ? "" : ", ") + step;
  for (const char* step : also) value += std::string(", ") + step;
  return "[" + value + "]";
}

}  // namespace vozarerid::e2e
