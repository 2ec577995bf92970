// A depot server's forwarded host_getObjects of one host (the depot backend's registry, the
// forwarding handler and the service client) against a configuration-server daemon on loopback,
// beside the same JSON-RPC request sent by a plain libcurl client on a kept-alive connection with
// the depot's session cookie, in one run. Both reach the same daemon, so both pay the same server
// work. Needs the test services (VOZARERID_REDIS_INTERNAL_URL, VOZARERID_MYSQL_INTERNAL_URL).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_mysql.hpp"
#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/client/service_client.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/types/json.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/backend/core/backend.hpp"
#include "server/main/groups/method_groups.hpp"
#include "tests/setup_skips.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vozarerid;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr const char* kDepotId = "depot.bench.local";
constexpr const char* kDepotKey = "fedcba9876543210fedcba9876543210";

// The configuration-server daemon, its database and the depot's connection, for the whole run.
struct Setup {
  Setup() {
    const char* redis_url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
    database = bench::make_bench_database("vozarerid_bench_forward");
    if (redis_url == nullptr || *redis_url == '\0' || !database) {
      std::fprintf(stderr, "bench_forward needs the test services (eval \"$(scripts/test-services start)\")\n");
      std::exit(1);
    }
    {
      backend::mysql::MySQLConnection mysql(*database);
      mysql.connect();
      auto scope = mysql.session();
      scope->execute("REPLACE INTO `HOST` (`hostId`, `type`, `kelmHostKey`) VALUES (:id, 'KelmDepotserver', :key)",
                     {{"id", kDepotId}, {"key", kDepotKey}});
      scope.close();
    }
    const fs::path ssl = dir.path() / "ssl";
    kelm::system::execute({std::string(VOZARERID_SOURCE_DIR) + "/scripts/make-certs", ssl.string(), "localhost"});
    std::ofstream(dir.path() / "kelm.conf")
        << "[host]\nid = \"cs.bench.local\"\nkey = \"0123456789abcdef0123456789abcdef\"\nserver-role = \"configserver\"\n";
    std::ofstream(dir.path() / "vozarerid.conf") << "workers = 1\n";
    fs::permissions(dir.path() / "vozarerid.conf", fs::perms::owner_read | fs::perms::owner_write);
    const std::uint16_t port = bench::free_port();
    const std::string mysql_url = std::getenv("VOZARERID_MYSQL_INTERNAL_URL");
    kelm::system::ProcessOptions options;
    options.args = {VOZARERID_DAEMON, "--log-mode", "local", "--log-level-stderr", "3", "--run-as-user", "",
                    "--node-name", "bench", "--interface", "127.0.0.1", "--port", std::to_string(port),
                    "--redis-internal-url", redis_url, "--redis-prefix", fmt::format("vozarerid-bench-{}", ::getpid()),
                    "--ssl-ca-cert", (ssl / "ca-cert.pem").string(), "--ssl-server-cert",
                    (ssl / "server-cert.pem").string(), "--ssl-server-key", (ssl / "server-key.pem").string(),
                    "--ssl-server-key-passphrase", "", "--mysql-internal-url",
                    mysql_url.substr(0, mysql_url.rfind('/') + 1) + database->database, "--acl-file",
                    std::string(VOZARERID_SOURCE_DIR) + "/data/etc/backendManager/acl.conf", "--extension-config-dir",
                    (dir.path() / "extend.d").string(), "--check-running", "false"};
    const auto skips = vozarerid::e2e::skip_setup_args({"ssl"});
    options.args.insert(options.args.begin() + 1, skips.begin(), skips.end());
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir.path() / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir.path() / "kelm.conf").string();
    options.env = std::move(env);
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::null;
    vozarerid::bench::ServerLayout::get().start_server([&] { daemon.emplace(std::move(options)); });
    url = fmt::format("https://localhost:{}", port);
    ca_file = (ssl / "ca-cert.pem").string();

    kelm::client::ServiceClientOptions client_options;
    client_options.address = {url};
    client_options.username = kDepotId;
    client_options.password = kDepotKey;
    client_options.ca_cert_file = ca_file;
    client_options.maker_ca_cert_file = ca_file;
    client_options.jsonrpc_create_objects = true;
    client = std::make_unique<kelm::client::ServiceClient>(client_options);
    // The workers take a moment to build their backends.
    for (int attempt = 0;; ++attempt) {
      try {
        client->connect();
        break;
      } catch (const std::exception& error) {
        if (attempt == 120) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }

    backend::BackendParts parts;
    parts.groups = vozarerid::main::method_groups();
    parts.mysql = std::make_unique<backend::mysql::MySQLConnection>(backend::mysql::MySQLSettings{});
    parts.configserver = [this](const std::string& method, const List& params, bool keep_maps) {
      kelm::client::JsonRpcOptions rpc_options;
      if (keep_maps) rpc_options.create_objects = false;
      return client->jsonrpc(method, kelm::objects::ObjectValue(Value(params)), rpc_options);
    };
    depot = std::make_unique<backend::Backend>(
        backend::Flavour::unprotected,
        backend::BackendSettings{.server_role = "depotserver", .depot_id = kDepotId,
                                 .acl_file = dir.path() / "acl.conf", .extension_config_dir = dir.path() / "extend.d"},
        std::make_shared<backend::NoEvents>(), std::move(parts));
  }
  ~Setup() {
    depot.reset();
    client.reset();
    if (daemon && !daemon->poll()) {
      daemon->send_signal(SIGTERM);
      daemon->wait_for(kelm::system::Seconds(30));
    }
    bench::drop_bench_database(database.get());
  }

