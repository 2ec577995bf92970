/*
 * Keeps the server's TLS key and certificate usable and in line with the configuration. setup_ssl
 * brings the CA up to date first and then runs setup_server_cert, which checks the stored pair
 * step by step; the first problem found skips the remaining checks. A new pair then comes from the
 * local CA, the configuration server or the ACME authority and replaces the stored files, while
 * the type "custom-ca" ends in an error for the administrator. The information functions read the
 * same certificates and return them as maps. Settings, clock and outside services arrive through
 * SslSetup, whose `ca` has to be set.
 */
#include "server/ssl/server_cert.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/ip_address.hpp"
#include "server/config/options.hpp"

namespace vozarerid::ssl {

namespace fs = std::filesystem;
using kelm::ssl::Certificate;
using kelm::ssl::PrivateKey;
using Clock = std::chrono::system_clock;

namespace {

kelm::logging::KELMLogger& cert_log() { return kelm::logging::get_logger("vozarerid.ssl"); }

// Rounds down instead of towards zero: 12 hours left gives 0 and 12 hours past gives -1.
// Truncation would give 0 for both and hide a fresh expiry.
std::int64_t days_until(Clock::time_point time, Clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(time - now).count();
}

Clock::time_point asn1_time_point(const ASN1_TIME* time) {
  std::tm tm{};
  ASN1_TIME_to_tm(time, &tm);
  // Certificate times are in UTC; timegm reads the fields that way, where mktime would shift them
  // by the local time zone.
  return Clock::from_time_t(::timegm(&tm));
}

std::string utc_text(Clock::time_point time) {
  const std::time_t t = Clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The fixed widths give text
  // such as 2031-03-05T07:08:09Z, which also sorts by time.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string name_text(const X509_NAME* name) {
  return kelm::types::to_text(kelm::types::Value(kelm::ssl::x509_name_to_dict(name)));
}

// The set is sorted, so equal sets print alike, for example "[a.example.org, localhost]".
std::string set_text(const std::set<std::string>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// The bytes 0x0a and 0xff give "0A:FF"; no bytes give an empty string.
std::string hex_pairs(const unsigned char* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) text += ':';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

std::string fingerprint(X509* cert, const EVP_MD* digest) {
  // The buffer fits the longest digest OpenSSL has, and `size` receives the real length: 20 bytes
  // for SHA-1, which become 59 characters with the colons.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, digest, md, &size);
  return hex_pairs(md, size);
}

// The serial in hexadecimal, left-padded to 40 digits, the first 40 in upper-case pairs.
std::string serial_text(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr),
                                                      &BN_free);
  // OpenSSL allocates the text, so it has to go back through OPENSSL_free, which is a macro and
  // therefore wrapped in a lambda. If no text could be made, the serial reads as 0.
  std::unique_ptr<char, void (*)(char*)> hex(BN_bn2hex(number.get()), [](char* p) { OPENSSL_free(p); });
  std::string digits(hex ? hex.get() : "0");
  // 40 digits are 20 bytes, the longest serial number the X.509 profile allows. A serial of 0A1B
  // gets 36 zeros in front and ends in "0A:1B".
  if (digits.size() < 40) digits.insert(0, 40 - digits.size(), '0');
  digits.resize(40);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (i != 0) text += ':';
    text += digits.substr(i, 2);
  }
  return text;
}

// The same number as in serial_text, but in decimal and without padding.
std::string serial_decimal(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr),
                                                      &BN_free);
  std::unique_ptr<char, void (*)(char*)> dec(BN_bn2dec(number.get()), [](char* p) { OPENSSL_free(p); });
  return dec ? dec.get() : "0";
}

// Sets, so that a comparison with the wanted names ignores order and duplicates.
struct AltNames {
  std::set<std::string> dns;
  std::set<std::string> ips;
};

