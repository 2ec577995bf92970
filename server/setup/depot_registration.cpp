/*
 * Runs the registration as two loops: setup_depotserver repeats the questions and login_to_service
 * until a client is connected, then repeats register_at_configserver over that same client until
 * it returns. Answers come from the console through Dialogue or from the unattended map, and both
 * feed the same steps. An ordinary exception leads to another round when interactive and is
 * rethrown when unattended, whereas Interrupted leaves both loops and gives false. On the way the
 * host object is created on the service first, then the certificates are taken over, and the
 * entries of the global configuration are set last, after the depot has been read back.
 */
#include "server/setup/depot_registration.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/client/service_address.hpp"
#include "common/client/service_client.hpp"
#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/objects/transport.hpp"
#include "common/ssl/certificates.hpp"
#include "common/system/hostnames.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::setup {

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& registration_log() { return kelm::logging::get_logger("vozarerid.setup"); }

// Presence alone is checked, so an empty description passes; an empty configserver is refused
// later, where the address is read.
constexpr std::string_view kRequiredKeys[] = {"configserver", "depot_id", "description", "username", "password"};

// A question that the administrator ended (end of input) leaves the registration.
struct Interrupted {};

// Turns an ended input into Interrupted. Without that, a closed terminal would go on answering
// with the defaults and the retry loops would not end. It holds a reference, so a console passed
// in must outlive the dialogue.
class Dialogue {
 public:
  explicit Dialogue(kelm::logging::Console* console) : console_(console != nullptr ? *console : standard()) {}

  std::string ask(std::string_view question, std::string_view default_value = {}, bool hidden = false) {
    std::string answer = console_.prompt(question, default_value, hidden);
    // Both conditions are needed: a last answer such as "y" that arrives together with the end of
    // input differs from the default "" and still counts. Only an ended input that yields nothing
    // but the default is an interruption.
    if (console_.input_ended() && answer == default_value) throw Interrupted{};
    return answer;
  }
  bool confirm(std::string_view question) {
    // Blanks and case are ignored, so " Yes " is accepted, while an empty answer or anything else
    // means no.
    const std::string answer = kelm::utils::to_lower(kelm::utils::trim(ask(fmt::format("{} [y/n]", question))));
    return answer == "y" || answer == "yes";
  }
  void print(std::string_view markup) { console_.print(markup); }

 private:
  static kelm::logging::Console& standard() {
    // Built at the first use and then shared by the dialogues that were given no console.
    static kelm::logging::Console console;
    return console;
  }
  kelm::logging::Console& console_;
};

// A missing key and a null both read as empty text, which lets callers test for "not set" with
// empty() alone. Values that are no strings come back in their repr form.
std::string map_text(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  return value == nullptr || value->is_null() ? std::string() : value->is_string() ? value->as_string()
                                                                                    : kelm::types::repr(*value);
}

// The certificate the server presents, read by a handshake that sends nothing else.
std::string read_server_fingerprint(const std::string& base_url) {
  const auto address = kelm::client::normalize_service_address(base_url);
  const std::string host = kelm::client::bare_host(address);
  // No verify mode is set, and an OpenSSL client context then completes the handshake with an
  // untrusted certificate as well. This is needed here, because the certificate that failed
  // verification is the one to be fingerprinted.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) throw std::runtime_error("Failed to create a TLS context");
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(context.get()), BIO_free_all);
  if (!bio) throw std::runtime_error("Failed to create a TLS connection");
  // An IPv6 address needs brackets to keep its colons apart from the port: host "::1" with port
  // 4447 becomes "[::1]:4447", a plain name becomes "name:4447".
  const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(address.port);
  BIO_set_conn_hostname(bio.get(), target.c_str());
  SSL* ssl = nullptr;
  // The pointer is borrowed from the BIO chain and is freed with it, so it gets no owner of its
  // own.
  BIO_get_ssl(bio.get(), &ssl);
  // Sent as SNI, so that a server holding several certificates presents the one for this name.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  if (BIO_do_connect(bio.get()) <= 0 || BIO_do_handshake(bio.get()) <= 0) {
    throw kelm::exceptions::KelmServiceConnectionError(fmt::format("Failed to connect to {}", base_url));
  }
  // The get1 form hands over a reference of its own, which X509_free has to give back.
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (!cert) throw kelm::exceptions::KelmServiceConnectionError(fmt::format("No certificate from {}", base_url));
  return kelm::ssl::sha256_fingerprint(cert.get());
}

// Linux lets only root read this file. A failure goes up to register_at_configserver, which
// tolerates it in an interactive run.
std::string read_product_uuid() {
  return kelm::system::read_text_file(kelm::utils::fixed_path("/sys/class/dmi/id/product_uuid"));
}

