#include "server/ssl/certificates.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/ip_address.hpp"

namespace vozarerid::ssl {

namespace {

void check(int result, const char* step) {
  if (result <= 0) throw std::runtime_error(fmt::format("Failed to {}: {}", step, kelm::ssl::openssl_error()));
}

template <typename T>
T* check(T* result, const char* step) {
  if (result == nullptr) throw std::runtime_error(fmt::format("Failed to {}: {}", step, kelm::ssl::openssl_error()));
  return result;
}

PrivateKey generate_rsa_key(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      check(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), "create a key context"), EVP_PKEY_CTX_free);
  check(EVP_PKEY_keygen_init(context.get()), "initialise key generation");
  check(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits), "set the key size");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_keygen(context.get(), &key), "generate an RSA key");
  return PrivateKey(key);
}

void add_extension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = check(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()), "build an extension");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added, "add an extension");
}

// The subject alternative names as one configuration text: "DNS:<name>, ..., IP:<address>, ...".
std::string alternative_names(const std::vector<std::string>& hostnames, const std::vector<std::string>& ips) {
  std::string text;
  auto add = [&](std::string_view kind, const std::string& value) {
    // Commas and the like would split the configuration text into further names.
    if (value.empty() || value.find_first_of(",\n\r") != std::string::npos) {
      throw kelm::exceptions::ValueError(fmt::format("Invalid subject alternative name '{}'", value));
    }
    if (!text.empty()) text += ", ";
    text += kind;
    text += ':';
    text += value;
  };
  for (const std::string& name : hostnames) add("DNS", name);
  for (const std::string& address : ips) add("IP", kelm::types::parse_ip_address(address).text());
  return text;
}

// A version 3 certificate with a random serial number, valid from now for `valid_days` days.
Certificate new_certificate(int valid_days) {
  Certificate certificate(check(X509_new(), "create a certificate"));
  check(X509_set_version(certificate.get(), 2), "set the certificate version");
  std::array<unsigned char, 16> serial_bytes{};
  check(RAND_bytes(serial_bytes.data(), static_cast<int>(serial_bytes.size())), "make a serial number");
  serial_bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      check(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr), "make a serial number"),
      BN_free);
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr ? 1 : 0,
        "set the serial number");
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr ? 1 : 0, "set the validity");
  check(X509_time_adj_ex(X509_getm_notAfter(certificate.get()), valid_days, 0, nullptr) != nullptr ? 1 : 0,
        "set the validity");
  return certificate;
}

}  // namespace

IssuedCertificate create_server_cert(const kelm::types::Map& subject, int valid_days,
                                     const std::vector<std::string>& ip_addresses,
                                     const std::vector<std::string>& hostnames, EVP_PKEY* ca_key, X509* ca_cert,
                                     PrivateKey key, int bits) {
  const kelm::types::Value* common_name = subject.find("CN");
  if (common_name == nullptr || !common_name->truthy()) {
    throw kelm::exceptions::ValueError("commonName missing in subject");
  }
  if (ca_key == nullptr || ca_cert == nullptr) throw std::invalid_argument("No CA key or certificate");
  if (!key) key = generate_rsa_key(bits);

  Certificate certificate = new_certificate(valid_days);

  X509_NAME* name = X509_get_subject_name(certificate.get());
  for (const char* field : {"C", "ST", "L", "O", "OU", "CN", "emailAddress"}) {
    const kelm::types::Value* value = subject.find(field);
    if (value == nullptr || !value->truthy()) continue;
    const std::string text = kelm::types::to_text(*value);
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text.c_str()),
                                     -1, -1, 0),
          "set the subject");
  }
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca_cert)), "set the issuer");
  check(X509_set_pubkey(certificate.get(), key.get()), "set the public key");

  std::vector<std::string> dns_names = hostnames;
  const std::string cn = kelm::types::to_text(*common_name);
  if (std::find(dns_names.begin(), dns_names.end(), cn) == dns_names.end()) dns_names.push_back(cn);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, ca_cert, certificate.get(), nullptr, nullptr, 0);
  add_extension(certificate.get(), &context, NID_subject_key_identifier, "hash");
  add_extension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always");
  add_extension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate.get(), &context, NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment");
  add_extension(certificate.get(), &context, NID_ext_key_usage, "serverAuth,clientAuth,codeSigning,emailProtection");
  add_extension(certificate.get(), &context, NID_subject_alt_name, alternative_names(dns_names, ip_addresses));

  check(X509_sign(certificate.get(), ca_key, EVP_sha256()), "sign the certificate");
  return {std::move(certificate), std::move(key)};
}

IssuedCertificate create_self_signed_cert(std::string_view common_name, int valid_days, int bits) {
  if (common_name.empty()) throw kelm::exceptions::ValueError("commonName missing in subject");
  PrivateKey key = generate_rsa_key(bits);
  Certificate certificate = new_certificate(valid_days);
  const std::string cn(common_name);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "set the subject");
  check(X509_set_issuer_name(certificate.get(), name), "set the issuer");
  check(X509_set_pubkey(certificate.get(), key.get()), "set the public key");
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()), "sign the certificate");
  return {std::move(certificate), std::move(key)};
}

PrivateKey load_kelm_ca_key(const config::OptionValues& options) {
  std::optional<std::string> passphrase = options.get_optional_string("ssl_ca_key_passphrase");
  if (passphrase && passphrase->empty()) passphrase.reset();
  return load_key(options.get_string("ssl_ca_key"), passphrase);
}

Certificate load_kelm_ca_cert(const config::OptionValues& options) {
  return load_certificate(options.get_string("ssl_ca_cert"));
}

}  // namespace vozarerid::ssl
