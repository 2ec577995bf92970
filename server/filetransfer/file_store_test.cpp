/*
 * Exercises the on-disk store of file transfers: an entry is a data file named by its id, a
 * ".meta" file beside it and, while an upload runs, a ".part" file. The tests follow entries from
 * preparation through writing, reading and committing to deletion and clean-up. They judge results
 * by directory listings, file contents and thrown errors, not by internal state. Those that touch
 * the disk each work in a temporary directory of their own, so a listing can be compared as an
 * exact set.
 */
#include "server/filetransfer/file_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/temp_dir.hpp"

namespace vozarerid::filetransfer {
namespace {

namespace fs = std::filesystem;
using kelm::testing::read_file;
using kelm::testing::write_file;

// Cut to whole seconds, so an entry prepared right after a call may carry the very same number;
// comparisons with it must allow equality.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Looks at one level only: a subdirectory appears by its name, its contents do not. The set
// removes the dependence on iteration order, which the file system leaves open.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

TEST(FileStoreTest, UuidTexts) {
  // Hyphens may be absent and letters in either case, but the result has one spelling, since the
  // id names the files. Refused are a last group one digit short, an underscore in place of a
  // hyphen, a "g", a path and the empty text.
  const struct {
    std::string text;
    std::optional<std::string> canonical;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_uuid(c.text), c.canonical) << c.text;
}

TEST(FileStoreTest, PreparedEntryIsAnEmptyFileWithItsMetadata) {
  kelm::testing::TempDir dir;
  const fs::path store = dir / "file-transfer";
  const std::int64_t before = now();
  const FileMetaData meta = prepare_file(store, "alice", "backup.bin", "binary/octet-stream", 100);
  // Canonicalising the new id changes nothing, so it can be used as a file name and in comparisons
  // as it is.
  EXPECT_TRUE(canonical_uuid(meta.file_id) == meta.file_id);
  EXPECT_GE(meta.created, before);
  EXPECT_EQ(meta.expires, meta.created + 100);
  EXPECT_EQ(fs::file_size(meta.file_path(store)), 0u);
  // Compares the exact text, which fixes the key order and the absence of spaces. The doubled
  // braces are fmt's escapes for single ones.
  EXPECT_EQ(read_file(meta.meta_path(store)),
            fmt::format(R"({{"file_id":"{}","created":{},"expires":{},"filename":"backup.bin",)"
                        R"("content_type":"binary/octet-stream","username":"alice"}})",
                        meta.file_id, meta.created, meta.created + 100));
  const FileMetaData read = read_meta(meta.meta_path(store));
  EXPECT_EQ(read.to_json(), meta.to_json());

  // Without the optional arguments the default validity applies, and the absent name and type must
  // still be absent after a round trip through the file.
  const FileMetaData bare = prepare_file(store, "alice");
  EXPECT_EQ(bare.expires, bare.created + kDefaultValidity);
  EXPECT_FALSE(read_meta(bare.meta_path(store)).filename.has_value());
  EXPECT_FALSE(read_meta(bare.meta_path(store)).content_type.has_value());
}

TEST(FileStoreTest, PreparingNeedsAUserNameAndTheStoresParent) {
  kelm::testing::TempDir dir;
  // The user name is checked before anything is created: the store directory must not exist after
  // the refusal.
  EXPECT_EQ(kelm::testing::error_of<kelm::exceptions::KelmServicePermissionError>(
                [&] { prepare_file(dir / "store", ""); }),
            "Kelm service permission error: Permission denied");
  EXPECT_FALSE(fs::exists(dir / "store"));
  // Preparation creates the store directory itself but not its parents, unlike the clean-up, which
  // makes the whole path.
  EXPECT_THROW(prepare_file(dir / "missing" / "store", "alice"), std::system_error);
}

TEST(FileStoreTest, MetadataMustHaveEveryKeyWithItsType) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Null is a valid value for the last three keys, yet the keys themselves must be there; the
  // second broken text fails only for lack of "username".
  const std::string valid = R"({"file_id":")" + id +
                            R"(","created":1,"expires":2,"filename":null,"content_type":null,"username":null})";
  EXPECT_NO_THROW(FileMetaData::from_json(valid));
  // In order: no id, no user name, a time as text, a fractional time, a number as file name, an id
  // that is no UUID, an array instead of an object, and text cut off. All must surface as the same
  // error type.
  const std::string broken[] = {
      R"({"created":1,"expires":2,"filename":null,"content_type":null,"username":null})",
      R"({"file_id":")" + id + R"(","created":1,"expires":2,"filename":null,"content_type":null})",
      R"({"file_id":")" + id + R"(","created":"1","expires":2,"filename":null,"content_type":null,"username":null})",
      R"({"file_id":")" + id + R"(","created":1,"expires":2.5,"filename":null,"content_type":null,"username":null})",
      R"({"file_id":")" + id + R"(","created":1,"expires":2,"filename":3,"content_type":null,"username":null})",
      R"({"file_id":"../x","created":1,"expires":2,"filename":null,"content_type":null,"username":null})",
      R"([1, 2])",
      R"({"file_id":)",
  };
  for (const auto& text : broken) EXPECT_THROW(FileMetaData::from_json(text), kelm::exceptions::ValueError) << text;
}

