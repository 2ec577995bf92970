#pragma once
// Product packages. A package exists as a source directory ("KELM", "CLIENT_DATA",
// "SERVER_DATA", optionally custom variants "<kind>.<name>") and as a package file
// "<id>_<productVersion>-<packageVersion>.kelm": an uncompressed tar of one archive per packed
// directory ("<directory>.tar.<zstd|gz|bz2>"; older files hold cpio archives). `KelmPackage`
// reads the control data of either form, unpacks package files and builds them.
//
// One object serves one caller at a time. Every operation that needs scratch space makes its own
// temporary directory below `temp_dir` and removes it, also on failure. Progress listeners are
// called on the thread that runs the operation.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/package/archive_progress.hpp"
#include "common/package/control_file.hpp"

namespace kelm::package {

inline constexpr std::array<std::string_view, 3> PACKAGE_DIR_TYPES{"KELM", "CLIENT_DATA", "SERVER_DATA"};

// The parts of a package file name "<id>_<productVersion>-<packageVersion>.kelm".
struct PackageFileName {
  std::string id;
  std::string productVersion;
  std::string packageVersion;

  bool operator==(const PackageFileName&) const = default;
};

// "<id>_<productVersion>-<packageVersion>.kelm", with a custom name
// "<id>_<productVersion>-<packageVersion>~<custom name>.kelm".
std::string package_archive_name(std::string_view id, std::string_view product_version,
                                 std::string_view package_version,
                                 const std::optional<std::string>& custom_name = std::nullopt);

// Splits a package file name (without its last suffix) at the last "_" into the id and the
// versions, and those at "-". A custom suffix stays in the package version. A name without an id
// or without exactly one "-" in its versions fails with ValueError "Invalid package file name
// '<name>'".
PackageFileName package_data_from_archive(const std::filesystem::path& package_archive);

// The directories of `base_dir` by kind, kinds in the order first found, within a kind the
// custom directory before the plain one. With `custom_only` only the custom directories, except
// the plain "KELM" when there is no custom one.
using PackageDirs = std::vector<std::pair<std::string, std::vector<std::filesystem::path>>>;
PackageDirs get_dirs(const std::filesystem::path& base_dir, const std::optional<std::string>& custom_name = std::nullopt,
                     bool custom_only = false);

struct ExtractPackageOptions {
  // Gives the product this id (normalised as a product id) and rewrites the control file read.
  std::optional<std::string> new_product_id = {};
  // Each archive into a folder of its own name without its archive endings (CLIENT_DATA.site1),
  // instead of into its kind's folder, where custom files overwrite plain ones.
  bool custom_separated = false;
  ArchiveProgressListener* progress_listener = nullptr;
};

struct CreatePackageOptions {
  // "zstd", "gz" or "bz2".
  std::string compression = "zstd";
  // Default: the current directory.
  std::optional<std::filesystem::path> destination = {};
  bool dereference = false;
  std::optional<std::string> custom_name = {};
  bool custom_only = false;
  ArchiveProgressListener* progress_listener = nullptr;
  bool overwrite = true;
  bool create_missing_legacy_control_file = true;
  bool create_missing_toml_control_file = false;
};

class KelmPackage {
 public:
  // With a package file, its control data is read at once.
  explicit KelmPackage(const std::optional<std::filesystem::path>& package_archive = std::nullopt,
                       std::optional<std::filesystem::path> temp_dir = std::nullopt);

  // LocalbootProduct or NetbootProduct; null until a control file was read.
  objects::ObjectPtr product;
  objects::ObjectList product_properties;
  objects::ObjectList product_dependencies;
  std::vector<PackageDependency> package_dependencies;
  std::optional<std::string> changelog;
  // Base of the temporary directories; null: the system's scratch base.
  std::optional<std::filesystem::path> temp_dir;

  // Reads the control data of a package file without unpacking its payload.
  void from_package_archive(const std::filesystem::path& package_archive);
  // Unpacks every archive of the package file below `destination` and reads its control data.
  void extract_package_archive(const std::filesystem::path& package_archive, const std::filesystem::path& destination,
                               const ExtractPackageOptions& options = {});

  // Chooses the control file in `search_dir` or its KELM directories (custom ones first), reads
  // it and returns its path: "control.toml" unless a "control" beside it is newer (an error),
  // else "control". RuntimeError "No control file found." without one.
  std::filesystem::path find_and_parse_control_file(const std::filesystem::path& search_dir);
  // compare_versions(<version in control_file>, condition, <this package's version>).
  bool compare_version_with_control_file(const std::filesystem::path& control_file, std::string_view condition) const;

  // By suffix: ".toml" is the TOML form, anything else the older form.
  void parse_control_file(const std::filesystem::path& control_file);
  void generate_control_file(const std::filesystem::path& control_file) const;
  void parse_control_file_legacy(const std::filesystem::path& control_file);
  void generate_control_file_legacy(const std::filesystem::path& control_file) const;

  std::string package_archive_name(const std::optional<std::string>& custom_name = std::nullopt) const;
  // "<productVersion>-<packageVersion>" of the product.
  std::string version() const;

  // Builds the package file from the source directory `base_dir`; returns its path.
  std::filesystem::path create_package_archive(const std::filesystem::path& base_dir,
                                               const CreatePackageOptions& options = {});

  void set_package_dependencies_from_json(std::string_view json);
  std::string get_package_dependencies_as_json() const;

 private:
  ControlFileData control_data() const;
  const objects::BaseObject& require_product() const;
};

// Sums the progress of the archive operations of one build for the caller's listener: during the
// inner archives the total is fixed by `set_total` (twice the payload), for the package file the
// sum of the operations' totals. Operations are told apart by `next_operation`, since each drops
// its progress object at its end.
class ProgressAdapter : public ArchiveProgressListener {
 public:
  explicit ProgressAdapter(ArchiveProgressListener& progress_listener) : progress_listener_(progress_listener) {}

  // Before each operation; the one before has ended.
  void next_operation();
  // After the last operation.
  void finish();
  void progress_changed(const ArchiveProgress& progress) override;
  void set_total(std::optional<std::int64_t> total, bool fire_event = true);
  const ArchiveProgress& overall_progress() const { return overall_progress_; }

 private:
  struct Seen {
    std::int64_t total = 0;
    std::int64_t completed = 0;
  };
  void update();

  ArchiveProgressListener& progress_listener_;
  std::vector<Seen> operations_;
  ArchiveProgress overall_progress_;
  std::optional<std::int64_t> total_;
};

}  // namespace kelm::package
