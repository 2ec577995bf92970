/*
 * Keeps sections and options in plain vectors, so their order is that of insertion and a lookup is
 * a linear search. Access by name folds the option name, picks the section's list and falls back
 * to the defaults, which are stored apart from the listed sections. Reading with get adds one step
 * when the document is not raw: interpolate expands references recursively through the same
 * lookup. Changes touch just the list of the section they name, never the defaults behind it.
 */
#include "legacy/util/ini_document.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/types/force.hpp"

namespace kelm::legacy::util {
namespace {

// get starts at depth 1, so the eleventh nested call throws. This is what ends an option that
// refers to itself, such as loop = "%(loop)s".
constexpr int kMaxInterpolationDepth = 10;

std::string fold_option(std::string_view option) { return types::lower_text(option); }

// Compares exactly, so callers pass a name that is already folded. The pointer leads into the
// vector and is stale once options are added or removed.
const std::string* find_option(const IniDocument::Options& options, const std::string& name) {
  for (const auto& [key, value] : options) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

const IniDocument::Section* IniDocument::find(std::string_view section) const {
  for (const auto& entry : sections_) {
    if (entry.name == section) return &entry;
  }
  return nullptr;
}

IniDocument::Section* IniDocument::find(std::string_view section) {
  // The cast to const selects the other overload; without it this method would call itself.
  // Removing const from the result is valid because this object is not const here.
  return const_cast<Section*>(static_cast<const IniDocument*>(this)->find(section));
}

const IniDocument::Options& IniDocument::section_options(std::string_view section) const {
  // The defaults are not an entry of sections_, so they must be picked before the search, which
  // would report them as missing.
  if (section == kDefaultSection) return defaults_;
  const Section* found = find(section);
  if (found == nullptr) throw IniError(fmt::format("No section: '{}'", section));
  return found->options;
}

IniDocument::Options& IniDocument::section_options(std::string_view section) {
  return const_cast<Options&>(static_cast<const IniDocument*>(this)->section_options(section));
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& entry : sections_) names.push_back(entry.name);
  return names;
}

bool IniDocument::hasSection(std::string_view section) const { return find(section) != nullptr; }

void IniDocument::addSection(std::string_view section) {
  // The comparison respects case, so "default" is accepted as an ordinary section.
  if (section == kDefaultSection) throw IniError(fmt::format("Invalid section name: '{}'", section));
  if (find(section) != nullptr) throw IniError(fmt::format("Section '{}' already exists", section));
  sections_.push_back(Section{std::string(section), {}});
}

IniDocument::Options& IniDocument::appendNewSection(std::string name) {
  sections_.push_back(Section{std::move(name), {}});
  return sections_.back().options;
}

bool IniDocument::removeSection(std::string_view section) {
  // "DEFAULT" is not found here and gives false, so the defaults cannot be removed this way.
  const auto it = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == section; });
  if (it == sections_.end()) return false;
  sections_.erase(it);
  return true;
}

std::vector<std::string> IniDocument::options(std::string_view section) const {
  const Options& own = section_options(section);
  std::vector<std::string> names;
  for (const auto& entry : own) names.push_back(entry.first);
  // Comparing addresses tells whether the section is "DEFAULT" itself. Its names are all in the
  // list already, so the second pass would add nothing.
  if (&own != &defaults_) {
    for (const auto& entry : defaults_) {
      if (find_option(own, entry.first) == nullptr) names.push_back(entry.first);
    }
  }
  return names;
}

bool IniDocument::hasOption(std::string_view section, std::string_view option) const {
  // lookup throws for a missing section; testing first makes the answer a plain false.
  if (section != kDefaultSection && find(section) == nullptr) return false;
  return lookup(section, fold_option(option)).has_value();
}

std::optional<std::string> IniDocument::lookup(std::string_view section, const std::string& option) const {
  if (const std::string* value = find_option(section_options(section), option)) return *value;
  if (const std::string* value = find_option(defaults_, option)) return *value;
  return std::nullopt;
}

const std::string* IniDocument::find_value(std::string_view section, std::string_view folded_option) const {
  const Options* own = &defaults_;
  if (section != kDefaultSection) {
    const Section* found = find(section);
    if (found == nullptr) return nullptr;
    own = &found->options;
  }
  // A section's own value hides a default of the same name because its list is searched first. For
  // "DEFAULT" both pointers are equal and a miss just searches the list twice.
  for (const Options* options : {own, &defaults_}) {
    for (const auto& [key, value] : *options) {
      if (key == folded_option) return &value;
    }
  }
  return nullptr;
}

std::string IniDocument::get(std::string_view section, std::string_view option) const {
  const std::string value = raw_value(section, option);
  return raw_ ? value : interpolate(section, value, 1);
}

std::string IniDocument::raw_value(std::string_view section, std::string_view option) const {
  const std::string name = fold_option(option);
  const auto value = lookup(section, name);
  if (!value) throw IniError(fmt::format("No option '{}' in section: '{}'", name, section));
  return *value;
}

// Scans left to right and copies everything but "%" sequences. With base = "/srv" in the defaults,
// "%(base)s/data" gives "/srv/data". The section stays the same in nested calls, so a reference
// inside a default value still finds the section's own option first.
std::string IniDocument::interpolate(std::string_view section, const std::string& value, int depth) const {
  if (depth > kMaxInterpolationDepth) {
    throw IniError(fmt::format("Interpolation in section '{}' nests deeper than {} levels", section,
                               kMaxInterpolationDepth));
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    const std::size_t close = value.find(")s", i);
    // A "%" must start "%%" or "%(name)s". One at the end, one before another character as in "50%
    // off", or one without a later ")s" is an error and is not copied as text.
    if (i + 1 >= value.size() || value[i + 1] != '(' || close == std::string::npos) {
      throw IniError(fmt::format("Bad interpolation in section '{}': '{}'", section, value));
    }
    const std::string name = fold_option(std::string_view(value).substr(i + 2, close - i - 2));
    const auto referenced = lookup(section, name);
    if (!referenced) {
      throw IniError(fmt::format("Bad interpolation in section '{}': option '{}' not found", section, name));
    }
    out += interpolate(section, *referenced, depth + 1);
    // close is at ")", so this stops on the "s" and the loop's increment moves past it. The
    // inserted text is not scanned again at this level, so a "%" that came from "%%" stays a plain
    // character.
    i = close + 1;
  }
  return out;
}

void IniDocument::set(std::string_view section, std::string_view option, std::string value) {
  Options& options = section_options(section);
  const std::string name = fold_option(option);
  // An existing option keeps its place in the list and a new one goes to the end. Setting a name
  // that only the defaults hold adds an override to the section and leaves the default alone.
  for (auto& entry : options) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  options.emplace_back(name, std::move(value));
}

bool IniDocument::removeOption(std::string_view section, std::string_view option) {
  Options& options = section_options(section);
  const std::string name = fold_option(option);
  // Only the section's own list is searched: a name held by the defaults alone gives false, and
  // after a removal a default of the same name shows through again.
  const auto it = std::find_if(options.begin(), options.end(), [&](const auto& entry) { return entry.first == name; });
  if (it == options.end()) return false;
  options.erase(it);
  return true;
}

IniDocument::Options IniDocument::items(std::string_view section) const {
  Options result;
  // Values go through get, so in a document that is not raw one bad reference makes the whole call
  // throw.
  for (const std::string& name : options(section)) result.emplace_back(name, get(section, name));
  return result;
}

}  // namespace kelm::legacy::util
