#include "server/ssl/ssl_setup.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "common/ssl/certificates.hpp"
#include "server/utils/file_cache.hpp"

namespace vozarerid::ssl {
namespace {

utils::FileCache& pem_file_cache() {
  static utils::FileCache cache;
  return cache;
}

std::string read_pem_file(const std::string& path) {
  auto content = pem_file_cache().get_file_content(path);
  if (!content) throw std::runtime_error(fmt::format("Failed to read certificate file '{}'", path));
  return std::move(*content);
}

// The certificates of a PEM text, written again one after the other (anything between them, such
// as comments or keys, is left out).
std::string certificates_as_pem(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!in || !out) throw std::bad_alloc();
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    PEM_write_bio_X509(out.get(), cert);
    X509_free(cert);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

bool setup_ssl() { return false; }

std::string get_kelm_ca_cert_as_pem(const std::string& ca_cert_file, const std::string& subject_cn) {
  // The file may keep other CA certificates beside the own one (an issuer, an earlier CA).
  for (const auto& certificate : kelm::ssl::certs_from_pem(read_pem_file(ca_cert_file))) {
    if (kelm::ssl::common_name(certificate.get()) == subject_cn) return kelm::ssl::as_pem(certificate.get());
  }
  throw std::runtime_error(fmt::format("Failed to load '{}' from '{}': Not found", subject_cn, ca_cert_file));
}

std::string get_ca_certs_as_pem(const std::string& ca_cert_file) {
  return certificates_as_pem(read_pem_file(ca_cert_file));
}

}  // namespace vozarerid::ssl
