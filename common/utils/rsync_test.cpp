/*
 * Exercises signature, delta and patch on real files and judges them in two ways: the rebuilt file
 * must equal the new one, and signatures and deltas must equal, byte for byte, those of the rdiff
 * program, which has to be on the PATH. The usual path is old file to raw signature, signature and
 * new file to delta, then old file and delta to rebuilt file. Other tests check that clashing
 * paths and damaged input are refused with the exact error text. File contents come from fixed
 * seeds, so a failure can be repeated.
 */
#include "common/utils/rsync.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/utils/temp_dir.hpp"
#include "common/testing/error_of.hpp"

// POSIX leaves this declaration to the program; run_rdiff hands it on so that rdiff inherits the
// environment.
extern char** environ;

namespace kelm::utils {
namespace {

using kelm::testing::LogCapture;

using kelm::testing::error_of;

namespace fs = std::filesystem;

// Gives an empty string both for an empty file and for one that cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the data can be read
// as soon as this returns. An existing file is replaced.
void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The standard fixes the sequence of mt19937, so the same size and seed give the same bytes on
// every platform.
std::string random_data(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator() & 0xff);
  return data;
}

// Runs rdiff with an argument vector (no shell); returns its exit status.
int run_rdiff(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = "rdiff";
  argv.push_back(program.data());
  // argv needs pointers to writable characters, hence the copies. They must stay alive and
  // unchanged until the spawn, and argv must end with a null pointer.
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number rather than setting errno; anything but 0 means that no
  // child was started.
  if (posix_spawnp(&pid, "rdiff", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and is reported as -1, so it cannot pass for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// GoogleTest builds a new fixture for each test, so files are shared only within one test, where
// file() overwrites an earlier file of the same name.
class Rsync : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& data) {
    const fs::path path = dir_.path() / name;
    write_file(path, data);
    return path;
  }
  TempDir dir_ = make_temp_dir(fs::temp_directory_path());
};

TEST_F(Rsync, SignatureOfAnEmptyFileIsTheHeader) {
  const fs::path empty = file("empty", "");
  LogCapture log;
  // The magic is followed by the block length 2048 (0x800) and the strong sum length 8, both
  // big-endian. The explicit 12 is needed because the literal contains zero bytes.
  EXPECT_EQ(librsync_signature(empty, false), std::string("rs\x01\x36\x00\x00\x08\x00\x00\x00\x00\x08", 12));
  EXPECT_EQ(librsync_signature(empty), "cnMBNgAACAAAAAAI\n");
  EXPECT_TRUE(log.contains(logging::DEBUG, "Creating librsync signature of " + empty.string()));
}

TEST_F(Rsync, SignatureEqualsRdiffAndIsWrappedAt76Characters) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{5000}, std::size_t{300000}}) {
    const fs::path source = file("source", random_data(size, static_cast<unsigned>(size)));
    const fs::path by_rdiff = dir_.path() / "rdiff.sig";
    // Without this, the result of the previous size would still be in place when rdiff runs.
    fs::remove(by_rdiff);
    // RS_MD4_SIG_MAGIC stands for MD4 with the rollsum rolling checksum, so both are named instead
    // of relying on rdiff's defaults.
    ASSERT_EQ(run_rdiff({"-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", source.string(),
                         by_rdiff.string()}),
              0);
    const std::string raw = librsync_signature(source, false);
    // Comparing inside EXPECT_TRUE keeps the binary data out of the failure message.
    EXPECT_TRUE(raw == read_file(by_rdiff)) << "signature of " << size << " bytes differs from rdiff's";
    // The 12-byte header is followed by 12 bytes per started block, a 4-byte rolling sum and the
    // 8-byte strong sum: 5000 bytes make 3 blocks and 48 bytes.
    EXPECT_EQ(raw.size(), 12 + 12 * ((size + 2047) / 2048));

    const std::string text = librsync_signature(source);
    ASSERT_TRUE(text.ends_with('\n'));
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].size(), 76u);
    EXPECT_LE(all.back().size(), 76u);
    // 57 bytes fill a line, rounded up: 300000 bytes give 147 blocks, a signature of 1776 bytes
    // and 32 lines.
    EXPECT_EQ(all.size(), (raw.size() + 56) / 57);
  }
}

TEST_F(Rsync, DeltaThenPatchRebuildsTheNewFile) {
  const std::string base = random_data(150000, 1);
  struct Case {
    const char* name;
    std::string old_data;
    std::string new_data;
  };
  // The insertion at 70001 falls inside a 2048-byte block, so the blocks after it match only at
  // shifted offsets.
  const std::vector<Case> cases = {
      {"unrelated", random_data(70000, 2), random_data(90000, 3)},
      {"old empty", "", random_data(5000, 4)},
      {"new empty", random_data(5000, 5), ""},
      {"both empty", "", ""},
      {"inserted in the middle", base, base.substr(0, 70001) + random_data(333, 6) + base.substr(70001)},
      {"identical", base, base},
  };
  for (const Case& c : cases) {
    const fs::path old_file = file("old", c.old_data);
    const fs::path new_file = file("new", c.new_data);
    const fs::path delta = dir_.path() / "delta";
    const fs::path rebuilt = dir_.path() / "rebuilt";
    // The delta needs the raw signature, not the Base64 text that is the default.
    librsync_delta_file(new_file, librsync_signature(old_file, false), delta);
    librsync_patch_file(old_file, delta, rebuilt);
    EXPECT_TRUE(read_file(rebuilt) == c.new_data) << c.name;
    // A delta below 1000 bytes for 150000 bytes of content cannot hold the data itself.
    if (c.old_data == c.new_data && !c.old_data.empty()) {
      EXPECT_LT(fs::file_size(delta), 1000u) << "equal files need only copy commands";
    }
  }
}