AltNames alt_names(X509* cert) {
  AltNames names;
  // The call returns a decoded copy that has to be freed below. Null stands for a missing
  // extension as well as one that cannot be decoded, and both give empty sets.
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general, i);
    if (entry->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = entry->d.dNSName;
      // The string is taken with its length, because ASN.1 strings need not end in a null byte.
      names.dns.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
      const int size = ASN1_STRING_length(ip);
      // The extension holds raw address bytes: 4 for IPv4, 16 for IPv6. Entries of another length
      // are ignored.
      if (size != 4 && size != 16) continue;
      kelm::types::IpAddress address;
      address.family = size == 4 ? kelm::types::IpAddress::Family::V4 : kelm::types::IpAddress::Family::V6;
      std::copy_n(ASN1_STRING_get0_data(ip), size, address.bytes.begin());
      // Uses the same text form as get_ips, since setup_server_cert compares the two sets as
      // strings.
      names.ips.insert(address.text());
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

bool is_link_local(const kelm::types::IpAddress& address) {
  if (address.is_v4()) return address.bytes[0] == 169 && address.bytes[1] == 254;
  return address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
}

// Used for error texts that are put in parentheses in the middle of a sentence.
std::string without_trailing_periods(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

const CaSettings& ca_settings(const SslSetup& setup) { return setup.ca->settings(); }

// An empty clock function means the system time; a set one lets the caller choose the instant
// against which expiry is judged.
Clock::time_point now_of(const SslSetup& setup) {
  return setup.ca_setup.now ? setup.ca_setup.now() : Clock::now();
}

// The service URL with its host replaced by `host` (its port, path, query and fragment stay, its
// user information goes); a text that is no URL stays as it is.
std::string with_host(const std::string& url, const std::string& host) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return url;
  boost::urls::url changed(*parsed);
  changed.remove_userinfo();
  changed.set_host(host);
  return std::string(changed.buffer());
}

// An IPv6 host comes back without its brackets. A text that is no URL gives an empty host, which
// differs from any real server name.
std::string host_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? std::string(parsed->host_address()) : std::string();
}

// Issued by the ACME authority: a signing request for the common name alone, the chain's CA
// certificates stored beside the own CA.
kelm::ssl::IssuedCertificate create_letsencrypt_certificate(const SslSetup& setup) {
  const ServerCertSettings& server = setup.server;
  const std::string contact = server.letsencrypt_contact_email.empty() ? "hostmaster@" + server.server_cn
                                                                       : server.letsencrypt_contact_email;
  cert_log().notice("Requesting Let's Encrypt certificate for '{}'", server.server_cn);
  // No key is passed in, so the request brings its own. Just the request goes to the ACME client;
  // the private key is returned with the certificate at the end.
  auto request = kelm::ssl::create_server_cert_signing_request(
      kelm::types::Map{{"CN", server.server_cn}, {"emailAddress", contact}}, {}, {}, nullptr, server.key_bits);
  if (!server.perform_certificate_signing_request) {
    throw std::runtime_error("Failed to perform Let's Encrypt certificate signing request: no ACME client");
  }
  std::vector<Certificate> chain = server.perform_certificate_signing_request(request.request.get(), contact);
  Certificate server_cert;
  std::vector<Certificate> ca_certs;
  for (auto& cert : chain) {
    // The common name separates the server's certificate from the CA certificates, so the order of
    // the chain does not matter. If several carry the name, the last one wins and the earlier ones
    // are stored with the CA certificates.
    if (kelm::ssl::common_name(cert.get()) == server.server_cn) {
      if (server_cert) ca_certs.push_back(std::move(server_cert));
      server_cert = std::move(cert);
    } else {
      ca_certs.push_back(std::move(cert));
    }
  }
  if (!server_cert) throw std::runtime_error("Failed to get server certificate from Let's Encrypt");
  // The next pass of setup_server_cert looks for issuers in the CA file. Without these
  // certificates there, the new server certificate would fail its verification and be requested
  // again.
  for (const auto& ca_cert : ca_certs) {
    cert_log().info("Storing Let's Encrypt CA cert {} / {}", name_text(X509_get_subject_name(ca_cert.get())),
                    serial_decimal(ca_cert.get()));
    setup.ca->store_kelm_ca_cert(ca_cert.get());
  }
  return {std::move(server_cert), std::move(request.key)};
}

kelm::ssl::IssuedCertificate fetch_from_configserver(const SslSetup& setup) {
  const ServerCertSettings& server = setup.server;
  if (!server.fetch_tls_certificate) throw std::runtime_error("No connection to the configuration server");
  // The loop has no bound of its own: it ends with a parsed answer or with an exception. Just
  // connection errors are retried; a bad answer or any other failure passes out at once.
  for (int attempt = 1;; ++attempt) {
    cert_log().info("Fetching certificate from config server (attempt #{})", attempt);
    try {
      return parse_tls_certificate(server.fetch_tls_certificate(server.server_cn));
    } catch (const kelm::exceptions::KelmServiceConnectionError& error) {
      // Rethrows the original error before the pause, so the last attempt is not followed by a
      // useless wait.
      if (attempt >= kDepotFetchAttempts) throw;
      cert_log().warning("Failed to fetch certificate from config server: {}, retrying in {} seconds", error.what(),
                         kDepotFetchPause.count());
      server.pause(kDepotFetchPause);
    }
  }
}

}  // namespace

