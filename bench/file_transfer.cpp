// Raw upload and download of a 256 MiB file through the file-transfer store of the daemon of this
// build (`BenchDaemon`, one worker), beside nginx with its WebDAV module taking the same upload as
// a PUT and serving the same file, with the same certificate and cipher list; curl drives both
// over TLS. Prints both rates and the ratios. Afterwards a 1 GiB upload and its download through
// the daemon, with the worker's peak resident size before and after: the body goes to disk in
// pieces and the download leaves in pieces, so the peak grows by a few pieces only.
//
// The daemon's store is the machine's "/var/lib/kelm/tmp/file-transfer": made when missing and
// removed again at the end when this program made it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/types/json.hpp"
#include "server/filetransfer/file_store.hpp"

namespace {

namespace fs = std::filesystem;
using vozarerid::bench::BenchDaemon;

constexpr std::size_t kFileSize = 256u << 20;
constexpr std::size_t kLargeFileSize = 1u << 30;

struct Setup {
  std::unique_ptr<BenchDaemon> daemon;
  std::unique_ptr<vozarerid::bench::NginxServer> nginx;
  fs::path file;
  fs::path nginx_root;
  // The topmost directory of the store that this program made.
  std::optional<fs::path> made;
  std::string file_id;
  // Every entry uploaded, removed at the end.
  std::vector<std::string> uploaded;
  // The administrator's session: the transfers are measured, not the password checks of logins.
  std::string cookie;
  // The worker's peak resident size before any transfer, in KiB.
  std::size_t first_peak = 0;
  std::string failure;
};

constexpr const char* kUserAgent = "vozarerid bench file_transfer";

Setup& setup() {
  static Setup s;
  return s;
}

void write_file(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
  for (std::size_t written = 0; written < size; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

std::vector<std::string> curl(const Setup& s) {
  return {"curl", "-sS", "--fail", "--cacert", s.daemon->ca_file()};
}

std::string run_curl(std::vector<std::string> args) {
  return kelm::system::execute(args, kelm::system::AllowedExitCodes{0}, kelm::system::Seconds(600)).standard_output;
}

std::string daemon_upload(const fs::path& file) {
  Setup& s = setup();
  auto args = curl(s);
  for (const std::string& arg : {std::string("-A"), std::string(kUserAgent), std::string("-H"), "Cookie: " + s.cookie,
                                 std::string("-T"), file.string(), std::string("-X"), std::string("POST"),
                                 s.daemon->url() + "/file-transfer/raw"}) {
    args.push_back(arg);
  }
  const auto answer = kelm::types::json_decode(run_curl(args));
  s.uploaded.push_back(answer.as_map().at("file_id").as_string());
  return s.uploaded.back();
}

std::size_t daemon_download(const std::string& file_id, bool remove) {
  Setup& s = setup();
  auto args = curl(s);
  for (const std::string& arg :
       {std::string("-A"), std::string(kUserAgent), std::string("-H"), "Cookie: " + s.cookie, std::string("-o"),
        std::string("/dev/null"), std::string("-w"), std::string("%{size_download}"),
        s.daemon->url() + "/file-transfer/" + file_id + (remove ? "?delete=true" : "")}) {
    args.push_back(arg);
  }
  return std::stoull(run_curl(args));
}

void nginx_upload() {
  Setup& s = setup();
  auto args = curl(s);
  for (const std::string& arg :
       {std::string("-T"), s.file.string(), fmt::format("https://localhost:{}/upload.bin", s.nginx->port())}) {
    args.push_back(arg);
  }
  run_curl(args);
}

std::size_t nginx_download() {
  Setup& s = setup();
  auto args = curl(s);
  for (const std::string& arg : {std::string("-o"), std::string("/dev/null"), std::string("-w"),
                                 std::string("%{size_download}"),
                                 fmt::format("https://localhost:{}/{}", s.nginx->port(), s.file.filename().string())}) {
    args.push_back(arg);
  }
  return std::stoull(run_curl(args));
}

// CPU seconds (user and system) that a process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks: utime and stime are the 12th and 13th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident size of a process in KiB (VmHWM).
std::size_t peak_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

void prepare() {
  Setup& s = setup();
  const fs::path store = vozarerid::filetransfer::storage_dir();
  fs::path top = store;
  while (!fs::exists(top.parent_path())) top = top.parent_path();
  if (!fs::exists(store)) {
    if (!fs::exists(top)) s.made = top;
    fs::create_directories(store);
  }
  s.daemon = std::make_unique<BenchDaemon>("bench_file_transfer");
  if (!s.daemon->ready()) {
    s.failure = s.daemon->failure();
    return;
  }
  s.cookie = s.daemon->log_in(kUserAgent);
  s.first_peak = peak_kib(s.daemon->worker_pid());
  s.file = s.daemon->dir() / "payload.bin";
  write_file(s.file, kFileSize);
  if (!vozarerid::bench::find_on_path("nginx")) {
    s.failure = "nginx is not installed";
    return;
  }
  s.nginx_root = s.daemon->dir() / "nginx-root";
  fs::create_directories(s.nginx_root);
  fs::copy_file(s.file, s.nginx_root / s.file.filename());
  s.nginx = std::make_unique<vozarerid::bench::NginxServer>(
      s.daemon->dir() / "nginx", s.daemon->cert_file(), s.daemon->key_file(),
      fmt::format("client_max_body_size 0; location / {{ root {}; dav_methods PUT; create_full_put_path on; }}",
                  s.nginx_root.string()));
}

void finish() {
  Setup& s = setup();
  s.nginx.reset();
  s.daemon.reset();
  for (const std::string& id : s.uploaded) vozarerid::filetransfer::delete_file(vozarerid::filetransfer::storage_dir(), id);
  std::error_code ignored;
  if (s.made) fs::remove_all(*s.made, ignored);
}

// The CPU time that the server under test used for the measured step, shown beside the rates: on
// a loaded machine it tells the cost apart from the waiting.
template <class Step>
void measure(benchmark::State& state, pid_t server, Step step) {
  if (!setup().failure.empty()) {
    state.SkipWithError(setup().failure.c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds(server);
    const auto start = std::chrono::steady_clock::now();
    try {
      step();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += cpu_seconds(server) - cpu_before;
  }
  state.counters["server_cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

pid_t worker() { return setup().daemon ? setup().daemon->worker_pid() : 0; }
pid_t nginx() { return setup().nginx ? setup().nginx->pid() : 0; }

void BM_DaemonUpload(benchmark::State& state) {
  measure(state, worker(), [] { setup().file_id = daemon_upload(setup().file); });
}
void BM_NginxUpload(benchmark::State& state) { measure(state, nginx(), nginx_upload); }
void BM_DaemonDownload(benchmark::State& state) {
  measure(state, worker(), [] {
    if (daemon_download(setup().file_id, false) != kFileSize) throw std::runtime_error("short download");
  });
}
void BM_NginxDownload(benchmark::State& state) {
  measure(state, nginx(), [] {
    if (nginx_download() != kFileSize) throw std::runtime_error("short download");
  });
}

BENCHMARK(BM_DaemonUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The 1 GiB round trip with the worker's peak resident size around it.
void large_round_trip() {
  Setup& s = setup();
  if (!s.failure.empty()) return;
  const fs::path large = s.daemon->dir() / "large.bin";
  write_file(large, kLargeFileSize);
  const pid_t worker = s.daemon->worker_pid();
  const std::size_t before = peak_kib(worker);
  const std::string id = daemon_upload(large);
  const std::size_t after_upload = peak_kib(worker);
  const std::size_t downloaded = daemon_download(id, true);
  const std::size_t after_download = peak_kib(worker);
  fs::remove(large);
  std::printf("worker peak resident size: %zu KiB before any transfer, %zu KiB after the 256 MiB ones, "
              "%zu KiB after a 1 GiB upload, %zu KiB after its download (%zu bytes, deleted); growth %zd KiB\n",
              s.first_peak, before, after_upload, after_download, downloaded,
              static_cast<std::ptrdiff_t>(after_download) - static_cast<std::ptrdiff_t>(s.first_peak));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    prepare();
  } catch (const std::exception& error) {
    setup().failure = error.what();
  }
  if (!setup().failure.empty()) std::fprintf(stderr, "%s\n", setup().failure.c_str());
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("file_transfer_upload", "BM_DaemonUpload", "BM_NginxUpload", 0.5);
  reporter.compare("file_transfer_download", "BM_DaemonDownload", "BM_NginxDownload", 0.5);
  reporter.run_rounds();
  try {
    large_round_trip();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "1 GiB round trip failed: %s\n", error.what());
  }
  benchmark::Shutdown();
  finish();
  return 0;
}
