// boot_getConfig over HTTPS JSON-RPC on a running daemon (one worker, a session cookie) for a
// netboot client with a pending action, rendered from the shipped main GRUB template and a product
// snippet, beside two loads measured by wrk from Debian in the same rounds, whose order flips each
// round (medians count):
//   P1     host_getObjects of one host by id over /rpc on the same daemon and session: the call
//          that reads one row, so the ratio shows what the boot's reads and rendering cost beyond it;
//   nginx  the same answer as a static file with the same certificate.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_boot_config
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/bench_mysql.hpp"
#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Starts a daemon filled by prepare() and rooted in the tree from make_root(), logs in once and
// checks a single boot_getConfig answer with curl before any load runs. That answer becomes the
// static file nginx serves, while the two request bodies go to files that small Lua scripts hand
// to wrk. The loads are copies of one WrkLoad, so threads, connections, duration and headers stay
// equal. A round adds a rate to all three vectors or to none, which keeps them aligned by index
// for the per-round ratios.
constexpr const char* kUserAgent = "bench-boot-config";
const int kRounds = vozarerid::bench::bench_rounds();
using vozarerid::bench::median;
// Applies to a single load; a round runs three of them one after another, so it takes at least 12
// s.
constexpr const char* kDuration = "4s";
// Ratios are our rate divided by the other load's: with P1 at 2000 requests/s, 0.5 corresponds to
// 1000 requests/s of boot_getConfig.
constexpr double kAim = 0.5;
constexpr double kNginxAim = 0.3;

// Handed to BenchDaemon as a callback. Later objects name earlier ones by id, so the order
// matters: the config server comes before the entries that refer to it, and the product and client
// before the action request that joins them.
void prepare(vozarerid::backend::mysql::MySQLSettings& settings) {
  auto backend = vozarerid::bench::make_bench_backend(settings);
  const auto call = [&](const char* method, List params) {
    // The method name is put in front of the error text, because the same lambda makes every
    // insert and the bare message need not tell which one failed.
    try {
      (void)backend->registry().call(vozarerid::backend::acl::CallContext::internal(), method, std::move(params));
    } catch (const std::exception& error) {
      throw std::runtime_error(fmt::format("{}: {}", method, error.what()));
    }
  };
  call("host_insertObject", {Map{{"type", "KelmConfigserver"}, {"id", "cs.bench.local"}, {"ipAddress", "10.0.0.1"}}});
  // The id in the list is the host inserted just above and also the depotId of the product entry
  // below; change all of them together.
  call("config_createUnicode", {"clientconfig.depot.id", "", List{}, List{"cs.bench.local"}, true, false});
  // The hardware address is what ties this client to the request in main(), which writes the same
  // address with dashes: 00-11-22-33-44-66. If one changes without the other, the request no
  // longer means this client.
  call("host_insertObject", {Map{{"type", "KelmClient"},
                                 {"id", "pc1.bench.local"},
                                 {"hardwareAddress", "00:11:22:33:44:66"},
                                 {"kelmHostKey", "00112233445566778899aabbccddeeff"}}});
  call("product_insertObject",
       {Map{{"type", "NetbootProduct"}, {"id", "debian"}, {"productVersion", "12"}, {"packageVersion", "1"}}});
  // Product id, type and both versions repeat those of the product inserted above, so that this
  // entry refers to that very product.
  call("productOnDepot_insertObject", {Map{{"type", "ProductOnDepot"},
                                           {"productId", "debian"},
                                           {"productType", "NetbootProduct"},
                                           {"productVersion", "12"},
                                           {"packageVersion", "1"},
                                           {"depotId", "cs.bench.local"}}});
  call("productOnClient_insertObject", {Map{{"type", "ProductOnClient"},
                                            {"productId", "debian"},
                                            {"productType", "NetbootProduct"},
                                            {"clientId", "pc1.bench.local"},
                                            {"actionRequest", "setup"}}});
}