// Collects loopback, interface and configured addresses. create_local_server_cert writes this set
// into the certificate and setup_server_cert compares against it, so a change here makes existing
// certificates count as outdated.
std::set<std::string> get_ips(const ServerCertSettings& settings) {
  std::set<std::string> ips{"127.0.0.1", "::1"};
  if (settings.interface_addresses) {
    for (const std::string& text : settings.interface_addresses()) {
      const auto address = kelm::types::try_parse_ip_address(text);
      if (!address || is_link_local(*address)) continue;
      kelm::types::IpAddress plain = address->unmapped();
      plain.scope.clear();
      ips.insert(plain.text());
    }
  }
  // Configured names that parse as addresses belong here; get_hostnames takes the others. The
  // link-local filter does not apply to them.
  for (const std::string& san : settings.sans) {
    if (auto address = kelm::types::try_parse_ip_address(san)) ips.insert(address->unmapped().text());
  }
  return ips;
}

// Gathers the DNS names for the certificate: what reverse lookups of the addresses find, the
// configured names and "localhost". Like get_ips, it serves both issuing and checking, so what is
// added or dropped here decides when a new certificate is needed.
std::set<std::string> get_hostnames(const ServerCertSettings& settings) {
  const std::set<std::string> ips = get_ips(settings);
  const std::vector<std::string> addresses(ips.begin(), ips.end());
  // A lookup left behind after the time limit may end after this function: it owns what it uses.
  struct Answered {
    std::mutex mutex;
    std::set<std::string> addresses;
  };
  auto answered = std::make_shared<Answered>();
  // Called for answers and failures alike, so an address without a mark is one whose lookup did
  // not finish in time.
  auto mark = [answered](const std::string& address) {
    std::lock_guard lock(answered->mutex);
    answered->addresses.insert(address);
  };
  // Wraps the configured lookup to record that it ended and to log a failure. The exception goes
  // on, so collect_hostnames still learns of it.
  kelm::system::ReverseLookup lookup = [reverse = settings.reverse_lookup, mark](const std::string& address) {
    try {
      std::vector<std::string> names = reverse(address);
      mark(address);
      return names;
    } catch (const std::exception& error) {
      mark(address);
      cert_log().info("No hostname for {}: {}", address, error.what());
      throw;
    }
  };
  // An empty FQDN is passed as "none", not as an empty name.
  std::set<std::string> names = kelm::system::collect_hostnames(
      settings.fqdn.empty() ? std::nullopt : std::optional<std::string>(settings.fqdn), addresses, lookup,
      settings.lookup_limit);
  {
    // The lock is needed even though collecting is over, because a late lookup may still be adding
    // its mark.
    std::lock_guard lock(answered->mutex);
    for (const std::string& address : addresses) {
      if (!answered->addresses.contains(address)) {
        cert_log().info("No hostname for {}: no answer within {} s", address, settings.lookup_limit.count());
      }
    }
  }
  // The resolver's fixed names of the host stay out: the certificate names "localhost" alone.
  names.erase("ip6-loopback");
  names.erase("ip6-localhost");
  names.insert("localhost");
  // The common name has to be among the DNS names: when a certificate has DNS names, the host
  // check in validate_cert goes by them and not by the subject.
  if (!settings.server_cn.empty()) names.insert(settings.server_cn);
  for (const std::string& san : settings.sans) {
    if (!kelm::types::try_parse_ip_address(san)) names.insert(san);
  }
  return names;
}

// File name and rights come from the CA settings, the passphrase from the server settings.
void store_local_server_key(const SslSetup& setup, EVP_PKEY* key) {
  const CaSettings& settings = ca_settings(setup);
  store_key(settings, settings.server_key_file, setup.server.server_key_passphrase, key);
}

void store_local_server_cert(const SslSetup& setup, X509* cert) {
  const CaSettings& settings = ca_settings(setup);
  store_cert(settings, settings.server_cert_file, cert);
}

