// `set_rights` over a tree of 100 000 files in 5 000 directories whose modes and groups are all
// wrong, beside `chgrp -R` followed by `chmod -R` with symbolic modes bringing a copy of the same
// tree to the same modes and groups. The trees are made wrong again, untimed, before each run.
// Run as root the group changes to "users"; otherwise to the process's own group, so that only the
// modes change.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "common/system/file_rights.hpp"
#include "common/system/process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 5000;
constexpr int kFilesPerDirectory = 20;

struct BenchTrees {
  fs::path root;
  fs::path ours;
  fs::path coreutils;
  std::string group;
  gid_t wrong_gid = 0;
};

const BenchTrees& bench_trees();

// Files 0644 and directories 0755 (the rule wants 0660 and 0770), in the wrong group.
int make_wrong(const char* path, const struct stat* st, int, FTW*) {
  const bool directory = S_ISDIR(st->st_mode);
  if (::lchown(path, static_cast<uid_t>(-1), bench_trees().wrong_gid) != 0) std::abort();
  if (::chmod(path, directory ? 0755 : 0644) != 0) std::abort();
  return 0;
}

void make_tree(const fs::path& tree) {
  for (int d = 0; d < kDirectories; ++d) {
    // Two levels: 50 directories of 100 directories each, 20 files in every leaf.
    const fs::path dir = tree / ("d" + std::to_string(d / 100)) / ("sub" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      const int fd = ::open((dir / ("file" + std::to_string(f))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
}

const BenchTrees& bench_trees() {
  static const BenchTrees trees = [] {
    BenchTrees made;
    std::string pattern = (fs::temp_directory_path() / "bench-set-rights-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    made.root = pattern;
    made.ours = made.root / "ours";
    made.coreutils = made.root / "coreutils";
    if (::geteuid() == 0) {
      made.group = "users";
      made.wrong_gid = 0;
    } else {
      const group* own = ::getgrgid(::getegid());
      if (own == nullptr) std::abort();
      made.group = own->gr_name;
      made.wrong_gid = ::getegid();
    }
    make_tree(made.ours);
    make_tree(made.coreutils);
    return made;
  }();
  return trees;
}

void reset(const fs::path& tree) {
  if (::nftw(tree.c_str(), make_wrong, 64, FTW_PHYS) != 0) std::abort();
}

void run(std::vector<std::string> args) {
  kelm::system::ProcessOptions options;
  options.args = std::move(args);
  kelm::system::Popen child(std::move(options));
  if (child.wait() != 0) std::abort();
}

void set_rights_ours(benchmark::State& state) {
  const auto& trees = bench_trees();
  const kelm::system::PermissionRegistry registry([&] {
    return std::vector<kelm::system::PermissionRule>{
        std::make_shared<kelm::system::DirPermission>(trees.ours.string(), std::nullopt, trees.group, 0660, 0770)};
  });
  for (auto _ : state) {
    state.PauseTiming();
    reset(trees.ours);
    state.ResumeTiming();
    registry.set_rights(trees.ours.string());
  }
}

void set_rights_coreutils(benchmark::State& state) {
  const auto& trees = bench_trees();
  for (auto _ : state) {
    state.PauseTiming();
    reset(trees.coreutils);
    state.ResumeTiming();
    run({"chgrp", "-R", trees.group, trees.coreutils.string()});
    run({"chmod", "-R", "ug=rwX,o=", trees.coreutils.string()});
  }
}

// Both trees end with the same modes and groups.
bool same_result() {
  const auto& trees = bench_trees();
  for (const auto& entry : fs::recursive_directory_iterator(trees.ours)) {
    struct stat a {}, b {};
    const fs::path other = trees.coreutils / fs::relative(entry.path(), trees.ours);
    if (::lstat(entry.path().c_str(), &a) != 0 || ::lstat(other.c_str(), &b) != 0) return false;
    if (a.st_mode != b.st_mode || a.st_gid != b.st_gid || a.st_uid != b.st_uid) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto reg = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  reg("set_rights/ours", set_rights_ours);
  reg("set_rights/chgrp_chmod", set_rights_coreutils);

  vozarerid::bench::RatioReporter reporter;
  // Aim: at most 1.2 times the coreutils time.
  reporter.compare("set_rights 105k entries", "set_rights/ours", "set_rights/chgrp_chmod", 1 / 1.2);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  int status = rc;
  if (!bench_trees().root.empty()) {
    if (!same_result()) {
      std::printf("set_rights and coreutils left different modes or groups\n");
      status = 1;
    }
    std::error_code ignored;
    fs::remove_all(bench_trees().root, ignored);
  }
  return status;
}
