/*
 * Reads a Windows INF file into sections, strings, a version, manufacturers and devices, and picks
 * the devices that fit a target system. INFFile::parse_bytes decodes the bytes and runs one Parser
 * over the file's own tables: lines are sorted into sections, placeholders are replaced, then
 * version, manufacturers and device lines are read, later steps building on earlier ones. Sections
 * are addressed by index through a map of lower-cased names, so the section list must keep its
 * order during a parse. get_devices filters the result and parses the file itself if no parse has
 * succeeded yet.
 */
#include "inffile/inf_file.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"
#include "inffile/inf_hash.hpp"

namespace kelm::inffile {
namespace {

using utils::trim;

// Upper bound on the leading bytes in which NULs are counted when there is no byte-order mark.
constexpr std::size_t kSniffLength = 4096;

struct DecodedText {
  std::string text;
  std::string encoding;
};

// UTF-16 is told by its byte-order mark or, without one, by NUL bytes filling every other position
// of the first bytes (the high bytes of ASCII text); everything else is tried as UTF-8, then as the
// single-byte encodings.
DecodedText decode_inf_bytes(std::string_view bytes) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::optional<bool> utf16_big_endian;
  bool has_bom = false;
  // FF FE marks little-endian and FE FF big-endian text, so the first byte alone settles the order
  // once the pair has matched.
  if (bytes.size() >= 2 && ((byte_at(0) == 0xFF && byte_at(1) == 0xFE) || (byte_at(0) == 0xFE && byte_at(1) == 0xFF))) {
    utf16_big_endian = byte_at(0) == 0xFE;
    has_bom = true;
  } else {
    // Rounded down to an even number so that reading i + 1 stays inside the buffer.
    const std::size_t length = std::min(bytes.size(), kSniffLength) / 2 * 2;
    std::size_t even_nuls = 0;
    std::size_t odd_nuls = 0;
    for (std::size_t i = 0; i < length; i += 2) {
      even_nuls += bytes[i] == '\0';
      odd_nuls += bytes[i + 1] == '\0';
    }
    const std::size_t pairs = length / 2;
    // More than half of the pairs must have the NUL on the same side. "A" is 41 00 in
    // little-endian order, so NULs at odd positions mean little-endian and NULs at even positions
    // big-endian.
    if (pairs > 0 && odd_nuls * 2 > pairs) {
      utf16_big_endian = false;
    } else if (pairs > 0 && even_nuls * 2 > pairs) {
      utf16_big_endian = true;
    }
  }
  if (utf16_big_endian) {
    std::optional<std::string> text;
    if (has_bom || !*utf16_big_endian) {
      text = utils::decode_utf16_strict(bytes);
    } else {
      // The decoder reads big-endian text only behind its byte-order mark.
      std::string marked = "\xFE\xFF";
      marked.append(bytes);
      text = utils::decode_utf16_strict(marked);
    }
    // Text that looked like UTF-16 but does not decode strictly falls through to the other
    // encodings instead of failing the parse.
    if (text) return {std::move(*text), *utf16_big_endian ? "utf-16-be" : "utf-16-le"};
  }
  std::string_view body = bytes;
  // The UTF-8 mark is cut from the view only; the single-byte attempts below work on the full
  // bytes.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (auto text = utils::decode_utf8_strict(body)) return {std::move(*text), "utf-8"};
  try {
    return {utils::decode_text(bytes, "windows-1258", "strict"), "windows-1258"};
  } catch (const exceptions::ValueError&) {
    // bytes that windows-1258 leaves undefined: every byte is a Latin-1 character
  }
  return {utils::decode_latin1(bytes), "iso-8859-1"};
}

// The line without its comment: the first ";" outside a pair of double or single quotes on the line.
std::string_view strip_comment(std::string_view line) {
  // In '"a;b" ; c' the quote at 0 finds its partner at 4, the scan goes on at 5, and the semicolon
  // at 6 ends the line. A quote without a partner is an ordinary character.
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ';') return line.substr(0, i);
    if (c == '"' || c == '\'') {
      const std::size_t partner = line.find(c, i + 1);
      if (partner != std::string_view::npos) {
        i = partner + 1;
        continue;
      }
    }
    ++i;
  }
  return line;
}

// The first non-empty text in square brackets, trimmed and lower-cased; unset for other lines.
std::optional<std::string> header_name(std::string_view line) {
  // The brackets may stand anywhere in the line. For "[][Version]" the empty pair is passed over
  // and the result is "version".
  std::size_t open = line.find('[');
  while (open != std::string_view::npos) {
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close > open + 1) return utils::to_lower(trim(line.substr(open + 1, close - open - 1)));
    open = line.find('[', close + 1);
  }
  return std::nullopt;
}

// Calls `found(name, begin, end)` for each "%<name>%" of the line, left to right, without overlap.
template <typename Found>
void for_each_placeholder(std::string_view line, Found&& found) {
  std::size_t pos = line.find('%');
  while (pos != std::string_view::npos) {
    const std::size_t close = line.find('%', pos + 1);
    if (close == std::string_view::npos) return;
    if (close == pos + 1) {
      // "%%" holds no name; the second sign may open the next placeholder.
      pos = close;
      continue;
    }
    found(line.substr(pos + 1, close - pos - 1), pos, close + 1);
    pos = line.find('%', close + 1);
  }
}

