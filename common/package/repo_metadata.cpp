/*
 * Builds, merges, trims, reads and writes the metadata that describes a repository's packages. A
 * directory scan or a single add turns package files into records, which land in a collection
 * ordered by product id and then by version; an equal version is merged and surplus ones may be
 * dropped. On disk the collection is JSON or msgpack, optionally compressed with zstd: reading
 * tells the form from the first bytes, writing takes it from the file name. The to_map() and
 * from_dict() functions are two halves of one format, so their field names have to change
 * together. A file lock is held while the metafile's bytes are read or written.
 */
#include "common/package/repo_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/package/kelm_package.hpp"
#include "common/system/file_lock.hpp"
#include "common/system/unique_fd.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/file_hash.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/version.hpp"

namespace kelm::package {

namespace fs = std::filesystem;
using exceptions::ValueError;
using types::List;
using types::Map;
using types::Value;

namespace {

logging::KELMLogger& repo_log() { return logging::get_logger("kelm.package.repo"); }

// Seconds to wait for the metafile's lock, used for reading and for writing.
constexpr std::chrono::duration<double> kRepoLockTimeout{5.0};

// Returns a reference into `data`, so the value passed in must outlive the result. `record` is
// just the label for the error text.
const Map& repo_record(const Value& data, std::string_view record) {
  if (!data.is_map()) throw ValueError(fmt::format("{} must be a map, not {}", record, types::repr(data)));
  return data.as_map();
}

// A missing key and a value of the wrong type give different errors. Null counts as the wrong type
// here, while an empty text is accepted.
std::string repo_required_text(const Map& map, std::string_view key, std::string_view record) {
  const Value* value = map.find(key);
  if (value == nullptr) throw ValueError(fmt::format("{} misses the required field '{}'", record, key));
  if (!value->is_string()) throw ValueError(fmt::format("{} field '{}' must be a text", record, key));
  return value->as_string();
}

// Takes the result of a map lookup directly, so a missing key (nullptr) and an explicit null both
// come out as no value. An empty text stays an empty text.
std::optional<std::string> repo_optional_text(const Value* value, std::string_view key, std::string_view record) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw ValueError(fmt::format("{} field '{}' must be a text or null", record, key));
  return value->as_string();
}

Value repo_text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// A record whose every key must be one of `fields`.
void repo_check_keys(const Map& map, std::initializer_list<std::string_view> fields, std::string_view record) {
  for (const auto& [key, value] : map) {
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
      throw ValueError(fmt::format("{} got an unexpected keyword argument '{}'", record, key));
    }
  }
}

// Parses `digits` decimal digits at `at`; none when they are not all digits.
std::optional<int> repo_digits_at(std::string_view text, std::size_t at, std::size_t digits) {
  // This bounds check comes first so that the loop can index freely; callers rely on it to reject
  // texts that end too early.
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 to the given date, by arithmetic on 400-year eras of 146097 days. Years are
// counted from March, so a leap day falls at the end of a year and needs no special case. For
// 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
// 719468 = 0.
std::int64_t repo_days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down; yoe
  // then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 and February month 11 here. The 153 / 5 factor reproduces the run of 31 and
  // 30 day months: 1 March gives day 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool repo_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Appends the elements of `from` that `to` lacks.
template <typename T>
void repo_join_unique(std::vector<T>& to, const std::vector<T>& from) {
  for (const T& item : from) {
    // The search covers items appended a moment ago, so repeats within `from` are added once. The
    // order of first appearance is kept.
    if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
  }
}

// A text, null or list as a list (null: empty; one value: one element).
List repo_as_list(const Value& value) {
  if (value.is_list()) return value.as_list();
  if (value.is_null()) return {};
  return List{value};
}

// `other` joined into `stored` as lists: each element of other's value (one value counting as one
// element) that the list lacks is appended.
Value repo_join_values(const Value& stored, const Value& other) {
  // The result is a list even when both sides are single texts: 'a' joined with 'b' gives ['a',
  // 'b'], and 'a' joined with ['a', 'b'] gives the same.
  List joined = repo_as_list(stored);
  const List more = other.is_list() ? other.as_list() : List{other};
  for (const Value& item : more) {
    if (std::find(joined.begin(), joined.end(), item) == joined.end()) joined.push_back(item);
  }
  return Value(std::move(joined));
}

// The version key without a custom name.
std::string repo_base_version(std::string_view version) { return std::string(version.substr(0, version.find('~'))); }

}  // namespace

// ---- date-times ----

