#pragma once
// The metadata document of a package repository: the repository's name and version limit,
// references to further metadata files, and per product the package versions on offer with their
// addresses, size, digests, product data, dependencies, compatibility and release date.
//
// Files are JSON or MessagePack (by the name's suffixes when written: ".msgpack" gives
// MessagePack, ".zstd" adds one zstd frame with its content size), and read by content: zstd when
// the data begins with the frame magic, then JSON when it begins with "{", else MessagePack. The
// release date is RFC 3339 text in JSON and a MessagePack timestamp (extension -1) in MessagePack.
// Reading takes outside input: every decoder is bounded and refuses damaged data with its error,
// and records refuse missing required fields and unknown keys as below.
//
// A collection belongs to one thread at a time; readers and writers of one file exclude each
// other with an advisory lock (shared for reading, exclusive for writing, 5 s at most).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/package/control_file.hpp"
#include "common/types/enums.hpp"
#include "common/types/value.hpp"

namespace kelm::package {

// A date-time as the documents carry it: `seconds` since 1970-01-01T00:00:00 of the wall time,
// with the offset of its time zone in minutes (none: a date-time without time zone).
struct RepoMetaDateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::optional<int> offset_minutes = 0;

  // ISO 8601 text: a date, optionally "T" or " " and a time with optional fraction, then "Z", a
  // numeric offset or nothing. ValueError "Invalid isoformat string: '<text>'" otherwise.
  static RepoMetaDateTime parse(std::string_view text);
  // RFC 3339: "Z" for UTC, "+hh:mm" for other offsets, no zone without one.
  std::string text() const;
  // Seconds of the instant since the epoch in UTC (a date-time without zone counts as UTC).
  std::int64_t utc_seconds() const { return seconds - std::int64_t{offset_minutes.value_or(0)} * 60; }
  bool operator==(const RepoMetaDateTime&) const = default;
};

struct RepoMetaRepository {
  std::string name = "KELM package repository";
  std::int64_t num_allowed_versions = 1;
  bool operator==(const RepoMetaRepository&) const = default;
};

struct RepoMetaMetadataFile {
  // "packages" or "custom", taken as read.
  types::Value type;
  types::Value urls;
  bool operator==(const RepoMetaMetadataFile&) const = default;
};

struct RepoMetaPackageCompatibility {
  types::OperatingSystem os = types::OperatingSystem::WINDOWS;
  types::Architecture arch = types::Architecture::ALL;

  static RepoMetaPackageCompatibility from_dict(const types::Value& data);
  // "<os>-<arch>", split at the last "-": "kelm-local-image-x64", "windows-AMD64". ValueError
  // "Invalid compatibility string: '<text>' (<os>-<arch> needed)" without "-".
  static RepoMetaPackageCompatibility from_string(std::string_view text);
  types::Map to_map() const;
  bool operator==(const RepoMetaPackageCompatibility&) const = default;
};

struct RepoMetaProductDependency {
  std::string productAction;
  std::string requiredProductId;
  std::optional<std::string> requiredProductVersion;
  std::optional<std::string> requiredPackageVersion;
  std::optional<std::string> requiredAction;
  std::optional<std::string> requiredInstallationStatus;
  std::optional<std::string> requirementType;

  // Every key must name a field; the two texts are required.
  static RepoMetaProductDependency from_dict(const types::Value& data);
  // The attributes of a ProductDependency object named like the fields, non-empty ones only.
  static RepoMetaProductDependency from_product_dependency(const objects::BaseObject& dependency);
  types::Map to_map() const;
  bool operator==(const RepoMetaProductDependency&) const = default;
};

struct RepoMetaPackageDependency {
  std::string package;
  std::optional<std::string> version;
  std::optional<std::string> condition;

  static RepoMetaPackageDependency from_dict(const types::Value& data);
  static RepoMetaPackageDependency from_package_dependency(const PackageDependency& dependency);
  types::Map to_map() const;
  bool operator==(const RepoMetaPackageDependency&) const = default;
};

