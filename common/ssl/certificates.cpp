#include "common/ssl/certificates.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"

namespace kelm::ssl {

void PrivateKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void CertificateFree::operator()(X509* certificate) const { X509_free(certificate); }
void NameFree::operator()(X509_NAME* name) const { X509_NAME_free(name); }
void SigningRequestFree::operator()(X509_REQ* request) const { X509_REQ_free(request); }

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

namespace {

struct NameField {
  const char* key;
  const char* long_key;
  int nid;
};
constexpr std::array<NameField, 7> kNameFields = {{{"C", "countryName", NID_countryName},
                                                   {"ST", "stateOrProvinceName", NID_stateOrProvinceName},
                                                   {"L", "localityName", NID_localityName},
                                                   {"O", "organizationName", NID_organizationName},
                                                   {"OU", "organizationalUnitName", NID_organizationalUnitName},
                                                   {"CN", "commonName", NID_commonName},
                                                   {"emailAddress", nullptr, NID_pkcs9_emailAddress}}};

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memory_bio() {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) throw std::runtime_error("Failed to allocate a buffer: " + openssl_error());
  return Bio(bio, BIO_free);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

Certificate share(X509* certificate) {
  X509_up_ref(certificate);
  return Certificate(certificate);
}

std::string as_pem(X509* certificate) {
  Bio out = memory_bio();
  if (PEM_write_bio_X509(out.get(), certificate) <= 0) {
    throw std::runtime_error("Failed to write the certificate: " + openssl_error());
  }
  return bio_text(out.get());
}

std::string as_pem(X509_REQ* request) {
  Bio out = memory_bio();
  if (PEM_write_bio_X509_REQ(out.get(), request) <= 0) {
    throw std::runtime_error("Failed to write the signing request: " + openssl_error());
  }
  return bio_text(out.get());
}

std::string as_pem(EVP_PKEY* key, const std::optional<std::string>& passphrase) {
  Bio out = memory_bio();
  const bool encrypt = passphrase && !passphrase->empty();
  // With a cipher, OpenSSL 3 writes PBES2 with PBKDF2 (HMAC-SHA256) and a random salt and IV.
  const int written = encrypt ? PEM_write_bio_PKCS8PrivateKey(out.get(), key, EVP_aes_256_cbc(), passphrase->data(),
                                                              static_cast<int>(passphrase->size()), nullptr, nullptr)
                              : PEM_write_bio_PKCS8PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (written <= 0) throw std::runtime_error("Failed to write the key: " + openssl_error());
  return bio_text(out.get());
}

namespace {

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("Failed to read file", path,
                                            std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::filesystem::filesystem_error("Failed to read file", path, std::make_error_code(std::errc::io_error));
  return text;
}

// Hands OpenSSL the passphrase; an empty one (none given) lets decryption fail instead of asking
// on the terminal.
int passphrase_callback(char* buffer, int size, int /*rwflag*/, void* user) {
  const auto* passphrase = static_cast<const std::string*>(user);
  const int length = static_cast<int>(std::min<std::size_t>(passphrase->size(), static_cast<std::size_t>(size)));
  std::copy_n(passphrase->data(), length, buffer);
  return length;
}

}  // namespace

PrivateKey load_key(const std::string& key_file, const std::optional<std::string>& passphrase) {
  auto fail = [&](const std::string& reason) {
    return std::runtime_error(fmt::format("Failed to load private key from '{}': {}", key_file, reason));
  };
  const std::string text = read_text_file(key_file);
  const bool given = passphrase && !passphrase->empty();
  // PKCS#8 marks an encrypted key by its block name, the traditional format by a header line.
  const bool encrypted = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
                         text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  const bool plain = !encrypted && text.find("PRIVATE KEY-----") != std::string::npos;
  if (given && plain) throw exceptions::TypeError("Password was given but private key is not encrypted.");
  if (!given && encrypted) throw exceptions::TypeError("Password was not given but private key is encrypted");
  Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!in) throw fail(openssl_error());
  std::string secret = given ? *passphrase : std::string();
  ERR_clear_error();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, passphrase_callback, &secret);
  if (key == nullptr) throw fail(openssl_error());
  PrivateKey result(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    const char* type = EVP_PKEY_get0_type_name(key);
    throw fail(fmt::format("Not a RSA private key, but {}", type != nullptr ? type : "unknown"));
  }
  return result;
}

Certificate load_certificate(const std::string& cert_file) {
  Bio in(BIO_new_file(cert_file.c_str(), "r"), BIO_free);
  X509* certificate = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
  if (certificate == nullptr) {
    throw std::runtime_error(fmt::format("Failed to load certificate from '{}': {}", cert_file, openssl_error()));
  }
  return Certificate(certificate);
}

Certificate certificate_from_pem(std::string_view pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* certificate = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
  if (certificate == nullptr) throw std::runtime_error(openssl_error());
  return Certificate(certificate);
}

