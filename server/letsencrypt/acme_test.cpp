/*
 * Runs the ACME client against two authorities on loopback: one written here, whose answers a test
 * can steer, and pebble where it is installed. A fixture puts the directory URL, data folder and
 * responder port into settings_, and request_certificate() then drives the whole exchange in the
 * test's own thread. The local authority answers from a single handler that verifies each POST and
 * moves an order from pending through ready to valid, or to invalid. The tests look at the
 * returned chain, the account files left in the temporary folder and the text of failures. The
 * port of the client's responder must be known before an authority is set up, because the
 * authority fetches the challenge answer from it.
 */
#include "server/letsencrypt/acme.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ssl/issuing.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/free_port.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/http/plain_http_server.hpp"
#include "server/ssl/server_cert.hpp"

namespace vozarerid::letsencrypt {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

using kelm::testing::free_local_port;

// The mask drops the file type, so a regular file with st_mode 0100600 gives 0600. A file that
// can't be read by stat gives 0, which fails a comparison with 0600 as a wrong mode would.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// An ACME authority on loopback as RFC 8555 describes it, just large enough for one client:
// signed requests (RS256 with a JSON Web Key or an account URL, nonces used once), accounts by
// key, orders with one authorisation, HTTP-01 validation by fetching the responder's answer, and
// a chain of the certificate and an intermediate CA.
class LocalAcmeServer {
 public:
  // The keys of the root and the intermediate CA, made once per run.
  static kelm::ssl::PrivateKey authority_key(bool root) {
    // Function statics, so the tests of one process share both key pairs and don't pay for RSA
    // generation with each new server.
    static const kelm::ssl::PrivateKey root_key = kelm::ssl::generate_rsa_key(2048);
    static const kelm::ssl::PrivateKey intermediate_key = kelm::ssl::generate_rsa_key(2048);
    EVP_PKEY* key = root ? root_key.get() : intermediate_key.get();
    // The returned handle frees its key when it goes, so it needs a reference of its own. Without
    // this the first server destroyed would free the static key under the later ones.
    EVP_PKEY_up_ref(key);
    return kelm::ssl::PrivateKey(key);
  }
  // Each mode other than normal breaks one stage: dns_only leaves http-01 out of the
  // authorisation, unreachable_responder fetches from a port other than the client's, and
  // never_finalized holds the validated order at "processing".
  enum class Mode { normal, dns_only, unreachable_responder, never_finalized };

  // The initialisers run in the order of the member declarations: root_ must exist before it signs
  // intermediate_, and http_ comes after all the state its handler uses. It is given port 0, and
  // base() asks it for the port in use.
  explicit LocalAcmeServer(int responder_port)
      : responder_port_(responder_port),
        root_(kelm::ssl::create_ca(Map{{"CN", "Local ACME Root"}}, 30, authority_key(true), 2048)),
        intermediate_(kelm::ssl::create_ca(Map{{"CN", "Local ACME Intermediate"}}, 30, authority_key(false), 2048, {},
                                           root_.key.get(), root_.certificate.get())),
        http_(0, [this](const http::PlainRequest& request) { return handle(request); }, true) {}

  std::string base() const { return fmt::format("http://127.0.0.1:{}", http_.port()); }
  std::string directory_url() const { return base() + "/directory"; }
  // Takes the mutex because the handler reads the mode while it serves requests. The mode holds
  // for the whole server, orders already open included.
  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  int new_accounts() {
    std::lock_guard lock(mutex_);
    return new_accounts_;
  }
  // Borrowed from the server and set only in the constructor, so it is read without the mutex.
  X509* intermediate() const { return intermediate_.certificate.get(); }