// Prepares a client without connecting it. The verify mode goes in through the options, so
// login_to_service builds a second client when it has to change the mode.
std::shared_ptr<kelm::client::ServiceClient> make_client(const std::string& address, const std::string& user,
                                                         const std::string& password, const std::string& ca_cert_file,
                                                         bool accept_all) {
  kelm::client::ServiceClientOptions options;
  options.address = {address};
  options.username = user;
  options.password = password;
  options.user_agent = "vozarerid setup";
  // The CA file receives the configuration server's CA certificates; while it is missing the
  // verifying login trusts the system's store.
  if (!ca_cert_file.empty()) options.ca_cert_file = ca_cert_file;
  options.verify = {accept_all ? "accept_all" : "strict_check"};
  return std::make_shared<kelm::client::ServiceClient>(std::move(options));
}

// Logs in, verifying the server first; the fallback without verification shows the server's
// fingerprint and asks before the password goes out. None: the administrator declined.
std::shared_ptr<kelm::client::ServiceClient> login_to_service(const DepotRegistration& registration, Dialogue& dialogue,
                                                     bool unattended, const std::string& address,
                                                     const std::string& user, const std::string& password) {
  auto client = make_client(address, user, password, registration.ca_cert_file, false);
  dialogue.print(fmt::format("[bold]Connecting to service '{}'[/bold]", kelm::logging::escape_markup(client->base_url())));
  try {
    client->connect();
    // Only a verification error is caught below. Any other failure of connect goes up to the
    // caller and does not open the second attempt.
    return client;
  } catch (const kelm::exceptions::KelmServiceVerificationError& error) {
    client->stop();
    const std::string fingerprint = registration.server_fingerprint ? registration.server_fingerprint(client->base_url())
                                                                    : read_server_fingerprint(client->base_url());
    const std::string warning = fmt::format(
        "The certificate of '{}' could not be verified ({}). Its SHA-256 fingerprint is {}.", client->base_url(),
        error.what(), fingerprint);
    // Logged in both modes; for an unattended run this entry is the only notice, since nothing is
    // printed or asked.
    registration_log().warning("{}", warning);
    if (!unattended) {
      dialogue.print(fmt::format("[bold][red]{}[/red][/bold]", kelm::logging::escape_markup(warning)));
      // The null client tells setup_depotserver that the administrator declined, which ends the
      // registration, unlike an exception, which starts a new round.
      if (!dialogue.confirm("Continue?")) return nullptr;
    }
  }
  client = make_client(address, user, password, registration.ca_cert_file, true);
  client->connect();
  return client;
}

// With create_objects off the results stay plain maps and lists, which the is_map and as_map calls
// of register_at_configserver rely on. The parameters are positional; in the getObjects calls the
// filter is the second one.
Value call_rpc(kelm::client::ServiceClient& client, const std::string& method, List params) {
  kelm::client::JsonRpcOptions options;
  options.create_objects = false;
  return kelm::objects::to_value(client.jsonrpc(method, kelm::objects::ObjectValue(std::move(params)), options));
}

