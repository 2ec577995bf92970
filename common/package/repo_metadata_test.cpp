/*
 * Checks the repository metadata document in steps: records built in memory, documents parsed from
 * literal JSON, and files written and read back in a temporary directory. The file tests share a
 * fixture that builds one real package archive, which is scanned into a collection and compared
 * with the archive or with what reading returns. Many failures are compared by message text, so
 * changing the wording of an error breaks tests here as surely as changing the behaviour.
 */
#include "common/package/repo_metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/package/kelm_package.hpp"
#include "common/package/package_test_util.hpp"
#include "common/system/execute.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/file_hash.hpp"

namespace kelm::package {
namespace {

namespace fs = std::filesystem;
using types::List;
using types::Map;
using types::Value;

// Supplies the five required fields plus an MD5 text that is the same for every call, so two
// results with equal id and versions can be merged. A test that needs a digest conflict has to
// change `md5_hash` itself.
RepoMetaPackage meta(const std::string& id, const std::string& product_version, const std::string& package_version,
                     Value url = Value("p.kelm")) {
  return RepoMetaPackage::from_dict(Value(Map{{"url", std::move(url)},
                                              {"size", 10},
                                              {"md5_hash", "m"},
                                              {"product_id", id},
                                              {"product_version", product_version},
                                              {"package_version", package_version}}));
}

// Keys come back in stored order, so comparing the result checks the order as well. A product that
// is absent and one without versions both give an empty list.
std::vector<std::string> keys(const RepoMetaPackageCollection& collection, const std::string& product) {
  std::vector<std::string> out;
  for (const auto& [id, versions] : collection.packages) {
    if (id != product) continue;
    for (const auto& [key, package] : versions) out.push_back(key);
  }
  return out;
}

// The fallback text makes a call that fails to throw show up as a mismatch in the comparison. Only
// exceptions derived from std::exception are turned into text; others leave the helper.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(RepoMetadataTest, CompatibilityFromText) {
  // The system name itself contains "-", so only a split at the last one works: the first would
  // give "kelm" and "local-image-x64".
  const auto local = RepoMetaPackageCompatibility::from_string("kelm-local-image-x64");
  EXPECT_EQ(local.to_map(), (Map{{"os", "kelm-local-image"}, {"arch", "x64"}}));
  EXPECT_EQ(RepoMetaPackageCompatibility::from_string("windows-AMD64").to_map(), (Map{{"os", "windows"}, {"arch", "x64"}}));
  EXPECT_EQ(error_text([] { RepoMetaPackageCompatibility::from_string("linux"); }),
            "Invalid compatibility string: 'linux' (<os>-<arch> needed)");
}

TEST(RepoMetadataTest, AddingRespectsTheVersionLimit) {
  RepoMetaPackageCollection collection;
  collection.add_package_meta(meta("p", "1.0", "2"));
  // The limit defaults to the repository's 1, and the package added last wins even when it is the
  // lower version: 1.0-1 replaces 1.0-2.
  collection.add_package_meta(meta("p", "1.0", "1"));
  EXPECT_EQ(keys(collection, "p"), (std::vector<std::string>{"1.0-1"}));

  for (const auto& [product_version, package_version] :
       std::vector<std::pair<std::string, std::string>>{{"1.0", "1"}, {"2.0", "1"}, {"2.0", "1~custom"}, {"3.0", "1"}}) {
    // A limit of 0 switches limiting off while adding, so all four keys are still there for the
    // explicit call below.
    collection.add_package_meta(meta("q", product_version, package_version), {}, 0);
  }
  // The base versions are 1.0-1, 2.0-1 and 3.0-1, and the highest two stay. "2.0-1~custom" counts
  // under 2.0-1 and takes no place of its own, which leaves three keys for a limit of 2.
  collection.limit_versions("q", 2);
  EXPECT_EQ(keys(collection, "q"), (std::vector<std::string>{"2.0-1", "2.0-1~custom", "3.0-1"}));
  // Here 0 is a real limit and keeps nothing, unlike the 0 given when adding.
  collection.limit_versions("q", 0);
  EXPECT_TRUE(keys(collection, "q").empty());
  EXPECT_THROW(collection.limit_versions("none"), std::out_of_range);
  collection.remove_package("p", "1.0-1");
  EXPECT_EQ(collection.packages.size(), 1U);
}

TEST(RepoMetadataTest, MergingJoinsListsAndChecksDigests) {
  RepoMetaPackage stored = meta("p", "1.0", "1", Value("b/p.kelm"));
  stored.package_dependencies = {{"base", "1.0", ">="}};
  RepoMetaPackage other = meta("p", "1.0", "1", Value("a/p.kelm"));
  other.package_dependencies = {{"base", "1.0", ">="}};
  other.name = "P";
  stored.merge(other);
  // Two single texts become a list, the stored address first and the added one after it; "b"
  // before "a" shows that nothing is sorted.
  EXPECT_EQ(stored.url, Value(List{"b/p.kelm", "a/p.kelm"}));
  // Dependencies are compared as whole records, so the equal entry is not added again.
  EXPECT_EQ(stored.package_dependencies.size(), 1U);
  EXPECT_EQ(stored.name, "P");
  // Both sides had no zsync address. Joining treats null as an element, so the result is a list
  // with one null, not null.
  EXPECT_EQ(stored.zsync_url, Value(List{Value()}));

  RepoMetaPackage differing = other;
  differing.md5_hash = "other";
  // The copy proves that the digest check comes before the first change: a refused merge must not
  // leave half-joined lists.
  const RepoMetaPackage before = stored;
  EXPECT_EQ(error_text([&] { stored.merge(differing); }), "Cannot merge RepoMetaPackages if hashes differ");
  EXPECT_EQ(stored, before);
  // The MD5 texts are equal here, so only the product version can cause the refusal.
  EXPECT_EQ(error_text([&] { stored.merge(meta("p", "2.0", "1")); }),
            "Cannot merge RepoMetaPackages for different products or versions");
}

TEST(RepoMetadataTest, ReadingKeepsOrTakesFieldsAndRefusesBadRecords) {
  RepoMetaPackageCollection collection;
  // The document read next has no schema version, so this unusual value shows that an absent key
  // keeps the current one.
  collection.schema_version = "9.9";
  collection.read_metafile_data(
      R"({"repository":{"name":"R"},"packages":{"p":{"1.0-1":{"url":"p.kelm","size":1,"product_id":"p",)"
      R"("product_version":"1.0","package_version":"1","extra":true,"release_date":"2024-05-01T12:00:00+02:00",)"
      R"("compatibility":[{"os":"Windows","arch":"x86_64"}],"package_dependencies":[{"package":"b"}]}}}})");
  EXPECT_EQ(collection.schema_version, "9.9");
  EXPECT_EQ(collection.repository.name, "R");
  ASSERT_EQ(collection.get_packages().size(), 1U);
  // The reference points at a package held by the collection, so it must not be used after a later
  // read replaces the document.
  const RepoMetaPackage& package = *collection.get_packages()[0];
  // The offset is kept as written; the time is not converted to UTC.
  EXPECT_EQ(package.release_date->text(), "2024-05-01T12:00:00+02:00");
  EXPECT_EQ(package.compatibility->at(0).to_map(), (Map{{"os", "windows"}, {"arch", "x64"}}));
  // An unknown key is an error inside a dependency, while the unknown "extra" of the package above
  // was dropped silently.
  EXPECT_THAT(error_text([&] {
                collection.read_metafile_data(
                    R"({"packages":{"p":{"1.0-1":{"url":"p","size":1,"product_id":"p","product_version":"1",)"
                    R"("package_version":"1","package_dependencies":[{"package":"b","x":1}]}}}})");
              }),
              ::testing::HasSubstr("unexpected keyword argument 'x'"));
  EXPECT_THAT(error_text([&] { collection.read_metafile_data(R"({"packages":{"p":{"1.0-1":{"url":"p"}}}})"); }),
              ::testing::HasSubstr("required field 'size'"));
  EXPECT_THAT(error_text([&] { collection.read_metafile_data(R"({"repository":{"other":1}})"); }),
              ::testing::HasSubstr("unexpected keyword argument 'other'"));
}

// Each test gets its own source tree and a freshly built archive. The archive lies in a
// subdirectory of the repository, so scanning has to descend and the addresses have to carry a
// directory part.
class RepoMetadataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(source_ / "KELM/control.toml",
                        "[Package]\nversion = \"1\"\ndepends = [{ package = \"base\", version = \"1.0\" }]\n\n"
                        "[Product]\ntype = \"localboot\"\nid = \"p\"\nname = \"The P\"\nversion = \"1.0\"\n"
                        "priority = 5\n\n[[ProductDependency]]\nrequiredProduct = \"javavm\"\naction = \"setup\"\n"
                        "requiredStatus = \"installed\"\n");
    testing::write_text(source_ / "CLIENT_DATA/a.txt", "a");
    fs::create_directories(repo_ / "sub");
    CreatePackageOptions options;
    options.destination = repo_ / "sub";
    package_file_ = KelmPackage(std::nullopt, dir_.path()).create_package_archive(source_, options);
  }

  // Must stay the first member: `source_` and `repo_` are initialised from it, and members are
  // initialised in the order they are declared.
  kelm::testing::TempDir dir_;
  const fs::path source_ = dir_ / "src/p";
  const fs::path repo_ = dir_ / "repo";
  fs::path package_file_;
};

