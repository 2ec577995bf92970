#pragma once
// A changelog in the Debian layout: release entries of a release line
// "<package> (<version>) <release>; urgency=<urgency>", change lines and a trailer
// " -- <name> <<email>>  <date>". Dates are kept as the clock time the trailer shows; an offset is
// dropped on reading and written as "+0000".

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/util/text_file.hpp"

namespace kelm::legacy::util {

struct ChangelogEntry {
  std::string package;
  std::string version;
  std::string release;
  std::string urgency;
  std::vector<std::string> changelog;
  std::string maintainerName;
  std::string maintainerEmail;
  std::tm date{};

  // The entry as a map; the date as "YYYY-MM-DD HH:MM:SS".
  types::Map asMap() const;
};

class ChangelogFile : public TextFile {
 public:
  explicit ChangelogFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  // Reads the lines (each with or without its line end) or, when none are given, the file.
  // ValueError "Parse error in line <n>: <message>" with n counted from 0.
  const std::vector<ChangelogEntry>& parse(const std::vector<std::string>& lines = {});
  const std::vector<ChangelogEntry>& getEntries();
  void setEntries(const std::vector<types::Map>& entries);
  // Every key of ChangelogEntry must be present (KeyError "Missing key '<key>' in entry <entry>");
  // values are forced: package to a product id, the e-mail address, the date to a time.
  void addEntry(const types::Map& entry);
  // ValueError "No entries to write" when there are none.
  void generate();
  bool parsed() const { return parsed_; }

 private:
  void add_entry(const types::Map& entry, const std::optional<std::tm>& date);

  std::vector<ChangelogEntry> entries_;
  bool parsed_ = false;
};

}  // namespace kelm::legacy::util