// Gives at least one field, even for empty text, so callers may read the first without a check.
// Empty fields are kept to hold the positions: "a,,b" gives "a", "" and "b". The fields are views
// into the text.
std::vector<std::string_view> split_fields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    fields.push_back(trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

std::string_view strip_quotes(std::string_view text) { return trim(text, "\""); }

// The section names as a bracketed list of quoted names, as the AddReg error shows them.
std::string section_list(const std::vector<INFSection>& sections) {
  std::string out = "[";
  for (const auto& section : sections) {
    // A size above 1 means a name has already followed the opening bracket.
    if (out.size() > 1) out += ", ";
    out += '\'';
    for (char c : section.name) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out + "]";
}

// The whole text must be digits of the base: from_chars takes no sign, blank or "0x" prefix for an
// unsigned number, and a value beyond 32 bits is an error. For "12x" the result is false although
// the number may already hold 12, so callers must go by the return value.
bool parse_unsigned(std::string_view text, int base, std::uint32_t& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line ends and UTF-16 bytes as they are, which both the decoding and the hash
  // depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw exceptions::FileNotFoundError(fmt::format("INF file not found: '{}'", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A change of a section's type and referrer made while directives were read; replayed when the
// directives of an install section come from the cache.
struct SectionMark {
  std::size_t section;
  INFSectionType type;
  std::string referrer;
};

// The directives of one section together with the marks made while reading them, in reading order,
// so that a replay ends with the same last mark for a section named twice.
struct CachedDirectives {
  std::vector<INFInstallDirective> directives;
  std::vector<SectionMark> marks;
};

// One parse of one file: each step of the format in turn, over the file's own tables.
class Parser {
 public:
  Parser(const std::filesystem::path& path, std::vector<INFSection>& sections,
         std::unordered_map<std::string, std::size_t>& index)
      : path_(path.string()), sections_(sections), index_(index) {}

  void read_lines(std::string_view text);
  void read_strings(std::vector<std::pair<std::string, std::string>>& strings);
  INFVersion read_version();
  std::vector<INFManufacturer> read_manufacturers(const INFVersion& version);
  std::vector<INFDevice> read_devices(const std::vector<INFManufacturer>& manufacturers);

 private:
  // Expects a lower-cased name. The pointer holds until a section is added, which happens in
  // read_lines alone.
  INFSection* find(std::string_view name) {
    const auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &sections_[it->second];
  }
  std::size_t start_section(std::string name);
  void mark(std::size_t section, INFSectionType type, const std::string& referrer, std::vector<SectionMark>& marks);
  const CachedDirectives& directives_of(std::size_t section);
  std::vector<INFAddRegDirective> add_reg_directives(std::string_view value, const std::string& referrer,
                                                     std::vector<SectionMark>& marks);
  INFAddRegDirective add_reg_directive(const std::string& section, std::string_view line);
  INFServiceInstallDirective service_directive(const std::string& section, std::string_view value,
                                               std::vector<SectionMark>& marks);

  std::string path_;
  std::vector<INFSection>& sections_;
  std::unordered_map<std::string, std::size_t>& index_;
  // Set by read_strings together with string_index_, so a hit in the index implies that this
  // pointer is valid.
  const std::vector<std::pair<std::string, std::string>>* strings_ = nullptr;
  // The keys are views into the names of the string table, which therefore must not grow or change
  // once the index is filled.
  std::unordered_map<std::string_view, std::size_t> string_index_;
  // Keyed by section index. References to the entries survive later insertions, as unordered_map
  // guarantees, so directives_of can return one.
  std::unordered_map<std::size_t, CachedDirectives> directive_cache_;
  // One directive list per install section, shared by the devices that name it instead of copied
  // into each of them.
  std::unordered_map<std::size_t, std::shared_ptr<const std::vector<INFInstallDirective>>> install_cache_;
};

// Returns an index rather than a reference, because a later section may move the vector's
// elements.
std::size_t Parser::start_section(std::string name) {
  const auto [it, fresh] = index_.emplace(name, sections_.size());
  if (fresh) {
    sections_.emplace_back();
  } else {
    // A repeated header empties the earlier section and reuses its place, so the lines of the last
    // section with that name count.
    sections_[it->second] = INFSection();
  }
  INFSection& section = sections_[it->second];
  // A first guess from the name alone; sections that directives refer to get their type later
  // through mark.
  if (name == "strings") {
    section.type = INFSectionType::STRINGS;
  } else if (name == "version") {
    section.type = INFSectionType::VERSION;
  } else if (name.ends_with(".hw")) {
    section.type = INFSectionType::DD_INSTALL_HW;
  } else if (name.ends_with(".services")) {
    section.type = INFSectionType::SERVICE_INSTALL;
  }
  // Moved last, since the tests above still read the name.
  section.name = std::move(name);
  return it->second;
}

void Parser::read_lines(std::string_view text) {
  // Unset until the first header; lines before it are dropped.
  std::optional<std::size_t> current;
  bool continuation = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end;
    // CR LF is one line end; a lone CR or LF counts as one too.
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;

    // The flag of the previous line is saved before this line sets its own: a line can continue
    // one and be continued itself.
    const bool is_continuation = continuation;
    const std::string_view trimmed_raw = trim(raw);
    // Taken from the raw line, so a backslash at the end of a trailing comment also announces a
    // continuation.
    continuation = !trimmed_raw.empty() && trimmed_raw.back() == '\\';
    const std::string_view line = trim(strip_comment(raw));
    // A blank line stores nothing and also ends a pending continuation, because its own flag was
    // just set to false.
    if (line.empty()) continue;
    if (auto name = header_name(line)) {
      current = start_section(std::move(*name));
      continue;
    }
    if (!current) continue;
    auto& lines = sections_[*current].lines;
    if (is_continuation) {
      // Reached when a header or a comment line ending in a backslash comes before the section's
      // first stored line.
      if (lines.empty()) {
        throw std::runtime_error(fmt::format("Continuation line without a line to continue in section '{}' of INF file '{}'",
                                             sections_[*current].name, path_));
      }
      // The backslash stays in the joined text: 'AddReg = a,\' followed by 'b' is stored as
      // 'AddReg = a,\b'. directives_of and add_reg_directive deal with it later.
      lines.back().append(line);
    } else {
      lines.emplace_back(line);
    }
  }
}

void Parser::read_strings(std::vector<std::pair<std::string, std::string>>& strings) {
  INFSection* table = find("strings");
  if (table == nullptr) {
    // Localised string sections such as [Strings.0409] count only through their use.
    std::unordered_set<std::string_view> placeholders;
    for (const auto& section : sections_) {
      for (const auto& line : section.lines) {
        for_each_placeholder(line, [&](std::string_view name, std::size_t, std::size_t) { placeholders.insert(name); });
      }
    }
    for (auto& section : sections_) {
      // A single matching line is not enough to take a section for the string table.
      if (section.lines.size() < 2) continue;
      // Each line must define a name that some line of the file uses as a placeholder, compared
      // case-sensitively. The first section to pass is taken.
      const bool all_definitions = std::all_of(section.lines.begin(), section.lines.end(), [&](const std::string& line) {
        const std::size_t equals = line.find('=');
        return equals != std::string::npos && placeholders.contains(trim(std::string_view(line).substr(0, equals)));
      });
      if (all_definitions) {
        table = &section;
        break;
      }
    }
    if (table == nullptr) throw std::runtime_error(fmt::format("INF file '{}' has no strings section", path_));
    table->type = INFSectionType::STRINGS;
  }

  std::unordered_map<std::string, std::size_t> positions;
  for (const auto& line : table->lines) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name(trim(std::string_view(line).substr(0, equals)));
    std::string value(strip_quotes(trim(std::string_view(line).substr(equals + 1))));
    // A name defined twice keeps its first position in the table but takes the last value.
    const auto [it, fresh] = positions.emplace(name, strings.size());
    if (fresh) {
      strings.emplace_back(std::move(name), std::move(value));
    } else {
      strings[it->second].second = std::move(value);
    }
  }
  strings_ = &strings;
  // Filled only now, when the table has its final size, because growing the vector could move the
  // names that the views point to.
  for (std::size_t i = 0; i < strings.size(); ++i) string_index_.emplace(strings[i].first, i);

  for (auto& section : sections_) {
    for (auto& line : section.lines) {
      if (line.find('%') == std::string::npos) continue;
      std::string out;
      std::size_t copied = 0;
      for_each_placeholder(line, [&](std::string_view name, std::size_t begin, std::size_t end) {
        std::string_view value;
        // The numbers 11 and 12 are directory ids and are looked at before the table, so a string
        // of the same name does not replace them.
        if (name == "11") {
          value = "system32";
        } else if (name == "12") {
          value = "system32\\drivers";
        } else if (const auto it = string_index_.find(name); it != string_index_.end()) {
          value = strings[it->second].second;
        } else {
          // An unknown name stays as written: copied is not moved, so the next append takes the
          // text along. With a unknown and b = "B", "%a% x %b%" becomes "%a% x B".
          return;
        }
        out.append(line, copied, begin - copied);
        out.append(value);
        copied = end;
      });
      // The rest behind the last replacement, or the whole line if nothing was replaced.
      out.append(line, copied);
      std::string unescaped;
      unescaped.reserve(out.size());
      // Turns "%%" into a single "%" after the replacement, so "100%%" becomes "100%". Doing it
      // first would join signs that separate two placeholders.
      for (std::size_t i = 0; i < out.size(); ++i) {
        unescaped += out[i];
        if (out[i] == '%' && i + 1 < out.size() && out[i + 1] == '%') ++i;
      }
      // Assigned only after the scan, whose names are views into the old line.
      line = std::move(unescaped);
    }
  }
}

INFVersion Parser::read_version() {
  const INFSection* section = find("version");
  if (section == nullptr) throw std::runtime_error(fmt::format("INF file '{}' has no version section", path_));
  // Unset means that the key is absent; a key with an empty value passes the check below. A
  // repeated key keeps its last value, and the case of keys does not matter.
  std::optional<std::string> fields[4];
  static constexpr std::string_view kNames[4] = {"class", "classguid", "provider", "driverver"};
  for (const auto& line : section->lines) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = utils::to_lower(trim(std::string_view(line).substr(0, equals)));
    for (std::size_t i = 0; i < 4; ++i) {
      if (name == kNames[i]) fields[i] = std::string(trim(std::string_view(line).substr(equals + 1)));
    }
  }
  static constexpr std::string_view kFieldNames[4] = {"Class", "ClassGUID", "Provider", "DriverVer"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!fields[i]) {
      throw exceptions::ValueError(fmt::format("INF file '{}' has no {} in its version section", path_, kFieldNames[i]));
    }
  }
  INFVersion version;
  version.Class = std::move(*fields[0]);
  // The GUID is stored without braces and in upper case, so that differently written forms compare
  // equal.
  std::string guid(trim(*fields[1], "{}"));
  for (char& c : guid) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  version.ClassGUID = std::move(guid);
  version.Provider = std::move(*fields[2]);

  const std::string& driver_ver = *fields[3];
  const auto invalid = [&] {
    return exceptions::ValueError(fmt::format("Invalid DriverVer '{}' in INF file '{}'", driver_ver, path_));
  };
  // The value has the form month/day/year,version, for example "06/21/2006,10.0.19041.1"; without
  // the comma it is refused.
  const std::size_t comma = driver_ver.find(',');
  if (comma == std::string::npos) throw invalid();
  const auto date_parts = split_fields(std::string_view(driver_ver).substr(0, comma), '/');
  std::uint32_t date[3];
  if (date_parts.size() != 3) throw invalid();
  for (std::size_t i = 0; i < 3; ++i) {
    if (!parse_unsigned(date_parts[i], 10, date[i])) throw invalid();
  }
  // The chrono types hold small ranges, so large numbers are capped first: a month of 257 could
  // otherwise be stored as 1 and pass as January. The cap of 255 is itself no valid month or day,
  // so ok() still refuses it.
  const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(std::min<std::uint32_t>(date[2], 32767))),
                                        std::chrono::month(std::min<std::uint32_t>(date[0], 255)),
                                        std::chrono::day(std::min<std::uint32_t>(date[1], 255))};
  // The year is tested on the uncapped number, the day together with its month and year, so 02/30
  // is refused here.
  if (date[2] < 1 || date[2] > 9999 || !day.ok()) throw invalid();
  version.DriverVer.date = std::chrono::sys_days(day);
  std::string_view numbers = trim(std::string_view(driver_ver).substr(comma + 1));
  // One to four numbers are taken; "10.0.1" leaves the fourth at its default.
  for (std::size_t i = 0; i < 4; ++i) {
    // The fourth number takes the whole rest, so a fifth one, as in "1.2.3.4.5", leaves "4.5" to
    // parse and is refused.
    const std::size_t dot = i < 3 ? numbers.find('.') : std::string_view::npos;
    if (!parse_unsigned(trim(numbers.substr(0, dot)), 10, version.DriverVer.version[i])) throw invalid();
    if (dot == std::string_view::npos) break;
    numbers.remove_prefix(dot + 1);
  }
  return version;
}