  kelm::utils::TempDir dir = kelm::utils::make_temp_dir(fs::temp_directory_path());
  std::unique_ptr<backend::mysql::MySQLSettings> database;
  std::optional<kelm::system::Popen> daemon;
  std::string url;
  std::string ca_file;
  std::unique_ptr<kelm::client::ServiceClient> client;
  std::unique_ptr<backend::Backend> depot;
};

// Owned by main, which ends the daemon, the client's threads and the depot backend before the
// process exits: a static would be destroyed after the thread-locals and pools its clean-up uses.
Setup* running_setup = nullptr;

Setup& setup() { return *running_setup; }

void BM_ForwardedHostGetObjects(benchmark::State& state) {
  const backend::rpc::MethodRegistry& registry = setup().depot->registry();
  for (auto _ : state) {
    const kelm::objects::ObjectValue hosts = registry.call(vozarerid::backend::acl::CallContext::internal(), "host_getObjects", {}, {{"id", bench::kBenchHostId}});
    if (hosts.objects().size() != 1) {
      state.SkipWithError("host not found");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct AnswerHead {
  // The body is lz4-compressed (the daemon compresses large bodies only).
  bool lz4 = false;
  // "<name>=<value>" of the session cookie the answer set.
  std::string cookie;
};

std::size_t note_head(char* data, std::size_t size, std::size_t count, void* out) {
  auto& head = *static_cast<AnswerHead*>(out);
  const std::string line(data, size * count);
  std::string lower = line;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("http/")) head.lz4 = false;
  if (lower.starts_with("content-encoding:")) head.lz4 = lower.find("lz4") != std::string::npos;
  if (lower.starts_with("set-cookie:")) {
    const std::size_t start = line.find_first_not_of(' ', line.find(':') + 1);
    head.cookie = line.substr(start, line.find(';') - start);
  }
  return size * count;
}

// The request as the service client encodes it for this server (MessagePack and lz4).
void BM_CurlHostGetObjects(benchmark::State& state) {
  const Value rpc(Map{{"jsonrpc", "2.0"}, {"id", "5bb1c0a4-4c7b-4f5e-9a57-1d3b1d0f0c11"}, {"method", "host_getObjects"},
                      {"params", List{Value(), Value(Map{{"id", bench::kBenchHostId}})}}});
  const std::string body = kelm::utils::compress_data(kelm::utils::msgpack_encode(rpc), "lz4");
  const std::string url = setup().url + "/rpc";
  const std::string credentials = fmt::format("{}:{}", kDepotId, kDepotKey);
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: application/msgpack", "Accept: application/msgpack",
                           "Content-Encoding: lz4", "Accept-Encoding: lz4", "Expect:"}) {
    headers = curl_slist_append(headers, line);
  }
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, setup().ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  AnswerHead head;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &note_head);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  // One login with the depot's credentials; then the session cookie alone, as the service client.
  curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.c_str());
  // Without a user agent the daemon keeps no session and sets no cookie.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "vozarerid depotserver bench");
  const bool logged_in = curl_easy_perform(curl) == CURLE_OK && !head.cookie.empty();
  const std::string cookie = head.cookie;
  curl_easy_setopt(curl, CURLOPT_USERPWD, nullptr);
  curl_easy_setopt(curl, CURLOPT_COOKIE, cookie.c_str());
  for (auto _ : state) {
    answer.clear();
    if (!logged_in || curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
    Value reply;
    try {
      reply = kelm::utils::msgpack_decode(head.lz4 ? kelm::utils::decompress_data(answer, "lz4") : answer);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "undecodable answer (%s): %s\n", error.what(), answer.substr(0, 200).c_str());
    }
    const Value* result = reply.is_map() ? reply.as_map().find("result") : nullptr;
    if (result == nullptr || !result->is_list() || result->as_list().size() != 1) {
      state.SkipWithError("host not found");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_ForwardedHostGetObjects)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlHostGetObjects)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  Setup owned;
  running_setup = &owned;
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("forwarded_host_get", "BM_ForwardedHostGetObjects", "BM_CurlHostGetObjects", 0.7);
  const int code = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  running_setup = nullptr;
  return code;
}
