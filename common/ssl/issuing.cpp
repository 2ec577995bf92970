#include "common/ssl/issuing.hpp"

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
#include "common/logging/logger.hpp"
#include "common/types/ip_address.hpp"

namespace kelm::ssl {

namespace {

void check(int result, const char* step) {
  if (result <= 0) throw std::runtime_error(fmt::format("Failed to {}: {}", step, openssl_error()));
}

template <typename T>
T* check(T* result, const char* step) {
  if (result == nullptr) throw std::runtime_error(fmt::format("Failed to {}: {}", step, openssl_error()));
  return result;
}

logging::KELMLogger& ssl_log() { return logging::get_logger("kelm.ssl"); }

std::string subject_common_name(const X509_NAME* subject) {
  const types::Map map = x509_name_to_dict(subject);
  const types::Value* cn = map.find("CN");
  return cn != nullptr ? cn->as_string() : std::string();
}

void require_common_name(const X509_NAME* subject) {
  if (subject_common_name(subject).empty()) throw exceptions::ValueError("commonName missing in subject");
}

// Checked before the name is built, so that nothing else of a bad map can fail first.
Name subject_name(const types::Map& subject) {
  Name name = x509_name_from_dict(subject);
  require_common_name(name.get());
  return name;
}

// The key identifier of RFC 5280 method 1: SHA-1 of the public key's bit string.
std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> key_identifier(EVP_PKEY* key) {
  X509_PUBKEY* public_key = nullptr;
  check(X509_PUBKEY_set(&public_key, key), "encode the public key");
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> owner(public_key, X509_PUBKEY_free);
  const unsigned char* bits = nullptr;
  int length = 0;
  check(X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, public_key), "read the public key");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  check(EVP_Digest(bits, static_cast<std::size_t>(length), digest.data(), &digest_length, EVP_sha1(), nullptr),
        "digest the public key");
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> id(
      check(ASN1_OCTET_STRING_new(), "allocate a key identifier"), ASN1_OCTET_STRING_free);
  check(ASN1_OCTET_STRING_set(id.get(), digest.data(), static_cast<int>(digest_length)), "set a key identifier");
  return id;
}

void add_key_identifiers(X509* certificate, EVP_PKEY* subject_key, EVP_PKEY* signing_key) {
  auto subject_id = key_identifier(subject_key);
  check(X509_add1_ext_i2d(certificate, NID_subject_key_identifier, subject_id.get(), 0, X509V3_ADD_DEFAULT),
        "add the subject key identifier");
  std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> authority(
      check(AUTHORITY_KEYID_new(), "allocate the authority key identifier"), AUTHORITY_KEYID_free);
  authority->keyid = signing_key == subject_key ? subject_id.release() : key_identifier(signing_key).release();
  check(X509_add1_ext_i2d(certificate, NID_authority_key_identifier, authority.get(), 0, X509V3_ADD_DEFAULT),
        "add the authority key identifier");
}

// Extensions given in OpenSSL's configuration syntax, built without a configuration database.
X509_EXTENSION* conf_extension(int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, 0);
  return check(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), "build an extension");
}

void add_extension(X509* certificate, int nid, const std::string& value) {
  X509_EXTENSION* extension = conf_extension(nid, value);
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added, "add an extension");
}

// A DNS name or domain as one entry of a configuration list: separators would split it.
const std::string& list_entry(const std::string& value) {
  if (value.empty() || value.find_first_of(",;\n\r") != std::string::npos) {
    throw exceptions::ValueError(fmt::format("Invalid DNS name '{}'", value));
  }
  return value;
}

// "DNS:<name>, ..., IP:<address>, ..." with the common name among the host names once.
std::string alternative_names(const X509_NAME* subject, const std::vector<std::string>& hostnames,
                              const std::vector<std::string>& ip_addresses) {
  std::vector<std::string> names = hostnames;
  const std::string cn = subject_common_name(subject);
  if (std::find(names.begin(), names.end(), cn) == names.end()) names.push_back(cn);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += "DNS:" + list_entry(name);
  }
  for (const std::string& address : ip_addresses) {
    text += ", IP:" + types::parse_ip_address(address).text();
  }
  return text;
}

// Twenty random bytes shifted right by one bit: a positive number that fits RFC 5280's 20 octets.
void set_random_serial(X509* certificate) {
  std::array<unsigned char, 20> bytes{};
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(check(BN_new(), "make a serial number"), BN_free);
  do {
    check(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())), "make a serial number");
    check(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), serial.get()) != nullptr ? 1 : 0,
          "make a serial number");
    check(BN_rshift1(serial.get(), serial.get()), "make a serial number");
  } while (BN_is_zero(serial.get()));
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr ? 1 : 0,
        "set the serial number");
}

// A version 3 certificate of `subject` and `issuer` for `key`, with a random serial number, valid
// from now for `valid_days` days.
Certificate new_certificate(const X509_NAME* subject, const X509_NAME* issuer, EVP_PKEY* key, int valid_days) {
  Certificate certificate(check(X509_new(), "create a certificate"));
  check(X509_set_version(certificate.get(), X509_VERSION_3), "set the certificate version");
  set_random_serial(certificate.get());
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr ? 1 : 0, "set the validity");
  check(X509_time_adj_ex(X509_getm_notAfter(certificate.get()), valid_days, 0, nullptr) != nullptr ? 1 : 0,
        "set the validity");
  check(X509_set_subject_name(certificate.get(), subject), "set the subject");
  check(X509_set_issuer_name(certificate.get(), issuer), "set the issuer");
  check(X509_set_pubkey(certificate.get(), key), "set the public key");
  return certificate;
}

}  // namespace

