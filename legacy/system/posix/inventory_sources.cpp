/*
 * Runs lshw, lspci, lsusb and dmidecode, reads the sound codec files below /proc/asound, and turns
 * each text into a structure that can be looked up by key. gather_inventory_sources drives the
 * work: it hands the lines of a command to the matching parser and stores the result in the
 * caller's sources. The parsers work line by line and remember the current device, section or
 * record, so lines must arrive in their printed order. lshw is the exception, as its lines are
 * joined, cleaned and read as one XML document. An lsusb failure leaves an empty table, while an
 * exception from another command reaches the caller.
 */
#include "legacy/system/posix/inventory_sources.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/system/errors.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/quantities.hpp"

namespace kelm::legacy::system::posix {
namespace {

using types::List;
using types::Map;
using types::Value;
using util::general_logger;

std::string trimmed_copy(std::string_view text) { return std::string(utils::trim(text)); }

// The text after the first occurrence of `mark`, trimmed; empty without one.
std::string after_first(std::string_view text, char mark) {
  const std::size_t at = text.find(mark);
  return at == std::string_view::npos ? std::string() : trimmed_copy(text.substr(at + 1));
}

// Characters that lshw copies from firmware tables unchecked and that no XML reader accepts (or
// that stand for such bytes after a wrong decoding) become dots.
std::string clean_lshw_text(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    const std::string& line = lines[i];
    for (std::size_t k = 0; k < line.size(); ++k) {
      // Compared unsigned, because with a signed char the bytes from 0x80 up would be negative and
      // pass the test for control bytes.
      const auto c = static_cast<unsigned char>(line[k]);
      if (c <= 0x08) {
        text += '.';
      } else if ((c == 0xC2 || c == 0xC3) && k + 1 < line.size()) {
        // These pairs are the UTF-8 forms of ½, ¿, Ý and ï. A replacement character misread as
        // Latin-1 shows up as "ï¿½", which becomes "..." here.
        const auto next = static_cast<unsigned char>(line[k + 1]);
        const bool replaced =
            (c == 0xC2 && (next == 0xBD || next == 0xBF)) || (c == 0xC3 && (next == 0x9D || next == 0xAF));
        if (replaced) {
          text += '.';
          // Skips the second byte of the pair; left in place it would be a stray continuation byte
          // and invalid UTF-8.
          ++k;
        } else {
          text += static_cast<char>(c);
        }
      } else {
        text += static_cast<char>(c);
      }
    }
  }
  return text;
}

// Overwrites both keys, so parse_lspci_output can first store empty subsystem ids and have them
// replaced later.
void set_ids(Map& record, std::string_view vendor_key, std::string_view device_key, const std::string& vendor,
             const std::string& device) {
  record.insert_or_assign(std::string(vendor_key), types::forceHardwareVendorId(vendor));
  record.insert_or_assign(std::string(device_key), types::forceHardwareDeviceId(device));
}

// A codec file's "0x10ec0269": vendor id from the first four characters, device id from the
// next four.
void set_codec_ids(Map& record, std::string_view vendor_key, std::string_view device_key, std::string_view line) {
  // For "Vendor Id: 0x10ec0269" the first 'x' is that of "0x", which leaves "10ec0269" and so the
  // ids "10ec" and "0269". The size check below is needed because substr throws when its start
  // lies past the end; a short text gives an empty device id.
  const std::string ids = after_first(line, 'x');
  set_ids(record, vendor_key, device_key, ids.substr(0, std::min<std::size_t>(4, ids.size())),
          ids.size() > 4 ? ids.substr(4, 4) : std::string());
}

bool line_starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::size_t leading_blanks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Expects a lower-case name; the caller lowers the descriptor title first.
bool is_known_usb_section(std::string_view name) {
  static constexpr std::string_view kSections[] = {"device", "configuration", "interface", "hid device",
                                                   "hub", "qualifier", "endpoint", "status"};
  return std::find(std::begin(kSections), std::end(kSections), name) != std::end(kSections);
}

// "endpoint" is a list with one map per descriptor, the others start as maps. "status" becomes a
// list once a "Device Status:" line is read, so a reader of the record must accept both forms.
Map new_usb_record() {
  Map record;
  for (const char* section : {"device", "configuration", "interface", "hid device", "hub", "qualifier"}) {
    record.insert_or_assign(section, Map{});
  }
  record.insert_or_assign("endpoint", List{});
  record.insert_or_assign("status", Map{});
  return record;
}

// The parse of `lsusb -v`, line by line; `run` throws on a line it cannot handle.
class UsbParser {
 public:
  explicit UsbParser(Map& table) : table_(table) {}