TEST_F(Rsync, DeltaEqualsRdiffsAndPatchesLikeIt) {
  const std::string base = random_data(100000, 7);
  const fs::path old_file = file("old", base);
  const fs::path new_file = file("new", base.substr(0, 40000) + "inserted" + base.substr(40000));
  const fs::path signature = file("sig", librsync_signature(old_file, false));
  const fs::path ours = dir_.path() / "ours.delta";
  const fs::path theirs = dir_.path() / "theirs.delta";
  librsync_delta_file(new_file, read_file(signature), ours);
  // Both deltas start from the same signature file, so a difference can only come from the delta
  // step.
  ASSERT_EQ(run_rdiff({"delta", signature.string(), new_file.string(), theirs.string()}), 0);
  EXPECT_TRUE(read_file(ours) == read_file(theirs)) << "delta differs from rdiff's";

  const fs::path rebuilt = dir_.path() / "rebuilt";
  // Applies rdiff's delta rather than ours, which shows that the patch step also reads foreign
  // deltas.
  librsync_patch_file(old_file, theirs, rebuilt);
  EXPECT_TRUE(read_file(rebuilt) == read_file(new_file));
}

TEST_F(Rsync, SamePathsAreRefusedBeforeAnyFileIsTouched) {
  const fs::path a = file("a", "content a");
  file("b", "content b");
  const std::string sig = librsync_signature(a, false);
  const std::string d = dir_.path().string();
  using exceptions::ValueError;
  // Both spellings reduce to the same text once "." and the doubled separator are dropped.
  EXPECT_EQ(error_of<ValueError>([&] { librsync_delta_file(d + "/./a", sig, d + "//a"); }),
            "filename and deltafile are the same file");
  fs::create_hard_link(a, dir_.path() / "link-to-a");
  // The texts differ here; the match comes from the equal device and inode numbers of the hard
  // link.
  EXPECT_EQ(error_of<ValueError>([&] { librsync_delta_file(a, sig, dir_.path() / "link-to-a"); }),
            "filename and deltafile are the same file");
  // Creating the delta would have emptied this file, so its content proves that the check came
  // first.
  EXPECT_EQ(read_file(a), "content a");

  EXPECT_EQ(error_of<ValueError>([&] { librsync_patch_file(d + "/a", d + "/b", d + "/./a"); }),
            "oldfile and newfile are the same file");
  EXPECT_EQ(error_of<ValueError>([&] { librsync_patch_file(d + "/a", d + "/b", d + "/b"); }),
            "deltafile and newfile are the same file");
  EXPECT_EQ(error_of<ValueError>([&] { librsync_patch_file(d + "/a", d + "/a", d + "/c"); }),
            "oldfile and deltafile are the same file");
  EXPECT_FALSE(fs::exists(dir_.path() / "c"));
  // ".." is not resolved in the texts, but an existing file reached through it is still the same.
  fs::create_directory(dir_.path() / "sub");
  EXPECT_EQ(error_of<ValueError>([&] { librsync_delta_file(a, sig, dir_.path() / "sub" / ".." / "a"); }),
            "filename and deltafile are the same file");
}

TEST_F(Rsync, DamagedInputFailsClearly) {
  const fs::path old_file = file("old", random_data(10000, 8));
  const fs::path new_file = file("new", random_data(10000, 9));
  const fs::path delta = dir_.path() / "delta";
  const fs::path missing = dir_.path() / "missing";

  std::string damaged = librsync_signature(old_file, false);
  // Breaks the magic, so loading the signature fails before the delta file is created.
  damaged[0] = 'X';
  // 104 is librsync's RS_BAD_MAGIC; taking the text from LibrsyncError avoids copying the
  // library's wording.
  EXPECT_EQ(error_of<std::runtime_error>([&] { librsync_delta_file(new_file, damaged, delta); }),
            "Failed to write delta file " + delta.string() + ": " + LibrsyncError(104).what());

  EXPECT_EQ(error_of<std::runtime_error>([&] { librsync_signature(missing); }),
            "Failed to get librsync signature from " + missing.string() + ": [Errno 2] No such file or directory: '" +
                missing.string() + "'");

  librsync_delta_file(new_file, librsync_signature(old_file, false), delta);
  const std::string whole = read_file(delta);
  // Unrelated random data travels in the delta as literal bytes, so half a delta ends before the
  // data it announces.
  write_file(delta, whole.substr(0, whole.size() / 2));
  const std::string patch_error =
      error_of<std::runtime_error>([&] { librsync_patch_file(old_file, delta, dir_.path() / "rebuilt"); });
  // Only the prefix is compared, since the reason after it is worded by librsync.
  EXPECT_TRUE(patch_error.starts_with("Failed to patch file " + old_file.string() + ": ")) << patch_error;
}

}  // namespace
}  // namespace kelm::utils
