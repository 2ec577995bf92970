/*
 * Checks the CA certificate, its chain if it is an intermediate, the CA key, and the server
 * certificate with its key. ssl_check() builds a parent check whose own result is plain ok and
 * hangs five independent partial checks below it. Each partial fetches the TLS settings afresh
 * through CheckSettings::ssl_setup, starts from an ok result and lowers it to a warning or an
 * error as it finds something. Most failures arrive as exceptions from the loading and verifying
 * functions and become the message of an error result.
 */
#include "server/check/ssl/ssl_checks.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/ssl/certificates.hpp"
#include "common/types/value.hpp"
#include "server/ssl/certificates.hpp"
#include "server/ssl/server_cert.hpp"

namespace vozarerid::check {
namespace {

using kelm::types::Map;

// An unset callback becomes an exception here, so a caller that asks inside its try block reports
// it like any other TLS problem.
ssl::SslSetup tls_settings(const CheckSettings& settings) {
  if (!settings.ssl_setup) throw std::runtime_error("No TLS settings");
  return settings.ssl_setup();
}

// Rounds down to whole days: 89 days and 23 hours give 89, less than a day gives 0, and a date in
// the past gives a negative number. The callers treat 0 and below as expired.
std::int64_t days_left(X509* cert) {
  return std::chrono::floor<std::chrono::days>(kelm::ssl::not_after(cert) - std::chrono::system_clock::now()).count();
}

// The messages put their own full stop behind the error text, so those at its end are removed
// first: "not found." would otherwise end in two. A text of nothing but full stops becomes empty.
std::string without_full_stop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Parent of the partial checks. Its own result is ok whatever they find, because the actual tests
// are in the partials.
class SslCheck : public Check {
 public:
  using Check::Check;

 protected:
  CheckResult check_impl(const CheckSettings&) override {
    // shared_from_this() needs an object owned by a shared_ptr, so these checks must be created
    // with make_shared, as ssl_check() does.
    return CheckResult(shared_from_this(), CheckStatus::ok, "No SSL issues found.");
  }
};

// Tests expiry first, then the renewal limit, then the subject. The first finding decides the
// result, so a changed subject is reported only for a certificate that is not close to its end.
class KelmCaCertCheck : public Check {
 public:
  using Check::Check;

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    CheckResult result(shared_from_this(), CheckStatus::ok, "The KELM CA certificate is OK.");
    try {
      const ssl::SslSetup setup = tls_settings(settings);
      const ssl::CaSettings& ca = setup.ca->settings();
      const auto cert = setup.ca->kelm_ca_cert();
      const std::int64_t days = days_left(cert->get());
      if (days <= 0) {
        result.check_status = CheckStatus::error;
        result.message = "The KELM CA certificate is expired.";
        return result;
      }
      result.message = fmt::format("The KELM CA certificate is OK and will expire in {} days.", days);
      // Warns one day below the configured number: with a limit of 700 days, 699 days left give a
      // warning and 700 do not.
      if (days <= ca.ca_cert_renew_days - 1) {
        result.check_status = CheckStatus::warning;
        result.message = fmt::format("The KELM CA certificate is OK but will expire in {} days.", days);
        // Returning here keeps the subject comparison from replacing the expiry warning.
        return result;
      }
      // The subject that the current settings and domain would give a new CA. A difference means
      // the settings were changed after the certificate was issued or that it came from elsewhere,
      // which is worth a warning but no error.
      const Map configured = ssl::get_kelm_ca_subject(ca, setup.ca_setup.domain);
      // The loaded certificate is a temporary that lives until the end of this statement, so its
      // subject is copied into a map and no pointer to it is kept.
      const Map present = kelm::ssl::subject_of(ssl::load_kelm_ca_cert(ca).get());
      if (present != configured) {
        result.check_status = CheckStatus::warning;
        result.message = fmt::format("The subject of the CA has changed from {} to {}.",
                                     kelm::types::to_text(kelm::types::Value(present)),
                                     kelm::types::to_text(kelm::types::Value(configured)));
      }
    } catch (const std::exception& error) {
      result.check_status = CheckStatus::error;
      result.message = fmt::format("A problem was found with the KELM CA certificate: {}.", without_full_stop(error.what()));
    }
    return result;
  }
};

// Only a CA certificate signed by another CA needs the chain test. A self-signed one is its own
// root and returns with the ok message set at the start.
class IntermediateCaCheck : public Check {
 public:
  using Check::Check;

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    CheckResult result(shared_from_this(), CheckStatus::ok, "The KELM CA is not a intermediate CA.");
    const ssl::SslSetup setup = tls_settings(settings);
    const auto cert = setup.ca->kelm_ca_cert();
    if (kelm::ssl::is_self_signed(cert->get())) return result;
    // Set before the test because check_intermediate_ca() reports a problem only by throwing; if
    // it returns, this text stands.
    result.message = "The KELM CA is a functional intermediate CA.";
    try {
      ssl::check_intermediate_ca(setup, cert->get(), ssl::get_trusted_certs(setup.ca->settings()));
    } catch (const std::runtime_error& error) {
      result.check_status = CheckStatus::error;
      // The error text goes in as it is, since this message adds no full stop of its own.
      result.message = fmt::format("The KELM CA is an intermediate CA and a problem has been found: {}", error.what());
    }
    return result;
  }
};