TEST_F(RepoMetadataFiles, ScannedPackagesCarryTheirDataAndDigests) {
  RepoMetaPackageCollection collection;
  collection.scan_packages(repo_);
  ASSERT_EQ(collection.get_packages().size(), 1U);
  const RepoMetaPackage& package = *collection.get_packages()[0];
  EXPECT_EQ(package.url, Value("sub/p_1.0-1.kelm"));
  EXPECT_EQ(package.size, static_cast<std::int64_t>(fs::file_size(package_file_)));
  EXPECT_EQ(package.name, "The P");
  EXPECT_EQ(package.priority, 5);
  EXPECT_EQ(package.product_dependencies.at(0).requiredProductId, "javavm");
  EXPECT_EQ(package.package_dependencies.at(0).package, "base");
  EXPECT_TRUE(package.zsync_url.is_null());
  EXPECT_EQ(package.md5_hash, utils::compute_file_hash(package_file_, "md5"));
  if (testing::have_program("b3sum")) {
    const std::string b3sum = system::execute({"b3sum", "--no-names", package_file_.string()}).standard_output;
    // The tool ends its output with a line break, which the stored digest lacks.
    EXPECT_EQ(package.blake3_hash + "\n", b3sum);
  }
  // A zsync file beside the package gives its address.
  testing::write_text(package_file_.string() + ".zsync", "z");
  // A new collection is needed, since scanning into the first one would merge into its stored
  // 1.0-1 instead of showing what a single scan gives.
  RepoMetaPackageCollection again;
  again.scan_packages(repo_);
  EXPECT_EQ(again.get_packages()[0]->zsync_url, Value("sub/p_1.0-1.kelm.zsync"));
}