  // The order of the tests matters: "Device Descriptor:" also fits kKeyOnly and "Device Status:
  // 0x0001" also fits kKeyValue, so the specific patterns are tried first.
  void line(const std::string& line) {
    static const types::Pattern kDevice(R"(^Bus\s+(\d+)\s+Device\s+(\d+):\s+ID\s+[\da-fA-F]{4}:[\da-fA-F]{4})");
    static const types::Pattern kStatus(R"(^\s*Device\s+Status:\s+(\S+)\s*$)");
    static const types::Pattern kQualifier(R"(^\s*Device\s+Qualifier\s+.*:\s*$)");
    static const types::Pattern kDescriptor(R"(^\s*(.+)\s+Descriptor:\s*$)");
    static const types::Pattern kKeyOnly(R"(^\s*[^:]+:\s*$)");
    static const types::Pattern kKeyValue(R"(^\s*(\S+)\s+(.*)$)");
    if (utils::trim(line).empty() || line.find("** UNAVAILABLE **") != std::string::npos) return;
    types::MatchGroups groups;
    if (kDevice.match(line, groups)) {
      // "Bus 001 Device 002: ID 1d6b:0002" gives the key "001:002". The resets below keep the
      // state of the previous device out of this one, and they are the only way out of status
      // mode.
      key_ = fmt::format("{}:{}", groups[1], groups[2]);
      table_.insert_or_assign(key_, new_usb_record());
      section_.clear();
      current_key_.clear();
      unknown_section_.clear();
      indent_ = -1;
      status_ = false;
      return;
    }
    if (key_.empty()) return;
    Map& record = table_[key_].as_map();
    // After the status line, everything up to the next "Bus" line belongs to the status: "Device
    // Status: 0x0001" followed by "Self Powered" gives ["0x0001", "Self Powered"].
    if (status_) {
      record["status"].as_list().emplace_back(trimmed_copy(line));
      return;
    }
    if (kStatus.match(line, groups)) {
      status_ = true;
      record.insert_or_assign("status", List{std::string(groups[1])});
      return;
    }
    if (kQualifier.matches(line)) {
      open_section("qualifier", record);
      return;
    }
    if (kDescriptor.match(line, groups)) {
      const std::string name = types::lower_text(utils::trim(groups[1]));
      if (!is_known_usb_section(name)) {
        // Keeps the title as printed for the log. Lines below an unknown descriptor are logged and
        // dropped until a known section or a new device starts.
        unknown_section_ = std::string(utils::trim(groups[1]));
        section_.clear();
        return;
      }
      open_section(name, record);
      return;
    }
    if (!unknown_section_.empty()) {
      general_logger().error("Unknown descriptor '{}'", unknown_section_);
      return;
    }
    if (section_.empty()) {
      general_logger().error("No descriptor");
      return;
    }
    if (kKeyOnly.matches(line)) {
      indent_ = static_cast<long>(leading_blanks(line));
      return;
    }
    if (!kKeyValue.match(line, groups)) return;
    const auto blanks = static_cast<long>(leading_blanks(line));
    std::string key;
    std::string value;
    // A line indented deeper than the last key continues that key. "bmAttributes 0xe0" followed by
    // a deeper "Self Powered" gives bmAttributes the values ["0xe0", "Self Powered"]; without this
    // test "Self" would become a key. indent_ stays unchanged here, so further lines at that depth
    // continue the same key.
    if (blanks > indent_ && indent_ >= 0) {
      key = current_key_;
      value = trimmed_copy(line);
    } else {
      key = std::string(groups[1]);
      value = trimmed_copy(groups[2]);
      indent_ = blanks;
    }
    if (key.empty() || value.empty()) return;
    current_key_ = key;
    Value& section = record[section_];
    Map* target = nullptr;
    if (section.is_list()) {
      // The endpoint list: its last descriptor takes the values.
      if (section.as_list().empty()) section.as_list().emplace_back(Map{});
      target = &section.as_list().back().as_map();
    } else {
      target = &section.as_map();
    }
    // Values are lists even when single, because repeated descriptors other than endpoints share
    // one map: two interfaces numbered 0 and 1 give bInterfaceNumber ["0", "1"].
    Value& values = (*target)[key];
    if (!values.is_list()) values = List{};
    values.as_list().emplace_back(std::move(value));
  }

