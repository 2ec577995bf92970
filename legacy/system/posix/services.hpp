#pragma once
// Assorted operations of the POSIX layer: turning the process into a daemon, the ISC DHCP
// server's files, restart command and service name, the Samba service name, the systemd service
// units, the session queries built on the layer's session operations, running a command in a
// session, and setting the clock.
//
// The DHCP and Samba service names, once found, are remembered for the life of the process.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/system/process.hpp"
#include "legacy/system/layer.hpp"

namespace kelm::legacy::system {

// Forks twice (the parents exit with status 0), changes to "/", starts a new session, stops
// logging to standard error and puts the null device on descriptors 0 to 2. Only the grandchild
// returns. SystemError "First fork failed: <error>" / "Second fork failed: <error>".
void daemonize();

// The first existing of "/etc/dhcpd.conf", "/etc/dhcp/dhcpd.conf", "/etc/dhcp3/dhcpd.conf"
// (below the fixed-path root), else the default; SystemError "Could not locate dhcpd.conf."
std::string locateDHCPDConfig(const std::optional<std::string>& default_path = std::nullopt);
// As above with "/etc/init.d/dhcpd", "/etc/init.d/isc-dhcp-server", "/etc/init.d/dhcp3-server";
// SystemError "Could not locate dhcpd init file."
std::string locateDHCPDInit(const std::optional<std::string>& default_path = std::nullopt);

// The names of the service units that `systemctl list-unit-files` lists (or `lines` holds),
// without ".service". Failures of `which` and of the command propagate.
std::set<std::string> getServiceNames(const System& self,
                                      const std::optional<std::vector<std::string>>& lines = std::nullopt);
// dhcpd, univention-dhcp, isc-dhcp-server or dhcp3-server when listed; none otherwise.
std::optional<std::string> getDHCPServiceName(const System& self);
// "<path of service> <name> restart", else "<init script> restart", else the default;
// SystemError "Could not find DHCPD restart command."
std::string getDHCPDRestartCommand(const System& self, const std::optional<std::string>& default_command = std::nullopt);
// "smb" on SUSE Linux Enterprise Server, else a listed samba, smb or smbd unit, else (with
// `staticFallback`) the name by distribution, else the default; SystemError "Could not get samba
// service name."
std::string getSambaServiceName(const System& self, const std::optional<std::string>& default_name = std::nullopt,
                                bool staticFallback = true);
// Forgets the remembered service names (tests only).
void forget_service_names();

// The session queries on the layer's getActiveSessionIds and getSessionInformation.
std::optional<std::string> getActiveSessionId(const System& self);
std::optional<std::string> getActiveConsoleSessionId(const System& self);
std::vector<SessionInformation> getActiveSessionInformation(const System& self);

struct SessionCommandOptions {
  std::optional<std::string> sessionId;
  // Accepted for the common signature with the Windows layer; no effect here.
  std::optional<std::string> desktop;
  std::optional<std::int64_t> duplicateFrom;
  bool waitForProcessEnding = true;
  std::int64_t timeoutSeconds = 0;
  bool noWindow = false;
  bool shell = true;
};

// Without waiting: the running process (its output pipe carries standard output and error) and
// its id. After waiting: nothing.
struct SessionCommandResult {
  std::optional<kelm::system::Popen> process;
  std::optional<pid_t> processId;
};

// Starts the command with the common child environment, or with the environment that access to
// the session gives (a failed grant is logged and the common one used). Waiting polls every 0.1 s
// and logs the output and exit code; with a timeout above 0 the process is killed once the
// counted time reaches it: SystemError "Timed out after <seconds> seconds while waiting for
// process <pid>".
SessionCommandResult runCommandInSession(const System& self, const Command& command,
                                         const SessionCommandOptions& options = {});

// Sets the clock to the local time "YYYY-MM-DD HH:MM:SS.ffffff" with `date --set=...`. An empty
// text raises ValueError; any later failure is only logged.
void setLocalSystemTime(const System& self, const std::string& timestring);
// The argument of `date` for the time text ("--set=2014-7-15 13:20:24.085661"); ValueError for a
// text of another form.
std::string date_set_argument(const std::string& timestring);

}  // namespace kelm::legacy::system