// Runs after placeholder replacement, so the names are already readable text. A manufacturer
// section that exists but is empty gives an empty list and does not lead to the fallback below.
std::vector<INFManufacturer> Parser::read_manufacturers(const INFVersion& version) {
  std::vector<INFManufacturer> manufacturers;
  if (const INFSection* section = find("manufacturer")) {
    for (const auto& line : section->lines) {
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) {
        throw exceptions::ValueError(fmt::format("Invalid manufacturer line '{}' in INF file '{}'", line, path_));
      }
      INFManufacturer manufacturer;
      manufacturer.name = std::string(trim(std::string_view(line).substr(0, equals)));
      bool first = true;
      for (std::string_view entry : split_fields(std::string_view(line).substr(equals + 1), ',')) {
        // A bare "NT" carries no version, so it adds no decoration. It is skipped before the
        // first-entry test and so cannot become the section name.
        if (entry == "NT") continue;
        // "Acme = Models,NTamd64" gives the name "Acme", the models section "Models" and one
        // decoration from "NTamd64".
        if (first) {
          manufacturer.models_section_name = std::string(entry);
          first = false;
        } else if (!entry.empty()) {
          manufacturer.target_os_version.push_back(INFTargetOSVersion::from_string(entry));
        }
      }
      manufacturers.push_back(std::move(manufacturer));
    }
    return manufacturers;
  }
  // A driver without devices (a filter or a service): its [DefaultInstall.<decoration>] sections
  // tell the targets.
  INFManufacturer manufacturer;
  // The models section name stays empty here, and read_devices passes over such an entry, so it
  // tells the targets without adding devices.
  manufacturer.name = version.Provider;
  bool found = false;
  for (const auto& section : sections_) {
    // Exactly one dot keeps out sub-sections such as "defaultinstall.ntamd64.services".
    if (!section.name.starts_with("defaultinstall.") || std::count(section.name.begin(), section.name.end(), '.') != 1) {
      continue;
    }
    found = true;
    manufacturer.target_os_version.push_back(
        INFTargetOSVersion::from_string(std::string_view(section.name).substr(section.name.find('.') + 1)));
  }
  if (!found) {
    throw std::runtime_error(
        fmt::format("INF file '{}' has no manufacturer section and no defaultinstall section", path_));
  }
  manufacturers.push_back(std::move(manufacturer));
  return manufacturers;
}