 private:
  // Clearing the key and the indent makes the first line of the new section a key of its own, not
  // a continuation from the section before.
  void open_section(const std::string& name, Map& record) {
    section_ = name;
    unknown_section_.clear();
    if (name == "endpoint") record["endpoint"].as_list().emplace_back(Map{});
    if (name == "status" && !record["status"].is_map()) record.insert_or_assign("status", Map{});
    current_key_.clear();
    indent_ = -1;
  }

  // Owned by the caller and written directly, so the entries made before a failing line survive
  // the exception.
  Map& table_;
  std::string key_;
  std::string section_;
  // At most one of section_ and unknown_section_ is set; each is cleared when the other is filled.
  std::string unknown_section_;
  std::string current_key_;
  // Indent of the last key or key-only line; -1 until the section has one, which rules out a
  // continuation.
  long indent_ = -1;
  bool status_ = false;
};

ExecuteOptions inventory_command(const System& self, bool lc_all_c) {
  ExecuteOptions options;
  options.shell = false;
  options.captureStderr = false;
  options.encoding = "utf-8";
  options.env = self.get_subprocess_environment(std::nullopt, lc_all_c, true);
  return options;
}

}  // namespace

void parse_lshw_output(const std::vector<std::string>& lines, pugi::xml_document& document) {
  const std::string text = clean_lshw_text(lines);
  // pugixml's load_buffer copies the text, so the document outlives this local string. A reported
  // offset counts bytes of the cleaned text, which is shorter than the raw output where a pair
  // became one dot.
  const pugi::xml_parse_result result =
      document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    throw kelm::system::SystemError(
        fmt::format("Failed to parse lshw output: {} at offset {}", result.description(), result.offset));
  }
}

PciTable parse_lspci_output(const std::vector<std::string>& lines) {
  // "00:1f.3 0403: 8086:a348 (rev 10)" gives the address "00:1f.3", vendor "8086", device "a348"
  // and, from group 5, revision "10".
  static const types::Pattern kDevice(R"(([\d.:a-f]+)\s+[\da-f]+:\s+([\da-f]+):([\da-f]+)\s*(\(rev\s+([^)]*)\))?)",
                                      types::PatternMode::search);
  static const types::Pattern kSubsystem(R"(Subsystem:\s+([\da-fA-F]+):([\da-fA-F]+))", types::PatternMode::search);
  PciTable table;
  Map* current = nullptr;
  types::MatchGroups groups;
  for (const std::string& line : lines) {
    if (utils::trim(line).empty()) continue;
    if (kDevice.match(line, groups)) {
      Map record;
      set_ids(record, "vendorId", "deviceId", std::string(groups[2]), std::string(groups[3]));
      record.insert_or_assign("subsystemVendorId", "");
      record.insert_or_assign("subsystemDeviceId", "");
      record.insert_or_assign("revision", std::string(groups[5]));
      // Points into the table and is set anew with each insertion, so it is not used after a later
      // insertion could have moved the entry.
      current = &(table[std::string(groups[1])] = std::move(record));
    } else if (current != nullptr && kSubsystem.match(line, groups)) {
      set_ids(*current, "subsystemVendorId", "subsystemDeviceId", std::string(groups[1]), std::string(groups[2]));
    }
  }
  return table;
}

// A key is present only if its line was found, unlike the lspci records, which hold empty
// subsystem ids from the start.
Map parse_codec_file(const std::string& text) {
  Map record;
  for (const std::string_view line : utils::split_lines(text)) {
    if (line_starts_with(line, "Codec:")) {
      record.insert_or_assign("codec", after_first(line, ':'));
    } else if (line_starts_with(line, "Address:")) {
      record.insert_or_assign("address", after_first(line, ':'));
    } else if (line_starts_with(line, "Vendor Id:")) {
      set_codec_ids(record, "vendorId", "deviceId", line);
    } else if (line_starts_with(line, "Subsystem Id:")) {
      set_codec_ids(record, "subsystemVendorId", "subsystemDeviceId", line);
    } else if (line_starts_with(line, "Revision Id:")) {
      record.insert_or_assign("revision", after_first(line, 'x'));
    }
  }
  return record;
}