RepoMetaDateTime RepoMetaDateTime::parse(std::string_view text) {
  // Declared with a return type although it only throws, so the checks below can write `return
  // invalid()` in a function that returns a record.
  const auto invalid = [&]() -> RepoMetaDateTime {
    throw ValueError(fmt::format("Invalid isoformat string: '{}'", text));
  };
  // Fixed columns of YYYY-MM-DD. A day read at column 8 proves that the text has at least ten
  // characters, so looking at text[4] and text[7] afterwards stays in range.
  const auto year = repo_digits_at(text, 0, 4);
  const auto month = repo_digits_at(text, 5, 2);
  const auto day = repo_digits_at(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-' || *year < 1 || *month < 1 || *month > 12) {
    return invalid();
  }
  // The month was checked above, which keeps the index within the table. February gains a day in
  // leap years: 2024-02-29 passes, 2023-02-29 is rejected.
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*day < 1 || *day > kDays[*month - 1] + (*month == 2 && repo_leap_year(*year) ? 1 : 0)) return invalid();
  RepoMetaDateTime result;
  // Clears whatever offset the record starts with, so a text without one yields a date-time
  // without an offset rather than UTC.
  result.offset_minutes.reset();
  // Seconds of the wall time as written; an offset is stored beside it and not subtracted. A date
  // alone means midnight.
  std::int64_t seconds = repo_days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400;
  std::size_t at = 10;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return invalid();
    // Hour and minute are both needed once a separator follows the date. For 12:30 the sum below
    // adds 12 * 3600 + 30 * 60 = 45000 seconds.
    const auto hour = repo_digits_at(text, at + 1, 2);
    const auto minute = repo_digits_at(text, at + 4, 2);
    if (!hour || !minute || text.size() < at + 6 || text[at + 3] != ':' || *hour > 23 || *minute > 59) return invalid();
    seconds += *hour * 3600 + *minute * 60;
    at += 6;
    // Seconds are optional, and a fraction is accepted only after them. An offset may follow the
    // minutes directly, as in 12:30Z.
    if (at < text.size() && text[at] == ':') {
      const auto second = repo_digits_at(text, at + 1, 2);
      if (!second || *second > 59) return invalid();
      seconds += *second;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // At least one digit must follow the separator, and at most nine fit into nanoseconds;
        // longer fractions are rejected, not rounded.
        if (end == at + 1 || end - at - 1 > 9) return invalid();
        std::uint32_t fraction = 0;
        // Runs for nine places whatever the length of the fraction, filling the missing ones with
        // zeros: '.25' becomes 250000000 nanoseconds.
        for (std::size_t i = at + 1; i < at + 10; ++i) {
          fraction = fraction * 10 + (i < end ? static_cast<std::uint32_t>(text[i] - '0') : 0);
        }
        result.nanoseconds = fraction;
        at = end;
      }
    }
    if (at < text.size()) {
      if (text[at] == 'Z' && at + 1 == text.size()) {
        result.offset_minutes = 0;
      } else if (text[at] == '+' || text[at] == '-') {
        const auto offset_hours = repo_digits_at(text, at + 1, 2);
        // Both +05:30 and +0530 are accepted. In 2024-05-01T12:30+05:30 the sign is at 16, the
        // colon at 19, the minutes at 20, and the text has to end at 16 + 6 = 22; without the
        // colon the minutes are at 19 and the end at 21.
        const bool colon = at + 3 < text.size() && text[at + 3] == ':';
        const auto offset_minutes = repo_digits_at(text, at + (colon ? 4 : 3), 2);
        if (!offset_hours || !offset_minutes || at + (colon ? 6 : 5) != text.size() || *offset_hours > 23 ||
            *offset_minutes > 59) {
          return invalid();
        }
        // The sign applies to hours and minutes together: +05:30 gives 330, -08:00 gives -480.
        result.offset_minutes = (text[at] == '-' ? -1 : 1) * (*offset_hours * 60 + *offset_minutes);
      } else {
        return invalid();
      }
    }
  }
  result.seconds = seconds;
  return result;
}