Certificate certificate_from_der(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    throw std::runtime_error("certificate too long");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = data;
  X509* certificate = d2i_X509(nullptr, &end, static_cast<long>(der.size()));
  if (certificate == nullptr) throw std::runtime_error(openssl_error());
  Certificate owned(certificate);
  if (end != data + der.size()) throw std::runtime_error("trailing bytes after the certificate");
  return owned;
}

std::vector<Certificate> certs_from_pem(std::string_view text) {
  static constexpr std::string_view kBegin = "BEGIN CERTIFICATE";
  static constexpr std::string_view kEnd = "END CERTIFICATE";
  std::vector<Certificate> certificates;
  std::size_t position = 0;
  while (true) {
    const std::size_t begin = text.find(kBegin, position);
    if (begin == std::string_view::npos) break;
    std::size_t body = begin + kBegin.size();
    if (body >= text.size() || text[body] != '-') {
      position = body;
      continue;
    }
    while (body < text.size() && text[body] == '-') ++body;
    std::size_t end = text.find(kEnd, body);
    // The end marker must follow one or more "-".
    while (end != std::string_view::npos && (end == 0 || text[end - 1] != '-')) end = text.find(kEnd, end + 1);
    if (end == std::string_view::npos) break;
    std::size_t marker_start = end;
    while (marker_start > body && text[marker_start - 1] == '-') --marker_start;
    const std::string_view stretch = text.substr(begin, end + kEnd.size() - begin);
    std::string_view base64 = text.substr(body, marker_start - body);
    while (!base64.empty() && std::isspace(static_cast<unsigned char>(base64.front()))) base64.remove_prefix(1);
    while (!base64.empty() && std::isspace(static_cast<unsigned char>(base64.back()))) base64.remove_suffix(1);
    const std::string pem = fmt::format("-----BEGIN CERTIFICATE-----\n{}\n-----END CERTIFICATE-----\n", base64);
    try {
      certificates.push_back(certificate_from_pem(pem));
    } catch (const std::exception& error) {
      logging::get_logger("kelm.ssl").error("Failed to load cert {}: {}", stretch, error.what());
    }
    position = end + kEnd.size();
  }
  return certificates;
}

types::Map x509_name_to_dict(const X509_NAME* name) {
  types::Map result;
  if (name == nullptr) return result;
  for (const auto& [key, long_key, nid] : kNameFields) {
    (void)long_key;
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) continue;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length <= 0) continue;
    result.insert_or_assign(key, std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
    OPENSSL_free(utf8);
  }
  return result;
}

types::Map subject_to_dict(const X509_NAME* name) { return x509_name_to_dict(name); }

Name x509_name_from_dict(const types::Map& map) {
  Name name(X509_NAME_new());
  if (!name) throw std::bad_alloc();
  for (const NameField& field : kNameFields) {
    const types::Value* value = field.long_key != nullptr ? map.find(field.long_key) : nullptr;
    if (value == nullptr || !value->is_string() || value->as_string().empty()) value = map.find(field.key);
    if (value == nullptr || value->is_null()) continue;
    const std::string text = value->is_string() ? value->as_string() : types::to_text(*value);
    if (text.empty()) continue;
    if (X509_NAME_add_entry_by_NID(name.get(), field.nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                                   -1, 0) != 1) {
      throw exceptions::ValueError(fmt::format("Invalid value for {}: {}", field.key, openssl_error()));
    }
  }
  return name;
}

const types::Map& default_x509_name() {
  static const types::Map name{{"C", "DE"},
                               {"ST", "Rheinland-Pfalz"},
                               {"L", "Mainz"},
                               {"O", "jov"},
                               {"OU", "kelm"},
                               {"CN", "kelm"},
                               {"emailAddress", "info@kelm.invalid"}};
  return name;
}

Name create_x509_name(const types::Map& map) {
  types::Map merged = default_x509_name();
  for (const auto& [key, value] : map) merged.insert_or_assign(key, value);
  return x509_name_from_dict(merged);
}

bool is_self_signed(X509* certificate) {
  return X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(certificate)) == 0;
}

types::Map subject_of(X509* certificate) { return x509_name_to_dict(X509_get_subject_name(certificate)); }

std::string subject_rfc4514(X509* certificate) {
  Bio out = memory_bio();
  // RFC 2253 output with UTF-8 kept as such is the RFC 4514 form.
  const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  if (X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, flags) < 0) {
    throw std::runtime_error(openssl_error());
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string common_name(X509* certificate) {
  const types::Map subject = subject_of(certificate);
  const types::Value* cn = subject.find("CN");
  return cn != nullptr ? cn->as_string() : std::string();
}

std::chrono::system_clock::time_point not_after(X509* certificate) {
  std::tm time{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &time) != 1) {
    throw std::runtime_error("Failed to read the certificate's validity");
  }
  return std::chrono::system_clock::from_time_t(timegm(&time));
}

std::string sha256_fingerprint(X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1) {
    throw std::runtime_error("Failed to digest the certificate: " + openssl_error());
  }
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02X}", digest[i]);
  }
  return text;
}

}  // namespace kelm::ssl
