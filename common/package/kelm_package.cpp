/*
 * Reads, unpacks and builds package archives: an outer archive that holds one inner archive for
 * each packed directory, such as KELM, whose control file describes the product. Parsing a control
 * file fills the members of KelmPackage, and the version, the archive name and newly written
 * control files are derived from them, so a parse has to come first. Building finds the
 * directories, parses the control file, packs each directory into a scratch folder and then packs
 * those archives into the result. ProgressAdapter joins the progress of these separate steps into
 * one for the caller's listener.
 */
#include "common/package/kelm_package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/package/archive.hpp"
#include "common/package/control_legacy.hpp"
#include "common/package/control_toml.hpp"
#include "common/package/package_dependency.hpp"
#include "common/utils/temp_dir.hpp"
#include "common/utils/version.hpp"

namespace kelm::package {
namespace {

namespace fs = std::filesystem;

logging::KELMLogger& package_log() { return logging::get_logger("kelm.package"); }

// Any other name, such as "control", stands for the legacy format.
bool is_toml_control_file(const fs::path& path) { return path.extension() == ".toml"; }

// KELM.tar.zstd has 3 parts and KELM.site1.tar.zstd has 4.
std::size_t name_part_count(const std::string& name) { return static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) + 1; }

// The entries of `directory` by the number of dot-separated parts of their names, names with as
// many parts in byte order: plain archives (KELM.tar.zstd) before custom ones (KELM.site1.tar.zstd).
std::vector<fs::path> entries_by_name_parts(const fs::path& directory, bool kelm_only) {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    // The dot belongs to the prefix, so an entry named just KELM is left out.
    if (kelm_only && !entry.path().filename().string().starts_with("KELM.")) continue;
    entries.push_back(entry.path());
  }
  // A directory iterator gives no particular order, and callers depend on custom archives coming
  // after the plain ones.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    const std::string x = a.filename().string();
    const std::string y = b.filename().string();
    const std::size_t parts_x = name_part_count(x);
    const std::size_t parts_y = name_part_count(y);
    return parts_x != parts_y ? parts_x < parts_y : x < y;
  });
  return entries;
}

// The folder an inner archive is unpacked into. Refused when the name would leave `destination`.
std::string unpack_folder(const std::string& archive_name, bool custom_separated) {
  std::string folder;
  if (custom_separated) {
    folder = archive_name;
    static constexpr std::string_view kEndings[] = {".zstd", ".gz", ".bz2", ".cpio", ".tar"};
    // Endings are taken off until none fits, so their order in the list does not matter.
    // KELM.site1.tar.zstd loses .zstd and .tar in the first round, and a second round without a
    // match ends the loop with KELM.site1.
    for (bool stripped = true; stripped;) {
      stripped = false;
      for (std::string_view ending : kEndings) {
        if (folder.ends_with(ending)) {
          folder.resize(folder.size() - ending.size());
          stripped = true;
        }
      }
    }
  } else {
    // Plain and custom archives of a kind share a folder here: KELM.tar.zstd and
    // KELM.site1.tar.zstd both give KELM. A name without a dot is taken whole.
    folder = archive_name.substr(0, archive_name.find('.'));
  }
  // A name such as ".tar.zstd" leaves an empty folder in both modes, which would mean
  // `destination` itself.
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos) {
    throw std::runtime_error(fmt::format("Refused package archive member '{}'", archive_name));
  }
  return folder;
}

// The text with every byte that is not part of valid UTF-8 left out.
std::string utf8_without_invalid_bytes(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells the length of the sequence. Zero marks a byte that cannot start one,
    // such as a stray continuation byte.
    const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length is checked against the end first, so the loop below never reads past the text.
    bool valid = length > 0 && i + length <= bytes.size();
    // Takes the payload bits of the lead byte; each continuation byte then adds six more.
    std::uint32_t code = length == 1 ? c : length == 2 ? c & 0x1fu : length == 3 ? c & 0x0fu : c & 0x07u;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3fu);
    }
    // The smallest code that needs a sequence of the given length. It rules out overlong forms: C0
    // AF would decode to 0x2F, which is below 0x80. The index is at least 1 where it is used,
    // since a length of 0 is not valid.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && code >= kSmallest[length] && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff)) {
      text.append(bytes.substr(i, length));
      i += length;
    } else {
      // Only one byte is dropped, because the next may start a valid character: of E2 41 the E2
      // goes and the 'A' stays.
      ++i;
    }
  }
  return text;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::filesystem::filesystem_error("Failed to read file", path, std::make_error_code(std::errc::io_error));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_field(const objects::BaseObject& object, std::string_view name) {
  const types::Value& value = object.get(name);
  // A value that is not a string counts as empty text, so a version made of two such fields reads
  // "-".
  return value.is_string() ? value.as_string() : std::string();
}