// Tests that the CA key can be loaded with the configured settings; the key itself is dropped at
// once.
class KelmCaKeyCheck : public Check {
 public:
  using Check::Check;

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    // Decided before any file is touched, so an absent key on a depot server is no error even when
    // the check is called directly.
    if (settings.server_role == "depotserver") {
      return CheckResult(shared_from_this(), CheckStatus::ok, "KELM CA key is not required on a depotserver.");
    }
    CheckResult result(shared_from_this(), CheckStatus::ok, "The KELM CA key is OK.");
    try {
      (void)ssl::load_kelm_ca_key(tls_settings(settings).ca->settings());
    } catch (const std::exception& error) {
      result.check_status = CheckStatus::error;
      result.message = fmt::format("A problem was found with the KELM CA key: {}.", without_full_stop(error.what()));
    }
    return result;
  }
};

// Looks only at the remaining lifetime. Whether the certificate fits the key, the name and the CA
// is left to ServerKeyCheck.
class ServerCertCheck : public Check {
 public:
  using Check::Check;

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    CheckResult result(shared_from_this(), CheckStatus::ok, "The server certificate is OK.");
    try {
      const ssl::SslSetup setup = tls_settings(settings);
      const auto cert = ssl::load_local_server_cert(setup);
      const std::int64_t days = days_left(cert.get());
      if (days <= 0) {
        result.check_status = CheckStatus::error;
        result.message = "The server certificate is expired.";
      } else if (days <= setup.server.renew_days) {
        result.check_status = CheckStatus::warning;
        result.message = fmt::format("The server certificate is OK but will expire in {} days.", days);
      } else {
        result.message = fmt::format("The server certificate is OK and will expire in {} days.", days);
      }
    } catch (const std::exception& error) {
      result.check_status = CheckStatus::error;
      result.message =
          fmt::format("A problem was found with the server certificate: {}.", without_full_stop(error.what()));
    }
    return result;
  }
};

// Compares the key with the certificate, then the certificate's name with the configured one, and
// last verifies the certificate against the CA file. The first mismatch ends the check, so a
// certificate with a foreign key and a wrong name is reported for the key only.
class ServerKeyCheck : public Check {
 public:
  using Check::Check;