 private:
  struct Account {
    kelm::ssl::PrivateKey key;
  };
  // The order with its one authorisation and one HTTP-01 challenge, kept together because they
  // share an id. The three states start as "pending" and are changed by the challenge step; only
  // finalizing moves `status` further, to "valid".
  struct Order {
    std::string name;
    std::string status = "pending";
    std::string authz_status = "pending";
    std::string challenge_status = "pending";
    // Null until a validation fails; authz_value() adds "error" to the challenge only when this is
    // set.
    Value challenge_error;
    std::string token;
    std::string account;
    // The PEM chain, empty until the order is finalized. order_value() takes a filled one as the
    // sign to publish the certificate URL.
    std::string certificate;
  };

  // Error answers carry a new nonce too, so a client refused with badNonce can sign its next
  // attempt without asking for one first.
  http::PlainAnswer problem(int status, const std::string& type, const std::string& detail) {
    return {status,
            {{"Content-Type", "application/problem+json"}, {"Replay-Nonce", new_nonce()}},
            kelm::types::json_encode(Value(Map{{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}}))};
  }
  // A non-empty `location` becomes the Location header, which is how the client learns the URL of
  // its account or order. Callers hold the mutex, since building the answer issues a nonce.
  http::PlainAnswer json(int status, const Value& body, std::string location = {}) {
    http::PlainAnswer answer{status, {{"Content-Type", "application/json"}, {"Replay-Nonce", new_nonce()}},
                             kelm::types::json_encode(body)};
    if (!location.empty()) answer.headers.emplace_back("Location", location);
    return answer;
  }
  // Must be called with the mutex held. The set keeps the nonces given out and not yet used, and
  // the counter makes each one different: the first is "nonce-1".
  std::string new_nonce() {
    const std::string nonce = fmt::format("nonce-{}", ++nonce_counter_);
    nonces_.insert(nonce);
    return nonce;
  }

  // The payload of a verified request (none for POST-as-GET) and the account URL that signed it
  // (empty for a request signed with its key).
  struct Verified {
    std::optional<Map> payload;
    std::string account;
    kelm::ssl::PrivateKey jwk_key;
  };
  // Checks a signed request in the order algorithm, URL, nonce, key, signature, and throws at the
  // first that fails. handle() turns std::invalid_argument into badNonce and other exceptions into
  // "malformed", so the exception type chosen here decides the client's error.
  Verified verify(const http::PlainRequest& request) {
    const Map body = kelm::types::json_decode(request.body).as_map();
    const std::string protected_part = body.at("protected").as_string();
    const std::string payload_part = body.at("payload").as_string();
    const std::string signature = base64url_decode(body.at("signature").as_string());
    const Map header = kelm::types::json_decode(base64url_decode(protected_part)).as_map();
    if (header.at("alg").as_string() != "RS256") throw std::runtime_error("alg");
    if (header.at("url").as_string() != base() + request.target) throw std::runtime_error("url");
    // erase() gives 1 only for a nonce that was issued and not used before. It is spent here,
    // before the signature is checked, so a request that fails further down has used its nonce up
    // as well.
    if (nonces_.erase(header.at("nonce").as_string()) != 1) throw std::invalid_argument("badNonce");
    Verified verified;
    // Borrowed either from verified.jwk_key or from the stored account, so it is not freed here.
    EVP_PKEY* key = nullptr;
    if (const Value* jwk = header.find("jwk")) {
      verified.jwk_key = rsa_from_jwk(jwk->as_map());
      key = verified.jwk_key.get();
    } else {
      verified.account = header.at("kid").as_string();
      // An account URL that was not given out makes at() throw, which the client sees as
      // "malformed".
      key = accounts_.at(verified.account).key.get();
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The signature covers the two parts as sent, still in base64url and joined by a dot, not
    // their decoded contents.
    const std::string input = protected_part + "." + payload_part;
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("signature");
    }
    // An empty part leaves the payload unset, while an encoded "{}" gives an empty map. The
    // account resource depends on this difference.
    if (!payload_part.empty()) verified.payload = kelm::types::json_decode(base64url_decode(payload_part)).as_map();
    return verified;
  }