// "['KELM', 'CLIENT_DATA']"
std::string quoted_names(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "'" + names[i] + "'";
  }
  return text + "]";
}

}  // namespace

std::string package_archive_name(std::string_view id, std::string_view product_version,
                                 std::string_view package_version, const std::optional<std::string>& custom_name) {
  // A custom name follows a '~' after the package version, as in app_4.2-1~site1.kelm.
  if (custom_name) return fmt::format("{}_{}-{}~{}.kelm", id, product_version, package_version, *custom_name);
  return fmt::format("{}_{}-{}.kelm", id, product_version, package_version);
}

// Splits at the last underscore, so an id may contain underscores itself: my_app_4.2-1.kelm gives
// my_app, 4.2 and 1. A custom name is not split off and stays in the package version, as in
// 1~site1.
PackageFileName package_data_from_archive(const fs::path& package_archive) {
  const std::string name = package_archive.stem().string();
  const auto underscore = name.rfind('_');
  const std::string versions = underscore == std::string::npos ? name : name.substr(underscore + 1);
  const auto dash = versions.find('-');
  // Exactly one dash is accepted behind the underscore, since with two it would be unclear where
  // the product version ends. An empty id is refused as well.
  if (underscore == std::string::npos || underscore == 0 || dash == std::string::npos ||
      versions.find('-', dash + 1) != std::string::npos) {
    throw exceptions::ValueError(fmt::format("Invalid package file name '{}'", package_archive.filename().string()));
  }
  return {name.substr(0, underscore), versions.substr(0, dash), versions.substr(dash + 1)};
}

PackageDirs get_dirs(const fs::path& base_dir, const std::optional<std::string>& custom_name, bool custom_only) {
  if (custom_only && !custom_name) throw exceptions::ValueError("custom_only requires custom_name to be set.");
  // The custom suffix goes first, so a custom directory precedes the plain one in the list of its
  // kind. create_package_archive relies on this when it takes the first KELM directory.
  std::vector<std::string> suffixes;
  if (custom_name) suffixes.push_back("." + *custom_name);
  suffixes.emplace_back();
  PackageDirs dirs;
  std::vector<std::string> names_found;
  bool custom_found = false;
  for (const std::string& suffix : suffixes) {
    for (std::string_view kind : PACKAGE_DIR_TYPES) {
      const std::string name = std::string(kind) + suffix;
      const fs::path directory = base_dir / name;
      if (!fs::is_directory(directory)) continue;
      // Recorded before directories are passed over, so that the error messages list all that were
      // there.
      names_found.push_back(name);
      auto entry = std::find_if(dirs.begin(), dirs.end(), [&](const auto& item) { return item.first == kind; });
      // With custom_only, plain directories are passed over except for KELM, which stands in when
      // there is no custom one. For site1, a base with CLIENT_DATA.site1, CLIENT_DATA and KELM
      // gives CLIENT_DATA.site1 and KELM.
      if (custom_only && suffix.empty() && !(kind == "KELM" && (entry == dirs.end() || entry->second.empty()))) {
        continue;
      }
      if (!suffix.empty()) custom_found = true;
      // A kind gets its entry with its first accepted directory, so no entry has an empty list.
      if (entry == dirs.end()) entry = dirs.insert(dirs.end(), {std::string(kind), {}});
      entry->second.push_back(directory);
    }
  }
  // A custom name that matches no directory is an error even if plain ones exist; otherwise a
  // mistyped name would quietly build a plain package.
  if (custom_name && !custom_found) {
    throw std::runtime_error(fmt::format("No directories matching custom name '{}' found in '{}', available directories: {}",
                                         *custom_name, base_dir.string(), quoted_names(names_found)));
  }
  const auto kelm = std::find_if(dirs.begin(), dirs.end(), [](const auto& item) { return item.first == "KELM"; });
  if (kelm == dirs.end()) {
    const std::string candidates = custom_name ? fmt::format("KELM.{} and KELM", *custom_name) : "KELM";
    throw std::runtime_error(fmt::format("{} directory not found in '{}', available directories: {}", candidates,
                                         base_dir.string(), quoted_names(names_found)));
  }
  return dirs;
}