// Changes the section and records the change in one step; a change made without the record would
// be lost when directives_of answers from its cache.
void Parser::mark(std::size_t section, INFSectionType type, const std::string& referrer,
                  std::vector<SectionMark>& marks) {
  sections_[section].type = type;
  sections_[section].ref_section = referrer;
  marks.push_back({section, type, referrer});
}

// Field order is root, subkey, value name, flags, values. Missing fields keep their defaults, and
// from the fifth on each field is one value, with its quotes left in place.
INFAddRegDirective Parser::add_reg_directive(const std::string& section, std::string_view line) {
  const auto fields = split_fields(line, ',');
  INFAddRegDirective directive;
  directive.section = section;
  directive.reg_root = std::string(fields[0]);
  if (fields.size() > 1) directive.subkey = std::string(strip_quotes(fields[1]));
  if (fields.size() > 2) directive.value_entry_name = std::string(strip_quotes(fields[2]));
  if (fields.size() > 3) {
    std::string_view flags = strip_quotes(fields[3]);
    // Flags may be the bare name of a string, without percent signs, which the placeholder
    // replacement has not touched.
    if (const auto it = string_index_.find(flags); it != string_index_.end()) flags = (*strings_)[it->second].second;
    // Removes a backslash left over from a joined continuation line.
    flags = trim(flags, "\\");
    std::uint32_t value = 0;
    std::string_view digits = flags;
    // The number is hexadecimal with or without the prefix: "0x00010001" and "00010001" both give
    // 65537.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    if (!flags.empty() && !parse_unsigned(digits, 16, value)) {
      throw exceptions::ValueError(
          fmt::format("Invalid AddReg flags '{}' in section '{}' of INF file '{}'", fields[3], section, path_));
    }
    // An empty flags field gives 0, while a line without the field leaves the flags unset.
    directive.flags = value;
  }
  for (std::size_t i = 4; i < fields.size(); ++i) directive.values.emplace_back(fields[i]);
  return directive;
}

