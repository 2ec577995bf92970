// driver_updateDatabase of a product with 1 000 INF files (one PCI id each) and two target
// versions, beside `cp -rs` of the same drivers folder into empty folders (GNU coreutils, one link
// per file), in the same run. A rebuild makes 3 000 links (two database links and one older link
// per id), so the baseline copies the folder three times: equal times mean equal links per second.
// The image information comes from a stub `wimlib-imagex` first on PATH; the lock needs the Redis
// server of VOZARERID_REDIS_INTERNAL_URL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/drivers/driver_database.hpp"
#include "server/redis/redis_access.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kInfFiles = 1000;
constexpr int kLinksPerRebuild = 3 * kInfFiles;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string image(int index, int build) {
  return fmt::format(
      "Index: {}\nName: Windows {}\nDirectory Count: 1\nFile Count: 1\nTotal Bytes: 1\n"
      "Creation Time: Thu Jan 16 07:45:49 2020 UTC\nLast Modification Time: Thu Jan 16 07:45:49 2020 UTC\n"
      "Architecture: x86_64\nProduct Name: Windows\nEdition ID: Professional\nInstallation Type: Client\n"
      "Product Type: WinNT\nLanguages: en-US\nDefault Language: en-US\nSystem Root: WINDOWS\nMajor Version: 10\n"
      "Minor Version: 0\nBuild: {}\nService Pack Build: 1\nService Pack Level: 0\n\n",
      index, build, build);
}

struct Fixture {
  fs::path root;
  fs::path product;
};

const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture f;
    f.root = fs::temp_directory_path() / fmt::format("bench-driver-db-{}", ::getpid());
    f.product = f.root / "var/lib/kelm/depot/win10";
    write(f.product / "images/install.wim", "image");
    write(f.root / "stub-output.txt", "GUID: 0x1\nVersion: 1\nImage Count: 2\nChunk Size: 32768\nPart Number: 1/1\n"
                                      "Boot Index: 0\nSize: 1 bytes\n\n" + image(1, 19041) + image(2, 22621));
    write(f.root / "stubs/wimlib-imagex", "#!/bin/sh\ncat '" + (f.root / "stub-output.txt").string() + "'\n");
    fs::permissions(f.root / "stubs/wimlib-imagex", fs::perms::owner_all);
    for (int i = 0; i < kInfFiles; ++i) {
      write(f.product / fmt::format("drivers/drivers/vendor{}/driver{}/driver{}.inf", i % 10, i, i),
            fmt::format("[Version]\nSignature = \"$WINDOWS NT$\"\nClass = Net\n"
                        "ClassGUID = {{4d36e972-e325-11ce-bfc1-08002be10318}}\nProvider = Contoso\n"
                        "DriverVer = 01/02/2020,1.0.0.{}\n\n[Manufacturer]\nContoso = Mfg, NTamd64.10.0\n\n"
                        "[Mfg.NTamd64.10.0]\nDevice = inst, PCI\\VEN_8086&DEV_{:04X}\n\n[inst]\nAddReg = r\n\n"
                        "[r]\nHKR,,Flag,0x00010001,1\n\n[Strings]\nContoso = \"Contoso\"\n",
                        i, i));
    }
    return f;
  }();
  return made;
}

void update_database(benchmark::State& state) {
  const char* url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  vozarerid::redis::RedisSettings settings;
  settings.internal_url = url;
  settings.prefix = fmt::format("bench-driver-db-{}", ::getpid());
  vozarerid::backend::mysql::MySQLConnection mysql{vozarerid::backend::mysql::MySQLSettings{}};
  vozarerid::backend::rpc::testing::TestBackend backend{mysql};
  backend.services.redis = std::make_shared<const vozarerid::redis::RedisAccess>(settings);
  for (auto _ : state) vozarerid::backend::drivers::update_driver_database(backend, "win10");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLinksPerRebuild);
}

void cp_rs(benchmark::State& state) {
  const fs::path target = fixture().root / "cp-rs";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    for (int copy = 0; copy < 3; ++copy) {
      kelm::system::execute({"cp", "-rs", (fixture().product / "drivers/drivers").string(),
                             (target / std::to_string(copy)).string()});
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kLinksPerRebuild);
}

}  // namespace

int main(int argc, char** argv) {
  kelm::utils::set_fixed_path_root(fixture().root.string());
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((fixture().root / "stubs").string() + ":" + (path != nullptr ? path : "")).c_str(), 1);
  benchmark::RegisterBenchmark("driver_updateDatabase/1000 INF files, 2 targets", update_database)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("driver_updateDatabase/cp -rs x3", cp_rs)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("driver_updateDatabase links/s", "driver_updateDatabase/1000 INF files, 2 targets",
                   "driver_updateDatabase/cp -rs x3", 0.3);
  const int result = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(fixture().root, ignored);
  return result;
}
