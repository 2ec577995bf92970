// Issuing 200 server certificates for one pre-made 4096-bit key (and its signing request) with a
// pre-made 4096-bit CA, in process, beside `openssl x509 -req -CA ... -extfile ...` issuing the
// same certificates, one process each. Both print their rate (certificates per second); the ratio
// line compares the times of one batch.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/ssl/issuing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kCertificates = 200;

struct Material {
  fs::path dir;
  kelm::ssl::IssuedCertificate ca;
  kelm::ssl::IssuedSigningRequest request;
};

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) std::abort();
}

Material& material() {
  static Material made = [] {
    Material m;
    std::string pattern = (fs::temp_directory_path() / "bench-certificates-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m.dir = pattern;
    m.ca = kelm::ssl::create_ca(kelm::types::Map{{"CN", "bench CA"}, {"O", "jov"}}, 730);
    m.request = kelm::ssl::create_server_cert_signing_request(
        kelm::types::Map{{"CN", "server.example.org"}, {"O", "jov"}}, {"192.0.2.1", "::1"},
        {"server.example.org", "localhost"});
    write(m.dir / "ca-cert.pem", kelm::ssl::as_pem(m.ca.certificate.get()));
    write(m.dir / "ca-key.pem", kelm::ssl::as_pem(m.ca.key.get()));
    write(m.dir / "request.pem", kelm::ssl::as_pem(m.request.request.get()));
    // The extensions that the toolkit gives a server certificate.
    write(m.dir / "ext.cnf",
          "[server]\n"
          "subjectKeyIdentifier = hash\n"
          "authorityKeyIdentifier = keyid\n"
          "basicConstraints = critical, CA:FALSE\n"
          "keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment\n"
          "extendedKeyUsage = serverAuth, clientAuth, codeSigning, emailProtection\n"
          "subjectAltName = DNS:localhost, DNS:server.example.org, IP:192.0.2.1, IP:::1\n");
    return m;
  }();
  return made;
}

void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The program's remarks ("Certificate request self-signature ok") go to /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) std::abort();
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void issue_toolkit(benchmark::State& state) {
  Material& m = material();
  for (auto _ : state) {
    for (int i = 0; i < kCertificates; ++i) {
      EVP_PKEY_up_ref(m.request.key.get());
      const auto issued = kelm::ssl::create_server_cert(
          kelm::types::Map{{"CN", "server.example.org"}, {"O", "jov"}}, 90, {"192.0.2.1", "::1"},
          {"server.example.org", "localhost"}, m.ca.key.get(), m.ca.certificate.get(),
          kelm::ssl::PrivateKey(m.request.key.get()));
      // The PEM text is what a caller stores or sends.
      benchmark::DoNotOptimize(kelm::ssl::as_pem(issued.certificate.get()));
    }
  }
  state.counters["certs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCertificates, benchmark::Counter::kIsRate);
}

void issue_openssl_program(benchmark::State& state) {
  Material& m = material();
  const std::string out = (m.dir / "issued.pem").string();
  for (auto _ : state) {
    for (int i = 0; i < kCertificates; ++i) {
      // Without -set_serial the program draws a random serial number, as the toolkit does.
      run({"openssl", "x509", "-req", "-in", (m.dir / "request.pem").string(), "-CA", (m.dir / "ca-cert.pem").string(),
           "-CAkey", (m.dir / "ca-key.pem").string(), "-days", "90", "-sha256", "-extfile", (m.dir / "ext.cnf").string(),
           "-extensions", "server", "-out", out});
    }
  }
  state.counters["certs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCertificates, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  const auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  };
  reg("certificates/toolkit", issue_toolkit);
  reg("certificates/openssl_x509_req", issue_openssl_program);

  vozarerid::bench::RatioReporter reporter;
  // Aim: at least twice the rate of the openssl program.
  reporter.compare("200 server certificates", "certificates/toolkit", "certificates/openssl_x509_req", 2.0);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(material().dir, ignored);
  return rc;
}