TEST(FileStoreTest, DeletionRemovesBothFilesAndMissingOnesAreNoError) {
  kelm::testing::TempDir dir;
  const FileMetaData meta = prepare_file(dir.path(), "alice");
  delete_file(dir.path(), meta.file_id);
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_NO_THROW(delete_file(dir.path(), meta.file_id));
  // An id that is no UUID is an error, not a missing entry, so it is never joined to the directory
  // as a path.
  EXPECT_THROW(delete_file(dir.path(), "../outside"), kelm::exceptions::ValueError);
}

// Every writer creates the data file anew and never writes through a symbolic link.
TEST(FileStoreTest, DataFilesAreCreatedAnewAndNeverThroughALink) {
  kelm::testing::TempDir dir;
  const FileMetaData meta = prepare_file(dir.path(), "alice");
  {
    DataFileWriter writer(meta.file_path(dir.path()));
    writer.write("a longer first content");
    writer.close();
  }
  // The second content is shorter on purpose: written over the old bytes it would read "shortger
  // first content".
  DataFileWriter again(meta.file_path(dir.path()));
  again.write("short");
  again.close();
  EXPECT_EQ(read_file(meta.file_path(dir.path())), "short");
  DataFileReader reader(meta.file_path(dir.path()));
  EXPECT_EQ(reader.size(), 5u);
  // Reads go on from where the last one ended. Asking for 100 with two bytes left gives just those
  // two, and an empty string marks the end; the download loop relies on a short block being the
  // last.
  EXPECT_EQ(reader.read(3), "sho");
  EXPECT_EQ(reader.read(100), "rt");
  EXPECT_EQ(reader.read(100), "");

  // With a link in place of the data file both opening for writing and for reading must fail, and
  // the target's unchanged content shows that the writer did not truncate it first.
  write_file(dir / "target", "kept");
  fs::remove(meta.file_path(dir.path()));
  fs::create_symlink(dir / "target", meta.file_path(dir.path()));
  EXPECT_THROW(DataFileWriter{meta.file_path(dir.path())}, std::system_error);
  EXPECT_THROW(DataFileReader{meta.file_path(dir.path())}, std::system_error);
  EXPECT_EQ(read_file(dir / "target"), "kept");
}

