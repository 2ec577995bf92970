#include "common/config/ca_cert_info.hpp"

#include <set>
#include <stdexcept>

#include "common/logging/logger.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/system/platform.hpp"
#include "common/system/text_file.hpp"
#include "common/types/value.hpp"

namespace kelm::config {

namespace {

bool exists_below_root(const std::string& path) {
  return kelm::system::is_regular_file(kelm::utils::fixed_path(path));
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
    if (out.size() > 1) out += ", ";
    out += kelm::types::quote(id);
  }
  return out + "}";
}

}  // namespace

SystemCaCertInfo get_system_ca_cert_info() {
  const std::set<std::string> like = kelm::system::linux_distro_id_like();
  SystemCaCertInfo info;
  if (shares_member(like, {"centos", "rhel"})) {
    info.ca_cert_path = "/etc/pki/tls/certs/ca-bundle.crt";
    const std::string extracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
    if (!exists_below_root(info.ca_cert_path) && exists_below_root(extracted)) info.ca_cert_path = extracted;
    info.ca_cert_update_cmd = "update-ca-trust";
    info.custom_ca_certs_path = "/etc/pki/ca-trust/source/anchors";
  } else if (shares_member(like, {"debian", "ubuntu"})) {
    info.ca_cert_path = "/etc/ssl/certs/ca-certificates.crt";
    info.ca_cert_update_cmd = "update-ca-certificates";
    info.custom_ca_certs_path = "/usr/local/share/ca-certificates";
  } else if (shares_member(like, {"sles", "suse"})) {
    info.ca_cert_path = "/etc/ssl/ca-bundle.pem";
    info.ca_cert_update_cmd = "update-ca-certificates";
    info.custom_ca_certs_path = "/etc/pki/trust/anchors";
  } else if (shares_member(like, {"ol", "oracle"})) {
    info.ca_cert_path = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
    info.ca_cert_update_cmd = "update-ca-trust";
    info.custom_ca_certs_path = "/etc/pki/ca-trust/source/anchors";
  } else {
    const std::string message = "Failed to set system cert path on distro " +
                                kelm::types::quote(kelm::system::linux_distro_id()) + ", like: " + set_text(like);
    kelm::logging::logger().error("{}", message);
    throw std::runtime_error(message);
  }
  if (!exists_below_root(info.ca_cert_path)) {
    kelm::logging::logger().warning("System CA certificate file '{}' does not exist", info.ca_cert_path);
  }
  return info;
}

}  // namespace kelm::config
