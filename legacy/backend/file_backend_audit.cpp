// The inventory files of the file backend: software in ".sw" and hardware in ".hw" files below
// the audit directory, one numbered section per catalogue entry or per item found on a host.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <span>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/file_update_lock.hpp"
#include "legacy/backend/filter.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/ini_file.hpp"

namespace kelm::legacy::backend {

namespace fs = std::filesystem;
using objects::BaseObject;
using objects::ObjectList;
using objects::ObjectPtr;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

namespace {

// The attributes that tell one software entry from another. insert_software matches on them,
// audit_idents reports them, and get_software uses them to drop sections early. The client id is
// not among them, because a client's entries have a file of their own.
constexpr std::string_view kSoftwareIdent[] = {"name", "version", "subVersion", "language", "architecture"};
// The attributes read back for a catalogue entry; a key stored in a section but not listed here is
// not returned. The five ident attributes come first, so the early rejection in get_software
// happens before the remaining values are unescaped.
constexpr std::string_view kCatalogueKeys[] = {"name",
                                               "version",
                                               "subVersion",
                                               "language",
                                               "architecture",
                                               "windowsSoftwareId",
                                               "windowsDisplayName",
                                               "windowsDisplayVersion",
                                               "installSize"};
// Here clientId is read from the section itself, whereas audit_idents takes it from the file name.
constexpr std::string_view kClientSoftwareKeys[] = {
    "name",     "version",  "subVersion", "language", "architecture",   "clientId", "uninstallString",
    "binaryName", "firstseen", "lastseen", "state",    "usageFrequency", "lastUsed", "licenseKey"};

// Expects a lower-cased key. These three describe an observation of a hardware item, not the item,
// so change_hardware leaves them out when it looks for a matching section.
bool seen_or_state(std::string_view key) { return key == "firstseen" || key == "lastseen" || key == "state"; }

// For callers that need the file to exist already: a missing file raises an error here, while the
// insert paths create it before they parse.
util::IniDocument parse_audit_file(util::IniFile& file, const std::string& path) {
  if (!fs::exists(path)) {
    throw fs::filesystem_error("No such file or directory", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return file.parse();
}

util::IniFile audit_file(const std::string& path) {
  return util::IniFile(Value(path), util::kDefaultLockFailTimeout, true);
}

// The stored text of an attribute value (texts escaped, null as no value).
std::optional<std::string> audit_text(const Value& value) {
  // Null stays distinct from an empty text: insert_software leaves the key out, and
  // update_software keeps whatever value is stored.
  if (value.is_null()) return std::nullopt;
  return escape_value(types::to_text(value));
}

}  // namespace

// Reads the number after the last underscore: "software_12" gives 12 and "a_1_7" gives 7. A name
// without an underscore, with nothing after it, or with a number too large for long gives no
// value.
std::optional<long> audit_section_number(std::string_view section) {
  const std::size_t underscore = section.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view digits = section.substr(underscore + 1);
  long number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end check refuses trailing characters, as from_chars would otherwise accept "software_3a"
  // as 3.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// One more than the highest number in use, so gaps stay open: numbers 0, 1 and 5 give 6, and no
// sections give 0. A section without a number raises an error instead of being skipped.
long next_software_number(const std::vector<std::string>& sections) {
  long next = 0;
  for (const std::string& section : sections) {
    const std::optional<long> number = audit_section_number(section);
    if (!number) throw exceptions::ValueError(fmt::format("Section '{}' has no number", section));
    next = std::max(next, *number + 1);
  }
  return next;
}

// Unlike software numbering this fills gaps: numbers 0, 1 and 3 give 2, and no sections give 0.
long lowest_free_hardware_number(const std::vector<std::string>& sections) {
  std::set<long> used;
  for (const std::string& section : sections) {
    const std::optional<long> number = audit_section_number(section);
    if (!number) throw exceptions::ValueError(fmt::format("Section '{}' has no number", section));
    used.insert(*number);
  }
  long free = 0;
  while (used.contains(free)) ++free;
  return free;
}

// Derives the host ids from the file names in the audit directory, without opening the files. Of
// the filter only clientId (software) or hostId (hardware) is applied, and a missing or empty one
// selects every host; callers must check any other condition themselves.
std::vector<std::string> FileBackend::audit_host_ids(bool software, const Map& filter) const {
  const std::string_view ending = software ? ".sw" : ".hw";
  Map condition;
  if (const Value* value = filter.find(software ? "clientId" : "hostId"); value != nullptr && value->truthy()) {
    condition.insert_or_assign("id", *value);
  }
  const ObjectFilter prefilter(condition);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(audit_dir_)) {
    names.push_back(types::lower_text(entry.path().filename().string()));
  }
  // Directory iteration has no defined order; sorting gives callers a stable one.
  std::sort(names.begin(), names.end());
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    // The catalogue files lie in the same directory and would otherwise be taken for a host called
    // "global".
    if (name == "global.sw" || name == "global.hw") continue;
    if (!name.ends_with(ending)) {
      util::general_logger().trace("Ignoring invalid file '{}'", name);
      continue;
    }
    // Cutting off the ending leaves the id: "pc1.example.org.sw" becomes "pc1.example.org". A name
    // that forceHostId refuses is logged and skipped, so one stray file does not fail the whole
    // listing.
    std::string id = name.substr(0, name.size() - ending.size());
    try {
      id = types::forceHostId(Value(id));
    } catch (const exceptions::ValueError&) {
      util::general_logger().warning("Ignoring invalid file '{}'", name);
      continue;
    }
    if (!condition.empty() && !prefilter.matches(Map{{"id", id}})) continue;
    ids.push_back(std::move(id));
  }
  return ids;
}

// Passes one ident map per section to the sink. The filter only narrows which host files are
// opened; sections are not tested against it, and for the catalogue types it is not used at all.
void FileBackend::audit_idents(std::string_view obj_type, const Map& filter, const IdentSink& sink) const {
  // The prefix test covers both the catalogue type and the per-client type; the exact comparison
  // further down separates them.
  const bool software = obj_type.starts_with("AuditSoftware");
  const std::string_view ending = software ? ".sw" : ".hw";
  std::vector<std::pair<std::string, std::string>> files;  // host id (empty: the catalogue), path
  if (obj_type == "AuditSoftware" || obj_type == "AuditHardware") {
    files.emplace_back(std::string(), (fs::path(audit_dir_) / fmt::format("global{}", ending)).string());
  } else {
    for (std::string& id : audit_host_ids(software, filter)) {
      std::string path = (fs::path(audit_dir_) / (id + std::string(ending))).string();
      files.emplace_back(std::move(id), std::move(path));
    }
  }
  for (const auto& [host, path] : files) {
    // The catalogue file may not have been created yet, which counts as having no entries.
    if (!fs::exists(path)) continue;
    util::IniFile file = audit_file(path);
    const util::IniDocument document = file.parse();
    for (const std::string& section : document.sections()) {
      Map ident;
      if (software) {
        for (const std::string_view key : kSoftwareIdent) {
          // Keys are stored in lower case, so "subVersion" is looked up as "subversion" but
          // reported under its original spelling. A missing key is reported as null, so each
          // software ident has all five attributes.
          const std::string* stored = document.find_value(section, types::lower_text(key));
          ident.insert_or_assign(std::string(key), stored == nullptr ? Value() : Value(unescape_value(*stored)));
        }
        if (!host.empty()) ident.insert_or_assign("clientId", Value(host));
      } else {
        // Hardware has no fixed ident list: every stored key of the section goes into the ident,
        // spelled as in the file.
        for (const auto& [key, value] : document.items(section)) {
          ident.insert_or_assign(key, Value(unescape_value(value)));
        }
        if (!host.empty()) ident.insert_or_assign("hostId", Value(host));
      }
      sink(std::move(ident));
    }
  }
}

// Stores the object as a whole section. If a section with the same ident exists it is replaced
// under its old number, otherwise a new one is added, so inserting the same software twice leaves
// one entry.
void FileBackend::insert_software(const ObjectPtr& object) const {
  const std::string type(object->getType());
  const bool catalogue = type == "AuditSoftware";
  const std::string path = getConfigFile(type, object->getIdent("dict").as_map(), FileKind::sw);
  // Taken before the file is created or read and held until the function returns, so that reading,
  // changing and writing happen under one lock. Parsing before this line could lose another
  // writer's change.
  const FileUpdateLock update(path);
  if (!fs::exists(path)) touch(path);
  util::IniFile file = audit_file(path);
  util::IniDocument document = file.parse();

  std::vector<std::pair<std::string, std::string>> stored;
  std::vector<std::pair<std::string, std::optional<std::string>>> ident;
  for (const auto& [attribute, value] : object->to_hash()) {
    // Catalogue sections do not store the type; for client entries it is stored like any other
    // attribute.
    if (catalogue && attribute == "type") continue;
    const std::optional<std::string> text = audit_text(value);
    // Ident attributes are collected even when null, since the match below must know that a value
    // is absent, while only attributes with a text are written.
    if (std::find(std::begin(kSoftwareIdent), std::end(kSoftwareIdent), attribute) != std::end(kSoftwareIdent)) {
      ident.emplace_back(types::lower_text(attribute), text);
    }
    if (text) stored.emplace_back(types::lower_text(attribute), *text);
  }

  long next = 0;
  std::string matched;
  for (const std::string& section : document.sections()) {
    const std::optional<long> number = audit_section_number(section);
    if (!number) throw exceptions::ValueError(fmt::format("Section '{}' has no number", section));
    // Tracks the highest number plus one while searching, so a single pass serves both outcomes.
    // With software_0 and software_2, no match gives software_3, while a match on software_2
    // reuses 2.
    next = std::max(next, *number + 1);
    const bool agrees = std::all_of(ident.begin(), ident.end(), [&](const auto& key) {
      const std::string* value = document.find_value(section, key.first);
      // Both sides are in escaped form here. A null attribute agrees only with a missing key, not
      // with a key holding an empty text.
      return value == nullptr ? !key.second.has_value() : key.second && *value == *key.second;
    });
    if (agrees) {
      util::general_logger().debug("Found {} section '{}' to replace", catalogue ? "auditSoftware" : "auditSoftwareOnClient",
                                   section);
      matched = section;
      next = *number;
      break;
    }
  }
  const std::string target = fmt::format("software_{}", next);
  if (!matched.empty()) {
    // Removing the section before adding it again drops old keys that the new object has no value
    // for; update_software would keep them.
    document.removeSection(matched);
  } else {
    util::general_logger().debug("Inserting new {} section '{}'", catalogue ? "auditSoftware" : "auditSoftwareOnClient",
                                 target);
  }
  document.addSection(target);
  for (auto& [key, text] : stored) document.set(target, key, std::move(text));
  file.generate(std::move(document));
}

// The first section of the document in which every key of the ident map holds the ident value;
// a missing key fails with the parser's error.
static std::string software_section_of(const util::IniDocument& document, const Map& ident) {
  for (const std::string& section : document.sections()) {
    const bool agrees = std::all_of(ident.begin(), ident.end(), [&](const auto& entry) {
      // The ident map has attribute spelling and plain values, so the key is lower-cased and the
      // stored text unescaped before comparing.
      const std::string stored = unescape_value(document.get(section, types::lower_text(entry.first)));
      // A null ident value is compared as an empty text, so it agrees with a key stored as empty.
      return stored == (entry.second.is_null() ? std::string() : types::to_text(entry.second));
    });
    if (agrees) return section;
  }
  // An empty name tells the callers that no section agrees.
  return {};
}

// Merges the object into its existing section. Both the file and the section must exist; nothing
// is created here, and a missing section raises BackendMissingDataError before anything is
// written.
void FileBackend::update_software(const ObjectPtr& object) const {
  const std::string type(object->getType());
  const Map ident = object->getIdent("dict").as_map();
  const std::string path = getConfigFile(type, ident, FileKind::sw);
  const FileUpdateLock update(path);
  util::IniFile file = audit_file(path);
  util::IniDocument document = parse_audit_file(file, path);
  const std::string section = software_section_of(document, ident);
  if (section.empty()) {
    throw exceptions::BackendMissingDataError(fmt::format(
        "{} {} not found", type == "AuditSoftware" ? "AuditSoftware" : "auditSoftwareOnClient", object->repr()));
  }
  for (const auto& [attribute, value] : object->to_hash()) {
    // A null attribute is skipped, so an update cannot clear a stored value; keys the object does
    // not mention also stay.
    if (const std::optional<std::string> text = audit_text(value)) {
      document.set(section, types::lower_text(attribute), *text);
    }
  }
  file.generate(std::move(document));
}

// Groups the objects by file first, so that each file is locked, parsed and written at most once
// however many of its entries go.
void FileBackend::delete_software(const ObjectList& objects) const {
  // The type check below reads the first object, so the list must not be empty from here on.
  if (objects.empty()) return;
  std::vector<std::pair<std::string, std::vector<Map>>> files;
  for (const ObjectPtr& object : objects) {
    Map ident = object->getIdent("dict").as_map();
    std::string path = getConfigFile(object->getType(), ident, FileKind::sw);
    // A linear search keeps the files in the order in which the objects first name them.
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; });
    if (it == files.end()) it = files.insert(files.end(), {std::move(path), {}});
    it->second.push_back(std::move(ident));
  }
  for (const auto& [path, idents] : files) {
    // The first object's type stands for all, so the list must not mix catalogue and client
    // entries. A missing catalogue file means there is nothing to delete, whereas a missing client
    // file raises an error in parse_audit_file.
    if (objects.front()->getType() == "AuditSoftware" && !fs::exists(path)) continue;
    const FileUpdateLock update(path);
    util::IniFile file = audit_file(path);
    util::IniDocument document = parse_audit_file(file, path);
    bool removed = false;
    for (const std::string& section : document.sections()) {
      // The lookup runs on the document as it is now. Once the first of two sections with the same
      // ident is removed, the second becomes the first match for that ident.
      const bool gone = std::any_of(idents.begin(), idents.end(), [&](const Map& ident) {
        return software_section_of(document, ident) == section;
      });
      // removeSection must stand on the left of the "or": with the operands swapped, it would no
      // longer be called after the first successful removal.
      if (gone) removed = document.removeSection(section) || removed;
    }
    // A file from which nothing was removed is not rewritten.
    if (removed) file.generate(std::move(document));
  }
}

