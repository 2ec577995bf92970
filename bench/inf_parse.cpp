// Reading driver setup information files: INFFile::parse over 2 000 generated ".inf" files (one in
// four UTF-16), beside Python's configparser reading the same files in the same run
// (bench/inf_parse_configparser.py; it reports the time of its own pass, so the interpreter's
// start-up is not counted). The files are written once into TMPDIR and read from the page cache.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "inffile/inf_file.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;

// A network-driver-like file whose sizes vary with `n`: models lines, install sections with
// services and registry sections, and strings.
std::string inf_text(int n) {
  std::string text = fmt::format(
      "; Generated driver {0}\n[Version]\nSignature = \"$WINDOWS NT$\"\nClass = Net\n"
      "ClassGUID = {{4d36e972-e325-11ce-bfc1-08002be10318}}\nProvider = %Mfg%\nDriverVer = 0{1}/1{2}/2021,10.{0}.{1}.{2}\n"
      "CatalogFile = drv{0}.cat\n\n[Manufacturer]\n%Mfg% = Vendor, NTamd64, NTamd64.10.0...19041, NTx86\n\n",
      n, 1 + n % 9, n % 10);
  const int devices = 10 + n % 25;
  for (const char* decoration : {"NTamd64", "NTamd64.10.0...19041", "NTx86"}) {
    text += fmt::format("[Vendor.{}]\n", decoration);
    for (int d = 0; d < devices; ++d) {
      text += fmt::format("%Dev{0}% = inst{1}, PCI\\VEN_8086&DEV_{0:04X}&SUBSYS_0000{2:04X}&REV_{3:02X}, "
                          "PCI\\VEN_8086&DEV_{0:04X}\n",
                          d, d % 4, n, d % 16);
    }
    text += "\n";
  }
  for (int i = 0; i < 4; ++i) {
    text += fmt::format(
        "[inst{0}.NTamd64]\nCharacteristics = 0x84 ; physical\nBusType = 5\nAddReg = reg{0}, common.reg\n"
        "CopyFiles = files{0}.copy,\\\n    extra.copy\n\n[inst{0}.NTamd64.Services]\n"
        "AddService = svc{0}, 0x00000002, svc{0}.install\n\n[inst{0}.NTamd64.HW]\nAddReg = msi.reg\n\n"
        "[inst{0}]\nAddReg = common.reg\nCopyFiles = files{0}.copy\n\n[svc{0}.install]\nDisplayName = %Svc%\n"
        "ServiceType = 1\nStartType = 3\nErrorControl = 1\nServiceBinary = %12%\\drv{0}.sys\n"
        "LoadOrderGroup = NDIS\nAddReg = svc.reg\n\n[reg{0}]\n",
        i);
    for (int r = 0; r < 12; ++r) {
      text += fmt::format("HKR, Ndi\\Params\\Key{0}, ParamDesc, , \"Parameter {0}\"\n"
                          "HKR, Ndi\\Params\\Key{0}, default, , \"{1}\"\n",
                          r, r * n % 97);
    }
    text += fmt::format("\n[files{0}.copy]\ndrv{0}.sys,,,0x100\n\n", i);
  }
  text +=
      "[common.reg]\nHKR, , UpperFilters, 0x10000, \"f1\", \"f2\"\nHKR, , Desc, , \"A;B\" ; keeps the quoted ;\n\n"
      "[svc.reg]\nHKR, , BusType, 0x10001, 5\nHKR, Parameters, , 0x10\n\n[msi.reg]\n"
      "HKR, Interrupt Management\\MessageSignaledInterruptProperties, MSISupported, 0x10001, 1\n\n"
      "[extra.copy]\nextra.dll\n\n[Strings]\nMfg = \"Vendor Inc.\"\nSvc = \"Vendor Service\"\n";
  for (int d = 0; d < devices; ++d) text += fmt::format("Dev{0} = \"Vendor Adapter {0} (100%%)\"\n", d);
  return text;
}

// UTF-16LE with byte-order mark, for the ASCII text the generator writes.
std::string utf16(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

struct BenchFiles {
  fs::path dir;
  std::vector<fs::path> paths;
};

BenchFiles& bench_files() {
  static BenchFiles files = [] {
    BenchFiles made;
    made.dir = fs::temp_directory_path() / fmt::format("bench-inf-{}", ::getpid());
    fs::create_directories(made.dir);
    for (int n = 0; n < kFiles; ++n) {
      made.paths.push_back(made.dir / fmt::format("drv{:04}.inf", n));
      const std::string text = inf_text(n);
      std::ofstream(made.paths.back(), std::ios::binary) << (n % 4 == 0 ? utf16(text) : text);
    }
    return made;
  }();
  return files;
}

void inf_parse_ours(benchmark::State& state) {
  const BenchFiles& files = bench_files();
  std::size_t devices = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& path : files.paths) {
      kelm::inffile::INFFile file(path);
      file.parse();
      devices += file.devices().size();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(devices);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void inf_parse_configparser(benchmark::State& state) {
  const BenchFiles& files = bench_files();
  const std::string script = std::string(VOZARERID_SOURCE_DIR) + "/bench/inf_parse_configparser.py";
  for (auto _ : state) {
    const auto output = kelm::system::execute({"python3", script, files.dir.string()});
    state.SetIterationTime(std::strtod(output.standard_output.c_str(), nullptr));
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  bench_files();  // written before any timing
  benchmark::RegisterBenchmark("inf_parse/ours", inf_parse_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("inf_parse/configparser", inf_parse_configparser)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("inf_parse", "inf_parse/ours", "inf_parse/configparser", 2.0);
  const int result = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(bench_files().dir, ignored);
  return result;
}