// Tries the configured passphrase, then the built-in one, then none. A success after the first try
// stores the key again under the configured passphrase, so this load may write the file and the
// next one succeeds at once.
PrivateKey load_local_server_key(const SslSetup& setup) {
  const std::string& file = ca_settings(setup).server_key_file;
  struct Try {
    const char* kind;
    std::optional<std::string> passphrase;
  };
  const std::optional<std::string>& configured = setup.server.server_key_passphrase;
  const std::string builtin(config::SERVER_KEY_DEFAULT_PASSPHRASE);
  std::vector<Try> tries{{"configured", configured}};
  // Avoids trying the same passphrase twice. With none configured the order is none, built-in;
  // with the built-in one configured it is built-in, none.
  if (configured != builtin) tries.push_back({"default", builtin});
  if (configured) tries.push_back({"no", std::nullopt});
  std::exception_ptr first;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    try {
      PrivateKey key = kelm::ssl::load_key(file, tries[i].passphrase);
      if (i != 0) store_local_server_key(setup, key.get());
      return key;
    } catch (const std::exception& error) {
      // Another passphrase can help with a key that does not decode, but not with a missing file
      // or denied access, so those errors pass out unchanged.
      if (!is_key_decoding_failure(error)) throw;
      if (!first) first = std::current_exception();
      if (i + 1 < tries.size()) {
        cert_log().warning("Failed to load server key with {} passphrase ({}), retrying with {} passphrase",
                           tries[i].kind, without_trailing_periods(error.what()), tries[i + 1].kind);
      }
    }
  }
  // Reached after every try failed to decode, so `first` is set. The first error is reported
  // because it concerns the configured passphrase.
  std::rethrow_exception(first);
}

Certificate load_local_server_cert(const SslSetup& setup) { return load_cert(ca_settings(setup).server_cert_file); }

// Climbs from `cert` through `ca_certs` to a certificate that names itself as issuer, checking
// each link, and then tests a server certificate's own dates, purpose and name. Failures found on
// the way are thrown as VerificationError, which callers catch separately. The pointers are
// borrowed and have to outlive the call.
void validate_cert(X509* cert, const std::vector<X509*>& ca_certs, Clock::time_point now) {
  X509* front = cert;
  for (std::size_t depth = 0;; ++depth) {
    X509* issuer = nullptr;
    for (X509* candidate : ca_certs) {
      // The first certificate with the right subject is taken; a second one of the same name is
      // not tried, so the order of `ca_certs` matters.
      if (X509_NAME_cmp(X509_get_subject_name(candidate), X509_get_issuer_name(front)) == 0) {
        issuer = candidate;
        break;
      }
    }
    // The depth limit ends a circle such as A issued by B and B issued by A. With two CA
    // certificates, depths 0 to 2 are allowed and depth 3 throws.
    if (issuer == nullptr || depth > ca_certs.size()) {
      throw VerificationError(fmt::format("Failed to verify certificate, issuer certificate of certificate {} not found",
                                          name_text(X509_get_subject_name(front))));
    }
    // This compares names, key identifiers and key usage but not the signature, which X509_verify
    // checks next.
    const int issued = X509_check_issued(issuer, front);
    EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
    if (issued != X509_V_OK || issuer_key == nullptr || X509_verify(front, issuer_key) != 1) {
      const std::string reason = issued != X509_V_OK ? X509_verify_cert_error_string(issued)
                                                     : std::string("certificate signature failure");
      // Leftover entries in OpenSSL's error queue would otherwise turn up in the message of a
      // later, unrelated failure.
      ERR_clear_error();
      throw VerificationError(fmt::format("Failed to verify certificate {} with issuer certificate {}: {}",
                                          name_text(X509_get_subject_name(front)),
                                          name_text(X509_get_subject_name(issuer)), reason));
    }
    const auto issuer_start = asn1_time_point(X509_get0_notBefore(issuer));
    const auto front_start = asn1_time_point(X509_get0_notBefore(front));
    // A CA renewed with its old key still matches the signatures it made before, but it starts
    // later than those certificates. They fail here, which leads setup_server_cert to issue a new
    // one.
    if (issuer_start > front_start) {
      throw VerificationError(fmt::format(
          "Issuer certificate {} is not valid before {} but certificate {} is valid before {}",
          name_text(X509_get_subject_name(issuer)), utc_text(issuer_start), name_text(X509_get_subject_name(front)),
          utc_text(front_start)));
    }
    front = issuer;
    if (X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(issuer)) == 0) break;
  }

  // A CA certificate is done once its chain holds, as it has no server name or server purpose to
  // test. check_intermediate_ca depends on this return.
  if ((X509_get_extension_flags(cert) & EXFLAG_CA) != 0) return;

  const std::string cn = kelm::ssl::common_name(cert);
  if (cn.empty()) throw VerificationError("Certificate has no common name");
  // The certificate by itself as its own trust anchor: validity window, TLS server purpose, name.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  if (!store || !context || X509_STORE_add_cert(store.get(), cert) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), cert, nullptr) != 1) {
    throw VerificationError("Failed to verify certificate: " + kelm::ssl::openssl_error());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // The store holds just this certificate. Without the flag OpenSSL would insist on reaching a
  // self-signed root and fail; the chain itself was checked above.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(param, cn.c_str(), cn.size());
  // Judges the validity window at the caller's instant instead of the system time.
  X509_VERIFY_PARAM_set_time(param, Clock::to_time_t(now));
  if (X509_verify_cert(context.get()) != 1) {
    const std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
    throw VerificationError(reason);
  }
}