// The fixed-path root of the daemon: the shipped main template and a product snippet. The daemon
// opens the absolute paths of its options (its option file among them) below the root, so the
// temporary directory that holds them, and the system's own trees, are linked in.
fs::path make_root(const fs::path& dir) {
  const fs::path root = dir / "root";
  fs::create_directories(root);
  // The names are relative on purpose: root / "tmp" lies below root, whereas an absolute
  // right-hand side would replace the left one and yield "/tmp" itself.
  for (const fs::path shared : {"tmp", "proc", "sys", "dev"}) fs::create_directory_symlink("/" / shared, root / shared);
  // The first element of an absolute path is "/", so the second is its top directory:
  // "/home/me/tmp" gives "home". For "/tmp" it gives "tmp", which the loop above has already
  // linked; the check then skips it, since creating an existing link would throw.
  const fs::path temp_top = *std::next(fs::temp_directory_path().begin());
  if (!fs::exists(root / temp_top)) fs::create_directory_symlink("/" / temp_top, root / temp_top);
  fs::create_directories(root / "var/lib/vozarerid");
  // Read from the source tree whose path was compiled in, so that tree must still be there when
  // the benchmark runs.
  kelm::testing::write_file(root / "usr/share/vozarerid/grub.cfg",
                            kelm::testing::read_file(fs::path(VOZARERID_SOURCE_DIR) / "data/grub/grub.cfg"));
  kelm::testing::write_file(root / "tftpboot/kelm/kelm-linux-bootimage/grub.cfg",
                            "menuentry \"Install {{ product.id }} on %hostname%\" {\n"
                            "\tlinux /kelm/kelm-linux-bootimage/vmlinuz {{ kelm_linux_bootimage.cmdline() }}\n"
                            "}\n");
  return root;
}

}  // namespace