// Builds objects from the sections and keeps those that match the whole filter. For clients, the
// filter's clientId limits the files opened; for the catalogue, simple ident conditions reject
// sections before an object is made.
ObjectList FileBackend::get_software(bool catalogue, const Map& filter) const {
  ObjectList out;
  const ObjectFilter matcher(filter);
  // Turns a section into an attribute map, with null for missing keys. It returns no value only
  // when a map of fast conditions is given and one of them fails.
  const auto build = [&](const util::IniDocument& document, const std::string& section,
                         std::span<const std::string_view> keys, const Map* fast) -> std::optional<Map> {
    Map map;
    for (const std::string_view key : keys) {
      const std::string* stored = document.find_value(section, types::lower_text(key));
      // Only a non-empty stored text can reject a section here; missing and empty values are left
      // to the full filter, which decides on the finished object.
      if (fast != nullptr && stored != nullptr && !stored->empty()) {
        if (const Value* wanted = fast->find(key); wanted != nullptr && unescape_value(*stored) != wanted->as_string()) {
          return std::nullopt;
        }
      }
      map.insert_or_assign(std::string(key), stored == nullptr ? Value() : Value(unescape_value(*stored)));
    }
    return map;
  };
  if (catalogue) {
    const std::string path = (fs::path(audit_dir_) / "global.sw").string();
    if (!fs::exists(path)) return out;
    // One text without "*" for an ident attribute drops other sections before they are built.
    Map fast;
    for (const std::string_view key : kSoftwareIdent) {
      const Value* value = filter.find(key);
      if (value == nullptr) continue;
      // A list with one element counts as that element, so ["firefox"] and "firefox" both qualify.
      // Longer or empty lists, and texts with a wildcard such as "fire*", are left to the full
      // filter. What gets through is a string, as the as_string call in build requires.
      const Value* single = value->is_list() ? (value->as_list().size() == 1 ? &value->as_list()[0] : nullptr) : value;
      if (single != nullptr && single->is_string() && single->as_string().find('*') == std::string::npos) {
        fast.insert_or_assign(std::string(key), *single);
      }
    }
    util::IniFile file = audit_file(path);
    const util::IniDocument document = file.parse();
    const objects::ObjectClass& cls = objects::get_object_type("AuditSoftware");
    for (const std::string& section : document.sections()) {
      std::optional<Map> map = build(document, section, kCatalogueKeys, &fast);
      if (!map) continue;
      auto object = std::make_shared<BaseObject>(cls.fromHash(*map));
      // The early check covers only part of the filter, so the complete filter still has to be
      // applied.
      if (matcher.matches(object->to_hash())) out.push_back(std::move(object));
    }
    return out;
  }
  const objects::ObjectClass& cls = objects::get_object_type("AuditSoftwareOnClient");
  for (const std::string& client : audit_host_ids(true, filter)) {
    const std::string path = (fs::path(audit_dir_) / (client + ".sw")).string();
    if (!fs::exists(path)) continue;
    util::IniFile file = audit_file(path);
    const util::IniDocument document = file.parse();
    for (const std::string& section : document.sections()) {
      // Without fast conditions build does not reject a section, so the result can be dereferenced
      // without a test.
      std::optional<Map> map = build(document, section, kClientSoftwareKeys, nullptr);
      auto object = std::make_shared<BaseObject>(cls.fromHash(*map));
      if (matcher.matches(object->to_hash())) out.push_back(std::move(object));
    }
  }
  return out;
}

