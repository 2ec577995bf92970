// One JSON-RPC call through ServiceClient::jsonrpc (MessagePack and lz4, as with a current
// server), beside a bare libcurl POST of the same encoded body to the same server on a reused
// connection, in one run. The server is the daemon's HTTPS layer in this process with a /rpc route
// that decodes the call and answers it, so both sides pay the same server work. Prints calls per
// second and their ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "bench/ratio_reporter.hpp"
#include "common/client/service_client.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"
#include "common/ssl/issuing.hpp"

namespace {

namespace asio = boost::asio;
using namespace vozarerid;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Measures the same host_getObjects call through ServiceClient and through a plain curl handle.
// The first use of server() creates a test CA and a server certificate, then starts the HTTPS
// server on its own thread; both benchmarks take its URL and CA file from there. Each sends these
// parameters and gets a one-object list back from the /rpc route. main names the pair to the
// reporter, then runs them.
const Value& call_params() {
  static const Value params(List{Value(List{Value("id"), Value("type")}), Value(Map{{"type", "KelmClient"}})});
  return params;
}

// The HTTPS server with its /rpc route, running on a thread of its own for the whole program.
struct Server {
  Server() {
    ca = kelm::testing::make_test_ca("bench CA");
    auto issued = kelm::ssl::create_server_cert(Map{{"CN", "localhost"}}, 1, {"127.0.0.1"}, {"localhost"}, ca.key.get(),
                                          ca.cert.get(), nullptr, 2048);
    kelm::testing::write_file(dir / "key.pem", kelm::ssl::as_pem(issued.key.get()));
    kelm::testing::write_file(dir / "cert.pem", kelm::ssl::as_pem(issued.certificate.get()));
    kelm::testing::write_file(dir / "ca.pem", ca.pem());
    app.add_route("/rpc", [](application::Request& request,
                             application::Responder& responder) -> asio::awaitable<void> {
      application::Response response;
      response.headers.set("Server", "vozarerid 4.3.55.1 (bench)");
      if (request.method == "POST") {
        const Value call = kelm::utils::msgpack_decode(kelm::utils::decompress_data(request.body, "lz4"));
        // The reply repeats the id of the call, as JSON-RPC requires. Requests other than POST
        // skip this branch and get an empty body.
        const Value reply(Map{{"jsonrpc", "2.0"}, {"id", call.as_map().at("id")},
                              {"result", List{Value(Map{{"type", "KelmClient"}, {"id", "client.bench.local"}})}}});
        response.body = kelm::utils::compress_data(kelm::utils::msgpack_encode(reply), "lz4");
        response.headers.set("Content-Type", "application/msgpack");
        response.headers.set("Content-Encoding", "lz4");
      }
      co_await responder.send(std::move(response));
    });
    http::HttpServerSettings settings;
    // The settings refer to the key and certificate by path, so the files are written before the
    // server is built.
    settings.tls = http::TlsSettings{dir / "key.pem", "", dir / "cert.pem", "", "", false};
    settings.keep_alive_timeout = 60;
    server = std::make_unique<http::HttpServer>(loop, app, settings);
    // Port 0 lets the kernel choose a free port, so the URL can only be put together after this.
    server->listen(http::bind_listening_socket("127.0.0.1", 0, 64));
    url = "https://127.0.0.1:" + std::to_string(server->port());
    thread = std::thread([this] {
      // Keeps run() from returning while the loop has nothing to do; it therefore takes the stop()
      // in the destructor to end the thread.
      auto guard = asio::make_work_guard(loop);
      loop.run();
    });
  }
  ~Server() {
    loop.stop();
    // The thread must have left the loop before the members are destroyed. They go in reverse
    // order of declaration, so server goes before the app and loop it was built with.
    thread.join();
  }

  kelm::testing::TempDir dir;
  kelm::testing::TestCa ca;
  asio::io_context loop;
  application::VozareridApp app;
  std::unique_ptr<http::HttpServer> server;
  std::string url;
  std::thread thread;
};

Server& server() {
  static Server instance;
  return instance;
}

void BM_ServiceClientJsonrpc(benchmark::State& state) {
  kelm::client::ServiceClientOptions options;
  options.address = {server().url};
  options.ca_cert_file = server().dir / "ca.pem";
  options.maker_ca_cert_file = server().dir / "ca.pem";
  kelm::client::ServiceClient client(options);
  // Connecting comes before the timed loop and is not counted in the calls.
  client.connect();
  for (auto _ : state) benchmark::DoNotOptimize(client.jsonrpc("host_getObjects", call_params()));
  state.SetItemsProcessed(state.iterations());
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  // curl may deliver one answer in several pieces, hence the append. Returning anything but the
  // full byte count would make curl abort the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
  const Value rpc(Map{{"jsonrpc", "2.0"}, {"id", "5bb1c0a4-4c7b-4f5e-9a57-1d3b1d0f0c11"}, {"method", "host_getObjects"},
                      {"params", call_params()}});
  // Encoded once, outside the timed loop; decoding the answer is inside it.
  const std::string body = kelm::utils::compress_data(kelm::utils::msgpack_encode(rpc), "lz4");
  const std::string url = server().url + "/rpc";
  const std::string ca_file = server().dir / "ca.pem";
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  // Accept-Encoding is set as a plain header, so curl hands over the lz4 body undecoded. "Expect:"
  // without a value stops curl from sending that header and waiting for a 100 Continue.
  for (const char* line : {"Content-Type: application/msgpack", "Accept: application/msgpack",
                           "Content-Encoding: lz4", "Accept-Encoding: lz4", "Expect:"}) {
    headers = curl_slist_append(headers, line);
  }
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer, so body must outlive the last request. The size is given
  // explicitly because the binary data may contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // The same handle serves every iteration, which lets curl reuse the connection; answer is
  // emptied first because collect only appends.
  for (auto _ : state) {
    answer.clear();
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(kelm::utils::msgpack_decode(kelm::utils::decompress_data(answer, "lz4")));
  }
  state.SetItemsProcessed(state.iterations());
  // curl does not copy the header list, so it is freed only after the last request.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_ServiceClientJsonrpc)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareCurlPost)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("service_client_jsonrpc", "BM_ServiceClientJsonrpc", "BM_BareCurlPost", 0.8);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