// The depot as the configuration server then holds it; false when the administrator declined to
// convert a host of another type.
bool register_at_configserver(const DepotRegistration& registration, Dialogue& dialogue, const std::optional<Map>& unattended,
                    kelm::client::ServiceClient& client) {
  auto& global = *registration.global;
  std::string depot_id = kelm::types::forceHostId(Value(global.get_text("host", "id")));
  // The id from the global configuration is only the proposal. The answer goes through forceHostId
  // again, so the later calls and the stored entry use the same converted form.
  const std::string answer_id = unattended ? map_text(*unattended, "depot_id") : dialogue.ask("Enter ID of the depot", depot_id);
  depot_id = kelm::types::forceHostId(Value(answer_id));

  Map depot{{"id", depot_id}, {"type", "KelmDepotserver"}};
  const Value existing = call_rpc(client, "host_getObjects", List{List{}, Map{{"id", depot_id}}});
  if (existing.is_list() && !existing.as_list().empty() && existing.as_list().front().is_map()) {
    // The existing object replaces the bare one as a whole, so its other fields survive the
    // registration and its description and remote URLs serve as defaults.
    depot = existing.as_list().front().as_map();
    const std::string type = map_text(depot, "type");
    if (type != "KelmDepotserver") {
      // An unattended run converts the host without asking. A refusal returns false instead of
      // throwing, so the retry loop does not ask again.
      if (!unattended &&
          !dialogue.confirm(fmt::format("[bold][red]Host {} already exists, but is a '{}', continue?[/red][/bold]",
                                        depot_id, kelm::logging::escape_markup(type)))) {
        return false;
      }
      depot.insert_or_assign("type", "KelmDepotserver");
    }
  }
  depot.insert_or_assign("isMasterDepot", true);
  // Interactively the present description is offered and an empty input can keep it; unattended,
  // the configured text replaces it.
  const std::string description =
      unattended ? map_text(*unattended, "description")
                 : dialogue.ask("Enter a description for the depot", map_text(depot, "description"));
  depot.insert_or_assign("description", description);

  // A host without a qualified name of its own is reached by the depot's id, which is one.
  std::string host = registration.fqdn.value_or("");
  if (host.empty()) {
    try {
      host = kelm::system::get_fqdn();
    } catch (const std::exception& error) {
      registration_log().debug("Using the depot id as host name: {}", error.what());
      host = depot_id;
    }
  }
  const auto keep_or = [&](std::string_view key, std::string fallback) {
    const std::string current = map_text(depot, key);
    depot.insert_or_assign(std::string(key), current.empty() ? std::move(fallback) : current);
  };
  // The three local URLs are fixed paths on this machine and are overwritten, whereas the remote
  // ones go through keep_or because they may have been adapted.
  depot.insert_or_assign("depotLocalUrl", "file:///var/lib/kelm/depot");
  keep_or("depotRemoteUrl", fmt::format("smb://{}/kelm_depot", host));
  keep_or("depotWebdavUrl", fmt::format("webdavs://{}:4447/depot", host));
  depot.insert_or_assign("repositoryLocalUrl", "file:///var/lib/kelm/repository");
  keep_or("repositoryRemoteUrl", fmt::format("webdavs://{}:4447/repository", host));
  depot.insert_or_assign("workbenchLocalUrl", "file:///var/lib/kelm/workbench");
  keep_or("workbenchRemoteUrl", fmt::format("smb://{}/kelm_workbench", host));
  try {
    depot.insert_or_assign("systemUUID",
                           canonical_uuid(registration.read_system_uuid ? registration.read_system_uuid() : read_product_uuid()));
  } catch (const std::exception& error) {
    // When the read or the conversion throws, nothing has been assigned yet, so an interactive
    // registration goes on with the systemUUID the host had before, if any.
    if (unattended) throw;
    registration_log().debug("No system UUID: {}", error.what());
  }

  dialogue.print("[bold]Registering depot[/bold]");
  // Sent for new and existing hosts alike, with the complete object. It must come before the
  // certificate request below, which refers to the depot by its id.
  call_rpc(client, "host_createObjects", List{List{depot}});
  if (!registration.ca_cert_file.empty()) {
    // The directory has to exist before fetch_ca_certs stores the certificates in the CA file.
    std::filesystem::create_directories(std::filesystem::path(registration.ca_cert_file).parent_path());
  }
  client.fetch_ca_certs(false, true);
  registration.store_server_cert(call_rpc(client, "host_getTLSCertificate", List{depot_id}).as_string());
  dialogue.print("[bold][green]Depot succesfully registered[/green][/bold]");

  // The object built above for a new host contains no kelmHostKey, so the depot is read back to
  // learn the key that the service holds for it.
  const Value stored = call_rpc(client, "host_getObjects", List{List{}, Map{{"id", depot_id}}});
  if (!stored.is_list() || stored.as_list().empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Depot '{}' not found after its registration", depot_id));
  }
  global.set("host", "server-role", Value("depotserver"));
  global.set("host", "id", Value(depot_id));
  global.set("host", "key", Value(map_text(stored.as_list().front().as_map(), "kelmHostKey")));
  // The client's base URL is stored, not the address as typed. A later run reads the same entry to
  // propose an address.
  global.set("service", "url", Value(client.base_url()), true);

  // Adds the new depot to the values that clientconfig.depot.id may take. Without that config
  // object the step is skipped.
  const Value configs = call_rpc(client, "config_getObjects", List{List{}, Map{{"id", "clientconfig.depot.id"}}});
  if (configs.is_list() && !configs.as_list().empty() && configs.as_list().front().is_map()) {
    Map config = configs.as_list().front().as_map();
    List possible = config.contains("possibleValues") && config.at("possibleValues").is_list()
                        ? config.at("possibleValues").as_list()
                        : List{};
    // Registering the same depot again must not add its id twice, and it then needs no update
    // either. Otherwise ["a.example.org"] becomes ["a.example.org", "b.example.org"], and the
    // config goes back with its other fields unchanged.
    if (std::find(possible.begin(), possible.end(), Value(depot_id)) == possible.end()) {
      possible.push_back(Value(depot_id));
      config.insert_or_assign("possibleValues", possible);
      call_rpc(client, "config_updateObjects", List{List{config}});
    }
  }
  return true;
}

}  // namespace

// Works on a copy, because the caller's map still has to supply the real password for the login. A
// map without a password gets no such entry.
std::string masked_configuration(const Map& configuration) {
  Map shown = configuration;
  if (shown.contains("password")) shown.insert_or_assign("password", "***secret***");
  return kelm::types::json_encode(Value(shown));
}