  // The order as the client sees it. The id must be known, as at() throws otherwise. The
  // "certificate" link is added only once a chain was issued.
  Value order_value(const std::string& id) {
    const Order& order = orders_.at(id);
    Map map{{"status", order.status},
            {"identifiers", List{Value(Map{{"type", "dns"}, {"value", order.name}})}},
            {"authorizations", List{Value(base() + "/authz/" + id)}},
            {"finalize", base() + "/finalize/" + id}};
    if (!order.certificate.empty()) map.insert_or_assign("certificate", base() + "/cert/" + id);
    return Value(std::move(map));
  }

  // The dns-01 challenge comes first and stays pending, so a client has to choose by type and not
  // by position. In dns_only mode it is the only one offered.
  Value authz_value(const std::string& id) {
    const Order& order = orders_.at(id);
    Map dns{{"type", "dns-01"}, {"url", base() + "/dns/" + id}, {"token", order.token}, {"status", "pending"}};
    Map http01{{"type", "http-01"},
               {"url", base() + "/chall/" + id},
               {"token", order.token},
               {"status", order.challenge_status}};
    if (!order.challenge_error.is_null()) http01.insert_or_assign("error", order.challenge_error);
    List challenges{Value(std::move(dns))};
    if (mode_ != Mode::dns_only) challenges.emplace_back(std::move(http01));
    return Value(Map{{"status", order.authz_status},
                     {"identifier", Map{{"type", "dns"}, {"value", order.name}}},
                     {"challenges", std::move(challenges)}});
  }

