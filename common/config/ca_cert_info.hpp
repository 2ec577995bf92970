#pragma once
// The operating system's trust store: where this Linux distribution keeps its trusted CA
// certificates (the bundle file, the command that rebuilds it and the directory of added
// certificates), and adding, finding and removing a CA there. Chosen by the distribution id and
// its "like" ids of the os-release file (common/system/platform.hpp). Files are reached below the
// fixed-path root; the paths returned are the real ones. Under a root other than "/" the Debian
// update command is given the directories below that root, so that it never touches the
// machine's own store. Only the Linux variant exists: elsewhere every function fails with
// "<system> not supported".

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/ssl/certificates.hpp"

namespace kelm::config {

struct SystemCaCertInfo {
  std::string ca_cert_path;
  std::vector<std::string> ca_cert_update_cmd;
  std::string custom_ca_certs_path;
};

// Throws std::runtime_error "Failed to set system cert path on distro '<id>', like: <like>" (after
// logging it) for an unknown distribution; a bundle file or anchors directory that does not exist
// only logs a warning.
SystemCaCertInfo get_system_ca_cert_info();

// Writes the certificate as "<common name>.crt" (blanks and "/" made "_") into the anchors
// directory and runs the update command.
void install_ca(X509* ca_cert);
// Hands each certificate of the anchors directory (the first of each file, at any depth) whose
// common name is `subject_name` to `on_cert` until it returns false.
void load_cas(const std::string& subject_name, const std::function<bool(ssl::Certificate)>& on_cert);
// The first of them; none after the notice "Did not find CA '<subject_name>'".
ssl::Certificate load_ca(const std::string& subject_name);
// Removes the files of every certificate of that common name (only the one of that SHA-1
// fingerprint, hexadecimal in either case, when given) and then runs the update command once;
// false when none was found.
bool remove_ca(const std::string& subject_name, const std::optional<std::string>& sha1_fingerprint = std::nullopt);

}  // namespace kelm::config