std::vector<INFAddRegDirective> Parser::add_reg_directives(std::string_view value, const std::string& referrer,
                                                           std::vector<SectionMark>& marks) {
  std::vector<INFAddRegDirective> directives;
  for (std::string_view field : split_fields(value, ',')) {
    // Skips what a trailing or doubled comma leaves behind.
    if (field.empty()) continue;
    const std::string name = utils::to_lower(field);
    const auto it = index_.find(name);
    if (it == index_.end()) {
      throw std::runtime_error(fmt::format("AddReg section '{}' not found in INF file '{}' (sections={})", name, path_,
                                           section_list(sections_)));
    }
    // A section that several directives name keeps the last one as its referrer.
    mark(it->second, INFSectionType::ADD_REGISTRY_SECTION, referrer, marks);
    for (const auto& line : sections_[it->second].lines) directives.push_back(add_reg_directive(name, line));
  }
  return directives;
}

// Reads "name, flags, install section" and, if that section exists, fills the service from its
// lines. Empty flags stay unset, and fields after the third are not looked at.
INFServiceInstallDirective Parser::service_directive(const std::string& section, std::string_view value,
                                                     std::vector<SectionMark>& marks) {
  const auto fields = split_fields(value, ',');
  if (fields.size() < 2) {
    throw exceptions::ValueError(
        fmt::format("AddService without flags '{}' in section '{}' of INF file '{}'", value, section, path_));
  }
  INFServiceInstallDirective service;
  service.section = section;
  service.ServiceName = std::string(fields[0]);
  if (!fields[1].empty()) service.flags = read_inf_number(fields[1]);
  if (fields.size() < 3) return service;
  const std::string install_name = utils::to_lower(fields[2]);
  const auto it = index_.find(install_name);
  // Unlike a missing AddReg section this is no error: the service is returned with its name and
  // flags.
  if (it == index_.end()) return service;
  mark(it->second, INFSectionType::SERVICE_INSTALL, section, marks);

  // Pairs a key with the member it fills, so one loop serves the whole table and a new key needs
  // just one more row.
  struct TextField {
    std::string_view name;
    std::optional<std::string> INFServiceInstallDirective::*field;
  };
  static constexpr TextField kTextFields[] = {
      {"DisplayName", &INFServiceInstallDirective::DisplayName},
      {"Description", &INFServiceInstallDirective::Description},
      {"ServiceBinary", &INFServiceInstallDirective::ServiceBinary},
      {"StartName", &INFServiceInstallDirective::StartName},
      {"LoadOrderGroup", &INFServiceInstallDirective::LoadOrderGroup},
      {"Dependencies", &INFServiceInstallDirective::Dependencies},
      {"Security", &INFServiceInstallDirective::Security},
      {"RequiredPrivileges", &INFServiceInstallDirective::RequiredPrivileges},
      {"ServiceSidType", &INFServiceInstallDirective::ServiceSidType},
      {"DelayedAutoStart", &INFServiceInstallDirective::DelayedAutoStart},
      {"AddTrigger", &INFServiceInstallDirective::AddTrigger},
      {"BootFlags", &INFServiceInstallDirective::BootFlags},
  };
  struct NumberField {
    std::string_view name;
    std::optional<std::int64_t> INFServiceInstallDirective::*field;
  };
  static constexpr NumberField kNumberFields[] = {
      {"ServiceType", &INFServiceInstallDirective::ServiceType},
      {"StartType", &INFServiceInstallDirective::StartType},
      {"ErrorControl", &INFServiceInstallDirective::ErrorControl},
  };

  // Reading the AddReg sections below changes only types and referrers, never the section list.
  const std::string install_section = sections_[it->second].name;
  const std::vector<std::string>& lines = sections_[it->second].lines;
  for (const auto& line : lines) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      throw exceptions::ValueError(
          fmt::format("Invalid line '{}' in service install section '{}' of INF file '{}'", line, install_section, path_));
    }
    // Keys are compared with their exact case, and a key in neither table is ignored.
    const std::string_view name = trim(std::string_view(line).substr(0, equals));
    const std::string_view text = trim(std::string_view(line).substr(equals + 1));
    if (name == "AddReg") {
      // Assigned, not appended, so a second AddReg line replaces the registry entries of the
      // first.
      service.AddReg = add_reg_directives(text, install_section, marks);
    } else if (name == "DelReg") {
      service.DelReg.clear();
    } else if (name == "BitReg") {
      service.BitReg.clear();
    } else {
      for (const auto& field : kNumberFields) {
        if (field.name == name) service.*field.field = read_inf_number(text);
      }
      for (const auto& field : kTextFields) {
        if (field.name == name) service.*field.field = std::string(text);
      }
    }
  }
  return service;
}