  // Serves all resources under one lock, which is given up only while a challenge is fetched. The
  // directory and the nonce come first because they are asked for without a signature; what
  // follows must be a verified POST.
  http::PlainAnswer handle(const http::PlainRequest& request) {
    std::unique_lock lock(mutex_);
    if (request.target == "/directory") {
      return json(200, Value(Map{{"newNonce", base() + "/new-nonce"},
                                 {"newAccount", base() + "/new-account"},
                                 {"newOrder", base() + "/new-order"}}));
    }
    if (request.target == "/new-nonce") return {200, {{"Replay-Nonce", new_nonce()}}, {}};
    if (request.method != "POST") return problem(405, "malformed", "POST only");
    Verified verified;
    try {
      verified = verify(request);
    } catch (const std::invalid_argument&) {
      return problem(400, "badNonce", "bad nonce");
    } catch (const std::exception& error) {
      return problem(400, "malformed", error.what());
    }
    const std::string& target = request.target;
    if (target == "/new-account") {
      // Accounts are found by the thumbprint of their key. A known key gets 200 and its old URL
      // and isn't counted, which lets a client that lost its registration find the account again.
      const std::string thumbprint = jwk_thumbprint(verified.jwk_key.get());
      for (const auto& [url, account] : accounts_) {
        if (jwk_thumbprint(account.key.get()) == thumbprint) return json(200, Value(Map{{"status", "valid"}}), url);
      }
      ++new_accounts_;
      // Accounts are not removed, so the size plus one is a fresh number: /acct/1, then /acct/2.
      // The URL is also the map key, and the client sends it back as "kid".
      const std::string url = fmt::format("{}/acct/{}", base(), accounts_.size() + 1);
      accounts_[url].key = std::move(verified.jwk_key);
      return json(201, Value(Map{{"status", "valid"}, {"contact", verified.payload->at("contact")}}), url);
    }
    // Only the account request above may be signed with a bare key. The resources below need the
    // account URL, which a new order also records as its owner.
    if (verified.account.empty()) return problem(400, "malformed", "kid expected");
    if (target.starts_with("/acct/")) {
      if (base() + target != verified.account) return problem(403, "unauthorized", "another account");
      // RFC 8555 7.3.2: the account is read with POST-as-GET; an empty update is refused.
      if (verified.payload && verified.payload->empty()) return problem(400, "malformed", "empty update");
      return json(200, Value(Map{{"status", "valid"}}));
    }
    if (target == "/new-order") {
      const std::string id = std::to_string(orders_.size() + 1);
      // The reference stays valid when later orders are added, since a std::map does not move its
      // elements.
      Order& order = orders_[id];
      order.name = verified.payload->at("identifiers").as_list().at(0).as_map().at("value").as_string();
      order.token = "token" + id;
      order.account = verified.account;
      return json(201, order_value(id), base() + "/order/" + id);
    }
    // The resources below end in the order's id, so "/authz/3" gives "3". The check here lets the
    // helpers use at() without a throw.
    const std::string id = target.substr(target.rfind('/') + 1);
    if (!orders_.contains(id)) return problem(404, "malformed", "no such resource");
    Order& order = orders_.at(id);
    if (target.starts_with("/order/")) return json(200, order_value(id));
    if (target.starts_with("/authz/")) return json(200, authz_value(id));
    if (target.starts_with("/chall/")) {
      // What the responder has to serve: the token, a dot and the thumbprint of the account's key,
      // which ties the answer to the account that placed the order.
      const std::string expected = order.token + "." + jwk_thumbprint(accounts_.at(order.account).key.get());
      // The port picked for unreachable_responder is one that was free a moment ago, so the fetch
      // is expected to fail and take the error branch below.
      const int port = mode_ == Mode::unreachable_responder ? free_local_port() : responder_port_;
      // The fetch may take up to 20 seconds, and other requests and the test's own calls need the
      // mutex meanwhile. `order` remains usable because orders are not erased.
      lock.unlock();
      const auto fetched = kelm::system::execute(
          {"curl", "-sS", "--max-time", "20",
           fmt::format("http://127.0.0.1:{}/.well-known/acme-challenge/{}", port, order.token)},
          kelm::system::AllowedExitCodes::any());
      lock.lock();
      if (fetched.exit_code == 0 && fetched.standard_output == expected) {
        order.challenge_status = order.authz_status = "valid";
        // With "processing" the order passes validation but doesn't become ready, so the client
        // can only poll until its deadline.
        order.status = mode_ == Mode::never_finalized ? "processing" : "ready";
      } else {
        order.challenge_status = order.authz_status = order.status = "invalid";
        // The text curl wrote to standard error goes into the detail, from where it should reach
        // the client's exception. FailuresAsOneTable looks for its opening words.
        order.challenge_error = Value(Map{{"type", "urn:ietf:params:acme:error:connection"},
                                          {"detail", "Fetching the challenge failed: " + fetched.standard_error}});
      }
      return json(200, Value(Map{{"type", "http-01"}, {"status", order.challenge_status}}));
    }
    if (target.starts_with("/finalize/")) {
      // A finalized order is "valid" and no longer "ready", so a second attempt is refused here
      // too.
      if (order.status != "ready") return problem(403, "orderNotReady", "not ready");
      const std::string der = base64url_decode(verified.payload->at("csr").as_string());
      // d2i_X509_REQ moves the pointer it is given past what it read, so it gets this separate
      // one. It returns null for malformed input, which the next check catches before the
      // signature is verified.
      const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
      kelm::ssl::SigningRequest csr(d2i_X509_REQ(nullptr, &bytes, static_cast<long>(der.size())));
      if (!csr || X509_REQ_verify(csr.get(), X509_REQ_get0_pubkey(csr.get())) != 1) {
        return problem(400, "badCSR", "bad signing request");
      }
      // Name and key come from different places: the name from the order, the public key from the
      // signing request. X509_REQ_get_pubkey returns a reference of its own, which the PrivateKey
      // handle then frees; the get0 variant above only borrows.
      auto issued = kelm::ssl::create_server_cert(Map{{"CN", order.name}}, 90, {}, {order.name},
                                                  intermediate_.key.get(), intermediate_.certificate.get(),
                                                  kelm::ssl::PrivateKey(X509_REQ_get_pubkey(csr.get())));
      // The issued certificate first, then its issuer. The local root is left out, so the client's
      // result is these two and its built-in root.
      order.certificate = kelm::ssl::as_pem(issued.certificate.get()) + kelm::ssl::as_pem(intermediate_.certificate.get());
      order.status = "valid";
      return json(200, order_value(id));
    }
    if (target.starts_with("/cert/")) {
      return {200, {{"Content-Type", "application/pem-certificate-chain"}, {"Replay-Nonce", new_nonce()}},
              order.certificate};
    }
    return problem(404, "malformed", "no such resource");
  }