KelmPackage::KelmPackage(const std::optional<fs::path>& package_archive, std::optional<fs::path> temp_dir_)
    : temp_dir(std::move(temp_dir_)) {
  // Without an archive the object stays empty until a control file is parsed.
  if (package_archive) from_package_archive(*package_archive);
}

const objects::BaseObject& KelmPackage::require_product() const {
  // The version and the archive name are built from the product's fields, so both fail here if
  // nothing was parsed.
  if (!product) throw std::runtime_error("No product: no control file was read");
  return *product;
}

std::string KelmPackage::version() const {
  const objects::BaseObject& p = require_product();
  return fmt::format("{}-{}", text_field(p, "productVersion"), text_field(p, "packageVersion"));
}

std::string KelmPackage::package_archive_name(const std::optional<std::string>& custom_name) const {
  const objects::BaseObject& p = require_product();
  return package::package_archive_name(text_field(p, "id"), text_field(p, "productVersion"),
                                       text_field(p, "packageVersion"), custom_name);
}

ControlFileData KelmPackage::control_data() const {
  return {product, product_properties, product_dependencies, package_dependencies, changelog};
}

void KelmPackage::parse_control_file(const fs::path& control_file) {
  if (!is_toml_control_file(control_file)) {
    parse_control_file_legacy(control_file);
    return;
  }
  // The file is parsed completely before a member changes, so a parse that throws leaves the
  // earlier data in place.
  ControlFileData data = parse_control_toml(control_file);
  changelog = std::move(data.changelog);
  product = std::move(data.product);
  package_dependencies = std::move(data.package_dependencies);
  product_dependencies = std::move(data.product_dependencies);
  product_properties = std::move(data.product_properties);
}

void KelmPackage::parse_control_file_legacy(const fs::path& control_file) {
  LegacyControlFile file(control_file);
  product = std::move(file.data.product);
  product_properties = std::move(file.data.product_properties);
  product_dependencies = std::move(file.data.product_dependencies);
  package_dependencies = std::move(file.data.package_dependencies);
  // A legacy file without a changelog keeps the one already held, while a TOML file replaces it in
  // any case.
  if (file.data.changelog) changelog = std::move(file.data.changelog);
}

void KelmPackage::generate_control_file(const fs::path& control_file) const {
  if (!is_toml_control_file(control_file)) {
    generate_control_file_legacy(control_file);
    return;
  }
  generate_control_toml(control_file, control_data());
}

void KelmPackage::generate_control_file_legacy(const fs::path& control_file) const {
  // This check belongs to the legacy format only; the TOML path does not pass through it.
  if (!product) throw exceptions::ValueError("Product information is missing. Cannot generate control file.");
  LegacyControlFile file;
  file.data = control_data();
  file.generate_control_file(control_file);
}

bool KelmPackage::compare_version_with_control_file(const fs::path& control_file, std::string_view condition) const {
  // A second object takes the other file's data, so the members of this one stay as they are.
  KelmPackage other(std::nullopt, temp_dir);
  other.parse_control_file(control_file);
  // The file's version is the left operand: with ">" the result is true if the file is newer than
  // this package.
  return utils::compare_versions(other.version(), condition, version());
}

// Looks in `search_dir` first, then in its KELM directories, and returns the path of the file that
// was parsed. A control.toml in any of these places is preferred to a legacy file in all of them.
fs::path KelmPackage::find_and_parse_control_file(const fs::path& search_dir) {
  std::vector<std::string> kelm_dirs;
  for (const fs::directory_entry& entry : fs::directory_iterator(search_dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && (name == "KELM" || name.starts_with("KELM."))) kelm_dirs.push_back(name);
  }
  // In descending order a longer name precedes its own prefix, so KELM.site1 is searched before
  // KELM.
  std::sort(kelm_dirs.begin(), kelm_dirs.end(), std::greater<>());
  std::vector<fs::path> order{search_dir};
  for (const std::string& name : kelm_dirs) order.push_back(search_dir / name);

  for (const fs::path& directory : order) {
    const fs::path toml = directory / "control.toml";
    if (!fs::exists(toml)) continue;
    parse_control_file(toml);
    const fs::path legacy = directory / "control";
    // Only a strictly newer legacy file in the same directory stops the search. Continuing would
    // ignore changes made there, while an equal or older one does no harm.
    if (fs::exists(legacy) && compare_version_with_control_file(legacy, ">")) {
      throw std::runtime_error("Control file is newer. Please update the control.toml file.");
    }
    return toml;
  }
  // Reached only if no directory had a control.toml, so there is nothing to compare the legacy
  // file with.
  for (const fs::path& directory : order) {
    const fs::path legacy = directory / "control";
    if (!fs::exists(legacy)) continue;
    parse_control_file_legacy(legacy);
    return legacy;
  }
  throw std::runtime_error("No control file found.");
}

