/*
 * Obtains a certificate from an ACME authority for a given signing request, proving control of the
 * host by the HTTP-01 challenge. An account key and its registration are loaded from disk or made
 * anew, then an order is placed, a small web server answers the challenge, and the order is polled
 * until its certificate can be fetched. Everything after the directory lookup is a signed POST
 * through one `AcmeConnection`, which carries the current nonce and the account URL from one
 * request to the next. The parsers turn the authority's JSON into plain structs and throw on
 * missing required fields. All of it blocks the calling thread, sleeping between polls, and a
 * failure leaves as one `std::runtime_error`.
 */
#include "server/letsencrypt/acme.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/config/atomic_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/ssl/issuing.hpp"
#include "common/system/text_file.hpp"
#include "common/types/json.hpp"
#include "common/utils/base64.hpp"
#include "server/http/plain_http_server.hpp"
#include "server/letsencrypt/isrg_root_x1.hpp"
#include "server/utils/http_session.hpp"

namespace vozarerid::letsencrypt {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& acme_log() { return kelm::logging::get_logger("vozarerid.letsencrypt"); }

constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";

// A failure that the authority reported in a problem document.
class AcmeProblem : public std::runtime_error {
 public:
  AcmeProblem(std::string type, const std::string& text, std::string location)
      : std::runtime_error(text), type_(std::move(type)), location_(std::move(location)) {}
  const std::string& type() const { return type_; }
  const std::string& location() const { return location_; }

 private:
  std::string type_;
  std::string location_;
};

// An account that exists already for the key (new-account answered 200 with its URL).
class AccountExists : public std::runtime_error {
 public:
  explicit AccountExists(std::string url) : std::runtime_error(url), url_(std::move(url)) {}
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

// `what` names the document in the error text, so a failure tells which step of the exchange went
// wrong. Valid JSON that is not an object is refused as well, since the callers look up fields by
// name.
Map decode_object(std::string_view body, std::string_view what) {
  Value value;
  try {
    value = kelm::types::json_decode(body);
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("Invalid {} from the ACME server: {}", what, error.what()));
  }
  if (!value.is_map()) throw std::runtime_error(fmt::format("Invalid {} from the ACME server: not an object", what));
  return value.as_map();
}

// A field of the wrong type is treated like a missing one. With `required` false both give an
// empty string, so callers test optional fields with `empty()` and cannot tell an absent field
// from an empty one.
std::string text_field(const Map& map, std::string_view key, std::string_view what, bool required = true) {
  const Value* value = map.find(key);
  if (value != nullptr && value->is_string()) return value->as_string();
  if (required) throw std::runtime_error(fmt::format("Invalid {} from the ACME server: no '{}'", what, key));
  return {};
}

// Gives the number as big-endian bytes without leading zeros, in base64url. The usual public
// exponent 65537 is the bytes 01 00 01 and becomes "AQAB". OpenSSL allocates the BIGNUM because
// `number` starts as null, so it has to be freed here.
std::string bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
    throw kelm::exceptions::ValueError(fmt::format("RSA key without parameter {}", name));
  }
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(number);
  return base64url(bytes);
}

// Returns the 32 raw digest bytes, not hexadecimal text, because the thumbprint encodes them
// itself.
std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), size);
}

// Signs with RSA and SHA-256 in two passes. The first, without an output buffer, only reports the
// largest possible size, and the second writes the signature.
std::string rs256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t size = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw std::runtime_error("Failed to sign ACME request: " + kelm::ssl::openssl_error());
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("Failed to sign ACME request: " + kelm::ssl::openssl_error());
  }
  // The second pass set `size` to the length really written, which may be below the size asked for
  // at first.
  signature.resize(size);
  return signature;
}

// Gives an empty string for a URL that cannot be parsed; `get_acme_client` turns that into an
// error.
std::string host_of_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? std::string(parsed->host_address()) : std::string();
}

