/*
 * Maps the Linux distribution to its trust store and installs, finds and removes CA certificates
 * there. get_system_ca_cert_info makes the choice anew on each call, and the functions that use
 * the store pass on its exception for an unknown distribution. load_ca builds on load_cas, which
 * shares the directory walk with remove_ca. Installing and removing change the anchors directory
 * first and run the update command afterwards, because that command builds the bundle from what it
 * finds there. The paths in the returned info are real ones and must go through fixed_path before
 * a file is touched.
 */
#include "common/config/ca_cert_info.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/atomic_file.hpp"
#include "common/logging/logger.hpp"
#include "common/system/execute.hpp"
#include "common/system/platform.hpp"
#include "common/system/text_file.hpp"
#include "common/types/value.hpp"
#include "common/utils/fixed_paths.hpp"

namespace kelm::config {

namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw: a path that cannot be examined counts as absent.
bool exists_below_root(const std::string& path) {
  std::error_code ec;
  return fs::exists(kelm::utils::fixed_path(path), ec);
}

bool shares_member(const std::set<std::string>& like, std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    if (like.contains(id)) return true;
  }
  return false;
}

// The like ids as a set is printed: {'debian', 'ubuntu'}.
std::string set_text(const std::set<std::string>& ids) {
  std::string out = "{";
  for (const auto& id : ids) {
    // Only the opening brace is there before the first id, so a length above 1 means that a
    // separator is due. An empty set prints as {}.
    if (out.size() > 1) out += ", ";
    out += kelm::types::quote(id);
  }
  return out + "}";
}

// On Linux the preprocessor leaves the body empty; on other systems exactly one of the throws
// remains.
[[maybe_unused]] void require_linux() {
#if !defined(__linux__)
#if defined(_WIN32)
  throw std::runtime_error("windows not supported");
#elif defined(__APPLE__)
  throw std::runtime_error("darwin not supported");
#else
  throw std::runtime_error("unknown not supported");
#endif
#endif
}

// The update command; Debian's with the directories below a fixed-path root other than "/".
std::vector<std::string> update_command(const std::string& program) {
  std::vector<std::string> command{program};
  const std::string root = kelm::utils::fixed_path_root();
  // Without a separate root the bare program name is enough, since its built-in directories are
  // the right ones.
  if (program == "update-ca-certificates" && root != "/" && !root.empty()) {
    command.insert(command.end(), {"--certsconf", kelm::utils::fixed_path("/etc/ca-certificates.conf"),
                                   "--localcertsdir", kelm::utils::fixed_path("/usr/local/share/ca-certificates"),
                                   "--etccertsdir", kelm::utils::fixed_path("/etc/ssl/certs"), "--hooksdir",
                                   kelm::utils::fixed_path("/etc/ca-certificates/update.d")});
  }
  return command;
}

// Two capital hexadecimal digits a byte without separators, so the bytes 0a ff give "0AFF".
// remove_ca relies on this form when it compares. A failed digest gives an empty text.
std::string sha1_fingerprint(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha1(), digest.data(), &length) != 1) return {};
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02X}", digest[i]);
  return text;
}

// Each certificate of the anchors directory (the first of each file) with its file, in the order
// of the walk, until `on_cert` returns false.
void walk_anchors(const std::function<bool(ssl::Certificate, const fs::path&)>& on_cert) {
  // Looks the distribution up itself, so callers need not pass a path, but they can get its
  // exception and its warnings.
  const fs::path anchors = kelm::utils::fixed_path(get_system_ca_cert_info().custom_ca_certs_path);
  std::error_code ec;
  if (!fs::is_directory(anchors, ec)) return;
  // The error_code forms keep the walk from throwing: a directory that cannot be opened, or a
  // failed step, ends it. Links to directories are not followed.
  for (auto it = fs::recursive_directory_iterator(anchors, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    ssl::Certificate cert;
    try {
      cert = ssl::certificate_from_pem(kelm::system::read_text_file(it->path().string()));
    } catch (const std::exception&) {
      // The directory may hold other things than certificates; a file that cannot be read or
      // parsed is passed over and the walk goes on.
      continue;
    }
    // Certificates without a common name are not handed on, so a search for an empty name finds
    // nothing.
    if (ssl::common_name(cert.get()).empty()) continue;
    if (!on_cert(std::move(cert), it->path())) return;
  }
}

}  // namespace