// Returns false for a self-signed CA and true for an intermediate one whose issuers were found and
// verified. Otherwise it throws a message that tells the administrator where the issuer may be
// placed.
bool check_intermediate_ca(const SslSetup& setup, X509* ca_cert, const std::vector<Certificate>& trusted) {
  if (kelm::ssl::is_self_signed(ca_cert)) return false;
  const CaSettings& settings = ca_settings(setup);
  std::vector<Certificate> ca_file = load_certs(settings.ca_cert_file);
  std::vector<X509*> issuers;
  for (const auto& cert : ca_file) {
    // The CA's own certificate is left out by its name. The list borrows from `ca_file` and
    // `trusted`, so both have to live until the validation is over.
    if (kelm::ssl::common_name(cert.get()) != settings.ca_subject_cn) issuers.push_back(cert.get());
  }
  // Added after the certificates of the CA file, which therefore win when both hold the same
  // subject.
  for (const auto& cert : trusted) issuers.push_back(cert.get());
  try {
    validate_cert(ca_cert, issuers);
  } catch (const VerificationError& error) {
    const kelm::types::Map issuer = kelm::ssl::x509_name_to_dict(X509_get_issuer_name(ca_cert));
    const kelm::types::Value* issuer_cn = issuer.find("CN");
    throw std::runtime_error(fmt::format(
        "KELM CA is an intermediate CA, issuer is '{}', {}. Make sure issuer certficate is in '{}' or '{}' or specify "
        "a certificate database containing the issuer certificate via --ssl-trusted-certs.",
        issuer_cn != nullptr ? issuer_cn->as_string() : std::string(), error.what(), settings.ca_cert_file,
        settings.trusted_certs_file));
  }
  return true;
}

// Issues a certificate signed by the local CA and returns it without storing it. With `renew` the
// stored key is used again; otherwise `key` stays empty and a new one of the configured size is
// made.
kelm::ssl::IssuedCertificate create_local_server_cert(const SslSetup& setup, bool renew) {
  const CaSettings& settings = ca_settings(setup);
  const PrivateKey ca_key = load_kelm_ca_key(settings);
  // The shared pointer keeps this certificate alive until signing is done, even if the cache loads
  // another one meanwhile.
  const std::shared_ptr<const Certificate> ca_cert = setup.ca->kelm_ca_cert();
  PrivateKey key;
  if (renew) {
    cert_log().notice("Renewing server cert");
    key = load_local_server_key(setup);
  }
  const std::string mailbox = "ca@" + (setup.ca_setup.domain.empty() ? std::string("localhost") : setup.ca_setup.domain);
  const kelm::types::Map subject{{"CN", setup.server.server_cn}, {"OU", mailbox}, {"emailAddress", mailbox}};
  const std::set<std::string> ips = get_ips(setup.server);
  const std::set<std::string> names = get_hostnames(setup.server);
  return kelm::ssl::create_server_cert(kelm::ssl::create_x509_name(subject).get(), setup.server.valid_days,
                                       {ips.begin(), ips.end()}, {names.begin(), names.end()}, ca_key.get(),
                                       ca_cert->get(), std::move(key), setup.server.key_bits);
}

