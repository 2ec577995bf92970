#pragma once
// Registration of this server as a depot server of an existing configuration server
// (`vozarerid setup --register-depot`): a login with an administrator's account through the
// service client, the depot's host object created (or converted) there, the configuration
// server's CA certificates and a server certificate for the depot taken over, and the depot's
// identity written into the global configuration file. Interactive on a terminal or unattended.
//
// The configuration server's certificate is verified against the CA file and the system's trust
// store first. Only when that fails does the login fall back to accepting any certificate: the
// certificate's SHA-256 fingerprint is shown and, interactively, "Continue?" is asked before the
// password goes out; an unattended run logs that warning and goes on. Blocking.

#include <functional>
#include <optional>
#include <string>

#include "common/logging/console_handler.hpp"
#include "common/types/value.hpp"

namespace kelm::config {
class KelmConfig;
}

namespace vozarerid::setup {

struct DepotRegistration {
  // The global configuration file (host and service entries); required.
  kelm::config::KelmConfig* global = nullptr;
  // Option ssl-ca-cert: the trust file that the configuration server's CA certificates go to.
  std::string ca_cert_file;
  // Questions and reports; null: the standard console.
  kelm::logging::Console* console = nullptr;
  // Stores the key and certificate of host_getTLSCertificate's text as this server's; required.
  std::function<void(const std::string& tls_certificate)> store_server_cert;
  // This host's fully qualified name; unset: read from the system.
  std::optional<std::string> fqdn;
  // The text of "/sys/class/dmi/id/product_uuid"; unset: read below the fixed-path root.
  std::function<std::string()> read_system_uuid;
  // The SHA-256 fingerprint of the certificate that the server at a base URL presents; unset:
  // read with a TLS handshake of its own.
  std::function<std::string(const std::string& base_url)> server_fingerprint;
};

// The unattended configuration as printed: "password" shown as "***secret***".
std::string masked_configuration(const kelm::types::Map& configuration);

// The address offered for the configuration server: the host of service.url, empty for a loopback
// name or address or without a URL.
std::string proposed_address(const std::string& service_url);

// The system UUID of its text in canonical lower-case form; ValueError for a text that is no UUID.
std::string canonical_uuid(const std::string& text);

// True when the depot was registered; false when the administrator declined or interrupted it.
// `unattended` none: questions on the console (ValueError "Interactive setup or unattended
// configuration required" when not `interactive`). Unattended runs raise every failure.
bool setup_depotserver(const DepotRegistration& registration, bool interactive,
                       const std::optional<kelm::types::Map>& unattended);

}  // namespace vozarerid::setup