// The inverse of parse(): the wall time is printed unchanged and the offset appended, 'Z' for zero
// and nothing when there is none.
std::string RepoMetaDateTime::text() const {
  // The wall time's text from the timestamp text of the same seconds, without its "Z".
  std::string out = utils::msgpack_timestamp_text({seconds, nanoseconds});
  out.pop_back();
  if (!offset_minutes) return out;
  if (*offset_minutes == 0) return out + "Z";
  // Splits the absolute value, since / and % on a negative number would give two negative parts.
  // An offset of -480 prints as -08:00, 330 as +05:30.
  const int minutes = *offset_minutes < 0 ? -*offset_minutes : *offset_minutes;
  return out + fmt::format("{}{:02}:{:02}", *offset_minutes < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// ---- records ----

RepoMetaPackageCompatibility RepoMetaPackageCompatibility::from_dict(const Value& data) {
  const Map& map = repo_record(data, "RepoMetaPackageCompatibility");
  repo_check_keys(map, {"os", "arch"}, "RepoMetaPackageCompatibility");
  const Value* os = map.find("os");
  const Value* arch = map.find("arch");
  // Neither key has a default, so a map with one of them is refused as well.
  if (os == nullptr || arch == nullptr) throw ValueError("RepoMetaPackageCompatibility needs 'os' and 'arch'");
  return {types::to_operating_system(*os), types::to_architecture(*arch)};
}

RepoMetaPackageCompatibility RepoMetaPackageCompatibility::from_string(std::string_view text) {
  // Splits at the last dash, so earlier dashes stay with the os: 'a-b-c' gives os 'a-b' and arch
  // 'c'.
  const auto dash = text.rfind('-');
  if (dash == std::string_view::npos) {
    throw ValueError(fmt::format("Invalid compatibility string: '{}' (<os>-<arch> needed)", text));
  }
  return {types::to_operating_system(Value(std::string(text.substr(0, dash)))),
          types::to_architecture(Value(std::string(text.substr(dash + 1))))};
}

Map RepoMetaPackageCompatibility::to_map() const {
  return Map{{"os", std::string(types::value(os))}, {"arch", std::string(types::value(arch))}};
}

RepoMetaProductDependency RepoMetaProductDependency::from_dict(const Value& data) {
  constexpr std::string_view kRecord = "RepoMetaProductDependency";
  const Map& map = repo_record(data, kRecord);
  repo_check_keys(map,
             {"productAction", "requiredProductId", "requiredProductVersion", "requiredPackageVersion",
              "requiredAction", "requiredInstallationStatus", "requirementType"},
             kRecord);
  // The values are positional and have to follow the order in which the struct declares its
  // fields. Most of them are texts, so a swapped pair would still compile.
  return {repo_required_text(map, "productAction", kRecord),
          repo_required_text(map, "requiredProductId", kRecord),
          repo_optional_text(map.find("requiredProductVersion"), "requiredProductVersion", kRecord),
          repo_optional_text(map.find("requiredPackageVersion"), "requiredPackageVersion", kRecord),
          repo_optional_text(map.find("requiredAction"), "requiredAction", kRecord),
          repo_optional_text(map.find("requiredInstallationStatus"), "requiredInstallationStatus", kRecord),
          repo_optional_text(map.find("requirementType"), "requirementType", kRecord)};
}

// Converts a dependency from an opened package. In contrast to from_dict(), nothing is refused
// here: a required field that is absent, empty or not a text becomes an empty text, an optional
// one becomes no value.
RepoMetaProductDependency RepoMetaProductDependency::from_product_dependency(const objects::BaseObject& dependency) {
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    // Asks for the field first, because a dependency object need not have each of these names.
    if (!dependency.hasField(name)) return std::nullopt;
    const Value& value = dependency.get(name);
    if (!value.is_string() || value.as_string().empty()) return std::nullopt;
    return value.as_string();
  };
  return {text("productAction").value_or(""),    text("requiredProductId").value_or(""),
          text("requiredProductVersion"),         text("requiredPackageVersion"),
          text("requiredAction"),                 text("requiredInstallationStatus"),
          text("requirementType")};
}

Map RepoMetaProductDependency::to_map() const {
  return Map{{"productAction", productAction},
             {"requiredProductId", requiredProductId},
             {"requiredProductVersion", repo_text_or_null(requiredProductVersion)},
             {"requiredPackageVersion", repo_text_or_null(requiredPackageVersion)},
             {"requiredAction", repo_text_or_null(requiredAction)},
             {"requiredInstallationStatus", repo_text_or_null(requiredInstallationStatus)},
             {"requirementType", repo_text_or_null(requirementType)}};
}

RepoMetaPackageDependency RepoMetaPackageDependency::from_dict(const Value& data) {
  constexpr std::string_view kRecord = "RepoMetaPackageDependency";
  const Map& map = repo_record(data, kRecord);
  repo_check_keys(map, {"package", "version", "condition"}, kRecord);
  return {repo_required_text(map, "package", kRecord), repo_optional_text(map.find("version"), "version", kRecord),
          repo_optional_text(map.find("condition"), "condition", kRecord)};
}

RepoMetaPackageDependency RepoMetaPackageDependency::from_package_dependency(const PackageDependency& dependency) {
  // An empty version or condition means the same as none, so the written metadata shows null for
  // it.
  const auto non_empty = [](const std::optional<std::string>& text) {
    return text && !text->empty() ? text : std::nullopt;
  };
  return {dependency.package, non_empty(dependency.version), non_empty(dependency.condition)};
}

Map RepoMetaPackageDependency::to_map() const {
  return Map{{"package", package}, {"version", repo_text_or_null(version)}, {"condition", repo_text_or_null(condition)}};
}

// This text is the key under which a collection files the package: product version 1.0 and package
// version 2 give '1.0-2'.
std::string RepoMetaPackage::version() const { return product_version + "-" + package_version; }

// Describes one package file: size and hashes come from the file's bytes, the rest from the
// product and dependencies inside it. sha256_hash is not computed here and keeps its initial
// value.
RepoMetaPackage RepoMetaPackage::from_package_file(const fs::path& package_file, Value url) {
  repo_log().notice("Reading package file {}", package_file.string());
  RepoMetaPackage package;
  package.size = static_cast<std::int64_t>(fs::file_size(package_file));
  package.md5_hash = utils::compute_file_hash(package_file, "md5");
  package.blake3_hash = utils::compute_file_hash(package_file, "blake3");
  // A .zsync file next to the package means that each address gets a twin with that suffix. In a
  // list an address that is not a text becomes null, so both lists keep the same positions. This
  // has to run before `url` is moved into the record.
  if (fs::exists(package_file.string() + ".zsync")) {
    if (url.is_list()) {
      List zsync;
      for (const Value& address : url.as_list()) zsync.emplace_back(address.is_string() ? Value(address.as_string() + ".zsync") : Value());
      package.zsync_url = Value(std::move(zsync));
    } else if (url.is_string()) {
      package.zsync_url = Value(url.as_string() + ".zsync");
    }
  }
  package.url = std::move(url);
  const KelmPackage opened(package_file);
  // Refers into `opened`, which therefore has to live until the last field is read.
  const objects::BaseObject& product = *opened.product;
  // A field that is not a text counts as missing. Unlike in the dependency conversion, an empty
  // text is kept.
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const Value& value = product.get(name);
    return value.is_string() ? std::optional<std::string>(value.as_string()) : std::nullopt;
  };
  package.product_id = text("id").value_or("");
  package.name = text("name");
  package.product_version = text("productVersion").value_or("");
  package.package_version = text("packageVersion").value_or("");
  const Value& priority = product.get("priority");
  package.priority = priority.is_int() ? priority.as_int() : 0;
  package.description = text("description");
  for (const auto& dependency : opened.product_dependencies) {
    package.product_dependencies.push_back(RepoMetaProductDependency::from_product_dependency(*dependency));
  }
  for (const auto& dependency : opened.package_dependencies) {
    package.package_dependencies.push_back(RepoMetaPackageDependency::from_package_dependency(dependency));
  }
  // The release date is the moment the file is read here, not a date from the package. The part
  // below a second is cut to microseconds and stored as nanoseconds: 0.234567891 s becomes
  // 234567000. The offset of 0 makes it UTC.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now);
  package.release_date = RepoMetaDateTime{
      whole.count(),
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - whole).count() * 1000), 0};
  return package;
}

