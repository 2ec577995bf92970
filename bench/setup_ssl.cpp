// The certificate pass that the manager runs daily when nothing is due (CA and server certificate
// up to date, 4096-bit keys under their passphrases, host names looked up as the daemon does),
// beside `openssl verify -CAfile` of the same server certificate plus `openssl pkey -check -passin`
// of the same key file, one process each. The ratio line compares the time of one pass with that
// of the two programs together.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/logging/logger.hpp"
#include "common/system/hostnames.hpp"
#include "server/ssl/server_cert.hpp"
#include "server/utils/ip_interfaces.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Material {
  fs::path dir;
  vozarerid::ssl::SslSetup setup;
};

Material& material() {
  static Material made = [] {
    Material m;
    std::string pattern = (fs::temp_directory_path() / "bench-setup-ssl-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m.dir = pattern;
    vozarerid::ssl::CaSettings ca;
    ca.ca_cert_file = (m.dir / "kelm-ca-cert.pem").string();
    ca.ca_key_file = (m.dir / "kelm-ca-key.pem").string();
    ca.server_cert_file = (m.dir / "vozarerid-cert.pem").string();
    ca.server_key_file = (m.dir / "vozarerid-key.pem").string();
    ca.ca_key_passphrase = "bench CA passphrase";
    m.setup.ca = std::make_shared<vozarerid::ssl::CaCertCache>(ca);
    m.setup.ca_setup.domain = "example.org";
    m.setup.server.server_key_passphrase = "bench server passphrase";
    m.setup.server.server_cn = "server.example.org";
    m.setup.server.fqdn = "server.example.org";
    m.setup.server.interface_addresses = [] {
      std::vector<std::string> addresses;
      for (const auto& interface : vozarerid::utils::get_ip_interfaces()) addresses.push_back(interface.ip.text());
      return addresses;
    };
    // The first pass makes CA and server certificate; the measured ones find nothing due.
    if (!vozarerid::ssl::setup_ssl(m.setup) || vozarerid::ssl::setup_ssl(m.setup)) std::abort();
    return m;
  }();
  return made;
}

void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) std::abort();
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void idle_pass(benchmark::State& state) {
  Material& m = material();
  for (auto _ : state) {
    if (vozarerid::ssl::setup_ssl(m.setup)) std::abort();
  }
}

void openssl_programs(benchmark::State& state) {
  Material& m = material();
  const auto& ca = m.setup.ca->settings();
  for (auto _ : state) {
    run({"openssl", "verify", "-CAfile", ca.ca_cert_file, ca.server_cert_file});
    run({"openssl", "pkey", "-check", "-noout", "-in", ca.server_key_file, "-passin",
         "pass:" + *m.setup.server.server_key_passphrase});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The pass logs at info level; the benchmark's console shows the figures only.
  kelm::logging::logger().set_level(kelm::logging::WARNING);
  const auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
  };
  reg("setup_ssl/idle_pass", idle_pass);
  reg("setup_ssl/openssl_verify_and_pkey_check", openssl_programs);

  vozarerid::bench::RatioReporter reporter;
  // Aim: the pass takes at most the time of the two programs.
  reporter.compare("idle certificate pass", "setup_ssl/idle_pass", "setup_ssl/openssl_verify_and_pkey_check", 1.0);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(material().dir, ignored);
  return rc;
}
