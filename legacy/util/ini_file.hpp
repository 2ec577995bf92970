#pragma once
// INI files read into an `IniDocument` and written back from one. Reading drops comments (";" and
// "#", outside quotes and not escaped) and blank lines, optionally keeping them in a comments map;
// writing sorts sections and options, with a given section sequence or the existing file's order
// first, and writes "<option> = <value>" lines. Options of the defaults section are written into
// every section, never as a section of their own.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy/util/config_file.hpp"
#include "legacy/util/ini_document.hpp"

namespace kelm::legacy::util {

// Section name to a map in which "[]" holds the comment lines before the section header and each
// option name those before the option. A comment line is the text from its comment character on,
// or empty for a blank line.
using IniComments = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

class IniFile : public ConfigFile {
 public:
  explicit IniFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout,
                   bool ignoreCase = true, bool raw = true);

  void setSectionSequence(std::vector<std::string> names) { section_sequence_ = std::move(names); }
  void setKeepOrdering(bool keep) { keep_ordering_ = keep; }

  // The document of `lines`, or of the file when none are given. INI text that breaks the rules
  // raises IniError "Failed to parse ini file '<file>': <reason>".
  IniDocument parse(const std::vector<std::string>& lines = {});
  std::pair<IniDocument, IniComments> parseWithComments(const std::vector<std::string>& lines = {});

  // Writes `document` (or the one last read or written; ValueError "Got no data to write" when
  // there is none, and the file is left alone) under an exclusive lock, truncated once locked.
  void generate(std::optional<IniDocument> document = std::nullopt, const IniComments* comments = nullptr);

  // The document last read or written.
  const std::optional<IniDocument>& document() const { return document_; }

  // The document of lines that are already trimmed and free of comments. Raises IniError naming
  // the offending line (numbered from 1) for a repeated section or option, an option before the
  // first section, an empty option name and any other line.
  static IniDocument read_ini_text(const std::vector<std::string>& lines, bool raw = true);
  static IniDocument read_ini_text(const std::vector<std::string_view>& lines, bool raw = true);
  // The lines `generate` writes.
  static std::vector<std::string> ini_lines(const IniDocument& document, const std::vector<std::string>& section_order,
                                            const std::map<std::string, std::vector<std::string>>& option_order,
                                            const IniComments* comments);

 protected:
  void parse_file() override { parse(); }

 private:
  IniDocument parse_lines(const std::vector<std::string>& lines, IniComments* comments);

  bool ignore_case_;
  bool raw_;
  std::optional<IniDocument> document_;
  std::vector<std::string> section_sequence_;
  bool keep_ordering_ = false;
};

}  // namespace kelm::legacy::util