  int responder_port_;
  kelm::ssl::IssuedCertificate root_;
  kelm::ssl::IssuedCertificate intermediate_;
  std::mutex mutex_;
  Mode mode_ = Mode::normal;
  int nonce_counter_ = 0;
  int new_accounts_ = 0;
  // Nonces issued and not yet spent.
  std::set<std::string> nonces_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, Order> orders_;
  // Last: requests stop before the state above goes.
  http::PlainHttpServer http_;
};

// The client's settings and calls against one authority, which the fixtures below provide.
class AcmeClientTest : public ::testing::Test {
 protected:
  // To be called from SetUp, before the first request. The account key keeps its default size and
  // the CA file stays empty unless the fixture sets them afterwards. Polling every 100 ms instead
  // of every second keeps the tests short.
  void use_authority(const std::string& directory_url) {
    settings_.directory_url = directory_url;
    settings_.data_dir = dir_.path().string();
    settings_.user_agent = "vozarerid/test";
    settings_.responder_port = static_cast<std::uint16_t>(responder_port_);
    settings_.poll_interval = std::chrono::milliseconds(100);
  }

  std::vector<kelm::ssl::Certificate> request_certificate() {
    // One server key for all requests of the process; the added reference pays for the handle that
    // is passed on below.
    static kelm::ssl::PrivateKey key = kelm::ssl::generate_rsa_key(2048);
    EVP_PKEY_up_ref(key.get());
    const auto request = kelm::ssl::create_server_cert_signing_request(Map{{"CN", "cs.example.org"}}, {}, {},
                                                                       kelm::ssl::PrivateKey(key.get()));
    return perform_certificate_signing_request(settings_, request.request.get(), "admin@example.org");
  }
  fs::path account_dir() const { return dir_.path() / "accounts" / "127.0.0.1"; }
  std::string regr_uri() {
    return kelm::types::json_decode(kelm::testing::read_file(account_dir() / "regr.json")).as_map().at("uri").as_string();
  }
  // Returns the message so that a test can match its text. An unexpected success gives "no
  // failure", which makes the matchers fail, and exceptions of other types pass through to gtest.
  std::string failure() {
    try {
      request_certificate();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no failure";
  }

  kelm::testing::TempDir dir_;
  // Chosen while the base class is built, so it is already set when a derived fixture hands it to
  // its authority.
  int responder_port_ = free_local_port();
  AcmeSettings settings_;
};

// New account keys are small here: the local authority takes any size.
class AcmeTest : public AcmeClientTest {
 protected:
  void SetUp() override {
    use_authority(server_.directory_url());
    settings_.account_key_bits = 1024;
  }