// Reads back what to_map() writes. Required are url, size, product_id, product_version and
// package_version; missing hashes become empty texts. Unknown keys are ignored at this level, but
// the dependency and compatibility records inside reject them.
RepoMetaPackage RepoMetaPackage::from_dict(const Value& data) {
  constexpr std::string_view kRecord = "RepoMetaPackage";
  const Map& map = repo_record(data, kRecord);
  RepoMetaPackage package;
  const Value* url = map.find("url");
  // Just the key's presence is checked: the value may be one address, a list or null, and is taken
  // over unchanged.
  if (url == nullptr) throw ValueError("RepoMetaPackage misses the required field 'url'");
  package.url = *url;
  const Value* size = map.find("size");
  if (size == nullptr) throw ValueError("RepoMetaPackage misses the required field 'size'");
  if (!size->is_int()) throw ValueError("RepoMetaPackage field 'size' must be an integer");
  package.size = size->as_int();
  package.md5_hash = repo_optional_text(map.find("md5_hash"), "md5_hash", kRecord).value_or("");
  package.sha256_hash = repo_optional_text(map.find("sha256_hash"), "sha256_hash", kRecord).value_or("");
  package.blake3_hash = repo_optional_text(map.find("blake3_hash"), "blake3_hash", kRecord).value_or("");
  package.product_id = repo_required_text(map, "product_id", kRecord);
  package.product_version = repo_required_text(map, "product_version", kRecord);
  package.package_version = repo_required_text(map, "package_version", kRecord);
  package.name = repo_optional_text(map.find("name"), "name", kRecord);
  if (const Value* priority = map.find("priority"); priority != nullptr && !priority->is_null()) {
    if (!priority->is_int()) throw ValueError("RepoMetaPackage field 'priority' must be an integer");
    package.priority = priority->as_int();
  }
  // Passes the items of an optional list to `add`. A missing key or null adds nothing; any other
  // value that is not a list is an error.
  const auto each = [&](std::string_view key, auto&& add) {
    const Value* list = map.find(key);
    if (list == nullptr || list->is_null()) return;
    if (!list->is_list()) throw ValueError(fmt::format("RepoMetaPackage field '{}' must be a list", key));
    for (const Value& item : list->as_list()) add(item);
  };
  each("product_dependencies",
       [&](const Value& item) { package.product_dependencies.push_back(RepoMetaProductDependency::from_dict(item)); });
  each("package_dependencies",
       [&](const Value& item) { package.package_dependencies.push_back(RepoMetaPackageDependency::from_dict(item)); });
  package.description = repo_optional_text(map.find("description"), "description", kRecord);
  std::vector<RepoMetaPackageCompatibility> compatibility;
  each("compatibility",
       [&](const Value& item) { compatibility.push_back(RepoMetaPackageCompatibility::from_dict(item)); });
  // An empty list is treated like a missing one, so it is written back as null.
  if (!compatibility.empty()) package.compatibility = std::move(compatibility);
  package.changelog_url = repo_optional_text(map.find("changelog_url"), "changelog_url", kRecord);
  package.release_notes_url = repo_optional_text(map.find("release_notes_url"), "release_notes_url", kRecord);
  package.icon_url = repo_optional_text(map.find("icon_url"), "icon_url", kRecord);
  if (const Value* zsync = map.find("zsync_url"); zsync != nullptr) package.zsync_url = *zsync;
  if (const Value* date = map.find("release_date"); date != nullptr && !date->is_null()) {
    if (!date->is_string()) throw ValueError("RepoMetaPackage field 'release_date' must be a date-time");
    package.release_date = RepoMetaDateTime::parse(date->as_string());
  }
  return package;
}