// Reads the AddService, AddReg and Reboot lines of one section in file order and caches the
// result; other directives are passed over. The reference stays valid while the parser lives.
const CachedDirectives& Parser::directives_of(std::size_t section) {
  if (const auto it = directive_cache_.find(section); it != directive_cache_.end()) {
    // The same install section named by another device line: the sections it names get their
    // referrer again, as reading them anew would give.
    for (const auto& m : it->second.marks) {
      sections_[m.section].type = m.type;
      sections_[m.section].ref_section = m.referrer;
    }
    return it->second;
  }
  CachedDirectives result;
  const std::string name = sections_[section].name;
  const std::vector<std::string>& lines = sections_[section].lines;
  for (const auto& raw_line : lines) {
    std::string line = raw_line;
    // Blanks the backslash of a joined continuation: 'AddReg = a,\b' becomes 'AddReg = a, b', so
    // the section name b is found. This works on a copy and leaves the stored line as it was.
    for (std::size_t pos = line.find(",\\"); pos != std::string::npos; pos = line.find(",\\", pos + 2)) line[pos + 1] = ' ';
    const std::size_t equals = line.find('=');
    // Without an equals sign the whole line is the directive, which is how a plain "Reboot" is
    // recognised. Both views point into the local copy, so it must not change from here on.
    const std::string_view directive = trim(std::string_view(line).substr(0, equals));
    const std::string_view value =
        equals == std::string::npos ? std::string_view() : trim(std::string_view(line).substr(equals + 1));
    if (directive == "AddService") {
      result.directives.emplace_back(service_directive(name, value, result.marks));
    } else if (directive == "AddReg") {
      for (auto& add_reg : add_reg_directives(value, name, result.marks)) result.directives.emplace_back(std::move(add_reg));
    } else if (directive == "Reboot") {
      result.directives.emplace_back(INFRebootDirective{name});
    }
  }
  // Stored only after the section was read completely; an exception on the way leaves no partial
  // entry behind.
  return directive_cache_.emplace(section, std::move(result)).first->second;
}

