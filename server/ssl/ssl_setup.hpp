#pragma once
// The daemon's certificate set-up and the PEM texts that the web pages hand out. The own CA and
// the server certificate are not managed yet: `setup_ssl` changes nothing, and the daemon serves
// the key and certificate files of its options as they are.

#include <string>

namespace vozarerid::ssl {

// Sets up the own CA and the server certificate as far as option skip-setup allows; true when the
// server certificate was replaced.
bool setup_ssl();

// The own CA certificate as PEM text: the certificate of `ca_cert_file` (option ssl-ca-cert) whose
// common name is `subject_cn` (option ssl-ca-subject-cn), the file read again when it changed.
// std::runtime_error naming the file when it cannot be read, and "Failed to load '<subject_cn>'
// from '<file>': Not found" when it holds no such certificate.
std::string get_kelm_ca_cert_as_pem(const std::string& ca_cert_file, const std::string& subject_cn);
// Every certificate of `ca_cert_file` (option ssl-ca-cert) as PEM text, one after the other, read
// again when the file changed; std::runtime_error naming the file when it cannot be read.
std::string get_ca_certs_as_pem(const std::string& ca_cert_file);

}  // namespace vozarerid::ssl