// The clean-up keeps exactly the valid, unexpired pairs.
TEST(FileStoreTest, CleanupKeepsOnlyValidUnexpiredEntries) {
  kelm::testing::TempDir dir;
  const fs::path store = dir / "tmp" / "file-transfer";
  cleanup_file_storage(store);  // creates the whole path
  ASSERT_TRUE(fs::is_directory(store));

  // Makes a genuine entry, then rewrites its metadata with the chosen expiry, so that time is the
  // one thing that can decide its fate.
  auto entry = [&](std::int64_t expires) {
    FileMetaData meta = prepare_file(store, "alice");
    meta.expires = expires;
    meta.write_meta(store);
    return meta.file_id;
  };
  const std::string id_a = "11111111-1111-4111-8111-111111111111";
  const std::string id_b = "22222222-2222-4222-8222-222222222222";
  const std::string id_c = "33333333-3333-4333-8333-333333333333";
  const struct {
    std::string name;
    std::string content;
    bool kept;
  } files[] = {
      // Metadata that is not JSON, or lacks a key: removed with its data.
      {id_a, "data", false},
      {id_a + ".meta", "{not json", false},
      {id_b, "data", false},
      {id_b + ".meta", R"({"file_id":")" + id_b + R"(","created":1})", false},
      // Data without metadata, metadata without data, a stray file, metadata of a name that is no id.
      {id_c, "data", false},
      {"44444444-4444-4444-8444-444444444444.meta", "", false},
      {"stray.txt", "x", false},
      {"notanid.meta", "{}", false},
  };
  for (const auto& file : files) write_file(store / file.name, file.content);
  // An hour ahead leaves ample time for the test to run; one second back is already expired.
  const std::string unexpired = entry(now() + 3600);
  const std::string expired = entry(now() - 1);
  // Partial files: an unexpired entry's upload may still be under way.
  write_file(partial_file_path(store, unexpired), "part");
  write_file(partial_file_path(store, expired), "part");
  fs::create_directory(store / "subdir");
  write_file(store / "subdir" / "inside", "x");

  cleanup_file_storage(store);
  // The eight files of the table and the expired entry's three are gone. Directories are not the
  // clean-up's to remove, nor is what they hold.
  const std::set<std::string> expected = {unexpired, unexpired + ".meta", unexpired + ".part", "subdir"};
  EXPECT_EQ(names_in(store), expected);
  EXPECT_TRUE(fs::exists(store / "subdir" / "inside"));
}

// An upload's bytes reach the data file only whole: until the commit they are in the partial file,
// which a discard or the end of an uncommitted upload removes. Each user's bytes are counted apart.
TEST(FileStoreTest, UploadsBecomeTheDataOnlyWhenCommitted) {
  kelm::testing::TempDir dir;
  const FileMetaData meta = prepare_file(dir.path(), "alice");
  {
    UploadFile upload(dir.path(), meta.file_id);
    upload.write("the whole body");
    EXPECT_EQ(read_file(meta.file_path(dir.path())), "");
    // The 14 bytes are still in the partial file, and they count already: the check of the quota
    // before a commit depends on it.
    EXPECT_EQ(stored_bytes(dir.path(), "alice"), 14u);
    upload.commit();
  }
  EXPECT_EQ(read_file(meta.file_path(dir.path())), "the whole body");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{meta.file_id, meta.file_id + ".meta"}));
  {
    UploadFile upload(dir.path(), meta.file_id);
    upload.write("a part");
    upload.discard();
  }
  {
    // Neither committed nor discarded, so the destructor has to remove the partial file at the end
    // of the block.
    UploadFile abandoned(dir.path(), meta.file_id);
    abandoned.write("another part");
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{meta.file_id, meta.file_id + ".meta"}));
  // Both failed uploads leave the data committed earlier as it was.
  EXPECT_EQ(read_file(meta.file_path(dir.path())), "the whole body");
  const FileMetaData bobs = prepare_file(dir.path(), "bob");
  write_file(bobs.file_path(dir.path()), "bob's");
  // Still 14 with two metadata files and bob's data in the directory: metadata adds nothing, and
  // the owner decides whose total a file belongs to.
  EXPECT_EQ(stored_bytes(dir.path(), "alice"), 14u);
  EXPECT_EQ(stored_bytes(dir.path(), "bob"), 5u);
  // A store that does not exist yet counts as empty instead of failing.
  EXPECT_EQ(stored_bytes(dir.path() / "missing", "alice"), 0u);
}

}  // namespace
}  // namespace vozarerid::filetransfer