// Folds another description of the same package into this one. Both checks run before the first
// assignment, so a refused merge leaves this record as it was.
void RepoMetaPackage::merge(const RepoMetaPackage& other) {
  if (version() != other.version() || product_id != other.product_id) {
    throw ValueError("Cannot merge RepoMetaPackages for different products or versions");
  }
  // The same product and version with other content is a different package, and joining their
  // addresses would offer two files under one set of hashes.
  if (md5_hash != other.md5_hash || sha256_hash != other.sha256_hash) {
    throw ValueError("Cannot merge RepoMetaPackages if hashes differ");
  }
  // From here on `url` is a list, even if both sides held one and the same text.
  url = repo_join_values(url, other.url);
  size = other.size;
  md5_hash = other.md5_hash;
  sha256_hash = other.sha256_hash;
  blake3_hash = other.blake3_hash;
  product_id = other.product_id;
  product_version = other.product_version;
  package_version = other.package_version;
  // Optional texts are replaced only when the other record has them, so merging a sparse record
  // does not erase a known name. Size, hashes and priority above and below are taken over in any
  // case.
  if (other.name) name = other.name;
  priority = other.priority;
  repo_join_unique(product_dependencies, other.product_dependencies);
  repo_join_unique(package_dependencies, other.package_dependencies);
  if (other.description) description = other.description;
  if (other.compatibility) {
    // No value and an empty list are distinct states; the list is created only once there is
    // something to join.
    if (!compatibility) compatibility.emplace();
    repo_join_unique(*compatibility, *other.compatibility);
  }
  if (other.changelog_url) changelog_url = other.changelog_url;
  if (other.release_notes_url) release_notes_url = other.release_notes_url;
  if (other.icon_url) icon_url = other.icon_url;
  zsync_url = repo_join_values(zsync_url, other.zsync_url);
  if (other.release_date) release_date = other.release_date;
}

// Has an entry for each field, with null for what is not set, under the names from_dict() looks
// up. The release date goes out as text, which to_msgpack() later turns into a timestamp.
Map RepoMetaPackage::to_map() const {
  List product_dependency_maps;
  for (const auto& dependency : product_dependencies) product_dependency_maps.emplace_back(dependency.to_map());
  List package_dependency_maps;
  for (const auto& dependency : package_dependencies) package_dependency_maps.emplace_back(dependency.to_map());
  Value compatibility_value;
  if (compatibility) {
    List entries;
    for (const auto& entry : *compatibility) entries.emplace_back(entry.to_map());
    compatibility_value = Value(std::move(entries));
  }
  return Map{{"url", url},
             {"size", size},
             {"md5_hash", md5_hash},
             {"sha256_hash", sha256_hash},
             {"blake3_hash", blake3_hash},
             {"product_id", product_id},
             {"product_version", product_version},
             {"package_version", package_version},
             {"name", repo_text_or_null(name)},
             {"priority", priority},
             {"product_dependencies", std::move(product_dependency_maps)},
             {"package_dependencies", std::move(package_dependency_maps)},
             {"description", repo_text_or_null(description)},
             {"compatibility", std::move(compatibility_value)},
             {"changelog_url", repo_text_or_null(changelog_url)},
             {"release_notes_url", repo_text_or_null(release_notes_url)},
             {"icon_url", repo_text_or_null(icon_url)},
             {"zsync_url", zsync_url},
             {"release_date", release_date ? Value(release_date->text()) : Value()}};
}

// ---- the collection ----

RepoMetaPackageCollection::Versions* RepoMetaPackageCollection::find_product(std::string_view name) {
  // A linear search by exact id. The pointer leads into `packages`, so callers must not use it
  // after adding or removing products.
  for (auto& [id, versions] : packages) {
    if (id == name) return &versions;
  }
  return nullptr;
}

void RepoMetaPackageCollection::scan_packages(const fs::path& directory, const AddCallback& add_callback) {
  repo_log().notice("Scanning KELM packages in {}", directory.string());
  // Visits subdirectories too. The suffix test also passes over the .zsync files beside the
  // packages. Found packages are added with a limit of 0, which switches trimming off in
  // add_package_meta(), so a scan keeps all versions whatever the repository's own limit is.
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file() || !entry.path().filename().string().ends_with(".kelm")) continue;
    (void)add_package(directory, entry.path(), 0, Value(), std::nullopt, add_callback);
  }
  repo_log().info("Finished scanning KELM packages");
}

