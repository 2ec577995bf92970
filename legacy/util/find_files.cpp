/*
 * Walks a directory tree and reports the relative path of each entry that passes the name patterns
 * and flags. findFiles collects what findFilesGenerator hands to a callback; the latter turns the
 * options into a Search, whose recursive walk does the work. Listing and type tests go through a
 * FileTreeSource, so the same walk serves the local disk and a caller's repository.
 */
#include "legacy/util/find_files.hpp"

#include <filesystem>
#include <optional>

#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {
namespace {

namespace fs = std::filesystem;

class LocalFileTree : public FileTreeSource {
 public:
  std::vector<std::string> listdir(const std::string& directory) override {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
  }
  bool isdir(const std::string& path) override {
    // With the error code overload, a path that cannot be examined counts as no directory instead
    // of raising; listdir, by contrast, raises.
    std::error_code ignored;
    return fs::is_directory(path, ignored);
  }
  bool islink(const std::string& path) override {
    std::error_code ignored;
    return fs::is_symlink(path, ignored);
  }
};

// The compiled form of a pattern; null when it sets no condition.
std::shared_ptr<const types::Pattern> compiled(const NamePattern& pattern) {
  if (const auto* text = std::get_if<std::string>(&pattern)) {
    if (text->empty()) return nullptr;
    return std::make_shared<const types::Pattern>(*text, types::PatternMode::search);
  }
  if (const auto* ready = std::get_if<std::shared_ptr<const types::Pattern>>(&pattern)) return *ready;
  return nullptr;
}

std::string joined(const std::string& base, const std::string& name) {
  // Without a prefix the results stay relative: an empty base and "sub" give "sub", not "/sub".
  if (base.empty()) return name;
  return base.back() == '/' ? base + name : base + "/" + name;
}

// State of one search. The tree and the callback are held by reference, so both must outlive the
// walk.
struct Search {
  std::shared_ptr<const types::Pattern> exclude_dir, exclude_file, include_dir, include_file;
  bool return_dirs, return_links, follow_links;
  FileTreeSource& tree;
  const std::function<void(const std::string&)>& found;

  // Both paths grow by the same name at each level: `directory` is what the tree is asked about,
  // `prefix` is what the caller gets to see.
  void walk(const std::string& directory, const std::string& prefix) {
    auto& log = general_logger();
    for (const std::string& name : tree.listdir(directory)) {
      const std::string full = joined(directory, name);
      const std::string relative = joined(prefix, name);
      const bool link = tree.islink(full);
      if (link && !return_links && !follow_links) continue;
      // A link to a directory that is not followed falls through to the file branch, so the file
      // patterns decide about it.
      if (tree.isdir(full) && (!link || follow_links)) {
        // Patterns see the bare name, not the path. Exclusion is tested before inclusion, and a
        // rejected directory is not entered, so nothing below it is reported.
        if (exclude_dir && exclude_dir->matches(name)) {
          log.debug("Excluding dir '{}' and containing files", name);
          continue;
        }
        if (include_dir) {
          if (!include_dir->matches(name)) continue;
          log.debug("Including dir '{}' and containing files", name);
        }
        // With returnDirs off the directory goes unreported but is still searched.
        if (return_dirs) found(relative);
        walk(full, relative);
        continue;
      }
      if (exclude_file && exclude_file->matches(name)) {
        if (link) {
          log.debug("Excluding link '{}'", name);
        } else {
          log.debug("Excluding file '{}'", name);
        }
        continue;
      }
      if (include_file) {
        if (!include_file->matches(name)) continue;
        if (link) {
          log.debug("Including link '{}'", name);
        } else {
          log.debug("Including file '{}'", name);
        }
      }
      found(relative);
    }
  }
};

}  // namespace

bool isRegularExpressionPattern(const NamePattern& object) {
  return std::holds_alternative<std::shared_ptr<const types::Pattern>>(object);
}

void findFilesGenerator(const std::string& directory, const FindFilesOptions& options,
                        const std::function<void(const std::string&)>& found) {
  LocalFileTree local;
  // The values follow the member order of Search; swapping two patterns or two flags would still
  // compile.
  Search search{compiled(options.excludeDir),
                compiled(options.excludeFile),
                compiled(options.includeDir),
                compiled(options.includeFile),
                types::forceBool(options.returnDirs),
                types::forceBool(options.returnLinks),
                types::forceBool(options.followLinks),
                options.repository != nullptr ? *options.repository : local,
                found};
  search.walk(directory, options.prefix);
}

std::vector<std::string> findFiles(const std::string& directory, const FindFilesOptions& options) {
  std::vector<std::string> paths;
  findFilesGenerator(directory, options, [&](const std::string& path) { paths.push_back(path); });
  return paths;
}

}  // namespace kelm::legacy::util