// The signed exchange with one directory for one account key.
class AcmeConnection {
 public:
  // Fetches the directory at once, so the endpoint URLs are known to each later call and an
  // unreachable authority fails here. The key is only borrowed and must outlive the connection.
  // Nothing guards the nonce or the account URL, so a connection is for one thread at a time.
  AcmeConnection(const AcmeSettings& settings, EVP_PKEY* key) : key_(key) {
    session_ = utils::make_requests_session(host_of_url(settings.directory_url), settings.ca_file);
    session_.user_agent = settings.user_agent;
    const kelm::client::HttpAnswer answer = send("GET", settings.directory_url, {});
    check(answer);
    directory_ = parse_directory(answer.body);
  }

  const AcmeDirectory& directory() const { return directory_; }
  void set_account(std::string url) { account_url_ = std::move(url); }
  const std::string& account_url() const { return account_url_; }

  // A signed POST (`payload` none: POST-as-GET). A rejected nonce is tried once more.
  kelm::client::HttpAnswer post(const std::string& url, const std::optional<Value>& payload, bool with_jwk = false) {
    for (int attempt = 0;; ++attempt) {
      // The body is signed anew on each attempt because the nonce is part of what is signed;
      // sending the old body again would repeat the rejected nonce.
      kelm::client::HttpAnswer answer = send("POST", url, signed_body(url, payload, with_jwk));
      // Only the first rejection is retried. A second "badNonce" goes on to `check` and is thrown
      // like any other problem, so the loop runs at most twice.
      if (answer.status >= 400 && attempt == 0 && answer.body.find("badNonce") != std::string::npos) continue;
      check(answer);
      return answer;
    }
  }

 private:
  kelm::client::HttpAnswer send(const std::string& method, const std::string& url, std::string body) {
    kelm::client::HttpRequest request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    // Plain HTTP is allowed only when the URL itself asks for it, as a local test authority may.
    request.allow_http = url.starts_with("http://");
    if (method == "POST") request.headers.set("Content-Type", "application/jose+json");
    kelm::client::HttpAnswer answer = session_.perform(std::move(request));
    // A nonce is taken from any answer that has one, error answers and the directory included, and
    // replaces the one held. That saves a separate request for most signed calls, and it gives the
    // retry after a rejected nonce a new one when the rejection brought it along.
    if (auto nonce = answer.headers.get("Replay-Nonce")) nonce_ = std::string(*nonce);
    return answer;
  }

  static void check(const kelm::client::HttpAnswer& answer) {
    if (answer.status < 400) return;
    std::string type;
    try {
      // The type is optional extra information. A body that is no JSON object, such as a proxy's
      // error page, must not hide the actual failure, so the parse error is swallowed and the type
      // stays empty.
      type = text_field(decode_object(answer.body, "problem"), "type", "problem", false);
    } catch (const std::exception&) {
    }
    throw AcmeProblem(type, problem_text(answer.body), std::string(answer.headers.value_or("Location", "")));
  }

  // Hands out the held nonce and clears it in the same step, since the authority accepts a nonce
  // only once.
  std::string fresh_nonce() {
    if (!nonce_.empty()) return std::exchange(nonce_, {});
    // With no nonce in hand one is requested. `send` stores it from the answer's header as a side
    // effect, which is why `nonce_` is looked at again afterwards and not the answer.
    const kelm::client::HttpAnswer answer = send("HEAD", directory_.new_nonce, {});
    if (nonce_.empty()) throw std::runtime_error("The ACME server sent no nonce");
    (void)answer;
    return std::exchange(nonce_, {});
  }

  // Builds the flattened JWS that ACME expects. The header repeats the URL, which must be exactly
  // the one the request goes to. An absent payload becomes an empty string and marks a
  // POST-as-GET, whereas an empty map is sent as "{}", encoded "e30"; the authority tells the two
  // apart.
  std::string signed_body(const std::string& url, const std::optional<Value>& payload, bool with_jwk) {
    Map header{{"alg", "RS256"}, {"nonce", fresh_nonce()}, {"url", url}};
    // Until an account URL is known the authority can find the key only in the request itself, so
    // the public key is sent along. Afterwards the account URL stands for it. The second argument
    // of `rsa_to_jwk` must stay false here, or the private key would leave the machine.
    if (with_jwk || account_url_.empty()) {
      header.insert_or_assign("jwk", rsa_to_jwk(key_, false));
    } else {
      header.insert_or_assign("kid", account_url_);
    }
    const std::string protected_part = base64url(kelm::types::json_encode(Value(std::move(header))));
    const std::string payload_part = payload ? base64url(kelm::types::json_encode(*payload)) : std::string();
    // The signature covers the two encoded parts joined by a dot, so exactly these strings must go
    // into the body; encoding the header again later could change its bytes.
    const std::string signature = base64url(rs256(key_, protected_part + "." + payload_part));
    return kelm::types::json_encode(
        Value(Map{{"protected", protected_part}, {"payload", payload_part}, {"signature", signature}}));
  }