// Expects certificate and private key as PEM blocks in one text. Each is searched for separately,
// so their order does not matter; certificates after the first are dropped.
kelm::ssl::IssuedCertificate parse_tls_certificate(const std::string& text) {
  std::vector<Certificate> certs = kelm::ssl::certs_from_pem(text);
  if (certs.empty()) throw std::runtime_error("No certificate in the configuration server's answer");
  // The BIO reads straight from `text` without copying it, so the text has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("No private key in the configuration server's answer: " + kelm::ssl::openssl_error());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw kelm::exceptions::ValueError(
        fmt::format("Not a RSA private key, but {}", OBJ_nid2sn(EVP_PKEY_get_base_id(key.get()))));
  }
  return {std::move(certs.front()), std::move(key)};
}

// Describes a certificate for display. "renewal_in_days" is the time left minus the threshold: 90
// days left and a threshold of 30 give 60, and 0 or less means the renewal period has begun.
// Without a threshold the value is null.
kelm::types::Map get_cert_info(X509* cert, std::optional<int> renew_days, Clock::time_point now) {
  const auto not_before = asn1_time_point(X509_get0_notBefore(cert));
  const auto not_after = asn1_time_point(X509_get0_notAfter(cert));
  const std::int64_t expires = days_until(not_after, now);
  const AltNames names = alt_names(cert);
  kelm::types::List alt;
  // DNS names come first, then addresses, each group sorted by its set.
  for (const auto& dns : names.dns) alt.emplace_back(dns);
  for (const auto& ip : names.ips) alt.emplace_back(ip);
  return kelm::types::Map{
      {"issuer", kelm::ssl::x509_name_to_dict(X509_get_issuer_name(cert))},
      {"subject", kelm::ssl::x509_name_to_dict(X509_get_subject_name(cert))},
      {"serial_number", serial_text(cert)},
      {"fingerprint_sha1", fingerprint(cert, EVP_sha1())},
      {"fingerprint_sha256", fingerprint(cert, EVP_sha256())},
      {"not_before", utc_text(not_before)},
      {"not_after", utc_text(not_after)},
      {"expires_in_days", expires},
      {"renewal_in_days", renew_days ? kelm::types::Value(expires - *renew_days) : kelm::types::Value()},
      {"alt_names", std::move(alt)},
  };
}

kelm::types::Map get_server_cert_info(const SslSetup& setup) {
  const Certificate cert = load_local_server_cert(setup);
  return get_cert_info(cert.get(), setup.server.renew_days, now_of(setup));
}

// Lists the certificates in file order. Just those with the CA's configured common name get a
// renewal figure, since the others have no threshold here.
std::vector<kelm::types::Map> get_ca_certs_info(CaCertCache& ca, Clock::time_point now) {
  const CaSettings& settings = ca.settings();
  std::vector<kelm::types::Map> records;
  for (const auto& cert : load_certs(settings.ca_cert_file)) {
    const bool own = kelm::ssl::common_name(cert.get()) == settings.ca_subject_cn;
    records.push_back(get_cert_info(cert.get(), own ? std::optional<int>(settings.ca_cert_renew_days) : std::nullopt, now));
  }
  return records;
}

kelm::types::Map get_kelm_ca_cert_info(CaCertCache& ca, Clock::time_point now) {
  // The temporary shared pointer lives until the end of the whole expression, so the raw pointer
  // stays valid while the map is built.
  return get_cert_info(ca.kelm_ca_cert()->get(), ca.settings().ca_cert_renew_days, now);
}