void KelmPackage::from_package_archive(const fs::path& package_archive) {
  const utils::TempDir scratch = utils::make_temp_dir(temp_dir);
  ExtractOptions only_kelm;
  // Only the KELM archives are needed to read the control data, so the other members are not
  // unpacked.
  only_kelm.file_pattern = "KELM.*";
  extract_archive(package_archive, scratch.path(), only_kelm);
  // The list is made before the loop below, which unpacks into the same directory and would
  // otherwise add files to what is being listed.
  const std::vector<fs::path> archives = entries_by_name_parts(scratch.path(), true);
  if (archives.empty()) throw std::runtime_error(fmt::format("No KELM archive '{}'", package_archive.string()));
  // A custom variant's files replace the plain ones.
  for (const fs::path& archive : archives) extract_archive(archive, scratch.path());
  // The inner archives were unpacked straight into the scratch directory, which is the first place
  // searched.
  find_and_parse_control_file(scratch.path());
  // A changelog from the control file is preferred; a separate file is used only if that one is
  // missing or empty.
  if (!changelog || changelog->empty()) {
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch.path())) entries.push_back(entry.path());
    // Sorting makes the choice repeatable if several names match. Upper case precedes lower case
    // in byte order, so CHANGELOG wins over changelog.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      std::string name = entry.filename().string();
      // The parameter is an unsigned char because std::tolower is undefined for negative values,
      // which bytes above 0x7F may have as plain char.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name.find("changelog") == std::string::npos || !fs::is_regular_file(entry)) continue;
      changelog = utf8_without_invalid_bytes(read_bytes(entry));
      break;
    }
  }
}

void KelmPackage::extract_package_archive(const fs::path& package_archive, const fs::path& destination,
                                          const ExtractPackageOptions& options) {
  {
    const utils::TempDir scratch = utils::make_temp_dir(temp_dir);
    extract_archive(package_archive, scratch.path());
    ExtractOptions inner;
    inner.progress_listener = options.progress_listener;
    // Plain archives are unpacked before custom ones, which matters if both go into the same
    // folder.
    for (const fs::path& archive : entries_by_name_parts(scratch.path(), false)) {
      extract_archive(archive, destination / unpack_folder(archive.filename().string(), options.custom_separated),
                      inner);
    }
  }
  const fs::path control_file = find_and_parse_control_file(destination);
  // The new id goes into the parsed product, and the file that was found is then written again in
  // its own format.
  if (options.new_product_id) {
    product->set("id", types::Value(*options.new_product_id));
    generate_control_file(control_file);
  }
}