  EVP_PKEY* key_;
  utils::HttpClientSession session_;
  AcmeDirectory directory_;
  std::string nonce_;
  std::string account_url_;
};

// Used for the account key and the registration: readable by the owner only, and asking the writer
// to refuse links.
void write_secret(const fs::path& file, const std::string& text) {
  kelm::config::write_file_atomically(file, text, 0600, kelm::config::FileLinks::refuse);
}

// The connection holds a plain pointer to the key. Members are destroyed in reverse order, so with
// the key declared first the connection goes before it.
struct Account {
  kelm::ssl::PrivateKey key;
  std::unique_ptr<AcmeConnection> connection;
};

// The account key and registration of the directory, made or repaired as needed.
Account get_acme_client(const AcmeSettings& settings, const std::string& contact_email) {
  const std::string directory_id = host_of_url(settings.directory_url);
  if (directory_id.empty()) throw std::runtime_error("Invalid ACME directory URL '" + settings.directory_url + "'");
  // Each authority gets a folder of its own, named by the host of its directory URL, so a test and
  // a production authority on different hosts do not share a key or registration.
  const fs::path folder = fs::path(settings.data_dir) / "accounts" / directory_id;
  fs::create_directories(folder);
  const fs::path key_file = folder / "private_key.json";
  const fs::path regr_file = folder / "regr.json";

  Account account;
  // Any reason for which the key cannot be used, from a missing file to a broken one, leads to a
  // new key. Only the log level differs: a missing file is normal on the first run and logged as
  // DEBUG, an existing but unusable one as ERROR.
  try {
    account.key = rsa_from_jwk(decode_object(kelm::system::read_text_file(key_file.string()), "account key"));
  } catch (const std::exception& error) {
    std::error_code ec;
    const int level = fs::exists(key_file, ec) ? kelm::logging::ERROR : kelm::logging::DEBUG;
    acme_log().log(level, "Failed to load account key from '{}': {}", key_file.string(), error.what());
    // A registration belongs to the key it was made with. Once that key is gone the stored account
    // URL is useless, so it is removed before the new key is written.
    if (fs::exists(regr_file, ec)) {
      acme_log().warning("Deleting existing registration resource '{}' as account key is missing", regr_file.string());
      fs::remove(regr_file);
    }
    acme_log().notice("Creating new account key for directory '{}'", settings.directory_url);
    account.key = kelm::ssl::generate_rsa_key(settings.account_key_bits);
    // The key is saved before it is registered. If the registration then fails, the next run loads
    // the same key and carries on, instead of leaving an account behind whose key is lost.
    write_secret(key_file, kelm::types::json_encode(Value(rsa_to_jwk(account.key.get(), true))));
  }
  account.connection = std::make_unique<AcmeConnection>(settings, account.key.get());
  AcmeConnection& connection = *account.connection;

  // Tries the stored registration first. A missing file, a broken one or an authority that rejects
  // the account all end in the handler below, which falls through to a new registration.
  try {
    const Map stored = decode_object(kelm::system::read_text_file(regr_file.string()), "registration");
    connection.set_account(text_field(stored, "uri", "registration"));
    // Reading the account (POST-as-GET) proves that the authority still knows it.
    (void)connection.post(connection.account_url(), std::nullopt);
    return account;
  } catch (const std::exception& error) {
    std::error_code ec;
    const int level = fs::exists(regr_file, ec) ? kelm::logging::ERROR : kelm::logging::DEBUG;
    acme_log().log(level, "Failed to use stored registration from '{}': {}", regr_file.string(), error.what());
    // Forgets the URL that failed, so that it is not used as the account of later requests.
    connection.set_account({});
  }
  acme_log().info("Registering new account for directory '{}' with contact email '{}'", settings.directory_url,
                  contact_email);
  std::string uri;
  std::string body;
  try {
    // The last argument forces the public key into the request, because there is no account yet
    // that could be named.
    const auto answer = connection.post(
        connection.directory().new_account,
        Value(Map{{"contact", List{Value("mailto:" + contact_email)}}, {"termsOfServiceAgreed", true}}), true);
    uri = std::string(answer.headers.value_or("Location", ""));
    // An authority answers 200 for a key that has an account already.
    if (answer.status == 200) throw AccountExists(uri);
    // Reached only for a newly created account, whose answer already holds the account object.
    body = answer.body;
  } catch (const AccountExists& exists) {
    acme_log().info("Account already exists: {}, updating registration data", exists.url());
    uri = exists.url();
    connection.set_account(uri);
    body = connection.post(uri, std::nullopt).body;
  }
  if (uri.empty()) throw std::runtime_error("The ACME server named no account URL");
  connection.set_account(uri);
  // Written last, so the file appears only after the authority gave a URL and a valid account
  // object. Of its two fields only "uri" is read back on the next run.
  write_secret(regr_file, kelm::types::json_encode(Value(Map{{"body", decode_object(body, "account")}, {"uri", uri}})));
  return account;
}