void FileBackend::write_hardware(const ObjectList& objects, HardwareChange change) const {
  // Each file is read and written once, the objects applied to it in turn.
  std::vector<std::pair<std::string, std::vector<const ObjectPtr*>>> files;
  // The grouping holds pointers into the caller's list, which must stay unchanged until this
  // function returns.
  for (const ObjectPtr& object : objects) {
    std::string path = getConfigFile(object->getType(), object->to_hash(), FileKind::hw);
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; });
    if (it == files.end()) it = files.insert(files.end(), {std::move(path), {}});
    it->second.push_back(&object);
  }
  for (const auto& [path, held] : files) {
    const FileUpdateLock update(path);
    // The file is created for any kind of change, so the parse below finds at least an empty
    // document.
    if (!fs::exists(path)) touch(path);
    util::IniFile file = audit_file(path);
    util::IniDocument document = file.parse();
    // Each object sees the result of the one before. Two new items inserted into an empty file
    // therefore get hardware_0 and hardware_1, not the same number.
    for (const ObjectPtr* object : held) change_hardware(document, path, **object, change);
    file.generate(std::move(document));
  }
}

// Applies one object to the parsed document in memory; write_hardware holds the lock and writes
// the file. An update without a matching section is treated as an insert, unlike update_software,
// which raises an error.
void FileBackend::change_hardware(util::IniDocument& document, const std::string& path, const BaseObject& object,
                                  HardwareChange change) const {
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& [attribute, value] : object.to_hash()) {
    const std::string key = types::lower_text(attribute);
    // Neither is stored in the section: the file name already gives the host, and the ending with
    // the name "global" or a host id gives the type.
    if (key == "hostid" || key == "type") continue;
    // Null is stored as an empty text here, while software sections leave such a key out.
    stored.emplace_back(key, value.is_null() ? std::string() : types::to_text(value));
  }
  std::string found;
  for (const std::string& section : document.sections()) {
    // Each attribute of the object must be present with an equal value, apart from the seen times
    // and the state. A missing key does not agree, even with an empty value, but extra keys in the
    // section do not prevent a match.
    const bool agrees = std::all_of(stored.begin(), stored.end(), [&](const auto& entry) {
      if (seen_or_state(entry.first)) return true;
      const std::string* value = document.find_value(section, entry.first);
      return value != nullptr && unescape_value(*value) == entry.second;
    });
    if (agrees) {
      util::general_logger().debug("Found matching section '{}' in audit file '{}' for object {}", section, path,
                                   object.repr());
      found = section;
      break;
    }
  }
  if (change == HardwareChange::remove) {
    // Removing an item that is not in the file is no error.
    if (!found.empty()) document.removeSection(found);
  } else if (change == HardwareChange::update && !found.empty()) {
    for (const auto& [key, value] : stored) {
      // An empty seen time or state keeps the stored one, so an update carrying only lastseen does
      // not wipe firstseen. The other keys already equal the stored values, so these three are all
      // that an update really changes.
      if (seen_or_state(key) && value.empty()) continue;
      document.set(found, key, escape_value(value));
    }
  } else {
    // Insert, or update without a match. A matching section is dropped and rebuilt under its own
    // name, which clears keys the object lacks; otherwise the lowest free number is used.
    std::string target = found;
    if (target.empty()) {
      target = fmt::format("hardware_{}", lowest_free_hardware_number(document.sections()));
    } else {
      document.removeSection(target);
    }
    document.addSection(target);
    for (const auto& [key, value] : stored) document.set(target, key, escape_value(value));
  }
}