// Reads a package file, settles its address and version, and files it through add_package_meta().
// Without `num_allowed_versions` the repository's limit applies.
RepoMetaPackage RepoMetaPackageCollection::add_package(const fs::path& directory, const fs::path& package_file,
                                                       std::optional<std::int64_t> num_allowed_versions, Value url,
                                                       std::optional<std::vector<RepoMetaPackageCompatibility>> compatibility,
                                                       const AddCallback& add_callback) {
  // Null, an empty text and an empty list all mean that no address was given. The path relative to
  // `directory` is used then: /repo/a/b.kelm under /repo becomes 'a/b.kelm'.
  if (url.is_null() || (url.is_string() && url.as_string().empty()) || (url.is_list() && url.as_list().empty())) {
    url = Value(fs::relative(package_file, directory).generic_string());
  }
  // Addresses use forward slashes, so a path written with backslashes is converted. List elements
  // that are not texts pass through unchanged.
  const auto slashes = [](std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  };
  if (url.is_string()) {
    url = Value(slashes(url.as_string()));
  } else if (url.is_list()) {
    List addresses;
    for (const Value& address : url.as_list()) addresses.emplace_back(address.is_string() ? Value(slashes(address.as_string())) : address);
    url = Value(std::move(addresses));
  }
  RepoMetaPackage package = RepoMetaPackage::from_package_file(package_file, std::move(url));
  const std::string stem = package_file.filename().string();
  const std::string without_suffix = stem.ends_with(".kelm") ? stem.substr(0, stem.size() - 5) : stem;
  // The file name overrules the version inside the package: 'tool_1.0-2~custom.kelm' gives the
  // package version '2~custom'. That keeps a custom name after '~', which limit_versions() takes
  // into account. Without a dash the version from the package stays.
  if (const auto dash = without_suffix.rfind('-'); dash != std::string::npos) {
    package.package_version = without_suffix.substr(dash + 1);
  }
  if (compatibility && !compatibility->empty()) package.compatibility = std::move(compatibility);
  // Hands over a copy, so the returned record shows this file alone and not the result of a merge
  // with a stored entry.
  add_package_meta(package, add_callback, num_allowed_versions);
  return package;
}

void RepoMetaPackageCollection::add_package_meta(RepoMetaPackage package, const AddCallback& add_callback,
                                                 std::optional<std::int64_t> num_allowed_versions) {
  // Zero or less means no trimming here, because both the clearing and the call to
  // limit_versions() need a positive limit.
  const std::int64_t limit = num_allowed_versions.value_or(repository.num_allowed_versions);
  // Runs before the version key is built and the product looked up, so any change the callback
  // makes to the record counts for both.
  if (add_callback) add_callback(package);
  const std::string version = package.version();
  Versions* versions = find_product(package.product_id);
  if (versions == nullptr) {
    // With a limit of 1 the added version displaces the others, even newer ones, without comparing
    // versions. Adding the one version that is already there does not clear it, so it can be
    // merged below.
    versions = &packages.emplace_back(package.product_id, Versions{}).second;
  } else if (limit == 1 && std::any_of(versions->begin(), versions->end(),
                                       [&](const auto& entry) { return entry.first != version; })) {
    versions->clear();
  }
  auto stored = std::find_if(versions->begin(), versions->end(), [&](const auto& entry) { return entry.first == version; });
  if (stored != versions->end()) {
    repo_log().debug("Merging {} / {}: {}", package.product_id, version, types::repr(Value(package.to_map())));
    // Throws when the stored entry has a different md5 or sha256 hash.
    stored->second.merge(package);
  } else {
    repo_log().debug("Adding {} / {}: {}", package.product_id, version, types::repr(Value(package.to_map())));
    // Copied first, since the record is moved into the list on the next line and its id is needed
    // after that.
    const std::string product_id = package.product_id;
    versions->emplace_back(version, std::move(package));
    // Counts keys, custom variants included, as a cheap first test; limit_versions() then counts
    // base versions and may find nothing to remove.
    if (limit > 0 && static_cast<std::int64_t>(versions->size()) > limit) limit_versions(product_id, limit);
  }
}

// Keeps the highest base versions of a product along with their custom variants. With a limit of 2
// and the keys 1.0-1, 1.0-2, 1.0-2~test and 1.0-3, the bases 1.0-3 and 1.0-2 stay, so three
// entries remain and 1.0-1 goes. An unknown product throws, while remove_package() ignores it.
void RepoMetaPackageCollection::limit_versions(std::string_view name, std::optional<std::int64_t> num_allowed_versions) {
  const std::int64_t limit = num_allowed_versions.value_or(repository.num_allowed_versions);
  Versions* versions = find_product(name);
  if (versions == nullptr) throw std::out_of_range(fmt::format("Product '{}' not found", name));
  std::vector<utils::LegacyVersion> bases;
  for (const auto& [key, package] : *versions) {
    utils::LegacyVersion base(repo_base_version(key));
    // Variants that differ only after '~' share one base and use up one place of the limit.
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(std::move(base));
  }
  std::sort(bases.begin(), bases.end(), [](const auto& a, const auto& b) { return a > b; });
  // A negative limit is treated as 0, which leaves no base and so removes all versions of the
  // product.
  if (static_cast<std::int64_t>(bases.size()) > std::max<std::int64_t>(limit, 0)) {
    bases.erase(bases.begin() + std::max<std::int64_t>(limit, 0), bases.end());
  }
  // Erases in place, so the remaining entries keep their order; the sorting above concerned the
  // list of bases alone.
  std::erase_if(*versions, [&](const auto& entry) {
    const utils::LegacyVersion base(repo_base_version(entry.first));
    if (std::find(bases.begin(), bases.end(), base) != bases.end()) return false;
    repo_log().debug("Removing {} {} as limit is {}", name, entry.first, limit);
    return true;
  });
}

