/*
 * Answers questions about the Linux distribution from the parsed os-release file and a test of the
 * lsb-release text. Both facts sit in one process-wide cache behind a mutex, are loaded on first
 * use and dropped together when the system root changes. The field getters and family checks work
 * on a copy of the cached record, so they hold no lock while searching it.
 */
#include "common/system/platform.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/system/errors.hpp"
#include "common/system/paths.hpp"
#include "common/system/text_file.hpp"
#include "common/utils/text.hpp"

namespace kelm::system {

using utils::trim;

namespace {

struct OsRelease {
  // The path as written on the real system, without the root prefix; error messages quote it.
  std::string path;
  std::map<std::string, std::string> fields;
};

// `mutex` guards every other member. `root` is the root the cached facts were read below, and an
// empty optional means not loaded yet.
struct FactCache {
  std::mutex mutex;
  std::string root = "/";
  std::optional<OsRelease> os_release;
  std::optional<bool> ucs;

  // Drops facts read below another root.
  void refresh_locked() {
    // The caller must already hold `mutex`; locking it again here would deadlock, as std::mutex is
    // not recursive.
    auto current = utils::fixed_path_root();
    if (current != root) {
      root = std::move(current);
      os_release.reset();
      ucs.reset();
    }
  }
};

FactCache& cache() {
  static FactCache instance;
  return instance;
}

OsRelease load_os_release() {
  for (auto candidate : {paths::kOsRelease, paths::kOsReleaseFallback}) {
    // The first file that can be read ends the search, even if it yields no fields; the two files
    // are never merged.
    if (auto text = read_text_file_if_exists(utils::fixed_path(candidate))) {
      return OsRelease{std::string(candidate), parse_os_release(*text)};
    }
  }
  throw SystemError(fmt::format("No os-release file found (tried '{}' and '{}')", paths::kOsRelease,
                                paths::kOsReleaseFallback));
}

OsRelease os_release() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.refresh_locked();
  // Loading under the lock makes concurrent first callers wait instead of reading the file twice.
  // If it throws, nothing is assigned and the next call tries again.
  if (!c.os_release) c.os_release = load_os_release();
  return *c.os_release;
}

std::string os_release_field(std::string_view name) {
  auto release = os_release();
  auto it = release.fields.find(std::string(name));
  if (it == release.fields.end()) {
    throw SystemError(fmt::format("Field '{}' missing in '{}'", name, release.path));
  }
  return it->second;
}

// Shell-like unquoting as os-release(5) describes it: single quotes literal, double quotes with
// backslash escapes for \ " $ `.
std::string unquote(std::string_view value) {
  // The length check keeps a lone quote character, which is both front and back, from being taken
  // as a quoted value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    char quote = value.front();
    auto inner = value.substr(1, value.size() - 2);
    if (quote == '\'') return std::string(inner);
    std::string result;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Only a backslash before one of these four characters is removed: a\"b becomes a"b, while
      // a\nb keeps its backslash, as does one at the very end.
      if (inner[i] == '\\' && i + 1 < inner.size() && std::string_view("\\\"$`").find(inner[i + 1]) != std::string_view::npos) {
        ++i;
      }
      result += inner[i];
    }
    return result;
  }
  return std::string(value);
}

// Compares whole identifiers, unlike any_contained below.
bool shares_member(const std::set<std::string>& ids, std::initializer_list<std::string_view> family) {
  return std::any_of(family.begin(), family.end(), [&](std::string_view id) { return ids.count(std::string(id)) > 0; });
}

template <typename Iterator>
bool any_contained(const std::set<std::string>& ids, Iterator first, Iterator last) {
  for (; first != last; ++first) {
    // The wanted text must lie inside an identifier, not the reverse: "suse" matches
    // "opensuse-leap", but "opensuse-leap" does not match "opensuse".
    std::string_view wanted = *first;
    for (const auto& id : ids) {
      if (id.find(wanted) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> fields;
  for (const auto& raw_line : utils::split(text, '\n')) {
    auto line = trim(raw_line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    // Splitting at the first "=" leaves later ones in the value. Trimming comes before unquoting,
    // so blanks inside quotes survive. A repeated key keeps its last value.
    fields[std::string(key)] = unquote(trim(line.substr(eq + 1)));
  }
  return fields;
}

bool is_ucs() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.refresh_locked();
  if (!c.ucs) {
    auto path = utils::fixed_path(paths::kLsbRelease);
    // A missing file is cached as false, since the read is then skipped. A read that throws leaves
    // `ucs` empty.
    c.ucs = is_regular_file(path) && read_text_file(path).find("Univention") != std::string::npos;
  }
  return *c.ucs;
}

std::string linux_distro_id() { return os_release_field("ID"); }
std::string linux_distro_version() { return os_release_field("VERSION"); }
std::string linux_distro_version_id() { return os_release_field("VERSION_ID"); }

std::set<std::string> linux_distro_id_like() {
  auto release = os_release();
  auto id = release.fields.find("ID");
  if (id == release.fields.end()) {
    throw SystemError(fmt::format("Field 'ID' missing in '{}'", release.path));
  }
  // ID is required, while ID_LIKE is optional and its words merge into the same set.
  std::set<std::string> ids{id->second};
  if (auto like = release.fields.find("ID_LIKE"); like != release.fields.end()) {
    for (auto& word : split_whitespace(like->second)) ids.insert(std::move(word));
  }
  return ids;
}

// The braces select the initializer_list overload; without them this function would call itself
// forever.
bool linux_distro_id_like_contains(std::string_view search) { return linux_distro_id_like_contains({search}); }

bool linux_distro_id_like_contains(std::initializer_list<std::string_view> search) {
  return any_contained(linux_distro_id_like(), search.begin(), search.end());
}

bool linux_distro_id_like_contains(const std::vector<std::string>& search) {
  return any_contained(linux_distro_id_like(), search.begin(), search.end());
}

bool is_deb_based() { return shares_member(linux_distro_id_like(), {"debian", "ubuntu", "univention"}); }

bool is_rpm_based() {
  // Matching is exact, so the openSUSE variants need entries of their own beside "opensuse".
  return shares_member(linux_distro_id_like(), {"ol", "amzn", "rhel", "sles", "rocky", "opensuse", "almalinux",
                                                "opensuse-leap", "opensuse-tumbleweed"});
}

bool is_pacman_based() { return shares_member(linux_distro_id_like(), {"arch", "manjaro"}); }

}  // namespace kelm::system