// Collects the common name first, then the DNS names of the subject alternative name extension,
// leaving out repeats. A request with common name A and alternative names A and B gives A, B.
// Entries of other kinds, such as IP addresses, are passed over.
std::vector<std::string> request_names(X509_REQ* request) {
  std::vector<std::string> names;
  kelm::ssl::Name subject(X509_NAME_dup(X509_REQ_get_subject_name(request)));
  const int index = X509_NAME_get_index_by_NID(subject.get(), NID_commonName, -1);
  if (index >= 0) {
    // ASN.1 strings carry their length and need not end in a zero byte, so the length is always
    // passed along.
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject.get(), index));
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
  }
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  if (extensions != nullptr) {
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
      X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
      // The decoder returns null for an extension it cannot read. The loop condition then skips
      // it, and freeing null does nothing.
      auto* general = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension));
      for (int j = 0; general != nullptr && j < sk_GENERAL_NAME_num(general); ++j) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(general, j);
        if (entry->type != GEN_DNS) continue;
        std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(entry->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(entry->d.dNSName)));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      }
      GENERAL_NAMES_free(general);
    }
    // The extension stack is a copy made for the caller, so its elements have to be freed together
    // with it.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
  if (names.empty()) throw std::runtime_error("The signing request names no host");
  return names;
}

// OpenSSL allocates the output buffer because `der` starts as null. The bytes are copied into the
// string before that buffer is released.
std::string request_der(X509_REQ* request) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_REQ(request, &der);
  if (size <= 0) throw std::runtime_error("Failed to encode the signing request: " + kelm::ssl::openssl_error());
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

// The errors of all challenges of the order's failed authorisations, joined by ",".
std::string validation_errors(AcmeConnection& connection, const AcmeOrder& order) {
  std::vector<std::string> errors;
  for (const std::string& url : order.authorizations) {
    const AcmeAuthorization authorization = parse_authorization(connection.post(url, std::nullopt).body);
    if (authorization.status != "invalid") continue;
    for (const AcmeChallenge& challenge : authorization.challenges) {
      errors.push_back(challenge.error.empty() ? fmt::format("{} challenge {}", challenge.type, challenge.status)
                                               : challenge.error);
    }
  }
  std::string text;
  for (const std::string& error : errors) text += (text.empty() ? "" : ",") + error;
  return text;
}