// Builds devices from the models sections of each manufacturer. A device line gives one device for
// each install section that exists for it, and get_devices later picks among those with the same
// hardware id.
std::vector<INFDevice> Parser::read_devices(const std::vector<INFManufacturer>& manufacturers) {
  std::vector<INFDevice> devices;
  for (const auto& manufacturer : manufacturers) {
    if (manufacturer.models_section_name.empty()) continue;
    const std::string models = utils::to_lower(manufacturer.models_section_name);
    // The undecorated section comes first, then one per decoration in the order of the
    // manufacturer line. A missing one is skipped, since a file need not have them all.
    std::vector<std::pair<std::string, std::optional<INFTargetOSVersion>>> visits{{models, std::nullopt}};
    for (const auto& decoration : manufacturer.target_os_version) {
      visits.emplace_back(models + "." + utils::to_lower(decoration.to_string()), decoration);
    }
    for (const auto& [models_name, decoration] : visits) {
      const INFSection* models_section = find(models_name);
      if (models_section == nullptr) continue;
      const std::vector<std::string>& lines = models_section->lines;
      for (const auto& line : lines) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
          throw exceptions::ValueError(
              fmt::format("Invalid device line '{}' in section '{}' of INF file '{}'", line, models_name, path_));
        }
        // The right side is "install section, hardware id, compatible ids...", where the ids may
        // be missing or empty.
        const auto fields = split_fields(std::string_view(line).substr(equals + 1), ',');
        const std::string install = utils::to_lower(fields[0]);
        INFDevice base;
        base.description = std::string(trim(std::string_view(line).substr(0, equals)));
        base.manufacturer = manufacturer.name;
        base.target_os_version = decoration;
        if (fields.size() > 1 && !fields[1].empty()) base.hardware_id = INFHardwareID::from_string(fields[1]);
        for (std::size_t i = 2; i < fields.size(); ++i) {
          if (!fields[i].empty()) base.compatible_ids.push_back(INFHardwareID::from_string(fields[i]));
        }
        // Ordered from the most to the least specific name: for "inst" with a decoration that is
        // the architecture form, then "inst.nt", then "inst". get_devices relies on this order
        // when it keeps the earlier of two equal devices.
        std::vector<std::string> candidates;
        if (decoration) candidates.push_back(fmt::format("{}.nt{}", install, architecture_inf_value(decoration->architecture)));
        candidates.push_back(install + ".nt");
        candidates.push_back(install);
        bool found = false;
        // No break after a hit: a file with both "inst.nt" and "inst" yields two devices from the
        // same line.
        for (const auto& candidate : candidates) {
          const auto it = index_.find(candidate);
          if (it == index_.end()) continue;
          found = true;
          INFDevice device = base;
          device.configuration = candidate;
          sections_[it->second].type = INFSectionType::DD_INSTALL;
          // Empty on the first visit to this section. The reference stays valid while
          // directives_of fills its separate cache.
          auto& shared = install_cache_[it->second];
          std::vector<INFInstallDirective> directives;
          // The directives of the install section itself come first, then those for services, then
          // those for hardware.
          for (const std::string& name : {candidate, candidate + ".services", candidate + ".hw"}) {
            const auto sub = index_.find(name);
            if (sub == index_.end()) continue;
            // Called for every device: it also gives the named sections their referrers again.
            const auto& found = directives_of(sub->second).directives;
            // Copied on the first visit only; later devices take the shared list.
            if (!shared) directives.insert(directives.end(), found.begin(), found.end());
          }
          if (!shared) shared = std::make_shared<const std::vector<INFInstallDirective>>(std::move(directives));
          device.directives = shared;
          devices.push_back(std::move(device));
        }
        if (!found) {
          throw std::runtime_error(fmt::format("Install section '{}' not found in INF file '{}'", install, path_));
        }
      }
    }
  }
  return devices;
}

// Whether `device` is one of the ids `wanted` describes: the same bus, and equal vendor, device,
// subsystem and revision wherever both name one.
bool agrees(const INFHardwareID& wanted, const INFHardwareID& device) {
  // An empty bus in the wanted id matches any bus; otherwise the bus must be equal in case as
  // well.
  if (!wanted.device_type.empty() && wanted.device_type != device.device_type) return false;
  const auto both_equal = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return !a || !b || *a == *b;
  };
  // Subsystems are compared as the joined text, where a missing half reads "0000". An id with
  // subsystem vendor 8086 alone therefore counts as "00008086" and differs from "15BB8086".
  return both_equal(wanted.device_id, device.device_id) && both_equal(wanted.vendor_id, device.vendor_id) &&
         both_equal(wanted.subsystem_id(), device.subsystem_id()) && both_equal(wanted.revision, device.revision);
}

// A decoration newer than the target: a greater major, or with equal majors a greater minor, or
// with equal minors a greater build, each compared only where both sides have the number.
bool newer_than(const INFTargetOSVersion& decoration, const INFTargetOSVersion& target) {
  if (!decoration.OSMajorVersion || !target.OSMajorVersion) return false;
  // A differing higher number decides at once, so 10.0 is newer than 6.3 although its minor is
  // lower. If one side lacks a number, the decoration does not count as newer: 10.0 with build
  // 19041 passes for a 10.0 target without a build.
  if (*decoration.OSMajorVersion != *target.OSMajorVersion) return *decoration.OSMajorVersion > *target.OSMajorVersion;
  if (!decoration.OSMinorVersion || !target.OSMinorVersion) return false;
  if (*decoration.OSMinorVersion != *target.OSMinorVersion) return *decoration.OSMinorVersion > *target.OSMinorVersion;
  if (!decoration.BuildNumber || !target.BuildNumber) return false;
  return *decoration.BuildNumber > *target.BuildNumber;
}

}  // namespace

