#pragma once
// The parsed form of an INI text: sections in order of first appearance, each an ordered map of
// option name to text value. Option names are folded to lower case on every access; section
// names compare with case. The section named exactly "DEFAULT" is the defaults section: it is
// not listed, and its options are visible in every section.
//
// With `raw` false, reading a value expands "%(<option>)s" to that option's value (of the same
// section or the defaults) and "%%" to "%"; the system itself reads raw.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::legacy::util {

// A missing section or option, a repeated section, a bad interpolation.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kDefaultSection = "DEFAULT";

class IniDocument {
 public:
  using Options = std::vector<std::pair<std::string, std::string>>;
  struct Section {
    std::string name;
    Options options;
  };

  explicit IniDocument(bool raw = true) : raw_(raw) {}

  std::vector<std::string> sections() const;
  bool hasSection(std::string_view section) const;
  // An existing name, or "DEFAULT", is an IniError.
  void addSection(std::string_view section);
  bool removeSection(std::string_view section);
  // The section's option names, then those of the defaults section that it lacks.
  std::vector<std::string> options(std::string_view section) const;
  bool hasOption(std::string_view section, std::string_view option) const;
  std::string get(std::string_view section, std::string_view option) const;
  // The stored value of an option whose name is already lower case (a default when the section
  // lacks it), or nullptr when the section or the option is missing; nothing is copied.
  const std::string* find_value(std::string_view section, std::string_view folded_option) const;
  // The value as stored, never expanded.
  std::string raw_value(std::string_view section, std::string_view option) const;
  // The section may be "DEFAULT".
  void set(std::string_view section, std::string_view option, std::string value);
  bool removeOption(std::string_view section, std::string_view option);
  // Name and value pairs, defaults included.
  Options items(std::string_view section) const;

  const Options& defaults() const { return defaults_; }
  // For readers that fill a document line by line and check names for repeats themselves: a new
  // section (not "DEFAULT", not present yet) appended without a search, and the options of a
  // section or of the defaults to append folded names to. A reference stays valid until the next
  // section is added.
  Options& appendNewSection(std::string name);
  Options& options_to_fill(std::string_view section) { return section_options(section); }
  bool raw() const { return raw_; }

 private:
  const Section* find(std::string_view section) const;
  Section* find(std::string_view section);
  // The section's own options, or the defaults for "DEFAULT"; IniError for a missing one.
  const Options& section_options(std::string_view section) const;
  Options& section_options(std::string_view section);
  std::optional<std::string> lookup(std::string_view section, const std::string& option) const;
  std::string interpolate(std::string_view section, const std::string& value, int depth) const;

  std::vector<Section> sections_;
  Options defaults_;
  bool raw_;
};

}  // namespace kelm::legacy::util
