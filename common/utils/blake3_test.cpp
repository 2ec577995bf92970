/*
 * Checks the hasher against published digests, first in one update and then in pieces, and against
 * the b3sum program on a larger input. vector_input() builds the data for the published cases and
 * run_program() starts b3sum, whose output is read back from a file. The tests share only
 * constants and helpers, so their order does not matter.
 */
#include "common/utils/blake3.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelm::utils {
namespace {

// The input of the published test vectors: the bytes 0 to 250, repeating.
std::string vector_input(std::size_t length) {
  std::string input(length, '\0');
  // 251 has no common factor with 64 or 1024, so neighbouring blocks and chunks differ and mixing
  // up their order would show in the digest.
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i % 251);
  return input;
}

struct Vector {
  std::size_t length;
  const char* hash;  // the first 32 bytes of the default-mode output
};

// Many lengths lie on a chunk border or one byte past it, where update() has to decide whether to
// close a chunk. 31744 bytes are 31 chunks: the first 30 end up on the stack as subtrees of 16, 8,
// 4 and 2, and the last stays in the current chunk.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, PublishedVectorsInOneUpdate) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(blake3_hex(vector_input(v.length)), v.hash) << "length " << v.length;
  }
}

// Feeding the same input in pieces of awkward sizes crosses block and chunk borders at every
// offset and must not change the digest.
TEST(Blake3, IncrementalUpdatesGiveTheSameDigest) {
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u, 1024u, 1025u, 4096u}) {
    for (const auto& v : kVectors) {
      // Skips the two longest inputs for pieces of 1, 7 and 63 bytes, where 102400 bytes would
      // take up to 102400 updates.
      if (v.length > 16384 && piece < 64) continue;
      const std::string input = vector_input(v.length);
      Blake3 hasher;
      for (std::size_t pos = 0; pos < input.size(); pos += piece) {
        // substr() shortens the last piece to what is left: 1025 bytes in pieces of 1000 arrive as
        // 1000 and 25. For length 0 the loop does not run, which covers a digest without any
        // update.
        hasher.update(std::string_view(input).substr(pos, piece));
      }
      EXPECT_EQ(hasher.hexdigest(), v.hash) << "length " << v.length << " piece " << piece;
    }
  }
}

TEST(Blake3, ExtendedOutputStartsWithTheDigest) {
  Blake3 hasher;
  hasher.update(vector_input(2049));
  // 131 bytes reach into a third 64-byte output block, so this also exercises the output counter
  // and a partial last block.
  const std::string longer = hasher.hexdigest(131);
  EXPECT_EQ(longer.size(), 262u);
  EXPECT_EQ(longer.substr(0, 64), "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030");
}

// Runs `argv` (looked up on PATH) with its standard output going to `output`; returns its exit
// status, or -1 when the program cannot be started.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // posix_spawnp takes non-const pointers but does not write through them. They point into argv's
  // strings, which outlive the call, and the list must end with a null pointer.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, with 0 for success.
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// b3sum is the independent implementation at hand; the test runs only where it is installed.
TEST(Blake3, AgreesWithB3sum) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelm-blake3-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern must be writable and holds the real
  // directory name afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const auto file = dir / "input.bin";
  std::string input;
  // 3072 full chunks and 517 more bytes, so the tree is deep and its last chunk ends in a partial
  // block.
  for (std::size_t i = 0; i < 3 * 1024 * 1024 + 517; ++i) input.push_back(static_cast<char>((i * 2654435761u) >> 13));
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // b3sum reads it.
  std::ofstream(file, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));

  const int status = run_program({"b3sum", "--no-names", "--length", "100", file.string()}, dir / "out.txt");
  std::string expected;
  std::getline(std::ifstream(dir / "out.txt"), expected);
  // Removed before the checks, since a skip or a failed assertion leaves the test at once; the
  // expected line has been read by then.
  std::filesystem::remove_all(dir);
  if (status == -1) GTEST_SKIP() << "b3sum is not installed";
  ASSERT_EQ(status, 0);

  Blake3 hasher;
  hasher.update(input);
  // 100 bytes go past the first output block, so the extended output is compared too.
  EXPECT_EQ(hasher.hexdigest(100), expected);
}

}  // namespace
}  // namespace kelm::utils