std::string_view to_string(INFSectionType type) {
  switch (type) {
    case INFSectionType::STRINGS: return "strings";
    case INFSectionType::VERSION: return "version";
    case INFSectionType::MANUFACTURER: return "manufacturer";
    case INFSectionType::DD_INSTALL: return "DDInstall";
    case INFSectionType::DD_INSTALL_HW: return "DDInstall.HW";
    case INFSectionType::SERVICE_INSTALL: return "service-install-section";
    case INFSectionType::EVENT_LOG_INSTALL: return "event-log-install";
    case INFSectionType::ADD_REGISTRY_SECTION: return "add-registry-section";
    case INFSectionType::ADD_INTERFACE_SECTION: return "add-interface-section";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::string INFAddRegDirective::repr() const {
  // An unset value name is shown as empty text, unset flags as "None", and flags of 65537 as
  // 0x10001.
  return fmt::format("INFAddRegDirective(section={}, reg_root={}, subkey={}, value_entry_name={}, flags={}, values=[{}])",
                     section, reg_root, subkey, value_entry_name.value_or(""),
                     flags ? fmt::format("0x{:x}", *flags) : std::string("None"), fmt::join(values, ", "));
}

const std::vector<INFInstallDirective>& INFDevice::install_directives() const {
  // A static empty list, so that a device without directives can still return a reference that
  // stays valid.
  static const std::vector<INFInstallDirective> kNone;
  return directives ? *directives : kNone;
}

// The hardware id comes first, followed by the compatible ids in line order. The list is empty if
// the device line names no id.
std::vector<INFHardwareID> INFDevice::hardware_ids() const {
  std::vector<INFHardwareID> ids;
  if (hardware_id) ids.push_back(*hardware_id);
  ids.insert(ids.end(), compatible_ids.begin(), compatible_ids.end());
  return ids;
}

INFFile::INFFile(const std::filesystem::path& path, std::optional<std::string> inf_name)
    : path_(std::filesystem::absolute(path)) {
  std::error_code error;
  // The error_code overload reports a failed lookup as "does not exist" instead of throwing a
  // filesystem error.
  if (!std::filesystem::exists(path_, error)) {
    throw exceptions::FileNotFoundError(fmt::format("INF file not found: '{}'", path_.string()));
  }
  // A given name is kept as it is; only the name taken from the path is lower-cased.
  inf_name_ = inf_name ? std::move(*inf_name) : utils::to_lower(path_.filename().string());
}

void INFFile::parse() { parse_bytes(read_file(path_)); }

void INFFile::parse_bytes(std::string_view bytes) {
  // Results of an earlier parse go first. If a step below throws, parsed_ stays false and the next
  // get_devices reads the file again.
  parsed_ = false;
  version_.reset();
  sections_.clear();
  section_index_.clear();
  strings_.clear();
  manufacturers_.clear();
  devices_.clear();
  encoding_.clear();

  DecodedText decoded = decode_inf_bytes(bytes);
  // Empty input ends here, before the search for sections could report a less fitting error.
  if (decoded.text.empty()) throw std::runtime_error(fmt::format("Failed to parse inf file '{}'", path_.string()));
  encoding_ = std::move(decoded.encoding);
  // Lives for this call only: it holds references into the member tables and a pointer to
  // strings_.
  Parser parser(path_, sections_, section_index_);
  parser.read_lines(decoded.text);
  parser.read_strings(strings_);
  version_ = parser.read_version();
  manufacturers_ = parser.read_manufacturers(*version_);
  devices_ = parser.read_devices(manufacturers_);
  parsed_ = true;
}

// The name must be lower-cased, as the index stores it. The result is null for an unknown section,
// and a pointer is good until the next parse.
const INFSection* INFFile::section(std::string_view name) const {
  const auto it = section_index_.find(std::string(name));
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

// Filters by manufacturer, ids and target, then keeps one device per hardware id. The manufacturer
// is compared without regard to case, and a device without a decoration passes for every target.
std::vector<INFDevice> INFFile::get_devices(const INFTargetOSVersion& target_os_version,
                                            const std::optional<std::string>& manufacturer,
                                            const std::optional<INFHardwareID>& hardware_id) {
  if (!parsed_) parse();
  const std::string wanted_manufacturer = manufacturer ? utils::to_lower(*manufacturer) : std::string();
  std::vector<INFDevice> kept;
  std::unordered_map<std::string, std::size_t> positions;
  for (const auto& device : devices_) {
    if (manufacturer && utils::to_lower(device.manufacturer) != wanted_manufacturer) continue;
    if (hardware_id) {
      const auto ids = device.hardware_ids();
      // One agreeing id is enough, be it the hardware id or a compatible one. A device without ids
      // is dropped once an id is asked for.
      if (std::none_of(ids.begin(), ids.end(), [&](const INFHardwareID& id) { return agrees(*hardware_id, id); })) {
        continue;
      }
    }
    const auto& decoration = device.target_os_version;
    if (decoration &&
        (!decoration->matches_platform(target_os_version) || newer_than(*decoration, target_os_version))) {
      continue;
    }
    // Compatible ids play no part in the key, and devices without a hardware id share the empty
    // key.
    std::string key = device.hardware_id ? device.hardware_id->to_string() : std::string();
    const auto [it, fresh] = positions.emplace(std::move(key), kept.size());
    if (fresh) {
      kept.push_back(device);
      continue;
    }
    const auto& earlier = kept[it->second].target_os_version;
    // A decorated device replaces an undecorated one, and a higher decoration a lower one, in the
    // place of the first. On a tie the earlier device stays, which is the one with the more
    // specific install section when both come from one line.
    if (decoration && (!earlier || decoration->compare_version(*earlier) > 0)) kept[it->second] = device;
  }
  return kept;
}

bool INFFile::is_compatible(const INFTargetOSVersion& target_os_version, const std::optional<INFHardwareID>& hardware_id) {
  // Goes through the same filter as get_devices, so it may parse the file and throw the same
  // errors.
  return !get_devices(target_os_version, std::nullopt, hardware_id).empty();
}

// Taken from the raw bytes of the file, independent of any parse, and computed once: a later
// parse_bytes does not change it.
std::uint64_t INFFile::hash() {
  if (!hash_) hash_ = calc_hash(read_file(path_));
  return *hash_;
}

std::string INFFile::get_driver_database_dir_name(Architecture architecture) {
  // The hash is padded with zeros to at least eight hexadecimal digits, so 0x1a2b is written
  // 00001a2b; a larger value is not cut.
  return fmt::format("{}_{}_{:08x}", inf_name_, architecture_inf_value(architecture), hash());
}

}  // namespace kelm::inffile