// Returns true when a new pair was stored and false when the present one is kept. Each check runs
// only while `needed` is still false, so `reason` holds the first problem found; `force_new` skips
// the checks of the stored pair altogether.
bool setup_server_cert(const SslSetup& setup, bool force_new) {
  const CaSettings& settings = ca_settings(setup);
  const ServerCertSettings& server = setup.server;
  const std::string& role = setup.ca_setup.server_role;
  const std::string& type = server.server_cert_type;
  bool needed = force_new;
  std::string reason;
  // Expected changes such as a near expiry or a new name are logged as notices, defects of the
  // stored files as warnings.
  auto need = [&](std::string why, bool notice) {
    reason = std::move(why);
    if (notice) {
      cert_log().notice("{}, new server cert needed", reason);
    } else {
      cert_log().warning("{}, new server cert needed", reason);
    }
    needed = true;
  };

  cert_log().info("Checking server cert");
  if (role != "configserver" && role != "depotserver") {
    throw kelm::exceptions::ValueError("Invalid server role: " + role);
  }
  // Checked before any file is touched, because writing the certificate would overwrite the key.
  if (settings.server_key_file == settings.server_cert_file) {
    throw kelm::exceptions::ValueError("SSL server key and cert cannot be stored in the same file");
  }
  if (type == "kelm-ca") {
    const std::shared_ptr<const Certificate> ca_cert = setup.ca->kelm_ca_cert();
    // Only an intermediate CA needs its issuers: the trust store's few hundred certificates are
    // read for it alone, not for the usual self-signed CA.
    if (!kelm::ssl::is_self_signed(ca_cert->get())) check_intermediate_ca(setup, ca_cert->get(), get_trusted_certs(settings));
  }
  const fs::path legacy = fs::path(settings.server_cert_file).parent_path() / "vozarerid.pem";
  std::error_code ec;
  // Removes this file unless the settings still use it for the key or the certificate. Errors land
  // in `ec` and do not stop the pass.
  if (fs::exists(legacy, ec) && fs::path(settings.server_cert_file) != legacy &&
      fs::path(settings.server_key_file) != legacy) {
    fs::remove(legacy, ec);
  }
  // Sets the flag without a reason, so for "custom-ca" the error below consists of the general
  // message alone.
  if (!fs::exists(settings.server_key_file, ec) || !fs::exists(settings.server_cert_file, ec)) needed = true;

  PrivateKey key;
  Certificate cert;
  // A pair that cannot be loaded is replaced, except when access was denied: a new certificate
  // would not cure that, so the error is logged and ends the pass. The filesystem handler has to
  // come first, since std::exception would catch that error as well.
  auto load = [&](auto&& loader, const char* what) {
    try {
      loader();
    } catch (const fs::filesystem_error& error) {
      if (error.code() == std::errc::permission_denied) {
        cert_log().log_exception(kelm::logging::ERROR, std::current_exception(), "{}", error.what());
        throw;
      }
      need(fmt::format("Failed to load server {} ({})", what, error.what()), false);
    } catch (const std::exception& error) {
      need(fmt::format("Failed to load server {} ({})", what, error.what()), false);
    }
  };
  if (!needed) load([&] { key = load_local_server_key(setup); }, "key");
  // Skipped once the key has failed. From here on, `needed` being false means that both `key` and
  // `cert` are loaded, which the checks below rely on.
  if (!needed) load([&] { cert = load_local_server_cert(setup); }, "cert");

  if (cert) {
    const kelm::types::Map issuer = kelm::ssl::x509_name_to_dict(X509_get_issuer_name(cert.get()));
    const kelm::types::Value* issuer_cn = issuer.find("CN");
    std::string upper = issuer_cn != nullptr ? issuer_cn->as_string() : std::string();
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char can have for non-ASCII bytes.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "JOV KELM CA") {
      cert_log().warning(
          "Server cert is issued by 'JOV KELM CA', keeping cert. Please delete server cert '{}' and key '{}' manually "
          "to return to a local certificate.",
          settings.server_cert_file, settings.server_key_file);
      // Leaves before the remaining checks, so such a certificate is kept even when its names or
      // dates would call for a new one.
      return false;
    }
  }
  if (!needed && EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
    need("Server cert does not match server key", false);
  }
  if (!needed) {
    try {
      const std::vector<Certificate> ca_certs = load_certs(settings.ca_cert_file);
      std::vector<X509*> issuers;
      for (const auto& ca_cert : ca_certs) issuers.push_back(ca_cert.get());
      // Failed verification leads to a new certificate; other errors, for instance from loading
      // the CA file, pass out of the function.
      validate_cert(cert.get(), issuers, now_of(setup));
    } catch (const VerificationError& error) {
      need(fmt::format("Failed to verify server cert with CA certs ({})", error.what()), false);
    }
  }
  int renew_days = server.renew_days;
  if (type == "letsencrypt" && renew_days > kLetsEncryptMaxRenewDays) {
    cert_log().warning(
        "Setting ssl-server-cert-renew-days to 30, which is the maximum values for Let's Encrypt certificates");
    // Changes the local copy, not the setting. A threshold longer than a certificate's lifetime
    // would make each pass request a new one.
    renew_days = kLetsEncryptMaxRenewDays;
  }
  if (!needed) {
    const std::int64_t days = days_until(kelm::ssl::not_after(cert.get()), now_of(setup));
    const std::string cn = kelm::ssl::common_name(cert.get());
    if (days != 0) {
      cert_log().info("Server cert '{}' will expire in {} days", cn, days);
      // The threshold day itself counts: with 30, a certificate with 30 days left is replaced and
      // one with 31 is kept.
      if (days <= renew_days) need(fmt::format("Server cert '{}' will expire in {} days", cn, days), true);
    }
  }
  if (!needed && kelm::ssl::common_name(cert.get()) != server.server_cn) {
    need(fmt::format("Server CN has changed from '{}' to '{}'", kelm::ssl::common_name(cert.get()), server.server_cn),
         true);
  }
  // A depotserver skips this, as its certificate is issued by the configuration server, which
  // decides on the names.
  if (!needed && role == "configserver") {
    const AltNames present = alt_names(cert.get());
    std::set<std::string> names;
    if (type == "letsencrypt") {
      names = {server.server_cn};
    } else if (type == "custom-ca") {
      names = {server.server_cn};
      // Wanted names the certificate lacks are tolerated, because it cannot be issued again here.
      // With host names a, b and localhost and server name a, a certificate for a and b passes,
      // while one for a and x is reported.
      for (const auto& name : get_hostnames(server)) {
        if (present.dns.contains(name)) names.insert(name);
      }
    } else {
      names = get_hostnames(server);
    }
    if (present.dns != names) {
      need(fmt::format("Server hostnames have changed from {} to {}", set_text(present.dns), set_text(names)), true);
    } else {
      // Looked at when the names agree, as one reason is enough. A Let's Encrypt certificate is
      // requested without addresses, so none are expected in it.
      const std::set<std::string> ips = type == "letsencrypt" ? std::set<std::string>{} : get_ips(server);
      if (present.ips != ips) {
        need(fmt::format("Server IPs have changed from {} to {}", set_text(present.ips), set_text(ips)), true);
      }
    }
  }
  if (!needed) {
    cert_log().info("Server cert is up to date");
    return false;
  }

  // Such a certificate is issued elsewhere, so the pass stops before any file is written and
  // passes on the reason found.
  if (type == "custom-ca") {
    const std::string message = "The ssl-server-cert-type is 'custom-ca', please fix the problem manually.";
    throw std::runtime_error(reason.empty() ? message : reason + ". " + message);
  }
  cert_log().info("Creating new server cert");
  kelm::ssl::IssuedCertificate issued;
  if (type == "letsencrypt") {
    issued = create_letsencrypt_certificate(setup);
    // Clients check the host they connect to against the certificate, so the service URL has to
    // use the certified name. This runs after the certificate has arrived, so a failed request
    // leaves the URL as it was.
    if (!server.service_url.empty() && host_of(server.service_url) != server.server_cn) {
      const std::string url = with_host(server.service_url, server.server_cn);
      cert_log().notice("Changing service URL from '{}' to '{}'", server.service_url, url);
      if (server.store_service_url) server.store_service_url(url);
    }
  } else if (role == "configserver") {
    issued = create_local_server_cert(setup, false);
  } else {
    issued = fetch_from_configserver(setup);
  }
  // The key goes first. If the pass breaks off before the certificate is stored, the next one
  // finds a mismatched or missing certificate and issues a new pair.
  store_local_server_key(setup, issued.key.get());
  std::string serial = serial_text(issued.certificate.get());
  std::transform(serial.begin(), serial.end(), serial.begin(), [](unsigned char c) { return std::tolower(c); });
  cert_log().info("Storing new server cert with serial {}", serial);
  store_local_server_cert(setup, issued.certificate.get());
  return true;
}

// Runs the CA part before the server part, because the server certificate is signed by that CA.
// The result speaks for the server certificate alone: a changed CA with the server part skipped
// still gives false.
bool setup_ssl(const SslSetup& setup) {
  const ServerCertSettings& server = setup.server;
  if (server.skip_kelm_ca && server.skip_server_cert) return false;
  cert_log().info("Setup SSL");
  bool force_new = false;
  // setup_kelm_ca has to stay on the left of the &&, so that the CA is maintained for the other
  // certificate types too. A changed CA forces a new server certificate just for "kelm-ca", where
  // it is the issuer.
  if (!server.skip_kelm_ca) force_new = setup_kelm_ca(*setup.ca, setup.ca_setup) && server.server_cert_type == "kelm-ca";
  if (server.skip_server_cert) return false;
  return setup_server_cert(setup, force_new);
}

}  // namespace vozarerid::ssl