std::string proposed_address(const std::string& service_url) {
  if (service_url.empty()) return {};
  try {
    const std::string host = kelm::client::bare_host(kelm::client::normalize_service_address(service_url));
    // A loopback host means this machine itself and says nothing about where another server is.
    if (host == "127.0.0.1" || host == "::1" || host == "0:0:0:0:0:0:0:1" || host == "localhost") return {};
    return host;
  } catch (const std::exception&) {
    return {};
  }
}

// Hyphens are dropped wherever they stand, and exactly 32 hex digits must remain, so empty text is
// refused too. "00112233445566778899AABBCCDDEEFF" becomes "00112233-4455-6677-8899-aabbccddeeff".
std::string canonical_uuid(const std::string& text) {
  std::string hex;
  for (char c : kelm::utils::trim(text)) {
    if (c == '-') continue;
    // The cast matters: the character functions are undefined for negative values, which a plain
    // char above 127 may have.
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw kelm::exceptions::ValueError(fmt::format("Invalid UUID '{}'", text));
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) throw kelm::exceptions::ValueError(fmt::format("Invalid UUID '{}'", text));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

bool setup_depotserver(const DepotRegistration& registration, bool interactive, const std::optional<Map>& unattended) {
  if (registration.global == nullptr || !registration.store_server_cert) {
    throw std::invalid_argument("Depot registration without global configuration or certificate store");
  }
  Dialogue dialogue(registration.console);
  try {
    std::shared_ptr<kelm::client::ServiceClient> client;
    while (!client) {
      if (!unattended) {
        // This check and the one for missing keys stand outside the inner try, so they leave the
        // function at once instead of starting another round.
        if (!interactive) throw kelm::exceptions::ValueError("Interactive setup or unattended configuration required");
        // Asked again after each failed login, which gives the administrator a way out of the
        // loop.
        if (!dialogue.confirm("Do you want to register this server as a depotserver?")) return false;
      } else {
        dialogue.print(fmt::format("Registering server as depotserver with unattended configuration '{}'",
                                   kelm::logging::escape_markup(masked_configuration(*unattended))));
        for (std::string_view key : kRequiredKeys) {
          if (!unattended->contains(key)) {
            throw kelm::exceptions::ValueError(
                fmt::format("Missing unattended configuration '{}' in {}", key, masked_configuration(*unattended)));
          }
        }
      }
      try {
        const std::string proposed = proposed_address(registration.global->get_text("service", "url"));
        const std::string address = unattended ? map_text(*unattended, "configserver")
                                               : dialogue.ask("Enter KELM server address or service url", proposed);
        if (address.empty()) throw kelm::exceptions::ValueError("Invalid address ''");
        const std::string user = unattended ? map_text(*unattended, "username")
                                            : dialogue.ask("Enter username for service connection", "");
        const std::string password =
            unattended ? map_text(*unattended, "password") : dialogue.ask(fmt::format("Enter password for '{}'", user), {}, true);
        // Registered before the login, so that log messages written while connecting already have
        // the password masked.
        if (!password.empty()) kelm::logging::secret_filter().add_secrets({password});
        client = login_to_service(registration, dialogue, unattended.has_value(), address, user, password);
        if (!client) return false;
        dialogue.print(fmt::format("[bold][green]Connected to service as '{}'[/green][/bold]", kelm::logging::escape_markup(user)));
      } catch (const Interrupted&) {
        // Passed on to the outer handler; an ended input must not be treated as a failed login.
        throw;
      } catch (const std::exception& error) {
        if (unattended) throw;
        dialogue.print(fmt::format("[bold][red]Failed to connect to KELM Service[/red]: {}[/bold]",
                                   kelm::logging::escape_markup(error.what())));
      }
    }
    // Stops the client on every way out of the second loop, be it a return or an exception. Being
    // declared after the shared pointer, it runs while the client still exists.
    struct Stop {
      kelm::client::ServiceClient& client;
      ~Stop() { client.stop(); }
    } stop{*client};
    // A failed registration repeats the depot questions but not the login. A depot created before
    // the failure is then found as an existing host and supplies the defaults.
    while (true) {
      try {
        return register_at_configserver(registration, dialogue, unattended, *client);
      } catch (const Interrupted&) {
        throw;
      } catch (const std::exception& error) {
        dialogue.print(fmt::format("[bold][red]Failed to register depot[/red]: {}[/bold]",
                                   kelm::logging::escape_markup(error.what())));
        // Unlike a failed login, the failure is printed in an unattended run too before it goes
        // up.
        if (unattended) throw;
      }
    }
  } catch (const Interrupted&) {
    // The empty line ends the line on which the unanswered question stands. The result is the same
    // as for a declined registration.
    dialogue.print("");
    return false;
  }
}

}  // namespace vozarerid::setup
