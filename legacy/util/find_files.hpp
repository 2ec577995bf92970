#pragma once
// Relative paths of the entries below a directory that pass name patterns, in listing order.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/types/patterns.hpp"
#include "common/types/value.hpp"

namespace kelm::legacy::util {

// A name pattern: none, a text (compiled as a searched regular expression; an empty text sets no
// condition), or a compiled pattern. A pattern matches a name when it is found anywhere in it.
using NamePattern = std::variant<std::monostate, std::string, std::shared_ptr<const types::Pattern>>;

// Whether the pattern is a compiled regular expression.
bool isRegularExpressionPattern(const NamePattern& object);

// Where the listing and the tests come from: the local file system by default, or a repository.
class FileTreeSource {
 public:
  virtual ~FileTreeSource() = default;
  // Entry names, in listing order.
  virtual std::vector<std::string> listdir(const std::string& directory) = 0;
  // Whether the path is a directory, a link to one included.
  virtual bool isdir(const std::string& path) = 0;
  virtual bool islink(const std::string& path) = 0;
};

struct FindFilesOptions {
  std::string prefix = {};
  NamePattern excludeDir = {};
  NamePattern excludeFile = {};
  NamePattern includeDir = {};
  NamePattern includeFile = {};
  // Through forceBool.
  types::Value returnDirs = true;
  types::Value returnLinks = true;
  types::Value followLinks = false;
  FileTreeSource* repository = nullptr;
};

// Calls `found` with each matching relative path as it is found: directories (a link to one only
// with followLinks) whose names pass the directory patterns, and then what lies inside them;
// other entries whose names pass the file patterns. Links are skipped when neither returnLinks
// nor followLinks is set. File-system errors are raised.
void findFilesGenerator(const std::string& directory, const FindFilesOptions& options,
                        const std::function<void(const std::string&)>& found);
std::vector<std::string> findFiles(const std::string& directory, const FindFilesOptions& options = {});

}  // namespace kelm::legacy::util