// Runs one order from placement to the PEM chain. The expected course of the status is pending,
// ready after validation, perhaps processing after finalisation, then valid; "invalid" ends it at
// any point.
std::string perform_http01(const AcmeSettings& settings, Account& account, X509_REQ* request) {
  AcmeConnection& connection = *account.connection;
  List identifiers;
  for (const std::string& name : request_names(request)) identifiers.emplace_back(Map{{"type", "dns"}, {"value", name}});
  const auto placed = connection.post(connection.directory().new_order, Value(Map{{"identifiers", std::move(identifiers)}}));
  // The order's own URL comes only in this header, not in its body. Without it there would be
  // nothing to poll.
  const std::string order_url(placed.headers.value_or("Location", ""));
  if (order_url.empty()) throw std::runtime_error("The ACME server named no order URL");
  AcmeOrder order = parse_order(placed.body);

  std::optional<AcmeChallenge> chosen;
  // Goes through the authorisations in the order given and takes the first HTTP-01 challenge
  // found; later authorisations are not read.
  for (const std::string& url : order.authorizations) {
    const AcmeAuthorization authorization = parse_authorization(connection.post(url, std::nullopt).body);
    for (const AcmeChallenge& challenge : authorization.challenges) {
      if (challenge.type == "http-01") {
        chosen = challenge;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) throw std::runtime_error("HTTP-01 challenge was not offered by the CA server.");

  const std::string path = std::string(kChallengePath) + chosen->token;
  // The authority expects the token joined to the thumbprint of the account key. For a token "abc"
  // the path ends in "/abc" and the answer is "abc." followed by 43 characters. The thumbprint
  // ties the answer to this account, so it must come from the same key that signs the requests.
  const std::string validation = chosen->token + "." + jwk_thumbprint(account.key.get());
  acme_log().info("Starting HTTP-01 challenge server on port {}", settings.responder_port);
  struct Stop {
    ~Stop() { acme_log().info("Shutting down HTTP-01 challenge server"); }
  };
  // Declared before the responder and therefore destroyed after it, so the message is logged once
  // the server is gone. It is left empty at first so that a responder that fails to start logs no
  // shutdown.
  std::optional<Stop> stop;
  // The server has to be up before the challenge is accepted below, because the authority may
  // fetch the answer at once. It stays up until this function returns or throws. The handler holds
  // its own copies of both strings.
  http::PlainHttpServer responder(settings.responder_port, [path, validation](const http::PlainRequest& request) {
    if (request.method == "GET" && request.target == path) {
      return http::PlainAnswer{200, {{"Content-Type", "text/plain"}}, validation};
    }
    return http::PlainAnswer{404, {}, "Not Found"};
  });
  stop.emplace();

  (void)connection.post(chosen->url, Value(Map{}));
  // A single deadline covers both validation and issuing. It starts when the authority has been
  // told to go ahead.
  const auto deadline = std::chrono::steady_clock::now() + settings.challenge_timeout;
  bool finalized = false;
  for (;;) {
    if (order.status == "invalid") {
      const std::string errors = validation_errors(connection, order);
      throw std::runtime_error(errors.empty() ? std::string("The order became invalid") : errors);
    }
    // `finalized` makes sure that the signing request is sent only once, even if the authority
    // still reports "ready" afterwards.
    if (order.status == "ready" && !finalized) {
      order = parse_order(
          connection.post(order.finalize, Value(Map{{"csr", base64url(request_der(request))}})).body);
      finalized = true;
      // The answer to the finalisation is itself an order, so its status is judged right away. An
      // authority that issues immediately is done without a wait.
      continue;
    }
    if (order.status == "valid" && !order.certificate.empty()) break;
    // Checked after the status, so an order that became valid in the last poll still counts even
    // when the time is up.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("Timed out waiting for the ACME order to be finalized");
    }
    std::this_thread::sleep_for(settings.poll_interval);
    order = parse_order(connection.post(order_url, std::nullopt).body);
  }
  // The certificate, too, is fetched by a signed request with no payload. The responder is still
  // running at this point and stops on return.
  return connection.post(order.certificate, std::nullopt).body;
}

}  // namespace

// Differs from plain base64 in two characters and in having no padding, as JOSE demands: one byte
// gives two characters instead of four, and a 32-byte digest gives 43.
std::string base64url(std::string_view bytes) {
  std::string text = kelm::utils::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Undoes `base64url`: restores the standard alphabet and pads to a multiple of four, so 43
// characters get one "=".
std::string base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto bytes = kelm::utils::base64_decode(standard);
  if (!bytes) throw kelm::exceptions::ValueError("Invalid base64url text");
  return *bytes;
}

