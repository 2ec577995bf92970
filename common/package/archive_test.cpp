/*
 * Tests the archive code from its small decisions up to whole archives on disk. The first tests
 * compare pure functions with tables: type detection, engine choice, suffixes, program versions
 * and command texts. Progress, file listing and the member guard follow, each on its own. The
 * remaining tests build trees in a temporary directory, pack and unpack them with the internal and
 * external engines, and compare the results with each other, with the source tree or with what the
 * system's own programs report. Tests that need such programs are skipped where they are not
 * installed.
 */
#include "common/package/archive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/exceptions/errors.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/package/archive_external.hpp"
#include "common/package/archive_internal.hpp"
#include "common/package/package_test_util.hpp"

namespace kelm::package {
namespace {

using namespace testing;
using kelm::testing::TempDir;


// Sorts the paths by their bytes, so that the tests compare which files were found and not the
// order in which the directories were walked.
std::vector<std::string> archive_paths(const std::vector<ArchiveFile>& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.archive_path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Each type is known by a mark at a fixed place. For tar that is "ustar" at offset 257, so its
// sample needs a whole header block and not just a few leading bytes.
TEST(ArchiveFileType, LeadingBytesTellTheType) {
  struct Case {
    std::string header;
    std::string expected;
  };
  std::string tar_header(512, '\0');
  tar_header.replace(257, 5, "ustar");
  // Samples that hold a zero byte are built with an explicit length, because a plain literal would
  // end at its first zero.
  const std::vector<Case> cases = {
      {"\x28\xB5\x2F\xFD rest", "zstd"},
      {std::string("\x00\xB5\x2F\xFD", 4), "zstd"},
      {std::string("\x1F\x8B\x08\x00", 4), "gz"},
      {"BZh91AY", "bzip2"},
      {"070701000", "cpio"},
      {"070707000", "cpio"},
      {tar_header, "tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_type_of_header(c.header), c.expected) << c.header.substr(0, 4);

  // The 600 zero bytes are long enough to reach the tar mark but do not hold it, the second sample
  // differs from gzip in its third byte only, and the empty one has nothing to look at. All three
  // must end in the same message.
  for (const std::string& bad : {std::string(600, '\0'), std::string("\x1F\x8B\x07", 3), std::string()}) {
    EXPECT_EQ(testing::error_text_of([&] { file_type_of_header(bad); }),
              "get_file_type only accepts gz, bzip2, zstd, cpio and tar files.");
  }
  // The loop above compares texts only, so the type of the exception needs a check of its own.
  EXPECT_THROW(file_type_of_header(std::string(600, '\0')), exceptions::TypeError);
}

// Both the name and the detected type count. "CLIENT_DATA.tar.gzip" goes to the external engine
// although its type is "tar", and "old.bin" does so for its type alone. For gzip data the external
// engine is chosen only when pigz is usable, while cpio goes there without it.
TEST(ArchiveEngineChoice, ExtractionAndCreationTable) {
  struct Case {
    const char* archive;
    const char* type;
    bool pigz;
    ArchiveEngine expected;
  };
  const auto in = ArchiveEngine::internal;
  const auto ex = ArchiveEngine::external;
  const std::vector<Case> cases = {
      {"KELM.tar.zstd", "zstd", true, in},         {"KELM.tar.zstd", "zstd", false, in},
      {"CLIENT_DATA.tar.gz", "gz", true, ex},      {"CLIENT_DATA.tar.gz", "gz", false, in},
      {"CLIENT_DATA.tar.gzip", "tar", true, ex},   {"data.tgz", "gz", true, ex},
      {"CLIENT_DATA.cpio.bz2", "bzip2", false, ex}, {"CLIENT_DATA.cpio", "cpio", false, ex},
      {"old.bin", "cpio", false, ex},              {"CLIENT_DATA.tar.bz2", "bzip2", true, in},
      {"CLIENT_DATA.tar", "tar", true, in},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_engine(c.archive, c.type, c.pigz), c.expected) << c.archive << " " << c.type << " " << c.pigz;
  }
  // For creation the compression name must be exactly "gz" for pigz to matter; "gzip" stays with
  // the internal engine.
  EXPECT_EQ(create_engine("gz", true), ex);
  EXPECT_EQ(create_engine("gz", false), in);
  EXPECT_EQ(create_engine("gzip", true), in);
  EXPECT_EQ(create_engine("zstd", true), in);
  EXPECT_EQ(create_engine(std::nullopt, true), in);
}

// A leading dot and a trailing dot make no suffix. The dots of a version count like others:
// "prod_1.0-2.kelm" ends in ".0-2" and ".kelm". In "a.cpio.tar.gz" the suffix ".cpio" is third
// from the end and therefore not seen.
TEST(ArchiveSuffixes, LastOneOrTwo) {
  EXPECT_EQ(last_suffix("CLIENT_DATA.tar.zstd"), ".zstd");
  EXPECT_EQ(last_suffix("prod_1.0-2.kelm"), ".kelm");
  EXPECT_EQ(last_suffix(".bashrc"), "");
  EXPECT_EQ(last_suffix("name."), "");
  EXPECT_TRUE(in_last_two_suffixes("prod_1.0-2.kelm", ".0-2"));
  EXPECT_TRUE(in_last_two_suffixes("CLIENT_DATA.cpio.bz2", ".cpio"));
  EXPECT_FALSE(in_last_two_suffixes("a.cpio.tar.gz", ".cpio"));
}

// Versions are compared number by number: as text, "10.0" would sort below "2.2.3" and a newer
// pigz would be turned down. A failed exit code outweighs a good version in the output.
TEST(ArchiveVersions, PigzAndZstdProbes) {
  EXPECT_FALSE(pigz_version_usable(0, "pigz 2.2.2\n"));
  EXPECT_TRUE(pigz_version_usable(0, "pigz 2.2.3\n"));
  EXPECT_TRUE(pigz_version_usable(0, "pigz 2.6"));
  EXPECT_TRUE(pigz_version_usable(0, "pigz 10.0"));
  EXPECT_FALSE(pigz_version_usable(1, "pigz 2.6"));
  EXPECT_FALSE(pigz_version_usable(0, "pigz unknown"));
  EXPECT_FALSE(pigz_version_usable(0, ""));

  EXPECT_EQ(zstd_version_in("*** Zstandard CLI (64-bit) v1.5.4, by Yann Collet ***\n"), "1.5.4");
  // Text without a version yields "0", which is below the required 1.3.8, so an unreadable answer
  // counts as too old. Versions of different length compare as well, as 1.4 against 1.3.8 shows.
  EXPECT_EQ(zstd_version_in("zstd without version"), "0");
  EXPECT_FALSE(release_version_at_least("1.3.7", "1.3.8"));
  EXPECT_TRUE(release_version_at_least("1.3.8", "1.3.8"));
  EXPECT_TRUE(release_version_at_least("1.4", "1.3.8"));
  EXPECT_FALSE(release_version_at_least("0", "1.3.8"));
}

// The test never creates the archives with telling suffixes, so their commands must follow from
// the names alone. The expected texts also fix the quoting: an argument with a space or a wildcard
// is put in single quotes, a plain one is left bare.
TEST(ArchiveCommands, TextsOfThePipelines) {
  TempDir dir;
  EXPECT_EQ(pipeline_text({CommandStage{.args = decompress_command("x.cpio.bz2")},
                           CommandStage{.args = extract_command("x.cpio.bz2")}}),
            "bunzip2 --stdout --quiet --decompress | cpio --unconditional --extract --make-directories --quiet "
            "--no-preserve-owner --no-absolute-filenames");
  EXPECT_EQ(system::command_text(extract_command("CLIENT_DATA.tar.gz", "files/*.txt")),
            "tar --wildcards --no-same-owner --extract --file - -- 'files/*.txt'");
  EXPECT_EQ(testing::error_text_of([] { decompress_command("x.tar.xz"); }), "Unknown compression of file 'x.tar.xz'");
  EXPECT_EQ(testing::error_text_of([] { compress_command("x.tar.xz", "xz"); }), "Unknown compression 'xz'");
  EXPECT_EQ(pipeline_text({compress_command("/tmp/a b.tar.bz2", "bzip2")}), "bzip2 --quiet - > '/tmp/a b.tar.bz2'");
  if (have_program("zstd")) {
    EXPECT_EQ(pipeline_text({compress_command("/tmp/x.tar.zstd", "zstd")}),
              "zstd - --rsyncable -o /tmp/x.tar.zstd 2>/dev/null");
  }

  // These two names have no suffix, so the leading bytes decide. "blob" matches no known type,
  // while "zipped" is recognised as gzip, which is a compression and not an archive format that
  // can be unpacked by itself.
  write_text(dir / "blob", std::string(600, 'z'));
  EXPECT_EQ(testing::error_text_of([&] { extract_command(dir / "blob"); }),
            "get_file_type only accepts gz, bzip2, zstd, cpio and tar files.");
  write_text(dir / "zipped", "\x1F\x8B\x08 and more");
  EXPECT_EQ(testing::error_text_of([&] { extract_command(dir / "zipped"); }),
            "Archive to extract must be 'tar' or 'cpio', found: gz");
}

// Keeps the completed count of every notification, so a test can tell both how often it was called
// and with what. It needs no lock because listeners run on the thread that advances the progress.
class RecordingListener : public ArchiveProgressListener {
 public:
  void progress_changed(const ArchiveProgress& progress) override { seen.push_back(progress.completed()); }
  std::vector<std::int64_t> seen;
};

TEST(ArchiveProgressTest, CompletedPercentAndThrottle) {
  ArchiveProgress progress(200);
  RecordingListener listener;
  progress.register_progress_listener(&listener);
  // The second registration must have no effect; otherwise 50 would be recorded twice below.
  progress.register_progress_listener(&listener);
  progress.set_completed(50);
  EXPECT_EQ(progress.percent_completed(), 25.0);
  // Each of these 99 steps changes the percentage by 0.5, so only the time limit can hold the
  // notifications back. They bring the count to 149.
  for (int i = 51; i < 150; ++i) progress.advance(1);
  EXPECT_EQ(listener.seen, (std::vector<std::int64_t>{50}));  // within 0.5 s of the first
  progress.set_completed(1000);
  EXPECT_EQ(progress.completed(), 200);
  EXPECT_EQ(progress.percent_completed(), 100.0);
  std::this_thread::sleep_for(ArchiveProgress::kNotifyInterval + std::chrono::milliseconds(20));
  // The value must differ from the 100 percent reached before, since an unchanged percentage
  // notifies nobody, even after the interval. 199 of 200 is 99.5.
  progress.set_completed(199);
  EXPECT_EQ(listener.seen, (std::vector<std::int64_t>{50, 199}));
  progress.unregister_progress_listener(&listener);
  // Waits out the interval again, so that the silence afterwards comes from the removed listener
  // and not from the time limit.
  std::this_thread::sleep_for(ArchiveProgress::kNotifyInterval + std::chrono::milliseconds(20));
  progress.set_completed(1);
  EXPECT_EQ(listener.seen.size(), 2u);

  ArchiveProgress empty(0);
  empty.set_completed(5);
  EXPECT_EQ(empty.completed(), 0);
  EXPECT_EQ(empty.percent_completed(), 1.0);
  EXPECT_EQ(ArchiveProgress(3).percent_completed(), 0.0);
  ArchiveProgress third(3);
  third.set_completed(1);
  EXPECT_EQ(third.percent_completed(), 33.33);
}

// Covers which entries a tree yields and what the exclusions take away. A directory is listed
// itself only when it is empty, as "/empty" is; others appear through the files in them. An empty
// base gives the single entry "/", so the list is not empty even then.
TEST(ArchiveFiles, ListingWithExclusions) {
  TempDir dir;
  fs::create_directories(dir / "base");
  auto only_root = get_archive_files(dir / "base");
  ASSERT_EQ(only_root.size(), 1u);
  EXPECT_EQ(only_root[0].archive_path, "/");
  EXPECT_EQ(only_root[0].size, 0);

  make_sample_tree(dir / "base");
  // The default exclusion of ".git" holds at the top of the tree only, so this deeper one must be
  // listed.
  write_text(dir / "base/sub/.git/config", "kept");
  // Three of these four names are excluded by default. "THUMBS.DB" stays, because the exclusion
  // allows for either case in the first letter only.
  for (const char* name : {"Thumbs.db", "thumbs.db", ".ds_store", "THUMBS.DB"}) write_text(dir / "base/sub" / name, "x");
  EXPECT_EQ(archive_paths(get_archive_files(dir / "base")),
            (std::vector<std::string>{"/empty", "/files/deep/a b.txt", "/files/gr\xC3\xBC\xC3\x9F" "e.txt",
                                      "/files/large.bin", "/files/readme.txt", "/link", "/setup.sh", "/sub/.git/config", "/sub/THUMBS.DB"}));

  // Empty lists are not the same as options left out: they switch the default exclusions off, and
  // the backup file and the top ".git" appear.
  auto files = get_archive_files(dir / "base", {.exclude_dirs = std::vector<std::string>{},
                                                .exclude_files = std::vector<std::string>{}});
  auto paths = archive_paths(files);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/notes.txt~"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/.git/config"), paths.end());
  for (const auto& file : files) {
    if (file.archive_path == "/files/deep/a b.txt") {
      EXPECT_EQ(file.size, 3000);
    } else if (file.archive_path == "/link") {
      EXPECT_EQ(file.size, 0);
    } else if (file.archive_path == "/empty") {
      EXPECT_EQ(file.path, fs::absolute(dir / "base/empty"));
    }
  }
}

// Without following, a link to a directory is one entry. With following, the files behind it are
// listed under the link's own name.
TEST(ArchiveFiles, SymbolicLinksFollowedOrNot) {
  TempDir dir;
  write_text(dir / "outside/data.txt", "12345");
  write_text(dir / "base/file", "1");
  fs::create_directory_symlink(dir / "outside", dir / "base/linked");
  // This link leads back to its own directory. A walk that follows links has to notice that it has
  // been there, or it would descend without end; the expected list holds no entry for it.
  fs::create_directory_symlink(".", dir / "outside/loop");
  EXPECT_EQ(archive_paths(get_archive_files(dir / "base")), (std::vector<std::string>{"/file", "/linked"}));
  auto followed = get_archive_files(dir / "base", {.follow_symlinks = true});
  EXPECT_EQ(archive_paths(followed), (std::vector<std::string>{"/file", "/linked/data.txt"}));

  // Following a link needs its target, so a missing one ends the listing with an exception instead
  // of being passed over.
  fs::create_symlink(dir / "missing", dir / "base/dangling");
  EXPECT_THROW(get_archive_files(dir / "base", {.follow_symlinks = true}), fs::filesystem_error);
}

TEST(ArchiveFiles, PatternMatching) {
  struct Case {
    const char* path;
    const char* pattern;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"/.git", "/.git", true},          {"/sub/.git", "/.git", false}, {"sub/notes~", "*~", true},
      {"a/Thumbs.db", "[Tt]humbs.db", true}, {"a/THUMBS.DB", "[Tt]humbs.db", false}, {"a/b/c", "b/*", true}, {"a/b/c", "a/*", false},
      {"a/b/c", "b/c", true},            {"a/b", "*", true},            {"a/b", "a*", false},
      {".DS_Store", ".[Dd][Ss]_[Ss]tore", true}, {"x", "/x", false},     {"/a/b", "/*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_matches_pattern(c.path, c.pattern), c.matches) << c.path << " " << c.pattern;
}

// The cases are sequences, because whether a member is accepted can depend on the links before it.
// In each refused sequence the last member is the one that is turned down.
TEST(ArchiveMemberGuardTest, RefusedAndAcceptedMembers) {
  struct Case {
    std::vector<ArchiveMember> members;
    std::string error;  // empty: all accepted
  };
  using K = MemberKind;
  // After the link "l" to ".", the path "l/../x" climbs from the destination itself and leaves it,
  // although by its text it is just "x". A link target is resolved from the link's own directory:
  // "../b" in "a/l" gives "b", while "../../etc" climbs one level too far. The link "a" to itself
  // is accepted, and only a member below it fails, since its path can never be resolved.
  const std::vector<Case> cases = {
      {{{"a/b.txt", K::file, "", 1}, {"/etc/x", K::file, "", 1}, {"a/../c", K::file, "", 1}}, ""},
      {{{"../x", K::file, "", 1}}, "Refused archive member '../x': its path leaves the destination"},
      {{{"a/../../x", K::file, "", 1}}, "Refused archive member 'a/../../x': its path leaves the destination"},
      {{{"l", K::symlink, "/etc", 0}}, "Refused archive member 'l': link target '/etc' is absolute"},
      {{{"a/l", K::symlink, "../../etc", 0}}, "Refused archive member 'a/l': link target '../../etc' leaves the destination"},
      {{{"a/l", K::symlink, "../b", 0}, {"a/l/x", K::file, "", 1}}, ""},
      {{{"l", K::symlink, ".", 0}, {"l/../x", K::file, "", 1}},
       "Refused archive member 'l/../x': its path leaves the destination"},
      {{{"d", K::symlink, "e", 0}, {"e", K::symlink, "..", 0}},
       "Refused archive member 'e': link target '..' leaves the destination"},
      {{{"h", K::hardlink, "/etc/passwd", 0}}, "Refused archive member 'h': link target '/etc/passwd' is absolute"},
      {{{"h", K::hardlink, "../x", 0}}, "Refused archive member 'h': link target '../x' leaves the destination"},
      {{{"a", K::symlink, "a", 0}, {"a/x", K::file, "", 0}},
       "Refused archive member 'a/x': its path leaves the destination"},
      {{{"./", K::directory, "", 0}, {"l", K::symlink, "sub", 0}, {"l", K::file, "", 0}, {"l/../../x", K::file, "", 0}},
       "Refused archive member 'l/../../x': its path leaves the destination"},
  };
  for (const auto& c : cases) {
    // Every case gets a new guard, because a guard remembers links, and those of one case would
    // change the paths of the next.
    ArchiveMemberGuard guard;
    std::string error = testing::error_text_of([&] {
      for (const auto& member : c.members) guard.check(member);
    });
    EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error) << c.members.back().name;
  }
  // The returned paths are the resolved ones. The link "d/l" to "../e" stands for "e", so "d/l/f"
  // becomes "e/f", both as a member's name and as the target of a hard link.
  ArchiveMemberGuard guard;
  EXPECT_EQ(guard.check({"/etc/x", K::file, "", 0}).path, "etc/x");
  guard.check({"d/l", K::symlink, "../e", 0});
  EXPECT_EQ(guard.check({"d/l/f", K::file, "", 0}).path, "e/f");
  EXPECT_EQ(guard.check({"h", K::hardlink, "d/l/f", 0}).hardlink_path, "e/f");
}

// Both engines on the same trees: every writer with every compression, read back by every reader.
class ArchiveRoundTrip : public ::testing::TestWithParam<std::tuple<std::string, ArchiveEngine, ArchiveEngine>> {};

// Packs the sample tree with one engine, unpacks it with the same or the other one, and compares
// snapshots of both trees. A difference between the engines in names, contents or links would show
// in the mixed pairs.
TEST_P(ArchiveRoundTrip, SameTreeBack) {
  const auto& [compression, writer, reader] = GetParam();
  for (const char* program : {"tar", "gzip", "bzip2", "zstd"}) SKIP_WITHOUT_PROGRAM(program);
  TempDir dir;
  make_sample_tree(dir / "src");
  auto files = get_archive_files(dir / "src");
  std::string name = "data.tar";
  std::optional<std::string> compression_name;
  if (compression != "none") {
    name += "." + compression;
    compression_name = compression == "bz2" ? "bz2" : compression;
  }
  const fs::path archive = dir / name;
  RecordingListener create_listener;
  CreateOptions create{.compression = compression_name, .progress_listener = &create_listener};
  if (writer == ArchiveEngine::internal) {
    create_archive_internal(archive, files, create);
  } else {
    create_archive_external(archive, files, create);
  }
  // Each operation starts a fresh progress, whose first change of percentage is not held back by
  // the time limit, so at least one notification must arrive.
  ASSERT_FALSE(create_listener.seen.empty());

  RecordingListener extract_listener;
  ExtractOptions extract{.progress_listener = &extract_listener};
  if (reader == ArchiveEngine::internal) {
    extract_archive_internal(archive, dir / "out", extract);
  } else {
    extract_archive_external(archive, dir / "out", extract);
  }
  ASSERT_FALSE(extract_listener.seen.empty());

  auto expected = snapshot(dir / "src");
  // The default exclusions kept these entries out of the archive, so they cannot come back.
  expected.erase("notes.txt~");
  expected.erase(".git");
  expected.erase(".git/config");
  // Directories that only their members create get the extraction's time.
  auto actual = snapshot(dir / "out");
  // The archive has no entries for these two directories, so they are dropped on both sides.
  // "empty" has an entry of its own and stays in the comparison.
  for (const char* implied : {"files", "files/deep"}) {
    expected.erase(implied);
    actual.erase(implied);
  }
  EXPECT_EQ(actual, expected);
}

// Test names may hold only letters, digits and underscores and must be unique, so all three
// parameters go in: "gz_internal_to_external".
std::string round_trip_name(const ::testing::TestParamInfo<ArchiveRoundTrip::ParamType>& info) {
  auto engine = [](ArchiveEngine e) { return e == ArchiveEngine::internal ? "internal" : "external"; };
  return std::get<0>(info.param) + "_" + engine(std::get<1>(info.param)) + "_to_" + engine(std::get<2>(info.param));
}

// Four compressions, two writers and two readers make 16 runs.
INSTANTIATE_TEST_SUITE_P(Engines, ArchiveRoundTrip,
                         ::testing::Combine(::testing::Values("none", "gz", "bz2", "zstd"),
                                            ::testing::Values(ArchiveEngine::internal, ArchiveEngine::external),
                                            ::testing::Values(ArchiveEngine::internal, ArchiveEngine::external)),
                         round_trip_name);

// Reads the internal engine's archives with the system's programs, so that an error shared by its
// writer and reader cannot hide.
TEST(ArchiveOutsidePrograms, AcceptOurArchives) {
  for (const char* program : {"tar", "gzip", "bzip2", "zstd"}) SKIP_WITHOUT_PROGRAM(program);
  TempDir dir;
  make_sample_tree(dir / "src");
  auto files = get_archive_files(dir / "src");
  create_archive_internal(dir / "a.tar", files);
  auto listing = run_shell("tar -tvf a.tar", dir.path());
  EXPECT_EQ(listing.exit_code, 0);
  // The owner must be the fixed one even when the tests run as root, hence the second check that
  // "root" appears nowhere.
  EXPECT_NE(listing.standard_output.find("nobody/nogroup"), std::string::npos) << listing.standard_output;
  EXPECT_EQ(listing.standard_output.find("root"), std::string::npos) << listing.standard_output;

  create_archive_internal(dir / "a.tar.gz", files, {.compression = "gz"});
  create_archive_internal(dir / "a.tar.bz2", files, {.compression = "bz2"});
  create_archive_internal(dir / "a.tar.zstd", files, {.compression = "zstd"});
  for (const char* check : {"gzip -t a.tar.gz", "bzip2 -t a.tar.bz2", "zstd -dc a.tar.zstd | tar -tf - >/dev/null"}) {
    auto result = run_shell(check, dir.path());
    EXPECT_EQ(result.exit_code, 0) << check << ": " << result.standard_error;
  }
  // The unpacked stream has to equal the plain tar byte for byte. This also requires that packing
  // the same files twice gives the same bytes.
  EXPECT_EQ(run_shell("zstd -dc a.tar.zstd | cmp - a.tar", dir.path()).exit_code, 0);
}

// zstd compresses a large archive in several jobs of its worker threads; the result is still one
// stream that zstd and tar read whole.
TEST(ArchiveOutsidePrograms, LargeZstdArchiveReadsWhole) {
  for (const char* program : {"tar", "zstd", "cmp"}) SKIP_WITHOUT_PROGRAM(program);
  TempDir dir;
  std::string data(24 << 20, '\0');
  // Fills 25,165,824 bytes with a repeatable mix of 61 characters from the space upwards. Uniform
  // data would shrink to almost nothing and put little load on the compressor.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(((i * 2654435761u) >> 13) % 61 + ' ');
  write_text(dir / "src/big.bin", data);
  write_text(dir / "src/small.txt", "small");
  create_archive_internal(dir / "big.tar.zstd", get_archive_files(dir / "src"), {.compression = "zstd"});
  // The first check tests the compressed stream, the second compares the large member byte for
  // byte, and the third leaves it to tar to recognise the compression.
  for (const char* check : {"zstd -q -t big.tar.zstd", "zstd -dc big.tar.zstd | tar -xOf - big.bin | cmp - src/big.bin",
                            "tar -xOf big.tar.zstd small.txt | grep -qx small"}) {
    const auto result = run_shell(check, dir.path());
    EXPECT_EQ(result.exit_code, 0) << check << ": " << result.standard_error;
  }
}

// Names and link targets that are not ASCII go into the pax header as UTF-8, whatever the
// process's locale, so GNU tar lists them as written and without a warning about the header.
TEST(ArchiveOutsidePrograms, NonAsciiNamesListWithoutWarning) {
  for (const char* program : {"tar", "zstd"}) SKIP_WITHOUT_PROGRAM(program);
  TempDir dir;
  // The literal is split before "e" because that letter is a hexadecimal digit and would otherwise
  // be read as part of the escape.
  const std::string name = "gr\xC3\xBC\xC3\x9F" "e.txt";
  write_text(dir / "src" / name, "utf-8 name");
  fs::create_hard_link(dir / "src" / name, dir / "src" / ("hard-" + name));
  fs::create_symlink(name, dir / "src" / ("link-" + name));
  const auto files = get_archive_files(dir / "src");
  for (const char* archive : {"names.tar", "names.tar.zstd"}) {
    SCOPED_TRACE(archive);
    const bool zstd = std::string_view(archive).ends_with(".zstd");
    create_archive_internal(dir / archive, files, {.compression = zstd ? std::optional<std::string>("zstd") : std::nullopt});
    // The UTF-8 locale makes tar print the names as they are; in the plain C locale it would show
    // the bytes as octal escapes and the lines below would not be found.
    const auto listing = run_shell(std::string("LC_ALL=C.UTF-8 tar -tvf ") + archive, dir.path());
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_EQ(listing.standard_error, "");
    for (const std::string& line : {" " + name + "\n", " hard-" + name + " link to " + name + "\n",
                                    " link-" + name + " -> " + name + "\n"}) {
      EXPECT_NE(listing.standard_output.find(line), std::string::npos) << line << "in:\n" << listing.standard_output;
    }
    // Clears the output of the previous archive, so that the checks see only what this one wrote.
    fs::remove_all(dir / "out");
    extract_archive_internal(dir / archive, dir / "out");
    EXPECT_EQ(read_text(dir / "out" / ("hard-" + name)), "utf-8 name");
    EXPECT_EQ(fs::read_symlink(dir / "out" / ("link-" + name)), name);
  }
  // A name that is not UTF-8 stays the same bytes.
  const std::string latin1 = "gr\xFC\xDF" "e.txt";
  write_text(dir / "latin1" / latin1, "latin-1 name");
  create_archive_internal(dir / "latin1.tar", get_archive_files(dir / "latin1"));
  // Stops the test if the list is not exactly one entry long, before the next line reads its first
  // element.
  ASSERT_EQ(list_archive_members(dir / "latin1.tar").size(), 1u);
  EXPECT_EQ(list_archive_members(dir / "latin1.tar")[0].name, latin1);
  extract_archive_internal(dir / "latin1.tar", dir / "latin1-out");
  EXPECT_EQ(read_text(dir / "latin1-out" / latin1), "latin-1 name");
}

// The reverse direction: archives made by the system's tar and cpio are read by the engines. Their
// member names begin with "./", and they hold the whole tree, including what the project's own
// listing leaves out.
TEST(ArchiveOutsidePrograms, TheirArchivesReadByBothEngines) {
  for (const char* program : {"tar", "cpio", "bzip2", "gzip"}) SKIP_WITHOUT_PROGRAM(program);
  TempDir dir;
  make_sample_tree(dir / "src");
  // Both archives are written outside the packed directory, or they would become part of their own
  // contents.
  ASSERT_EQ(run_shell("tar -czf ../made.tar.gz . && find . | cpio --quiet -o -H newc | bzip2 > ../made.cpio.bz2",
                      dir / "src").exit_code, 0);
  auto expected = snapshot(dir / "src");
  expected.erase("files");  // a directory's time is set when it is created; tar lists it before its members

  extract_archive_internal(dir / "made.tar.gz", dir / "tar-in");
  extract_archive_external(dir / "made.tar.gz", dir / "tar-out");
  for (const char* out : {"tar-in", "tar-out"}) {
    auto actual = snapshot(dir / out);
    actual.erase("files");
    EXPECT_EQ(actual, expected) << out;
  }
  // cpio, run as told, keeps no modification times.
  extract_archive_external(dir / "made.cpio.bz2", dir / "cpio-out");
  // Goes through the general entry point, which has to pick the external engine for cpio. The
  // internal one can list such an archive but refuses to extract it, as the last check shows.
  extract_archive(dir / "made.cpio.bz2", dir / "cpio-any");
  EXPECT_EQ(snapshot(dir / "cpio-out", false), snapshot(dir / "src", false));
  EXPECT_EQ(snapshot(dir / "cpio-any", false), snapshot(dir / "src", false));
  EXPECT_EQ(testing::error_text_of([&] { extract_archive_internal(dir / "made.cpio.bz2", dir / "x"); }),
            "Extracting cpio archives is not available on this platform.");
}

// Extracts a part of the archive by pattern. Both engines must agree on what "*" covers, and each
// must report a pattern that fits nothing as an error instead of leaving an empty destination
// without a word.
TEST(ArchiveExtraction, FilePatterns) {
  SKIP_WITHOUT_PROGRAM("tar");
  TempDir dir;
  make_sample_tree(dir / "src");
  create_archive_internal(dir / "a.tar", get_archive_files(dir / "src"));
  for (auto engine : {ArchiveEngine::internal, ArchiveEngine::external}) {
    const fs::path out = dir / (engine == ArchiveEngine::internal ? "in" : "ex");
    auto extract = engine == ArchiveEngine::internal ? extract_archive_internal : extract_archive_external;
    extract(dir / "a.tar", out, {.file_pattern = "files/*.txt"});
    EXPECT_EQ(read_text(out / "files/deep/a b.txt"), std::string(3000, 'x'));  // "*" also matches "/"
    EXPECT_TRUE(fs::exists(out / "files/readme.txt"));
    EXPECT_FALSE(fs::exists(out / "setup.sh"));
  }
  EXPECT_EQ(testing::error_text_of([&] { extract_archive_internal(dir / "a.tar", dir / "n", {.file_pattern = "*.exe"}); }),
            "Did not find file pattern *.exe in tar file");
  EXPECT_THROW(extract_archive_internal(dir / "a.tar", dir / "n", {.file_pattern = "*.exe"}),
               exceptions::FileNotFoundError);
  std::string error = testing::error_text_of([&] { extract_archive_external(dir / "a.tar", dir / "n", {.file_pattern = "*.exe"}); });
  // Only the beginning is compared, because the rest of the message depends on the program.
  EXPECT_TRUE(error.starts_with("Command tar --wildcards --no-same-owner --extract --file - -- '*.exe' failed: ")) << error;
  // A pattern is never an option of the program.
  error = testing::error_text_of([&] {
    // The pattern stands behind "--", so tar takes it for the name of a member, finds none and
    // fails.
    extract_archive_external(dir / "a.tar", dir / "n", {.file_pattern = "--to-command=touch pwned"});
  });
  EXPECT_TRUE(error.starts_with("Command ")) << error;
  EXPECT_FALSE(fs::exists(dir / "n/pwned"));
}

// Both engines give the same message but stop at different moments. The internal one checks each
// member just before writing it, so earlier members are already on disk; the external one checks
// the whole list before its program starts.
TEST(ArchiveExtraction, RefusedMembersInBothEngines) {
  for (const char* program : {"tar", "cpio"}) SKIP_WITHOUT_PROGRAM(program);
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<RawMember> members;
    bool cpio;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dotdot.tar", {{"ok.txt", 'f', "ok"}, {"../x", 'f', "bad"}}, false,
       "Refused archive member '../x': its path leaves the destination"},
      {"abslink.tar", {{"ok.txt", 'f', "ok"}, {"l", 'l', "/etc"}}, false,
       "Refused archive member 'l': link target '/etc' is absolute"},
      {"through.tar", {{"ok.txt", 'f', "ok"}, {"l", 'l', "."}, {"l/../x", 'f', "bad"}}, false,
       "Refused archive member 'l/../x': its path leaves the destination"},
      {"dotdot.cpio", {{"ok.txt", 'f', "ok"}, {"../x", 'f', "bad"}}, true,
       "Refused archive member '../x': its path leaves the destination"},
      {"uplink.cpio", {{"ok.txt", 'f', "ok"}, {"l", 'l', "../../etc"}}, true,
       "Refused archive member 'l': link target '../../etc' leaves the destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw_archive(dir / c.name, c.members, c.cpio);
    // The destination lies one level deeper than needed, so that "../x" would land in a directory
    // of this case alone, where the checks at the end look for it.
    const fs::path inside = dir / "in" / c.name / "dest";
    // Only the tar cases run here, since the internal engine does not extract cpio.
    if (!c.cpio) {
      EXPECT_EQ(testing::error_text_of([&] { extract_archive_internal(dir / c.name, inside); }), c.error);
      EXPECT_TRUE(fs::exists(inside / "ok.txt"));  // written before the refused member
    }
    const fs::path outside = dir / "ex" / c.name / "dest";
    EXPECT_EQ(testing::error_text_of([&] { extract_archive_external(dir / c.name, outside); }), c.error);
    EXPECT_TRUE(fs::is_empty(outside));  // nothing extracted
    EXPECT_FALSE(fs::exists(dir / "in" / c.name / "x"));
    EXPECT_FALSE(fs::exists(dir / "ex" / c.name / "x"));
  }
  // A leading "/" is dropped.
  write_raw_archive(dir / "abs.tar", {{"/etc/x", 'f', "data"}});
  extract_archive_internal(dir / "abs.tar", dir / "abs");
  EXPECT_EQ(read_text(dir / "abs/etc/x"), "data");
}

// The external engine hands its program one base directory and a list of names, one to a line. Its
// files must therefore share a base, and a name must not contain a line break. The internal engine
// opens every file by its own path and takes files from several places.
TEST(ArchiveCreation, ErrorsOfTheCreators) {
  TempDir dir;
  write_text(dir / "a/one", "1");
  write_text(dir / "b/two", "2");
  EXPECT_EQ(testing::error_text_of([&] { create_archive_internal(dir / "x.tar", {}); }), "No files to archive");
  EXPECT_EQ(testing::error_text_of([&] { create_archive_external(dir / "x.tar", {}); }), "No files to archive");
  // The base is the local path without the member's name: "a/one" as "/one" gives "a", and "b/two"
  // as "/two" gives "b".
  std::vector<ArchiveFile> mixed{{dir / "a/one", 1, "/one"}, {dir / "b/two", 1, "/two"}};
  EXPECT_EQ(testing::error_text_of([&] { create_archive_external(dir / "x.tar", mixed); }),
            "Files must be in the same base directory, found: " + (dir / "a").string() + " and " +
                (dir / "b").string());
  create_archive_internal(dir / "x.tar", mixed);
  EXPECT_EQ(list_archive_members(dir / "x.tar").size(), 2u);

  write_text(dir / "c/line\nbreak", "3");
  EXPECT_EQ(testing::error_text_of([&] { create_archive_external(dir / "y.tar", {{dir / "c/line\nbreak", 1, "/line\nbreak"}}); }),
            "Invalid filename 'line\nbreak'");
  // The name is checked before any output is opened, so no partial archive remains.
  EXPECT_FALSE(fs::exists(dir / "y.tar"));

  // "gzip" is no compression of the internal engine: an uncompressed tar results.
  create_archive(dir / "plain.tar", {{dir / "a/one", 1, "/one"}}, {.compression = "gzip"});
  EXPECT_EQ(get_file_type(dir / "plain.tar"), "tar");
}

// The missing file makes tar fail while bzip2, the last stage, can still end well. The failure of
// an earlier stage must reach the caller, with the whole pipeline and tar's own error text in the
// message.
TEST(ArchiveCreation, ExternalFailureIsReported) {
  SKIP_WITHOUT_PROGRAM("tar");
  TempDir dir;
  write_text(dir / "a/one", "1");
  std::vector<ArchiveFile> files{{dir / "a/one", 1, "/one"}, {dir / "a/missing", 1, "/missing"}};
  std::string error = testing::error_text_of([&] { create_archive_external(dir / "x.tar.bz2", files, {.compression = "bz2"}); });
  EXPECT_TRUE(error.starts_with("Command tar --owner=nobody --group=nogroup --create --file - --verbatim-files-from "
                                "--files-from=- --checkpoint=100 '--checkpoint-action=echo=|%u|' | bzip2 --quiet - > "))
      << error;
  EXPECT_NE(error.find("Exiting with failure status"), std::string::npos) << error;
}

// The last notification may fall within the time limit and be dropped, so the test asks for the
// right total and some progress, not for 100 percent.
TEST(ArchiveCreation, ProgressEndsAtTotal) {
  SKIP_WITHOUT_PROGRAM("tar");
  TempDir dir;
  // Three MiB are more than the step after which a file's bytes are reported, while the one-byte
  // file is counted only when it is finished.
  write_text(dir / "src/big", std::string(3 << 20, 'b'));
  write_text(dir / "src/small", "s");
  auto files = get_archive_files(dir / "src");
  class LastSeen : public ArchiveProgressListener {
   public:
    void progress_changed(const ArchiveProgress& progress) override {
      total = progress.total();
      percent = progress.percent_completed();
    }
    // The starting values cannot come from a real notification, so a listener that was never
    // called fails the checks.
    std::int64_t total = -1;
    double percent = -1;
  };
  for (auto engine : {ArchiveEngine::internal, ArchiveEngine::external}) {
    LastSeen listener;
    auto create = engine == ArchiveEngine::internal ? create_archive_internal : create_archive_external;
    create(dir / "out.tar", files, {.progress_listener = &listener});
    EXPECT_EQ(listener.total, (3 << 20) + 1);
    EXPECT_GT(listener.percent, 0.0);
  }
}

}  // namespace
}  // namespace kelm::package