  LocalAcmeServer server_{responder_port_};
};

// Debian's pebble, the ACME test authority, on loopback with a TLS certificate made per run. Its
// name lookups go to pebble-challtestsrv, which answers every name with 127.0.0.1, and it fetches
// HTTP-01 answers from the port of the client's responder.
class PebbleAcmeTest : public AcmeClientTest {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and gtest leaves out the test body, so nothing below is
    // started without both programs.
    if (!fs::exists("/usr/bin/pebble") || !fs::exists("/usr/bin/pebble-challtestsrv")) {
      GTEST_SKIP() << "pebble is not installed (scripts/install-deps installs it)";
    }
    const fs::path dir = dir_.path() / "pebble";
    fs::create_directories(dir);
    kelm::system::execute({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-subj", "/CN=localhost",
                           "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-days", "2"});
    const int port = free_local_port();
    const int dns_port = free_local_port();
    kelm::testing::write_file(
        dir / "pebble.json",
        fmt::format(R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
"certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {}, "ocspResponderURL": "",
"externalAccountBindingRequired": false}}}})",
                    port, free_local_port(), (dir / "cert.pem").string(), (dir / "key.pem").string(), responder_port_,
                    free_local_port()));

    kelm::system::ProcessOptions dns;
    dns.args = {"/usr/bin/pebble-challtestsrv", "-dns01", fmt::format("127.0.0.1:{}", dns_port), "-http01", "",
                "-https01", "", "-tlsalpn01", "", "-defaultIPv6", "", "-management",
                fmt::format("127.0.0.1:{}", free_local_port())};
    dns.stdout_mode = kelm::system::Stdio::null;
    dns_.emplace(std::move(dns));

    kelm::system::ProcessOptions pebble;
    pebble.args = {"/usr/bin/pebble", "-config", (dir / "pebble.json").string(), "-dnsserver",
                   fmt::format("127.0.0.1:{}", dns_port)};
    // Starts from a copy of the current environment, so the variables below are added to it and
    // don't replace it.
    pebble.env = kelm::system::current_environment();
    // No random waits before validating, every nonce good, and a fresh validation for every order.
    pebble.env->insert_or_assign("PEBBLE_VA_NOSLEEP", "1");
    pebble.env->insert_or_assign("PEBBLE_WFE_NONCEREJECT", "0");
    pebble.env->insert_or_assign("PEBBLE_AUTHZREUSE", "0");
    pebble.stdout_mode = kelm::system::Stdio::null;
    pebble_.emplace(std::move(pebble));

    const auto both_listen = [&] {
      return kelm::testing::accepts_local_connections(port) && kelm::testing::accepts_local_connections(dns_port);
    };
    // Waits until both ports accept connections, at most 1500 pauses of 20 ms, so about 30 seconds
    // plus the time of the probes. It stops at once when either process has ended.
    for (int attempt = 0; attempt < 1500 && !both_listen(); ++attempt) {
      if (pebble_->poll() || dns_->poll()) FAIL() << "pebble ended at start";
      ::usleep(20000);
    }
    use_authority(fmt::format("https://127.0.0.1:{}/dir", port));
    settings_.ca_file = (dir / "cert.pem").string();
  }

  // Empty until SetUp starts the processes, so a skipped test has none. Members go in reverse
  // order: pebble first, then the name server it asks, and only then the base class's folder with
  // their files.
  std::optional<kelm::system::Popen> dns_;
  std::optional<kelm::system::Popen> pebble_;
};

TEST_F(AcmeTest, NewAccountStoredAccountAndItsRepairs) {
  // A fresh system: account key and registration are made, both 0600; the chain ends in the root.
  const auto chain = request_certificate();
  // The issued certificate, the local intermediate and the built-in root.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(kelm::ssl::common_name(chain[0].get()), "cs.example.org");
  EXPECT_EQ(X509_cmp(chain[1].get(), server_.intermediate()), 0);
  EXPECT_EQ(kelm::ssl::common_name(chain[2].get()), "ISRG Root X1");
  EXPECT_EQ(mode_of(account_dir() / "private_key.json"), 0600u);
  EXPECT_EQ(mode_of(account_dir() / "regr.json"), 0600u);
  EXPECT_EQ(server_.new_accounts(), 1);
  const std::string uri = regr_uri();
  const Value account_key = kelm::types::json_decode(kelm::testing::read_file(account_dir() / "private_key.json"));
  EXPECT_EQ(EVP_PKEY_get_bits(rsa_from_jwk(account_key.as_map()).get()), 1024);
  EXPECT_EQ(AcmeSettings{}.account_key_bits, 2048);

  // The stored account is used again.
  request_certificate();
  EXPECT_EQ(server_.new_accounts(), 1);

  // Registration lost: the authority names the account of the key, which is stored again.
  fs::remove(account_dir() / "regr.json");
  request_certificate();
  EXPECT_EQ(server_.new_accounts(), 1);
  EXPECT_EQ(regr_uri(), uri);

  // Key lost: the registration goes too, and a new account is made.
  fs::remove(account_dir() / "private_key.json");
  request_certificate();
  EXPECT_EQ(server_.new_accounts(), 2);
  EXPECT_NE(regr_uri(), uri);

  // Another directory host keeps an account folder of its own.
  settings_.directory_url = "http://localhost:" + server_.base().substr(server_.base().rfind(':') + 1) + "/directory";
  request_certificate();
  EXPECT_EQ(server_.new_accounts(), 3);
  EXPECT_TRUE(fs::exists(dir_.path() / "accounts" / "localhost" / "private_key.json"));
}