SystemCaCertInfo get_system_ca_cert_info() {
  require_linux();
  const std::set<std::string> like = kelm::system::linux_distro_id_like();
  // Used only in the error and warning texts, so the distribution id is not looked up when all is
  // well.
  const auto distro_text = [&like] {
    return kelm::types::quote(kelm::system::linux_distro_id()) + ", like: " + set_text(like);
  };
  SystemCaCertInfo info;
  std::string program;
  // The first matching branch wins, so the order counts: a system whose ids include both "rhel"
  // and "ol" gets the paths of this branch, not those of the Oracle one.
  if (shares_member(like, {"centos", "rhel"})) {
    info.ca_cert_path = "/etc/pki/tls/certs/ca-bundle.crt";
    const std::string extracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
    // The second location is taken only when the usual one is absent and the second exists. If
    // both are missing, the usual path stays and is the one named in the warning below. The
    // anchors directory follows the same rule.
    if (!exists_below_root(info.ca_cert_path) && exists_below_root(extracted)) info.ca_cert_path = extracted;
    program = "update-ca-trust";
    info.custom_ca_certs_path = "/etc/pki/ca-trust/source/anchors";
    const std::string shared = "/usr/share/pki/ca-trust-source/anchors";
    if (!exists_below_root(info.custom_ca_certs_path) && exists_below_root(shared)) info.custom_ca_certs_path = shared;
  } else if (shares_member(like, {"debian", "ubuntu"})) {
    info.ca_cert_path = "/etc/ssl/certs/ca-certificates.crt";
    program = "update-ca-certificates";
    info.custom_ca_certs_path = "/usr/local/share/ca-certificates";
  } else if (shares_member(like, {"sles", "suse"})) {
    info.ca_cert_path = "/etc/ssl/ca-bundle.pem";
    program = "update-ca-certificates";
    info.custom_ca_certs_path = "/usr/share/pki/trust/anchors";
  } else if (shares_member(like, {"oracle", "ol"})) {
    // Oracle Linux names itself "ol" in its os-release file.
    info.ca_cert_path = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
    program = "update-ca-trust";
    info.custom_ca_certs_path = "/usr/share/pki/ca-trust-source/anchors";
  } else {
    const std::string message = "Failed to set system cert path on distro " + distro_text();
    kelm::logging::logger().error("{}", message);
    throw std::runtime_error(message);
  }
  info.ca_cert_update_cmd = update_command(program);
  // A missing bundle or directory is no reason to fail here, so callers cannot take the returned
  // paths as existing; install_ca checks the directory itself.
  if (!exists_below_root(info.ca_cert_path)) {
    kelm::logging::logger().warning("CA cert path {} does not exist on distro {}", info.ca_cert_path, distro_text());
  }
  if (!exists_below_root(info.custom_ca_certs_path)) {
    kelm::logging::logger().warning("Custom CA cert path {} does not exist on distro {}", info.custom_ca_certs_path,
                                    distro_text());
  }
  return info;
}

// The certificate is only read, and the caller keeps ownership. The system is left unchanged when
// the distribution is unknown or the anchors directory is missing, as both checks come before the
// write.
void install_ca(X509* ca_cert) {
  const SystemCaCertInfo info = get_system_ca_cert_info();
  const std::string name = ssl::common_name(ca_cert);
  kelm::logging::logger().info("Installing CA '{}' into system store ({})", name, info.custom_ca_certs_path);
  std::string file_name = name;
  for (char& c : file_name) {
    // A slash would be taken as a subdirectory: "My CA/Test" becomes "My_CA_Test". The same common
    // name always leads to the same file.
    if (c == ' ' || c == '/') c = '_';
  }
  const fs::path anchors = kelm::utils::fixed_path(info.custom_ca_certs_path);
  if (!fs::is_directory(anchors)) {
    throw fs::filesystem_error("Failed to install CA certificate", anchors,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // A name of "." or ".." would leave the directory.
  if (file_name == "." || file_name == ".." || file_name.empty()) file_name = "_" + file_name;
  // The ending matters: Debian's update command picks up only files named .crt from its local
  // directory.
  write_file_atomically(anchors / (file_name + ".crt"), ssl::as_pem(ca_cert), 0644, FileLinks::refuse);
  kelm::system::execute(info.ca_cert_update_cmd);
}

void load_cas(const std::string& subject_name, const std::function<bool(ssl::Certificate)>& on_cert) {
  walk_anchors([&](ssl::Certificate cert, const fs::path&) {
    // Returning true moves on to the next file; for a match the callback decides whether the walk
    // continues.
    if (ssl::common_name(cert.get()) != subject_name) return true;
    return on_cert(std::move(cert));
  });
}

ssl::Certificate load_ca(const std::string& subject_name) {
  ssl::Certificate found;
  // Returning false stops at the first match. The walk has no defined order, so with several CAs
  // of one name any of them may be the one returned.
  load_cas(subject_name, [&found](ssl::Certificate cert) {
    found = std::move(cert);
    return false;
  });
  if (!found) kelm::logging::logger().notice("Did not find CA '{}'", subject_name);
  return found;
}

bool remove_ca(const std::string& subject_name, const std::optional<std::string>& sha1_fingerprint_given) {
  const SystemCaCertInfo info = get_system_ca_cert_info();
  std::optional<std::string> wanted = sha1_fingerprint_given;
  if (wanted) {
    // Brings the given fingerprint to the capitals that sha1_fingerprint prints. The parameter is
    // unsigned char because toupper is undefined for negative values.
    std::transform(wanted->begin(), wanted->end(), wanted->begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  // Matches are collected first and deleted after the walk, so the directory does not change under
  // its iterator.
  std::vector<fs::path> files;
  walk_anchors([&](ssl::Certificate cert, const fs::path& file) {
    if (ssl::common_name(cert.get()) == subject_name && (!wanted || sha1_fingerprint(cert.get()) == *wanted)) {
      files.push_back(file);
    }
    return true;
  });
  for (const fs::path& file : files) {
    kelm::logging::logger().info("Removing CA '{}' ({})", subject_name, file.string());
    fs::remove(file);
  }
  // With no match the store is unchanged, so the update command is not run.
  if (files.empty()) {
    kelm::logging::logger().info("CA '{}' ({}) not found, nothing to remove", subject_name,
                                 sha1_fingerprint_given.value_or("None"));
    return false;
  }
  kelm::system::execute(info.ca_cert_update_cmd);
  return true;
}

}  // namespace kelm::config