 protected:
  CheckResult check_impl(const CheckSettings& settings) override {
    CheckResult result(shared_from_this(), CheckStatus::ok, "The server key is OK.");
    // Changes the result through the reference and returns a copy, so each failing step can leave
    // check_impl in a single statement.
    auto fail = [&result](std::string message) {
      result.check_status = CheckStatus::error;
      result.message = std::move(message);
      return result;
    };
    try {
      const ssl::SslSetup setup = tls_settings(settings);
      const std::vector<kelm::ssl::Certificate> ca_certs = ssl::load_certs(setup.ca->settings().ca_cert_file);
      // The certificate is loaded before the key, so if both files are missing the message names
      // the certificate.
      const auto cert = ssl::load_local_server_cert(setup);
      const auto key = ssl::load_local_server_key(setup);
      // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and negative values for
      // different types or unsupported comparisons, hence the test against 1. The public key still
      // belongs to the certificate and must not be freed here.
      if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) return fail("Server cert does not match server key.");
      const std::string cn = kelm::ssl::common_name(cert.get());
      if (cn != setup.server.server_cn) {
        return fail(fmt::format("Server CN has changed from '{}' to '{}'", cn, setup.server.server_cn));
      }
      if (!ca_certs.empty()) {
        // Borrowed pointers into ca_certs, which has to stay alive and unchanged until
        // validate_cert() is done.
        std::vector<X509*> issuers;
        for (const auto& ca_cert : ca_certs) issuers.push_back(ca_cert.get());
        try {
          ssl::validate_cert(cert.get(), issuers);
        } catch (const ssl::VerificationError&) {
          return fail("Failed to verify server cert with CA certs.");
        }
      }
    } catch (const std::exception& error) {
      return fail(fmt::format("A problem was found with the server key: {}.", without_full_stop(error.what())));
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<Check> ssl_check() {
  const char* parent_text = "Checks the state of the KELM CA and the server certificate.";
  // The ids carry the parent's id as a prefix, and results are looked up by them, so renaming one
  // changes what callers see. The CA key is marked as no depot check, while both server partials
  // are marked to run there.
  std::vector<std::shared_ptr<Check>> partials{
      std::make_shared<KelmCaCertCheck>(CheckFields{.id = "ssl:kelm_ca_cert",
                                                    .name = "KELM CA Certificate",
                                                    .description = "Checks the state of the KELM CA certificate.",
                                                    .documentation = "Checks the state of the KELM CA certificate"}),
      std::make_shared<IntermediateCaCheck>(CheckFields{.id = "ssl:intermediate_ca",
                                                        .name = "KELM CA as intermediate CA",
                                                        .description = "Checks if the KELM CA is an intermediate CA.",
                                                        .documentation = "Checks if the KELM CA is an intermediate CA."}),
      std::make_shared<KelmCaKeyCheck>(CheckFields{.id = "ssl:kelm_ca_key",
                                                   .name = "KELM CA Key",
                                                   .description = "Checks the state of the KELM CA key.",
                                                   .documentation = "Checks the state of the KELM CA key.",
                                                   .depot_check = false}),
      std::make_shared<ServerCertCheck>(CheckFields{.id = "ssl:server_cert",
                                                    .name = "Server Certificate",
                                                    .description = "Checks the state of the server certificate.",
                                                    .documentation = "Checks the state of the server certificate.",
                                                    .depot_check = true}),
      std::make_shared<ServerKeyCheck>(CheckFields{.id = "ssl:server_key",
                                                   .name = "Server Key",
                                                   .description = "Checks the state of the server key.",
                                                   .documentation = "Checks the state of the server key.",
                                                   .depot_check = true}),
  };
  // The parent must be allowed on depot servers itself, since the server certificate and key
  // partials hang below it.
  return std::make_shared<SslCheck>(CheckFields{.id = "ssl",
                                                .name = "SSL",
                                                .description = parent_text,
                                                .documentation = parent_text,
                                                .depot_check = true,
                                                .partial_checks = std::move(partials)});
}

// Only the parent is registered; the partials come along as its members. Each call builds new
// check objects.
void register_ssl_checks(CheckManager& manager) { manager.register_check({ssl_check()}); }

}  // namespace vozarerid::check