// Needs the exact key, custom name included: '1.0-2' does not remove '1.0-2~test'. Unknown
// products or versions change nothing, and a product goes together with its last version.
void RepoMetaPackageCollection::remove_package(std::string_view name, std::string_view version) {
  Versions* versions = find_product(name);
  if (versions == nullptr) return;
  std::erase_if(*versions, [&](const auto& entry) { return entry.first == version; });
  if (versions->empty()) std::erase_if(packages, [&](const auto& entry) { return entry.first == name; });
}

// The pointers lead into the collection and become stale once packages are added, removed or read
// anew.
std::vector<const RepoMetaPackage*> RepoMetaPackageCollection::get_packages() const {
  std::vector<const RepoMetaPackage*> out;
  for (const auto& [id, versions] : packages) {
    for (const auto& [key, package] : versions) out.push_back(&package);
  }
  return out;
}

// Replaces the contents with those of an encoded document. The parts are taken over one after
// another, so an error in a later part leaves the earlier ones already replaced.
void RepoMetaPackageCollection::read_metafile_data(std::string_view data) {
  // The four bytes that open a zstd frame. The check looks at the data, so a compressed file is
  // recognised whatever its name.
  static constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";
  std::string plain;
  if (data.starts_with(kZstdMagic)) {
    plain = utils::decompress_data(data, "zstd");
    // From here `data` is a view into `plain`, which is why that text is declared outside the
    // block.
    data = plain;
  }
  utils::MsgpackLimits limits;
  // to_msgpack() writes release dates as msgpack timestamps while from_dict() takes them as texts,
  // so the decoder has to be told to handle them.
  limits.timestamps = true;
  // An opening brace means JSON. The two forms cannot be confused, because in msgpack that byte is
  // a small integer and the document has to be a map.
  const Value document = utils::decode_body(data, data.starts_with('{') ? "json" : "msgpack", limits);
  const Map& map = repo_record(document, "The package metadata");
  // Without this key the current schema version stays, unlike the repository settings, which fall
  // back to their defaults.
  if (const Value* schema = map.find("schema_version"); schema != nullptr) {
    if (!schema->is_string()) throw ValueError("schema_version must be a text");
    schema_version = schema->as_string();
  }
  // Filled separately and assigned at the end, so missing fields get default values instead of
  // those from an earlier read.
  RepoMetaRepository read_repository;
  if (const Value* repo = map.find("repository"); repo != nullptr && !repo->is_null()) {
    const Map& fields = repo_record(*repo, "RepoMetaRepository");
    repo_check_keys(fields, {"name", "num_allowed_versions"}, "RepoMetaRepository");
    if (const Value* name = fields.find("name"); name != nullptr) {
      if (!name->is_string()) throw ValueError("RepoMetaRepository field 'name' must be a text");
      read_repository.name = name->as_string();
    }
    if (const Value* limit = fields.find("num_allowed_versions"); limit != nullptr) {
      if (!limit->is_int()) throw ValueError("RepoMetaRepository field 'num_allowed_versions' must be an integer");
      read_repository.num_allowed_versions = limit->as_int();
    }
  }
  repository = std::move(read_repository);
  std::vector<RepoMetaMetadataFile> files;
  if (const Value* list = map.find("metadata_files"); list != nullptr && !list->is_null()) {
    if (!list->is_list()) throw ValueError("metadata_files must be a list");
    for (const Value& entry : list->as_list()) {
      const Map& fields = repo_record(entry, "RepoMetaMetadataFile");
      const Value* type = fields.find("type");
      const Value* urls = fields.find("urls");
      // The type and the addresses are carried along unchecked, null when missing, and to_map()
      // writes them out again.
      files.push_back({type != nullptr ? *type : Value(), urls != nullptr ? *urls : Value()});
    }
  }
  metadata_files = std::move(files);
  packages.clear();
  if (const Value* products = map.find("packages"); products != nullptr && !products->is_null()) {
    for (const auto& [product_id, versions] : repo_record(*products, "packages")) {
      Versions read;
      for (const auto& [key, package] : repo_record(versions, "The versions of a product")) {
        // Filed under the key from the document. Later adds compare their own version() with this
        // key to find the entry to merge with.
        read.emplace_back(key, RepoMetaPackage::from_dict(package));
      }
      packages.emplace_back(product_id, std::move(read));
    }
  }
}