fs::path KelmPackage::create_package_archive(const fs::path& base_dir, const CreatePackageOptions& options) {
  // Checked before anything is read or written, so a wrong value leaves no trace.
  if (options.compression != "zstd" && options.compression != "gz" && options.compression != "bz2") {
    throw exceptions::ValueError(fmt::format("Invalid compression '{}', supported are 'zstd', 'gz' and 'bz2'",
                                             options.compression));
  }
  const PackageDirs dirs = get_dirs(base_dir, options.custom_name, options.custom_only);
  // get_dirs guarantees a KELM directory; the custom one comes first.
  const fs::path control_dir =
      std::find_if(dirs.begin(), dirs.end(), [](const auto& kind) { return kind.first == "KELM"; })->second.front();
  // This has to precede the choice of the file name, which is built from the parsed product.
  const fs::path primary = find_and_parse_control_file(control_dir);

  const fs::path package_file =
      fs::absolute(options.destination ? *options.destination : fs::current_path()) /
      package_archive_name(options.custom_name);
  // An existing package stops the work here, before a control file is written or a directory is
  // packed.
  if (fs::exists(package_file) && !options.overwrite) {
    throw exceptions::FileExistsError(fmt::format("Package archive '{}' already exists.", package_file.string()));
  }

  const bool primary_toml = is_toml_control_file(primary);
  const fs::path secondary = primary.parent_path() / (primary_toml ? "control" : "control.toml");
  // A second control file that exists is always rewritten from the primary one, so the two agree
  // in the package; a missing one is created only on request. This has to happen before the
  // directories are listed, or the new file would not be packed.
  if (fs::exists(secondary) || (primary_toml && options.create_missing_legacy_control_file) ||
      (!primary_toml && options.create_missing_toml_control_file)) {
    package_log().info("Creating '{}'", secondary.string());
    generate_control_file(secondary);
  }

  std::vector<std::pair<fs::path, std::vector<ArchiveFile>>> packed;
  std::int64_t payload = 0;
  ArchiveListOptions list_options;
  list_options.follow_symlinks = !options.dereference;
  for (const auto& [kind, directories] : dirs) {
    for (const fs::path& directory : directories) {
      std::vector<ArchiveFile> files = get_archive_files(directory, list_options);
      // An empty directory gets no archive, except for KELM, which every package must contain.
      if (kind != "KELM" && files.empty()) {
        package_log().debug("Skipping empty dir '{}'", directory.string());
        continue;
      }
      for (const ArchiveFile& file : files) payload += file.size;
      packed.emplace_back(directory, std::move(files));
    }
  }

  std::optional<ProgressAdapter> adapter;
  if (options.progress_listener != nullptr) {
    adapter.emplace(*options.progress_listener);
    // Payload bytes are processed twice, once into an inner archive and once into the outer one.
    // The size of the inner archives is not known yet, so twice the payload serves as an estimate:
    // 100 bytes of files give a total of 200.
    adapter->set_total(2 * payload);
  }
  const utils::TempDir scratch = utils::make_temp_dir(temp_dir);
  std::vector<ArchiveFile> inner_archives;
  CreateOptions create;
  create.compression = options.compression;
  create.dereference = options.dereference;
  create.progress_listener = adapter ? &*adapter : nullptr;
  for (const auto& [directory, files] : packed) {
    const std::string name = fmt::format("{}.tar.{}", directory.filename().string(), options.compression);
    const fs::path archive = scratch.path() / name;
    package_log().info("Creating archive '{}'", archive.string());
    if (adapter) adapter->next_operation();
    create_archive(archive, files, create);
    // The size is read after the archive is complete, as the compressed length is known only then.
    inner_archives.emplace_back(archive, static_cast<std::int64_t>(fs::file_size(archive)), "/" + name);
  }
  package_log().info("Creating archive '{}'", package_file.string());
  if (adapter) {
    // The estimate is dropped, and the total becomes the sum of what the operations report. No
    // event is sent, because the outer operation has not reported its size and the sum would lack
    // it.
    adapter->set_total(std::nullopt, false);
    adapter->next_operation();
  }
  // The chosen compression is applied to the inner archives only and is not passed on here.
  CreateOptions outer;
  outer.progress_listener = create.progress_listener;
  create_archive(package_file, inner_archives, outer);
  if (adapter) adapter->finish();
  return package_file;
}

void KelmPackage::set_package_dependencies_from_json(std::string_view json) {
  package_dependencies = package_dependencies_from_json(json);
}

std::string KelmPackage::get_package_dependencies_as_json() const {
  return package_dependencies_to_json(package_dependencies);
}

void ProgressAdapter::next_operation() {
  // An operation that ended reached its total, even when its last step went unreported.
  if (!operations_.empty()) operations_.back().completed = operations_.back().total;
  operations_.emplace_back();
}

void ProgressAdapter::finish() {
  // Without an operation there is nothing to complete, and no event is sent.
  if (operations_.empty()) return;
  operations_.back().completed = operations_.back().total;
  update();
}

void ProgressAdapter::progress_changed(const ArchiveProgress& progress) {
  // A report that arrives before next_operation() was called starts the first operation itself.
  if (operations_.empty()) operations_.emplace_back();
  // The report holds running figures of the whole operation, so it replaces the last entry; adding
  // it would count the same bytes repeatedly.
  operations_.back() = {progress.total(), progress.completed()};
  update();
}

void ProgressAdapter::set_total(std::optional<std::int64_t> total, bool fire_event) {
  total_ = total;
  if (fire_event) update();
}

// Sums all operations so far. After one of 100 bytes that ended and one at 10 of 40, the listener
// sees 110 of 140, or 110 of 200 while a total of 200 is set.
void ProgressAdapter::update() {
  std::int64_t total = 0;
  std::int64_t completed = 0;
  for (const Seen& seen : operations_) {
    total += seen.total;
    completed += seen.completed;
  }
  overall_progress_.set_total(total_ ? *total_ : total);
  overall_progress_.set_completed(completed);
  progress_listener_.progress_changed(overall_progress_);
}

}  // namespace kelm::package