// Reads every stored key of a section, as hardware attributes differ between hardware classes, and
// applies the full filter to the finished object. Only hostId narrows the files that are opened.
ObjectList FileBackend::get_hardware(bool catalogue, const Map& filter) const {
  ObjectList out;
  const ObjectFilter matcher(filter);
  const auto read_file = [&](const std::string& path, const std::string& host_id) {
    util::IniFile file = audit_file(path);
    const util::IniDocument document = file.parse();
    const objects::ObjectClass& cls = objects::get_object_type(catalogue ? "AuditHardware" : "AuditHardwareOnHost");
    for (const std::string& section : document.sections()) {
      Map map;
      // The host id comes from the file name, because change_hardware does not write it to the
      // section.
      if (!catalogue) map.insert_or_assign("hostId", Value(host_id));
      for (const auto& [key, value] : document.items(section)) {
        // Keys were lower-cased when written. Only hardwareClass gets its spelling back here; the
        // others are passed on as stored.
        map.insert_or_assign(key == "hardwareclass" ? std::string("hardwareClass") : key, Value(unescape_value(value)));
      }
      auto object = std::make_shared<BaseObject>(cls.fromHash(map));
      if (matcher.matches(object->to_hash())) out.push_back(std::move(object));
    }
  };
  if (catalogue) {
    const std::string path = (fs::path(audit_dir_) / "global.hw").string();
    // The host id is left empty, as read_file uses it only for host entries.
    if (fs::exists(path)) read_file(path, {});
    return out;
  }
  for (const std::string& host : audit_host_ids(false, filter)) {
    const std::string path = (fs::path(audit_dir_) / (host + ".hw")).string();
    if (fs::exists(path)) read_file(path, host);
  }
  return out;
}