TEST_F(RepoMetadataFiles, WrittenAndReadInEveryForm) {
  RepoMetaPackageCollection collection;
  collection.scan_packages(repo_);
  collection.metadata_files.push_back({Value("custom"), Value(List{"https://x/custom.json"})});
  // The name alone selects the form when writing, while reading goes by content; the four names
  // cover both encodings with and without compression.
  for (const char* name : {"packages.json", "packages.msgpack", "packages.json.zstd", "packages.msgpack.zstd"}) {
    const fs::path file = dir_ / name;
    collection.write_metafile(file);
    const std::string data = testing::read_text(file);
    const bool zstd = std::string(name).ends_with(".zstd");
    // Comparing two truth values also checks the opposite case: an uncompressed file must not
    // begin with the frame magic.
    EXPECT_EQ(data.substr(0, 4) == "\x28\xb5\x2f\xfd", zstd) << name;
    const std::string plain = zstd ? utils::decompress_data(data, "zstd") : data;
    EXPECT_EQ(plain.front() == '{', std::string(name).find("json") != std::string::npos) << name;
    // Unpacking with the separate command-line program shows that the frame is readable outside
    // the library used to write it.
    if (zstd && testing::have_program("zstd")) {
      system::execute({"zstd", "-dqf", file.string(), "-o", file.string() + ".out"});
      EXPECT_EQ(testing::read_text(file.string() + ".out"), plain) << name;
    }
    RepoMetaPackageCollection read;
    read.read_metafile(file);
    EXPECT_EQ(read.to_map(), collection.to_map()) << name;
  }
  // MessagePack carries the date as a timestamp; JSON as text ending in "Z".
  const std::string msgpack = collection.to_msgpack();
  // Byte d7 opens an extension with 8 data bytes and ff is type -1, the 64-bit timestamp of
  // MessagePack.
  EXPECT_NE(msgpack.find("\xd7\xff"), std::string::npos);
  EXPECT_THAT(testing::read_text(dir_ / "packages.json"), ::testing::ContainsRegex("\"release_date\":\"[0-9T:.-]+Z\""));
  // An empty file leaves the document as it was.
  testing::write_text(dir_ / "empty.json", "");
  collection.read_metafile(dir_ / "empty.json");
  EXPECT_EQ(collection.get_packages().size(), 1U);
  // Writing over a longer file leaves nothing of it behind.
  testing::write_text(dir_ / "packages.json", std::string(100000, ' '));
  collection.write_metafile(dir_ / "packages.json");
  RepoMetaPackageCollection read;
  read.read_metafile(dir_ / "packages.json");
  EXPECT_EQ(read.to_map(), collection.to_map());
}

TEST(RepoMetadataDateTime, IsoTextsRoundTrip) {
  // The cases cover a fraction printed without padding zeros, a leap day without time zone, and a
  // negative offset with a minutes part.
  for (const char* text : {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.25+02:00", "2024-02-29T00:00:00",
                           "1999-12-31T23:59:59-05:30"}) {
    EXPECT_EQ(RepoMetaDateTime::parse(text).text(), text);
  }
  EXPECT_EQ(RepoMetaDateTime::parse("2024-05-01").text(), "2024-05-01T00:00:00");
  // 14:00 at +02:00 is 120 minutes ahead of UTC, so both texts name the same instant.
  EXPECT_EQ(RepoMetaDateTime::parse("2024-05-01T14:00:00+02:00").utc_seconds(),
            RepoMetaDateTime::parse("2024-05-01T12:00:00Z").utc_seconds());
  // In turn: empty text, 29 February outside a leap year, month 13, hour 25, a stray character
  // after the date, and an offset of one digit.
  for (const char* bad : {"", "2023-02-29", "2024-13-01", "2024-05-01T25:00:00", "2024-05-01X", "2024-05-01T12:00:00+2"}) {
    EXPECT_EQ(error_text([&] { RepoMetaDateTime::parse(bad); }), std::string("Invalid isoformat string: '") + bad + "'");
  }
}

}  // namespace
}  // namespace kelm::package