TEST_F(AcmeTest, FailuresAsOneTable) {
  struct Case {
    LocalAcmeServer::Mode mode;
    const char* ending;
  };
  // Matters for the never_finalized case, which has to run into the deadline: 1.5 seconds leaves
  // room for some polls at 100 ms without the default wait of 90 seconds.
  settings_.challenge_timeout = std::chrono::milliseconds(1500);
  const std::vector<Case> cases = {
      {LocalAcmeServer::Mode::dns_only, "HTTP-01 challenge was not offered by the CA server."},
      {LocalAcmeServer::Mode::unreachable_responder, "Fetching the challenge failed: "},
      {LocalAcmeServer::Mode::never_finalized, "Timed out waiting for the ACME order to be finalized"},
  };
  for (const Case& c : cases) {
    server_.set_mode(c.mode);
    const std::string text = failure();
    EXPECT_THAT(text, ::testing::StartsWith("Failed to perform Let's Encrypt certificate signing request: "));
    // Searched for anywhere in the text, because the message of the unreachable responder goes on
    // with what curl reported.
    EXPECT_THAT(text, HasSubstr(c.ending));
  }
}

TEST_F(PebbleAcmeTest, AccountsAndIssuance) {
  // A new account; the chain is the certificate, pebble's intermediate and the built-in root.
  const auto chain = request_certificate();
  // Only a lower bound, so the root is looked up at the back of the chain and not at a fixed
  // index.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(X509_check_host(chain[0].get(), "cs.example.org", 0, 0, nullptr), 1);
  EXPECT_THAT(kelm::ssl::common_name(chain[1].get()), ::testing::StartsWith("Pebble Intermediate CA"));
  EXPECT_EQ(kelm::ssl::common_name(chain.back().get()), "ISRG Root X1");
  EXPECT_EQ(mode_of(account_dir() / "private_key.json"), 0600u);
  EXPECT_EQ(mode_of(account_dir() / "regr.json"), 0600u);
  const std::string uri = regr_uri();

  // The stored account is used again.
  request_certificate();
  EXPECT_EQ(regr_uri(), uri);
  // Registration lost: the authority answers that the key's account exists, and names it.
  fs::remove(account_dir() / "regr.json");
  request_certificate();
  EXPECT_EQ(regr_uri(), uri);
  // Account key lost: a new account.
  fs::remove(account_dir() / "private_key.json");
  request_certificate();
  EXPECT_NE(regr_uri(), uri);
}