// Builds insert, update, get and delete operations for each of the four prefixes, sixteen in all.
// Software calls go to the software methods, and hardware changes share write_hardware, told apart
// by the HardwareChange value.
std::vector<Operation> FileBackend::audit_operations() {
  std::vector<Operation> own;
  for (const std::string_view prefix_view :
       {"auditSoftware", "auditSoftwareOnClient", "auditHardware", "auditHardwareOnHost"}) {
    const std::string prefix(prefix_view);
    const bool software = prefix.starts_with("auditSoftware");
    const bool catalogue = prefix == "auditSoftware" || prefix == "auditHardware";
    const std::string kind = prefix;
    // The handlers run after this function has returned, so they capture the loop's local values
    // by copy; capturing by reference would leave them dangling.
    own.push_back({{prefix + "_insertObject", {{"obj"}}},
                   handler_of<FileBackend>([=](FileBackend& backend, types::BoundValues& args) -> ObjectValue {
                     const ObjectPtr object = backend.insert_object(prefix, args[0]);
                     util::general_logger().debug("Inserting {}: '{}'", kind, object->getIdent());
                     if (software) {
                       backend.insert_software(object);
                     } else {
                       backend.write_hardware({object}, HardwareChange::insert);
                     }
                     return Value();
                   })});
    own.push_back({{prefix + "_updateObject", {{"obj"}}},
                   handler_of<FileBackend>([=](FileBackend& backend, types::BoundValues& args) -> ObjectValue {
                     const ObjectPtr object = backend.update_object(prefix, args[0]);
                     util::general_logger().debug("Updating {}: '{}'", kind, object->getIdent());
                     if (software) {
                       backend.update_software(object);
                     } else {
                       backend.write_hardware({object}, HardwareChange::update);
                     }
                     return Value();
                   })});
    own.push_back({{prefix + "_getObjects", {{"attributes", List{}}}, std::nullopt, "filter"},
                   handler_of<FileBackend>([=](FileBackend& backend, types::BoundValues& args) -> ObjectValue {
                     // A null attribute list is treated as an empty one. The attributes are only
                     // passed to this check: the getters receive just the filter and return whole
                     // objects.
                     backend.check_get_objects(prefix, args[0].is_null() ? Value(List{}) : args[0], args.keywords);
                     util::general_logger().debug("Getting {}s ...", kind);
                     return ObjectValue(software ? backend.get_software(catalogue, args.keywords)
                                                 : backend.get_hardware(catalogue, args.keywords));
                   })});
    own.push_back({{prefix + "_deleteObjects", {{"objs"}}},
                   handler_of<FileBackend>([=](FileBackend& backend, types::BoundValues& args) -> ObjectValue {
                     const ObjectList objects = backend.delete_objects(prefix, args[0]);
                     util::general_logger().debug("Deleting {}s ...", kind);
                     if (software) {
                       backend.delete_software(objects);
                     } else {
                       // Removal takes the same path as insert and update, so matching ignores the
                       // seen times and the state here too.
                       backend.write_hardware(objects, HardwareChange::remove);
                     }
                     return Value();
                   })});
  }
  return own;
}

}  // namespace kelm::legacy::backend