Map read_sound_codecs(const std::string& asound_dir) {
  namespace fs = std::filesystem;
  static const types::Pattern kCard(R"(card\d$)");
  static const types::Pattern kCodec(R"(codec#\d$)");
  Map table;
  std::error_code error;
  if (!fs::is_directory(asound_dir, error)) return table;
  // Directory iteration has no defined order; sorting makes the codecs be read in the same order
  // on each run.
  const auto sorted_entries = [](const fs::path& dir, const types::Pattern& pattern) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (pattern.matches(entry.path().filename().string())) entries.push_back(entry.path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  for (const fs::path& card : sorted_entries(asound_dir, kCard)) {
    if (!fs::is_directory(card, error)) continue;
    for (const fs::path& codec : sorted_entries(card, kCodec)) {
      if (!fs::is_regular_file(codec, error)) continue;
      std::ifstream in(codec, std::ios::binary);
      std::stringstream text;
      // Copies up to the end of the stream without asking for a size, since files below /proc
      // usually report a size of 0.
      text << in.rdbuf();
      // The key joins both names, as in "card0codec#0", because codec names repeat between cards.
      table.insert_or_assign(card.filename().string() + codec.filename().string(), parse_codec_file(text.str()));
    }
  }
  return table;
}

Map parse_lsusb_output(const std::vector<std::string>& lines) {
  Map table;
  UsbParser parser(table);
  try {
    // The try block surrounds the whole loop: a throwing line ends the parse, and the devices read
    // so far are returned.
    for (const std::string& line : lines) parser.line(line);
  } catch (const std::exception& failure) {
    general_logger().error("Failed to parse lsusb output: {}", failure.what());
  }
  return table;
}

// A "Handle" line closes the current record, the next non-blank line names the type, and the lines
// after it fill the record. Each type maps to a list, so two "Memory Device" handles give two
// records under one key.
Map parse_dmidecode_output(const std::vector<std::string>& lines) {
  static const types::Pattern kOption(R"(^\s+([^:]+):(.*)$)");
  Map table;
  std::string type;
  bool header = true;
  std::string option;
  types::MatchGroups groups;
  for (const std::string& line : lines) {
    // Here the try block surrounds a single line, so a failing line is logged and the parse goes
    // on with the next.
    try {
      if (utils::trim(line).empty()) continue;
      if (line_starts_with(line, "Handle")) {
        header = false;
        type.clear();
        option.clear();
        continue;
      }
      if (header) continue;
      if (type.empty()) {
        type = trimmed_copy(line);
        if (types::lower_text(type) == "end of table") break;
        Value& records = table[type];
        if (!records.is_list()) records = List{};
        records.as_list().emplace_back(Map{});
        continue;
      }
      // back() is valid because a record is appended right after type is set.
      Map& record = table[type].as_list().back().as_map();
      if (kOption.match(line, groups)) {
        option = trimmed_copy(groups[1]);
        record.insert_or_assign(option, util::removeUnit(trimmed_copy(groups[2])));
      } else if (!option.empty()) {
        Value& value = record[option];
        // Turns the option into a list at its first continuation line. An empty heading value is
        // dropped, while one such as "1" stays as the first element.
        if (!value.is_list()) value = value.truthy() ? List{value} : List{};
        value.as_list().push_back(util::removeUnit(trimmed_copy(line)));
      }
    } catch (const std::exception& failure) {
      general_logger().error("Error while parsing dmidecode output '{}': {}", utils::trim(line), failure.what());
    }
  }
  return table;
}

void gather_inventory_sources(const System& self, InventorySources& sources) {
  // Only lshw is run with lc_all_c set. An exception here leaves before the other sources are
  // touched.
  parse_lshw_output(self.execute(std::vector<std::string>{"lshw", "-xml"}, inventory_command(self, true)).lines,
                    sources.lshw);
  sources.pci =
      parse_lspci_output(self.execute(std::vector<std::string>{"lspci", "-vn"}, inventory_command(self, false)).lines);
  sources.codecs = read_sound_codecs(utils::fixed_path("/proc/asound"));
  // parse_lsusb_output handles its own line errors, so this mainly catches a failure to run the
  // command. The table is then emptied, so no devices from an earlier run remain.
  try {
    sources.usb =
        parse_lsusb_output(self.execute(std::vector<std::string>{"lsusb", "-v"}, inventory_command(self, false)).lines);
  } catch (const std::exception& failure) {
    general_logger().error("Failed to read lsusb output: {}", failure.what());
    sources.usb = Map{};
  }
  sources.dmi =
      parse_dmidecode_output(self.execute(std::vector<std::string>{"dmidecode"}, inventory_command(self, false)).lines);
}

}  // namespace kelm::legacy::system::posix