PrivateKey generate_rsa_key(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      check(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), "create a key context"), EVP_PKEY_CTX_free);
  check(EVP_PKEY_keygen_init(context.get()), "initialise key generation");
  check(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits), "set the key size");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_keygen(context.get(), &key), "generate an RSA key");
  return PrivateKey(key);
}

IssuedCertificate create_ca(const types::Map& subject, int valid_days, PrivateKey key, int bits,
                            const std::vector<std::string>& permitted_domains, EVP_PKEY* ca_key, X509* ca_cert) {
  const Name name = subject_name(subject);
  return create_ca(name.get(), valid_days, std::move(key), bits, permitted_domains, ca_key, ca_cert);
}

IssuedCertificate create_ca(const X509_NAME* subject, int valid_days, PrivateKey key, int bits,
                            const std::vector<std::string>& permitted_domains, EVP_PKEY* ca_key, X509* ca_cert) {
  require_common_name(subject);
  std::string constraints;
  for (const std::string& entry : permitted_domains) {
    std::string_view domain = entry;
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    if (!constraints.empty()) constraints += ",";
    constraints += "permitted;DNS:" + list_entry(std::string(domain));
  }
  if (!key) {
    ssl_log().notice("Creating CA keypair");
    key = generate_rsa_key(bits);
  }
  EVP_PKEY* signing_key = ca_key != nullptr ? ca_key : key.get();
  const X509_NAME* issuer = ca_cert != nullptr ? X509_get_subject_name(ca_cert) : subject;
  Certificate certificate = new_certificate(subject, issuer, key.get(), valid_days);
  add_key_identifiers(certificate.get(), key.get(), signing_key);
  add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  if (!constraints.empty()) add_extension(certificate.get(), NID_name_constraints, "critical," + constraints);
  check(X509_sign(certificate.get(), signing_key, EVP_sha256()), "sign the certificate");
  return {std::move(certificate), std::move(key)};
}

IssuedCertificate create_server_cert(const types::Map& subject, int valid_days,
                                     const std::vector<std::string>& ip_addresses,
                                     const std::vector<std::string>& hostnames, EVP_PKEY* ca_key, X509* ca_cert,
                                     PrivateKey key, int bits) {
  const Name name = subject_name(subject);
  return create_server_cert(name.get(), valid_days, ip_addresses, hostnames, ca_key, ca_cert, std::move(key), bits);
}

IssuedCertificate create_server_cert(const X509_NAME* subject, int valid_days,
                                     const std::vector<std::string>& ip_addresses,
                                     const std::vector<std::string>& hostnames, EVP_PKEY* ca_key, X509* ca_cert,
                                     PrivateKey key, int bits) {
  require_common_name(subject);
  if (ca_key == nullptr || ca_cert == nullptr) throw std::invalid_argument("No CA key or certificate");
  const std::string alt_names = alternative_names(subject, hostnames, ip_addresses);
  if (!key) {
    ssl_log().info("Creating server key pair");
    key = generate_rsa_key(bits);
  }
  Certificate certificate = new_certificate(subject, X509_get_subject_name(ca_cert), key.get(), valid_days);
  add_key_identifiers(certificate.get(), key.get(), ca_key);
  add_extension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment");
  add_extension(certificate.get(), NID_ext_key_usage, "serverAuth,clientAuth,codeSigning,emailProtection");
  add_extension(certificate.get(), NID_subject_alt_name, alt_names);
  check(X509_sign(certificate.get(), ca_key, EVP_sha256()), "sign the certificate");
  return {std::move(certificate), std::move(key)};
}

IssuedSigningRequest create_server_cert_signing_request(const types::Map& subject,
                                                        const std::vector<std::string>& ip_addresses,
                                                        const std::vector<std::string>& hostnames, PrivateKey key,
                                                        int bits) {
  const Name name = subject_name(subject);
  const std::string alt_names = alternative_names(name.get(), hostnames, ip_addresses);
  if (!key) {
    ssl_log().info("Creating server key pair");
    key = generate_rsa_key(bits);
  }
  SigningRequest request(check(X509_REQ_new(), "create a signing request"));
  check(X509_REQ_set_version(request.get(), X509_REQ_VERSION_1), "set the request version");
  check(X509_REQ_set_subject_name(request.get(), name.get()), "set the subject");
  check(X509_REQ_set_pubkey(request.get(), key.get()), "set the public key");
  std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> extensions(
      check(sk_X509_EXTENSION_new_null(), "allocate the requested extensions"),
      [](STACK_OF(X509_EXTENSION)* stack) { sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free); });
  for (const auto& [nid, value] : {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair<int, std::string>{NID_subject_alt_name, alt_names}}) {
    X509_EXTENSION* extension = conf_extension(nid, value);
    if (sk_X509_EXTENSION_push(extensions.get(), extension) <= 0) {
      X509_EXTENSION_free(extension);
      throw std::runtime_error("Failed to add an extension: " + openssl_error());
    }
  }
  check(X509_REQ_add_extensions(request.get(), extensions.get()), "add the requested extensions");
  check(X509_REQ_sign(request.get(), key.get(), EVP_sha256()), "sign the signing request");
  return {std::move(request), std::move(key)};
}

IssuedCertificate create_self_signed_cert(std::string_view common_name, int valid_days, int bits) {
  if (common_name.empty()) throw exceptions::ValueError("commonName missing in subject");
  const Name name = x509_name_from_dict(types::Map{{"CN", std::string(common_name)}});
  PrivateKey key = generate_rsa_key(bits);
  Certificate certificate = new_certificate(name.get(), name.get(), key.get(), valid_days);
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()), "sign the certificate");
  return {std::move(certificate), std::move(key)};
}

}  // namespace kelm::ssl