TEST_F(PebbleAcmeTest, FailedValidationAndPassedDeadline) {
  // The responder listens where pebble does not look: the order becomes invalid with its reason.
  const int responder = settings_.responder_port;
  // Pebble was configured with the old port at its start, so moving only the client's responder
  // makes the validation fail.
  settings_.responder_port = static_cast<std::uint16_t>(free_local_port());
  const std::string refused = failure();
  EXPECT_THAT(refused, ::testing::StartsWith("Failed to perform Let's Encrypt certificate signing request: "));
  // The failure must come from the order turning invalid, not from waiting until the deadline.
  EXPECT_THAT(refused, ::testing::Not(HasSubstr("Timed out")));
  EXPECT_THAT(refused, HasSubstr("127.0.0.1"));

  settings_.responder_port = static_cast<std::uint16_t>(responder);
  // With the right port back, a deadline of zero has passed at once, so only the timeout can be
  // the reason now.
  settings_.challenge_timeout = std::chrono::milliseconds(0);
  EXPECT_THAT(failure(), EndsWith("Timed out waiting for the ACME order to be finalized"));
}

TEST_F(AcmeTest, JsonWebKeysAndAnswers) {
  const auto key = kelm::ssl::generate_rsa_key(1024);
  const auto back = rsa_from_jwk(rsa_to_jwk(key.get(), true));
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
  EXPECT_EQ(jwk_thumbprint(back.get()), jwk_thumbprint(key.get()));
  EXPECT_EQ(base64url_decode(base64url("\xfb\xff")), "\xfb\xff");
  // The bits 11111011 11111111 split into 62, 63 and, padded with two zero bits, 60: "-", "_" and
  // "8". This covers both characters that differ from plain base64, and the missing "=" at the
  // end.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  // A status alone is not enough: an order without its authorisations and finalize URL is refused.
  EXPECT_THROW(parse_order(R"({"status":"pending"})"), std::runtime_error);
  EXPECT_THROW(parse_directory("[]"), std::runtime_error);
  EXPECT_EQ(problem_text(R"({"type":"urn:x","detail":"went wrong"})"), "went wrong");
  EXPECT_EQ(problem_text("plain"), "plain");
}

TEST_F(AcmeTest, ServerCertificateOfTypeLetsencrypt) {
  ssl::CaSettings ca;
  ca.ca_cert_file = (dir_.path() / "ssl" / "kelm-ca-cert.pem").string();
  ca.ca_key_file = (dir_.path() / "ssl" / "kelm-ca-key.pem").string();
  ca.server_cert_file = (dir_.path() / "ssl" / "cert.pem").string();
  ca.server_key_file = (dir_.path() / "ssl" / "key.pem").string();
  ssl::SslSetup setup;
  setup.ca = std::make_shared<ssl::CaCertCache>(ca);
  setup.server.server_cert_type = "letsencrypt";
  setup.server.server_cn = "cs.example.org";
  setup.server.key_bits = 2048;
  setup.server.service_url = "https://old.example.org:4447/x";
  std::string stored_url;
  setup.server.store_service_url = [&stored_url](const std::string& url) { stored_url = url; };
  // Sends the certificate setup to the local authority through this fixture's settings, in place
  // of a call to the real service.
  setup.server.perform_certificate_signing_request = [this](X509_REQ* request, const std::string& contact) {
    return perform_certificate_signing_request(settings_, request, contact);
  };
  ASSERT_TRUE(ssl::setup_server_cert(setup));
  EXPECT_EQ(kelm::ssl::common_name(ssl::load_local_server_cert(setup).get()), "cs.example.org");
  // The chain's CA certificates join the CA file.
  const auto ca_certs = ssl::load_certs(ca.ca_cert_file);
  // Of the three certificates in the chain, the server's own goes to its own file, which leaves
  // the intermediate and the built-in root, in that order.
  ASSERT_EQ(ca_certs.size(), 2u);
  EXPECT_EQ(kelm::ssl::common_name(ca_certs[0].get()), "Local ACME Intermediate");
  EXPECT_EQ(kelm::ssl::common_name(ca_certs[1].get()), "ISRG Root X1");
  // Only the host is replaced by the server's common name; scheme, port 4447 and path "/x" are
  // kept.
  EXPECT_EQ(stored_url, "https://cs.example.org:4447/x");
}

}  // namespace
}  // namespace vozarerid::letsencrypt