// Reads the whole file under the lock, then decodes it. System errors throw filesystem_error,
// malformed contents ValueError.
void RepoMetaPackageCollection::read_metafile(const fs::path& path) {
  const system::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    throw fs::filesystem_error("Failed to open the package metadata", path, std::error_code(errno, std::generic_category()));
  }
  std::string data;
  {
    // The lock lives in this block only, so it is released before the slower decoding starts.
    const system::FileLock lock = system::lock_file(fd.get(), false, kRepoLockTimeout);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
      if (n < 0) {
        // A signal interrupted the call before any data arrived; it is simply repeated.
        if (errno == EINTR) continue;
        throw fs::filesystem_error("Failed to read the package metadata", path,
                                   std::error_code(errno, std::generic_category()));
      }
      if (n == 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // An empty file leaves the collection unchanged. A reader can meet one because write_metafile()
  // creates the file before it takes the lock.
  if (!data.empty()) read_metafile_data(data);
}

// The plain form of the collection, shared by both encodings. Were a product id or version key
// present twice, the later entry would win.
Map RepoMetaPackageCollection::to_map() const {
  List files;
  for (const auto& file : metadata_files) files.emplace_back(Map{{"type", file.type}, {"urls", file.urls}});
  Map products;
  for (const auto& [id, versions] : packages) {
    Map by_version;
    for (const auto& [key, package] : versions) by_version.insert_or_assign(key, Value(package.to_map()));
    products.insert_or_assign(id, Value(std::move(by_version)));
  }
  return Map{{"schema_version", schema_version},
             {"repository", Map{{"name", repository.name}, {"num_allowed_versions", repository.num_allowed_versions}}},
             {"metadata_files", std::move(files)},
             {"packages", std::move(products)}};
}

// Writes the outer levels by hand down to the single package field, because a date has to be
// recognised by its field name there. The rest goes through the general encoder.
std::string RepoMetaPackageCollection::to_msgpack() const {
  // The plain form, but each release date as a timestamp.
  const Map document = to_map();
  std::string out;
  // A msgpack map starts with its number of entries, so each head must be followed by exactly that
  // many key and value pairs; a loop below that skipped an entry would shift everything after it.
  utils::msgpack_write_map_head(document.size(), out);
  for (const auto& [key, value] : document) {
    utils::msgpack_write_str(key, out);
    if (key != "packages") {
      utils::msgpack_encode(value, out);
      continue;
    }
    utils::msgpack_write_map_head(value.as_map().size(), out);
    for (const auto& [product_id, versions] : value.as_map()) {
      utils::msgpack_write_str(product_id, out);
      utils::msgpack_write_map_head(versions.as_map().size(), out);
      for (const auto& [version, package] : versions.as_map()) {
        utils::msgpack_write_str(version, out);
        utils::msgpack_write_map_head(package.as_map().size(), out);
        for (const auto& [field, field_value] : package.as_map()) {
          utils::msgpack_write_str(field, out);
          // A package without a date holds null here and takes the ordinary branch.
          if (field == "release_date" && field_value.is_string()) {
            const RepoMetaDateTime date = RepoMetaDateTime::parse(field_value.as_string());
            // A msgpack timestamp is a point in UTC with no room for an offset, hence
            // utc_seconds() and not the wall time's `seconds`.
            utils::msgpack_write_timestamp({date.utc_seconds(), date.nanoseconds}, out);
          } else {
            utils::msgpack_encode(field_value, out);
          }
        }
      }
    }
  }
  return out;
}

void RepoMetaPackageCollection::write_metafile(const fs::path& path) const {
  const std::string name = path.filename().string();
  // Compares whole dot-separated parts of the name at any position. In 'packages.msgpack.zstd' the
  // first dot is at 8 and the next at 16, which yields '.msgpack', then '.zstd'. A name with
  // neither gives uncompressed JSON.
  const auto has_suffix = [&](std::string_view suffix) {
    for (std::size_t at = name.find('.'); at != std::string::npos; at = name.find('.', at + 1)) {
      const std::size_t end = name.find('.', at + 1);
      if (name.substr(at, end == std::string::npos ? std::string::npos : end - at) == suffix) return true;
    }
    return false;
  };
  const bool msgpack = has_suffix(".msgpack");
  const bool zstd = has_suffix(".zstd");
  repo_log().notice("Writing package metafile to {} (encoding={}, compression={})", path.string(),
                    msgpack ? "msgpack" : "json", zstd ? "zstd" : "None");
  // The contents are complete before the file is opened, so an error while encoding or compressing
  // leaves the existing file untouched.
  std::string data = msgpack ? to_msgpack() : utils::encode_body(Value(to_map()), "json");
  if (zstd) data = utils::compress_data(data, "zstd");
  // Opened without O_TRUNC on purpose: truncating at this point would empty the file under a
  // reader that holds the lock.
  const system::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    throw fs::filesystem_error("Failed to open the package metadata", path, std::error_code(errno, std::generic_category()));
  }
  // Declared after `fd`, so it is destroyed first and the descriptor is still open when the lock
  // is given up.
  const system::FileLock lock = system::lock_file(fd.get(), true, kRepoLockTimeout);
  // Reports the current errno, so it has to be called directly after the failed system call.
  const auto fail = [&](std::string_view what) {
    throw fs::filesystem_error(std::string(what), path, std::error_code(errno, std::generic_category()));
  };
  if (::ftruncate(fd.get(), 0) != 0) fail("Failed to empty the package metadata");
  // pwrite may store less than asked, so the loop continues from what is done: of 100 bytes with
  // 60 written, the next call sends 40 at offset 60.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Failed to write the package metadata");
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed while the lock is still held, so a disk error surfaces here as an exception instead of
  // being lost.
  if (::fsync(fd.get()) != 0) fail("Failed to flush the package metadata");
}

}  // namespace kelm::package