int main() {
  if (!vozarerid::bench::find_on_path("wrk") || !vozarerid::bench::find_on_path("nginx")) {
    std::printf("wrk and nginx are needed\n");
    return 1;
  }
  // Declared before the daemon and so destroyed after it: the root directory has to outlast the
  // process that reads from it.
  kelm::testing::TempDir scratch;
  const fs::path root = make_root(scratch.path());
  vozarerid::bench::BenchDaemon daemon("bench_boot_config", &prepare, {},
                                       kelm::system::Environment{{"VOZARERID_FIXED_PATH_ROOT", root.string()}});
  if (!daemon.ready()) {
    std::printf("the daemon is not ready: %s\n", daemon.failure().c_str());
    return 1;
  }
  // Parameters are positional, so the arguments left out must be sent as nulls; the hardware
  // address has to stay the ninth of ten.
  const std::string body = kelm::types::json_encode(Value(Map{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "boot_getConfig"},
      {"params", List{"x64", "UEFI", Value(), "TFTP", Value(), Value(), Value(), Value(), "00-11-22-33-44-66", Value()}}}));
  // The login uses the same user agent that curl and wrk send later, so the session is used under
  // the agent that opened it.
  const std::string cookie = "Cookie: " + daemon.log_in(kUserAgent);
  // With --fail, an HTTP status of 400 or above becomes a non-zero exit code, which is not among
  // the allowed ones. A JSON-RPC error sent with status 200 gets past this and is caught by the
  // check of the result below.
  const auto answer = kelm::system::execute(
      {"curl", "-sS", "--fail", "--cacert", daemon.ca_file(), "-A", kUserAgent, "-H", cookie, "-H",
       "Content-Type: application/json", "--data-binary", body, daemon.url() + "/rpc"},
      kelm::system::AllowedExitCodes{0}, kelm::system::Seconds(30));
  const Value decoded = kelm::types::json_decode(answer.standard_output);
  const Value* result = decoded.as_map().find("result");
  // The tests rely on short-circuiting: the pointer is checked before it is followed, and the type
  // before as_map(). Stopping here keeps the loads from measuring how fast the daemon returns
  // errors.
  if (result == nullptr || !result->is_map() || result->as_map().find("grub_config") == nullptr ||
      !result->as_map().find("grub_config")->is_string()) {
    std::printf("boot_getConfig answered no configuration: %s\n", answer.standard_output.c_str());
    return 1;
  }
  // The worker's process id, for profiling it while the loads run.
  std::printf("answer: %zu bytes, GRUB configuration %zu bytes, worker pid %d\n", answer.standard_output.size(),
              result->as_map().find("grub_config")->as_string().size(), static_cast<int>(daemon.worker_pid()));
  std::fflush(stdout);

  const fs::path www = daemon.dir() / "www";
  fs::create_directories(www);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // nginx serves it. The files written below for wrk rely on the same.
  std::ofstream(www / "boot", std::ios::binary) << answer.standard_output;
  // fmt::format turns the doubled braces into single ones. The file name "boot" has no extension
  // to derive a type from, so the location sets the JSON content type itself.
  vozarerid::bench::NginxServer nginx(daemon.dir() / "nginx", daemon.cert_file(), daemon.key_file(),
                                      fmt::format("root {}; types {{ }}\n    location = /boot {{ default_type application/json; }}",
                                                  www.string()));
  const fs::path body_file = daemon.dir() / "boot.body";
  std::ofstream(body_file, std::ios::binary) << body;
  const fs::path script = daemon.dir() / "boot.lua";
  // The script reads the body from a file instead of holding it as a Lua string, so the quotes in
  // the JSON need no escaping.
  std::ofstream(script) << fmt::format(
      "wrk.method = \"POST\"\nlocal f = io.open(\"{}\", \"rb\")\nwrk.body = f:read(\"*a\")\nf:close()\n", body_file.string());

  vozarerid::bench::WrkLoad ours;
  ours.url = fmt::format("https://127.0.0.1:{}/rpc", daemon.port());
  ours.threads = 4;
  ours.connections = 32;
  ours.duration = kDuration;
  ours.headers = {cookie, "Content-Type: application/json", std::string("User-Agent: ") + kUserAgent};
  ours.script = script.string();
  // Copied with the cookie and other headers, so that nginx receives them too. Clearing the script
  // makes wrk send its default GET, as nginx refuses a POST to a static file.
  vozarerid::bench::WrkLoad peer = ours;
  peer.url = fmt::format("https://127.0.0.1:{}/boot", nginx.port());
  peer.script.clear();
  const fs::path host_body_file = daemon.dir() / "host.body";
  std::ofstream(host_body_file, std::ios::binary) << kelm::types::json_encode(
      Value(Map{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "host_getObjects"},
                {"params", List{List{}, Map{{"id", vozarerid::bench::kBenchHostId}}}}}));
  const fs::path host_script = daemon.dir() / "host.lua";
  std::ofstream(host_script) << fmt::format(
      "wrk.method = \"POST\"\nlocal f = io.open(\"{}\", \"rb\")\nwrk.body = f:read(\"*a\")\nf:close()\n",
      host_body_file.string());
  vozarerid::bench::WrkLoad p1 = ours;
  p1.script = host_script.string();

  // Per round, in this order or the reverse: boot_getConfig, P1, nginx. A round in which any load
  // failed is left out.
  std::vector<double> ours_rates;
  std::vector<double> p1_rates;
  std::vector<double> peer_rates;
  for (int round = 0; round < kRounds; ++round) {
    // The positions here and in rates go together: 0 is boot_getConfig, 1 is P1, 2 is nginx.
    const vozarerid::bench::WrkLoad* loads[] = {&ours, &p1, &peer};
    double rates[3] = {0, 0, 0};
    bool failed = false;
    for (int i = 0; i < 3; ++i) {
      // Even rounds run 0, 1, 2 and odd rounds 2, 1, 0, so a steady drift of the machine does not
      // favour the same load each time. The rate is stored under the load's own index, not under
      // its turn.
      const int which = round % 2 == 0 ? i : 2 - i;
      const auto outcome = vozarerid::bench::run_wrk(*loads[which]);
      if (!outcome) {
        failed = true;
        continue;
      }
      rates[which] = outcome->requests_per_second;
    }
    if (failed) continue;
    ours_rates.push_back(rates[0]);
    p1_rates.push_back(rates[1]);
    peer_rates.push_back(rates[2]);
  }
  const double ours_rate = median(ours_rates);
  const double p1_rate = median(p1_rates);
  const double peer_rate = median(peer_rates);
  // Ends the run before a ratio is formed with a zero divisor.
  if (ours_rate == 0 || p1_rate == 0 || peer_rate == 0) {
    std::printf("a load failed\n");
    return 1;
  }
  std::printf("medians of %zu interleaved rounds, %s\n", ours_rates.size(),
              vozarerid::bench::ServerLayout::get().describe().c_str());
  // Ratios are taken within each round: rates of 900 and 1100 against 1800 and 2000 give 0.50 and
  // 0.55. Slowness that hits a whole round thus largely cancels out.
  vozarerid::bench::print_ratio("boot_getConfig / P1", vozarerid::bench::round_ratios(ours_rates, p1_rates), kAim,
                                fmt::format("ours {:.0f} requests/s ({}), P1 {:.0f} requests/s ({})", ours_rate,
                                            vozarerid::bench::range_text(ours_rates), p1_rate,
                                            vozarerid::bench::range_text(p1_rates)));
  vozarerid::bench::print_ratio("boot_getConfig / nginx", vozarerid::bench::round_ratios(ours_rates, peer_rates),
                                kNginxAim,
                                fmt::format("nginx {:.0f} requests/s ({})", peer_rate,
                                            vozarerid::bench::range_text(peer_rates)));
  // Missing an aim does not change the exit code; only the printed lines tell.
  return 0;
}