struct RepoMetaPackage {
  // A text or a list of texts.
  types::Value url;
  std::int64_t size = 0;
  std::string md5_hash;
  std::string sha256_hash;
  std::string blake3_hash;
  std::string product_id;
  std::string product_version;
  std::string package_version;
  std::optional<std::string> name;
  std::int64_t priority = 0;
  std::vector<RepoMetaProductDependency> product_dependencies;
  std::vector<RepoMetaPackageDependency> package_dependencies;
  std::optional<std::string> description;
  // None: no restriction given.
  std::optional<std::vector<RepoMetaPackageCompatibility>> compatibility;
  std::optional<std::string> changelog_url;
  std::optional<std::string> release_notes_url;
  std::optional<std::string> icon_url;
  // Null, a text, or a list of texts and nulls (one per address).
  types::Value zsync_url;
  std::optional<RepoMetaDateTime> release_date;

  // "<product_version>-<package_version>".
  std::string version() const;

  // From the package file: its size, MD5 and BLAKE3 digests, its control data and the current
  // time as release date; a "<file>.zsync" beside it gives `zsync_url` (each address + ".zsync").
  static RepoMetaPackage from_package_file(const std::filesystem::path& package_file, types::Value url);
  // Keys that name no field are dropped; a missing required field (url, size, product_id,
  // product_version, package_version) fails with ValueError.
  static RepoMetaPackage from_dict(const types::Value& data);
  // Takes `other` into this package: lists (and url, zsync_url) are joined without repeating an
  // element, other fields replaced unless `other`'s value is null. ValueError for another product
  // or version ("Cannot merge RepoMetaPackages for different products or versions") or other MD5
  // or SHA-256 digests ("Cannot merge RepoMetaPackages if hashes differ"); then nothing changes.
  void merge(const RepoMetaPackage& other);
  // The fields in their order; the release date as RFC 3339 text.
  types::Map to_map() const;
  bool operator==(const RepoMetaPackage&) const = default;
};

class RepoMetaPackageCollection {
 public:
  using AddCallback = std::function<void(RepoMetaPackage&)>;
  // Version key to package, in the order stored.
  using Versions = std::vector<std::pair<std::string, RepoMetaPackage>>;

  std::string schema_version = "1.2";
  RepoMetaRepository repository;
  std::vector<RepoMetaMetadataFile> metadata_files;
  // Product id to its versions, in the order stored.
  std::vector<std::pair<std::string, Versions>> packages;

  // Adds every "*.kelm" file below `directory` (no version limit, no replacement).
  void scan_packages(const std::filesystem::path& directory, const AddCallback& add_callback = {});
  // Adds one package file; `url` null or empty: its path relative to `directory` with "/". The
  // package version is taken from the file name (a custom name "~<name>" included).
  RepoMetaPackage add_package(const std::filesystem::path& directory, const std::filesystem::path& package_file,
                              std::optional<std::int64_t> num_allowed_versions = std::nullopt,
                              types::Value url = {},
                              std::optional<std::vector<RepoMetaPackageCompatibility>> compatibility = std::nullopt,
                              const AddCallback& add_callback = {});
  // With a limit of 1 the package replaces every other version of its product; a stored version
  // key is merged into; more keys than the limit (when above 0) are limited.
  void add_package_meta(RepoMetaPackage package, const AddCallback& add_callback = {},
                        std::optional<std::int64_t> num_allowed_versions = std::nullopt);
  // Keeps the `num_allowed_versions` highest base versions (the key before "~") and their custom
  // variants. std::out_of_range for a product that is not present.
  void limit_versions(std::string_view name, std::optional<std::int64_t> num_allowed_versions = std::nullopt);
  void remove_package(std::string_view name, std::string_view version);
  // Every package, product by product, version by version.
  std::vector<const RepoMetaPackage*> get_packages() const;

  // Replaces the document by the one in `data` (JSON or MessagePack, optionally zstd).
  void read_metafile_data(std::string_view data);
  // Reads the file under a shared lock; an empty file leaves the document unchanged.
  void read_metafile(const std::filesystem::path& path);
  // Writes the file (created when missing) under an exclusive lock.
  void write_metafile(const std::filesystem::path& path) const;

  // The document as plain values (release dates as text), and its MessagePack form with release
  // dates as timestamps.
  types::Map to_map() const;
  std::string to_msgpack() const;

 private:
  Versions* find_product(std::string_view name);
};

}  // namespace kelm::package