// With `private_parameters` false the result holds only the public part and may be sent out. With
// true it has all the fields that `rsa_from_jwk` requires of a private key, and is meant for the
// key file.
Map rsa_to_jwk(EVP_PKEY* key, bool private_parameters) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) throw kelm::exceptions::ValueError("Not a RSA key");
  Map jwk{{"kty", "RSA"}, {"n", bn_param(key, OSSL_PKEY_PARAM_RSA_N)}, {"e", bn_param(key, OSSL_PKEY_PARAM_RSA_E)}};
  if (private_parameters) {
    jwk.insert_or_assign("d", bn_param(key, OSSL_PKEY_PARAM_RSA_D));
    jwk.insert_or_assign("p", bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
    jwk.insert_or_assign("q", bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
    jwk.insert_or_assign("dp", bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
    jwk.insert_or_assign("dq", bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
    jwk.insert_or_assign("qi", bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  }
  return jwk;
}

// The presence of "d" decides whether a private key is expected. If it is there, the two primes
// and the three derived values are required too; if not, only "n" and "e" are read and a public
// key results.
kelm::ssl::PrivateKey rsa_from_jwk(const Map& jwk) {
  if (text_field(jwk, "kty", "JSON Web Key") != "RSA") throw kelm::exceptions::ValueError("Not a RSA JSON Web Key");
  const bool is_private = jwk.find("d") != nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  // The builder keeps only pointers to the numbers until the parameter array is made, so they must
  // stay alive up to that point.
  std::vector<std::unique_ptr<BIGNUM, decltype(&BN_free)>> numbers;
  const std::vector<std::pair<const char*, const char*>> parameters = {
      {"n", OSSL_PKEY_PARAM_RSA_N},         {"e", OSSL_PKEY_PARAM_RSA_E},          {"d", OSSL_PKEY_PARAM_RSA_D},
      {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},   {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},    {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  for (const auto& [name, parameter] : parameters) {
    if (!is_private && std::string_view(name) != "n" && std::string_view(name) != "e") continue;
    const std::string bytes = base64url_decode(text_field(jwk, name, "JSON Web Key"));
    // An empty text decodes without error and would silently become the number zero, so it is
    // refused here.
    if (bytes.empty()) throw kelm::exceptions::ValueError(fmt::format("Empty JSON Web Key parameter {}", name));
    numbers.emplace_back(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                   nullptr),
                         &BN_free);
    if (!numbers.back() || OSSL_PARAM_BLD_push_BN(builder.get(), parameter, numbers.back().get()) != 1) {
      throw kelm::exceptions::ValueError("Invalid JSON Web Key: " + kelm::ssl::openssl_error());
    }
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                      &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw kelm::exceptions::ValueError("Invalid JSON Web Key: " + kelm::ssl::openssl_error());
  }
  // The key created by OpenSSL passes into the ownership of the returned object.
  return kelm::ssl::PrivateKey(key);
}

// Both sides compute this hash independently, so the text has to match to the byte. It is
// therefore written out by hand and not left to the JSON encoder. The values are base64url and
// need no escaping; the doubled braces are how fmt writes single ones.
std::string jwk_thumbprint(EVP_PKEY* key) {
  // RFC 7638: the required members in lexicographic order, no white space.
  const std::string canonical = fmt::format(R"({{"e":"{}","kty":"RSA","n":"{}"}})", bn_param(key, OSSL_PKEY_PARAM_RSA_E),
                                            bn_param(key, OSSL_PKEY_PARAM_RSA_N));
  return base64url(sha256(canonical));
}

// The three URLs are all required. Checking them here lets the later steps use them without a
// test.
AcmeDirectory parse_directory(std::string_view body) {
  const Map map = decode_object(body, "directory");
  return {text_field(map, "newNonce", "directory"), text_field(map, "newAccount", "directory"),
          text_field(map, "newOrder", "directory")};
}

// Entries that are no object are skipped, but a challenge without a type or URL makes the whole
// authorisation invalid.
AcmeAuthorization parse_authorization(std::string_view body) {
  const Map map = decode_object(body, "authorization");
  AcmeAuthorization authorization;
  authorization.status = text_field(map, "status", "authorization");
  if (const Value* identifier = map.find("identifier"); identifier != nullptr && identifier->is_map()) {
    authorization.identifier = text_field(identifier->as_map(), "value", "authorization", false);
  }
  const Value* challenges = map.find("challenges");
  if (challenges == nullptr || !challenges->is_list()) {
    throw std::runtime_error("Invalid authorization from the ACME server: no 'challenges'");
  }
  for (const Value& entry : challenges->as_list()) {
    if (!entry.is_map()) continue;
    const Map& challenge = entry.as_map();
    AcmeChallenge parsed{text_field(challenge, "type", "challenge"), text_field(challenge, "url", "challenge"),
                         text_field(challenge, "token", "challenge", false),
                         text_field(challenge, "status", "challenge", false), {}};
    // The readable detail is preferred, the problem type is the fallback. An empty error means
    // that the challenge reported none, which `validation_errors` relies on.
    if (const Value* error = challenge.find("error"); error != nullptr && error->is_map()) {
      parsed.error = text_field(error->as_map(), "detail", "challenge", false);
      if (parsed.error.empty()) parsed.error = text_field(error->as_map(), "type", "challenge", false);
    }
    // Only the HTTP-01 challenge is answered here and needs a token. Other types may come without
    // one and must not spoil the authorisation.
    if (parsed.type == "http-01" && parsed.token.empty()) {
      throw std::runtime_error("Invalid challenge from the ACME server: no 'token'");
    }
    authorization.challenges.push_back(std::move(parsed));
  }
  return authorization;
}

AcmeOrder parse_order(std::string_view body) {
  const Map map = decode_object(body, "order");
  AcmeOrder order;
  order.status = text_field(map, "status", "order");
  order.finalize = text_field(map, "finalize", "order");
  // An order has no certificate URL until it is valid, so this one may be empty; `perform_http01`
  // waits for it.
  order.certificate = text_field(map, "certificate", "order", false);
  const Value* authorizations = map.find("authorizations");
  if (authorizations == nullptr || !authorizations->is_list()) {
    throw std::runtime_error("Invalid order from the ACME server: no 'authorizations'");
  }
  for (const Value& url : authorizations->as_list()) {
    if (url.is_string()) order.authorizations.push_back(url.as_string());
  }
  return order;
}

// Picks the most readable text there is: the detail, then the problem type, and if the body is no
// problem document, the body as it came. It does not throw for a malformed body, since it is used
// while another failure is being reported.
std::string problem_text(std::string_view body) {
  try {
    const Map map = decode_object(body, "problem");
    std::string text = text_field(map, "detail", "problem", false);
    if (text.empty()) text = text_field(map, "type", "problem", false);
    if (!text.empty()) return text;
  } catch (const std::exception&) {
  }
  return std::string(body);
}

std::string_view isrg_root_x1_crt() { return kIsrgRootX1Crt; }

// The entry point for a signing request. It runs the account and order steps and returns the
// certificates in the order the authority sent them, followed by the root.
std::vector<kelm::ssl::Certificate> perform_certificate_signing_request(const AcmeSettings& settings, X509_REQ* request,
                                                                        const std::string& contact_email) {
  try {
    Account account = get_acme_client(settings, contact_email);
    const std::string chain = perform_http01(settings, account, request);
    acme_log().info("Let's Encrypt certificate signing request successfully completed");
    std::vector<kelm::ssl::Certificate> certs = kelm::ssl::certs_from_pem(chain);
    if (certs.empty()) throw std::runtime_error("The ACME server sent no certificate");
    // Added after the check for an empty chain; otherwise the root alone would pass as a
    // successful result.
    certs.push_back(kelm::ssl::certificate_from_pem(isrg_root_x1_crt()));
    return certs;
  } catch (const std::exception& error) {
    const std::string text = fmt::format("Failed to perform Let's Encrypt certificate signing request: {}", error.what());
    acme_log().log_exception(kelm::logging::ERROR, std::current_exception(), "{}", text);
    throw std::runtime_error(text);
  }
}

}  // namespace vozarerid::letsencrypt
