// Runs fuzz targets once on each input of their seed corpora, without libFuzzer:
//
//     fuzz_replay <target> <file or directory>...   one target on the files named (or those of a directory)
//     fuzz_replay --all <corpus directory>           every target on the files of <corpus directory>/<target>/
//
// Every harness is linked into this one program under a name of its own (the generated table
// fuzz_targets), so that the tests replay the seed corpora under the sanitizers without a
// libFuzzer program per target, and in one process: a start of this program costs more than
// replaying most corpora.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

struct FuzzTarget {
  std::string_view name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Ends with an entry without a name.
extern const FuzzTarget fuzz_targets[];

// Present when a sanitizer runtime is linked in: it calls the callback before it ends the process
// with its report.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

// The input being replayed, named when a sanitizer report or an escaping exception ends the
// process (the report itself shows the code, not the input).
std::string current_input;

void name_current_input() {
  if (!current_input.empty()) std::fprintf(stderr, "fuzz_replay: the input was %s\n", current_input.c_str());
}

const FuzzTarget* find_target(std::string_view name) {
  for (const FuzzTarget* target = fuzz_targets; target->run != nullptr; ++target) {
    if (target->name == name) return target;
  }
  return nullptr;
}

// The files named: each file itself, each directory's regular files.
std::vector<fs::path> inputs(const std::vector<fs::path>& named) {
  std::vector<fs::path> files;
  for (const auto& path : named) {
    if (fs::is_directory(path)) {
      for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(path);
    }
  }
  return files;
}

// False when an input cannot be read.
bool replay(const FuzzTarget& target, const std::vector<fs::path>& named) {
  const std::vector<fs::path> files = inputs(named);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return false;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    current_input = std::string(target.name) + " " + file.string();
    target.run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  current_input.clear();
  std::printf("replayed %zu inputs of %.*s\n", files.size(), static_cast<int>(target.name.size()), target.name.data());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <file or directory>...\n       %s --all <corpus directory>\n", argv[0],
                 argv[0]);
    return 2;
  }
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(name_current_input);
  std::set_terminate([] {
    name_current_input();
    std::abort();
  });
  if (std::string_view(argv[1]) == "--all") {
    if (argc != 3) {
      std::fprintf(stderr, "usage: %s --all <corpus directory>\n", argv[0]);
      return 2;
    }
    bool read = true;
    for (const FuzzTarget* target = fuzz_targets; target->run != nullptr; ++target) {
      // A target without a corpus directory fails here, as a missing file does.
      read = replay(*target, {fs::path(argv[2]) / target->name}) && read;
    }
    return read ? 0 : 1;
  }
  const FuzzTarget* target = find_target(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  return replay(*target, std::vector<fs::path>(argv + 2, argv + argc)) ? 0 : 1;
}
