// The reads of the file backend: ident enumeration, object assembly and the host merge.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/filter.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_key_file.hpp"
#include "legacy/util/ini_file.hpp"
#include "legacy/util/product_control_file.hpp"

namespace kelm::legacy::backend {

namespace fs = std::filesystem;
using objects::ObjectList;
using objects::ObjectPtr;
using types::List;
using types::Map;
using types::Value;

namespace {

// Pairs of an older section name and the name that replaces it, old name first.
// ReadContext::parse_ini walks this table on each parse, so a new row here is enough to have
// another section renamed in the files that are read.
constexpr std::string_view kOldSections[][2] = {{"LocalbootProduct_product_states", "localboot_product_states"},
                                                {"NetbootProduct_product_states", "netboot_product_states"}};

// The class names whose idents are the section names of config.ini. The three share one
// enumeration, so asking for BoolConfig idents also lists sections that hold other kinds of
// config.
bool is_config_class(std::string_view name) {
  return name == "Config" || name == "UnicodeConfig" || name == "BoolConfig";
}
bool is_property_class(std::string_view name) {
  return name == "ProductProperty" || name == "UnicodeProductProperty" || name == "BoolProductProperty";
}
// The generic name and the two kinds with a file suffix of their own; product_idents narrows by
// suffix for the latter two, while "Product" takes both.
bool is_product_class(std::string_view name) {
  return name == "Product" || name == "LocalbootProduct" || name == "NetbootProduct";
}

// A filter value that sets a condition.
const Value* condition_of(const Map& filter, std::string_view key) {
  // A key that is absent and a key whose value is not truthy are treated alike: both give null,
  // meaning that the filter says nothing about that key. Callers can therefore use the pointer
  // directly as the test.
  const Value* value = filter.find(key);
  return value != nullptr && value->truthy() ? value : nullptr;
}

// The id pre-filter of a directory listing: the filter's value of `key` matched as an "id".
class IdPrefilter {
 public:
  // The filter's own key may be "clientId", "depotId", "objectId" or "productId"; its value is
  // stored again under "id" so that one matcher form serves them all. Without a condition the
  // matcher stays unset.
  IdPrefilter(const Map& filter, std::string_view key) {
    if (const Value* value = condition_of(filter, key)) {
      condition_.insert_or_assign("id", *value);
      matcher_.emplace(condition_);
    }
  }
  // Copying is disabled because the copied matcher would still refer to the condition held by the
  // source object.
  IdPrefilter(const IdPrefilter&) = delete;
  IdPrefilter& operator=(const IdPrefilter&) = delete;

  // Without a matcher every id passes. This check lets the enumerators skip a file before opening
  // it; the full filter is still applied to the finished ident in for_each_ident.
  bool passes(const std::string& id) const { return !matcher_ || matcher_->matches(Map{{"id", id}}); }

 private:
  // The matcher refers to the condition.
  Map condition_;
  // Declared after condition_ on purpose: members are destroyed in reverse order, so the matcher
  // goes before the map it refers to.
  std::optional<ObjectFilter> matcher_;
};

// `possibleValues` exactly true and false, neither editable nor multi-value.
bool is_bool_kind(const Map& object) {
  // Missing, non-list and empty possible values rule out a bool kind here, which also protects the
  // element accesses below.
  const Value* values = object.find("possibleValues");
  if (values == nullptr || !values->is_list() || values->as_list().empty()) return false;
  const List& list = values->as_list();
  // The order of the two flags does not matter: [true, false] and [false, true] both qualify,
  // while [true, true] fails on the inequality and [true] on the size.
  const bool two_flags =
      list.size() == 2 && list[0].is_bool() && list[1].is_bool() && list[0].as_bool() != list[1].as_bool();
  // The key must be present and hold a real boolean false. An absent "editable" therefore keeps
  // the object out of the bool kind, as does a text such as "false".
  const auto is_false = [&](std::string_view key) {
    const Value* value = object.find(key);
    return value != nullptr && value->is_bool() && !value->as_bool();
  };
  return two_flags && is_false("editable") && is_false("multiValue");
}

// Tells whether the final class can be decided from the values at all; without them read_into
// leaves a Config or ProductProperty in its general class.
bool has_possible_values(const Map& object) {
  const Value* values = object.find("possibleValues");
  return values != nullptr && values->truthy();
}

// Pairs the id that forceHostId made from the file name with the path as found on disk, so the
// file can be opened without rebuilding its name from the id.
struct HostFile {
  std::string id;
  std::string path;
};

// The ".ini" files of a host directory, by name. `kind` names the files in messages ("client",
// "depot", or empty for the state reads).
std::vector<HostFile> list_host_files(const std::string& dir, std::string_view kind) {
  // A directory iterator gives entries in no defined order, so the paths are collected and sorted
  // first to make the order of the results repeatable. The iterator throws if the directory cannot
  // be opened.
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  const std::string what = kind.empty() ? std::string("file") : fmt::format("{} file", kind);
  std::vector<HostFile> hosts;
  for (const fs::path& path : entries) {
    const std::string name = path.filename().string();
    // The length test comes first because the subtraction would wrap around for names under four
    // characters. The suffix is compared in lower case, so "HOST.INI" passes as well. Foreign
    // files such as "readme.txt" are expected here and get no more than a trace message.
    if (name.size() < 4 || types::lower_text(name.substr(name.size() - 4)) != ".ini") {
      util::general_logger().trace("Ignoring invalid {} '{}'", what, name);
      continue;
    }
    try {
      // The id is the name without its last four characters: "client1.test.local.ini" gives
      // "client1.test.local". A name such as "nodot.ini" has the right suffix but is refused by
      // forceHostId, which lands in the handler below, and the listing goes on with the next file.
      hosts.push_back({types::forceHostId(Value(name.substr(0, name.size() - 4))), path.string()});
    } catch (const exceptions::ValueError& error) {
      // The state reads pass an empty kind and get the reason in the message; the client and depot
      // listings name the kind of file instead.
      if (kind.empty()) {
        util::general_logger().warning("Ignoring invalid file '{}': {}", name, error.what());
      } else {
        util::general_logger().warning("Ignoring invalid {} '{}'", what, name);
      }
    }
  }
  return hosts;
}

// Whether the name is already as the INI document folds option names (plain ASCII lower case).
bool is_folded(std::string_view name) {
  // A byte of 0x80 or above also counts as not folded, since it may belong to a letter that this
  // test cannot judge. Such names take the slower path through lower_text in read_into, while
  // plain names like "lang" skip it.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; });
}

// The caller must have checked that the text ends with the suffix; nothing is compared here.
// "tool-state" with "-state" keeps 10 - 6 = 4 characters, "tool".
std::string without_suffix(std::string_view text, std::string_view suffix) {
  return std::string(text.substr(0, text.size() - suffix.size()));
}

}  // namespace

// The files one read has parsed. Files of hosts are held one at a time (the reads go host file
// by host file); the control files likewise; config.ini, the group files and the host keys for
// the whole read.
class FileBackend::ReadContext {
 public:
  // The prefixes end in a slash so that only paths inside the two host directories match; a
  // sibling directory whose name merely begins with the same letters is treated as shared.
  explicit ReadContext(const FileBackend& backend)
      : backend_(backend), clients_prefix_(backend.clients_dir_ + "/"), depots_prefix_(backend.depots_dir_ + "/") {}

  // Returns the parsed document of a path, parsing it on first use. For a host file the reference
  // lasts until a different host path is asked for, because that call drops the held document; for
  // other files it lasts as long as the context.
  const util::IniDocument& ini(const std::string& path) {
    const bool host_file = path.starts_with(clients_prefix_) || path.starts_with(depots_prefix_);
    if (host_file) {
      if (path != host_path_) {
        // The old document and its path are cleared before parsing, and the new path is set after
        // it. If parsing throws, no path is recorded, so a later call parses again and cannot
        // return the document of another host.
        host_document_.reset();
        host_path_.clear();
        host_document_ = parse_ini(path);
        host_path_ = path;
      }
      return *host_document_;
    }
    // Parsing happens before emplace inserts anything, so a file that fails to parse leaves no
    // entry behind.
    auto it = shared_.find(path);
    if (it == shared_.end()) it = shared_.emplace(path, parse_ini(path)).first;
    return it->second;
  }

  // Holds one parsed control file, which suits callers that finish all items of one product file
  // before the next. References into it, such as its property list, end when another path is
  // requested.
  util::PackageControlFile& control(const std::string& path) {
    // The second test covers a parse that threw: control_path_ may then still hold an earlier path
    // although no file is held.
    if (path != control_path_ || !control_) {
      control_.reset();
      // The file is parsed while still in a local pointer and becomes the held one after success,
      // so a half-parsed file cannot be handed out.
      auto file = std::make_unique<util::PackageControlFile>(Value(path));
      file->parse();
      control_ = std::move(file);
      control_path_ = path;
    }
    return *control_;
  }

  // The key of a host, from the host-key file parsed at the first call.
  const std::string* host_key(const std::string& host_id) {
    // The key file is opened when a key is first needed, so reads that use no key attribute work
    // without it. The missing-file case is raised explicitly as a filesystem error before any
    // parsing.
    if (!keys_) {
      util::HostKeyFile file{Value(backend_.host_key_file_)};
      if (!file.exists()) {
        throw fs::filesystem_error("No such file or directory", backend_.host_key_file_,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
      }
      keys_.emplace();
      for (const auto& [id, key] : file.parse()) {
        // Each key is registered with the secret filter of the logging code before it is stored,
        // so that happens before a caller can receive it.
        logging::secret_filter().add_secrets({key});
        // If the parsed file yields the same id twice, the later key replaces the earlier one.
        keys_->insert_or_assign(id, key);
      }
    }
    const auto found = keys_->find(host_id);
    // A null result means that the file has no key for this host; the pointer otherwise refers
    // into keys_ and lives as long as the context.
    return found == keys_->end() ? nullptr : &found->second;
  }

 private:
  // Parses the file; a file that still holds the older product-state sections is converted and
  // written back at once.
  static util::IniDocument parse_ini(const std::string& path) {
    util::IniFile file(Value(path), util::kDefaultLockFailTimeout, false);
    util::IniDocument document = file.parse();
    bool converted = false;
    // A read can thus change the file on disk. Once the new names are written back, the next parse
    // finds no old section and leaves the file as it is.
    for (const auto& [old_name, new_name] : kOldSections) {
      if (!document.hasSection(old_name)) continue;
      if (!document.hasSection(new_name)) document.addSection(new_name);
      // The older section is copied over an existing new one, so where both hold the same option
      // the older section's value ends up in the document. Options found in the new section alone
      // stay.
      for (const auto& [option, value] : document.items(old_name)) document.set(new_name, option, value);
      document.removeSection(old_name);
      converted = true;
    }
    if (converted) {
      util::IniFile writer(Value(path), util::kDefaultLockFailTimeout, false);
      // Files without an older section are not rewritten, which keeps ordinary reads free of
      // writes.
      writer.generate(document);
    }
    return document;
  }

  // A reference, so a context must not outlive the backend that created it; getIdents and
  // read_into keep theirs as locals.
  const FileBackend& backend_;
  const std::string clients_prefix_;
  const std::string depots_prefix_;
  // References to the values of an unordered_map survive later insertions, and ini() depends on
  // this because its callers hold such references while further files are added.
  std::unordered_map<std::string, util::IniDocument> shared_;
  // Empty whenever host_document_ is empty; the two are set and cleared together in ini().
  std::string host_path_;
  std::optional<util::IniDocument> host_document_;
  std::string control_path_;
  std::unique_ptr<util::PackageControlFile> control_;
  // An unset optional means that the key file has not been read yet, as opposed to an empty map
  // from a file without keys.
  std::optional<std::unordered_map<std::string, std::string>> keys_;
};

// Collects the idents without assembling objects. Parsed files are kept for this one call, so a
// later call sees changes made on disk in between.
std::vector<Map> FileBackend::getIdents(std::string_view obj_type, const Map& filter) const {
  ReadContext context(*this);
  std::vector<Map> idents;
  for_each_ident(obj_type, filter, context, [&](Map ident) { idents.push_back(std::move(ident)); });
  return idents;
}

// Picks the enumerator for a class and wraps the caller's sink in the ident filter. Idents are
// handed on one at a time, which lets read_into assemble an object while the host file it came
// from is still the one held by the context.
void FileBackend::for_each_ident(std::string_view obj_type, const Map& filter, ReadContext& context,
                                 const IdentSink& sink) const {
  // Idents are matched against the filter when it sets a condition on any key of theirs (the
  // idents of one class all have the same keys).
  std::optional<bool> filter_applies;
  const ObjectFilter ident_filter(filter);
  const IdentSink filtered = [&](Map ident) {
    // Decided on the first ident and reused for the rest. With the filter {"description":
    // "Second"} a client ident has just an "id", so matching is skipped here and the description
    // is checked on the assembled object in read_into.
    if (!filter_applies) {
      filter_applies = std::any_of(ident.begin(), ident.end(),
                                   [&](const auto& entry) { return condition_of(filter, entry.first) != nullptr; });
    }
    if (*filter_applies && !ident_filter.matches(ident)) return;
    sink(std::move(ident));
  };

  if (is_config_class(obj_type)) {
    // A missing config.ini means that there are no configs; without this test the parse would be
    // attempted on a file that is not there.
    if (!fs::exists(config_file_)) return;
    for (const std::string& section : context.ini(config_file_).sections()) filtered(Map{{"id", section}});
  } else if (obj_type == "KelmClient" || obj_type == "ProductOnClient" || obj_type == "KelmDepotserver" ||
             obj_type == "KelmConfigserver" || obj_type == "ProductOnDepot") {
    host_idents(obj_type, filter, context, filtered);
  } else if (is_product_class(obj_type) || is_property_class(obj_type) || obj_type == "ProductDependency") {
    product_idents(obj_type, filter, context, filtered);
  } else if (obj_type == "ConfigState" || obj_type == "ProductPropertyState") {
    state_idents(obj_type, filter, context, filtered);
  } else if (obj_type == "Group" || obj_type == "HostGroup" || obj_type == "ProductGroup" ||
             obj_type == "ObjectToGroup") {
    group_idents(obj_type, filter, context, filtered);
  } else if (obj_type == "AuditSoftware" || obj_type == "AuditSoftwareOnClient" || obj_type == "AuditHardware" ||
             obj_type == "AuditHardwareOnHost") {
    audit_idents(obj_type, filter, filtered);
  } else {
    // An unknown class yields a warning and no idents, not an exception.
    util::general_logger().warning("Unhandled objType '{}'", obj_type);
  }
}

void FileBackend::host_idents(std::string_view obj_type, const Map& filter, ReadContext& context,
                              const IdentSink& sink) const {
  // Host classes other than the clients, and the products on depots, come from the depots
  // directory. The configuration server has no directory of its own: it is the depot whose id
  // equals server_id_.
  const bool clients = obj_type == "KelmClient" || obj_type == "ProductOnClient";
  const std::string& dir = clients ? clients_dir_ : depots_dir_;
  const IdPrefilter prefilter(filter, obj_type == "ProductOnClient"  ? "clientId"
                                      : obj_type == "ProductOnDepot" ? "depotId"
                                                                     : "id");
  // A missing depots directory gets an error type of its own instead of the filesystem error that
  // the listing would throw.
  if (!clients && !fs::is_directory(dir)) {
    throw exceptions::BackendMissingDataError(fmt::format("Directory {} does not exist", dir));
  }
  for (const HostFile& host : list_host_files(dir, clients ? "client" : "depot")) {
    if (!prefilter.passes(host.id)) continue;
    // A KelmDepotserver read does not skip the configuration server's file, so that host is listed
    // under both classes; host_getObjects merges the two.
    if (obj_type == "KelmConfigserver" && host.id != server_id_) continue;
    // For the host classes the file name alone gives the ident, so the file stays unopened and its
    // content cannot make this listing fail.
    if (obj_type == "KelmClient" || obj_type == "KelmDepotserver" || obj_type == "KelmConfigserver") {
      sink(Map{{"id", host.id}});
      continue;
    }
    const util::IniDocument& document = context.ini(host.path);
    for (const std::string& section : document.sections()) {
      // Product sections are named like "tool-state". The section "localboot_product_states" does
      // not end in "-state" and is passed over.
      if (!section.ends_with("-state")) continue;
      const std::string product_id = without_suffix(section, "-state");
      // The host classes have left the loop body by now, so this branch is ProductOnClient and the
      // other one ProductOnDepot. Versions are part of the ident on a depot but not on a client.
      if (clients) {
        sink(Map{
            {"productId", product_id}, {"productType", document.get(section, "producttype")}, {"clientId", host.id}});
      } else {
        sink(Map{{"productId", product_id},
                 {"productType", document.get(section, "producttype")},
                 {"productVersion", document.get(section, "productversion")},
                 {"packageVersion", document.get(section, "packageversion")},
                 {"depotId", host.id}});
      }
    }
  }
}

// Walks the control files in sorted order. Product idents come from the file name alone;
// properties and dependencies need the file parsed, so the name checks and the prefilter run first
// to keep the number of parses low.
void FileBackend::product_idents(std::string_view obj_type, const Map& filter, ReadContext& context,
                                 const IdentSink& sink) const {
  const bool products = is_product_class(obj_type);
  const IdPrefilter prefilter(filter, products ? "id" : "productId");
  // A tree without its products directory holds no products.
  if (!fs::is_directory(products_dir_)) return;
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(products_dir_)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& path : entries) {
    const std::string name = path.filename().string();
    const bool localboot = name.ends_with(".localboot");
    // Files without either suffix are passed over quietly, while a file with the right suffix and
    // a malformed name, such as "broken.localboot", gets a warning below.
    if (!localboot && !name.ends_with(".netboot")) {
      util::general_logger().trace("Ignoring invalid product file '{}'", name);
      continue;
    }
    if ((localboot && obj_type == "NetbootProduct") || (!localboot && obj_type == "LocalbootProduct")) continue;
    // Filled by the match with id, product version, package version and the kind before "boot":
    // "tool_1.0-1.localboot" gives "tool", "1.0", "1" and "local".
    std::string parts[4];
    if (!match_product_file_name(name, parts)) {
      util::general_logger().warning("Ignoring invalid product file '{}'", name);
      continue;
    }
    if (!prefilter.passes(parts[0])) continue;
    if (products) {
      sink(Map{{"id", parts[0]}, {"productVersion", parts[1]}, {"packageVersion", parts[2]}});
      continue;
    }
    util::PackageControlFile& control = context.control(path.string());
    // The list belongs to the control file held by the context, so it stays valid as long as the
    // sink asks the context for no other control file during the loop.
    const ObjectList& items =
        obj_type == "ProductDependency" ? control.getProductDependencies() : control.getProductProperties();
    for (const ObjectPtr& item : items) sink(item->getIdent("dict").as_map());
  }
}

void FileBackend::state_idents(std::string_view obj_type, const Map& filter, ReadContext& context,
                               const IdentSink& sink) const {
  const IdPrefilter prefilter(filter, "objectId");
  // Depots come before clients, which fixes the order of the resulting states.
  for (const std::string* dir : {&depots_dir_, &clients_dir_}) {
    for (const HostFile& host : list_host_files(*dir, "")) {
      if (!prefilter.passes(host.id)) continue;
      const util::IniDocument& document = context.ini(host.path);
      if (obj_type == "ConfigState") {
        // A host file without this section simply has no config states.
        if (!document.hasSection("generalconfig")) continue;
        for (const std::string& option : document.options("generalconfig")) {
          sink(Map{{"configId", option}, {"objectId", host.id}});
        }
        continue;
      }
      for (const std::string& section : document.sections()) {
        // A section such as "tool-install" holds the property values of product "tool", one option
        // for each property, so its option names become the property ids.
        if (!section.ends_with("-install")) continue;
        const std::string product_id = without_suffix(section, "-install");
        for (const std::string& option : document.options(section)) {
          sink(Map{{"productId", product_id}, {"propertyId", option}, {"objectId", host.id}});
        }
      }
    }
  }
}

void FileBackend::group_idents(std::string_view obj_type, const Map& filter, ReadContext& context,
                               const IdentSink& sink) const {
  const bool memberships = obj_type == "ObjectToGroup";
  // This local name does not hide the namespace of the same name: before "::" the language looks
  // for namespaces and types but not variables, so types::forceBool below still resolves.
  std::vector<std::string_view> types;
  if (obj_type == "HostGroup" || obj_type == "ProductGroup") {
    types = {obj_type};
  } else if (const Value* type = condition_of(filter, memberships ? "groupType" : "type")) {
    // The file of that type; a list of types names no one file.
    const std::string file = getConfigFile(obj_type, Map{{memberships ? "groupType" : "type", *type}}, FileKind::ini);
    types = {file == client_groups_file_ ? std::string_view("HostGroup") : std::string_view("ProductGroup")};
  } else {
    // Without a type condition both files are read, product groups first.
    types = {"ProductGroup", "HostGroup"};
  }
  for (std::string_view type : types) {
    const std::string& file = type == "HostGroup" ? client_groups_file_ : product_groups_file_;
    // A group file that is not there holds no groups.
    if (!fs::exists(file)) continue;
    const util::IniDocument& document = context.ini(file);
    for (const std::string& section : document.sections()) {
      if (!memberships) {
        sink(Map{{"id", section}, {"type", std::string(type)}});
        continue;
      }
      for (const auto& [option, value] : document.items(section)) {
        // These three options describe the group itself. The names are compared in lower case, the
        // form in which the document holds option names.
        if (option == "description" || option == "notes" || option == "parentgroupid") continue;
        // Membership is an on/off value: "client1.test.local = 1" is a member, "client2.test.local
        // = 0" is not, although both are listed.
        if (!types::forceBool(Value(value))) {
          util::general_logger().debug("Skipping '{}' in section '{}' with False-value '{}'", option, section, value);
          continue;
        }
        std::string object_id;
        try {
          object_id = type == "HostGroup" ? types::forceHostId(Value(option)) : types::forceProductId(Value(option));
        } catch (const exceptions::ValueError& error) {
          // An option that is no valid id is logged and skipped, so one bad entry does not cost
          // the group its other members.
          util::general_logger().error("Found invalid option '{}' in section '{}' in file '{}': {}", option, section,
                                       file, error.what());
          continue;
        }
        sink(Map{{"groupType", std::string(type)}, {"groupId", section}, {"objectId", std::move(object_id)}});
      }
    }
  }
}

ObjectList FileBackend::read(std::string_view obj_type, const List& attributes, const Map& filter) const {
  ObjectList out;
  read_into(obj_type, attributes, filter, [&](ObjectPtr object) { out.push_back(std::move(object)); });
  return out;
}

// Builds objects in three stages: reject a class that the type filter excludes, choose the mapping
// entries needed, then fill in, filter and pass on one object per ident. An empty attribute list
// asks for the full object. Nothing is buffered here, so the callback may already have received
// objects when a later ident throws.
void FileBackend::read_into(std::string_view obj_type, const List& attributes, const Map& filter,
                            const std::function<void(ObjectPtr)>& out) const {
  const objects::ObjectClass& cls = objects::get_object_type(obj_type);
  if (const Value* types_filter = condition_of(filter, "type")) {
    bool matched = false;
    // The loop stops at the first name that fits. An unknown name therefore raises the error only
    // if no earlier name in the list has matched.
    for (const Value& type : types::forceList(*types_filter)) {
      const std::string name = types::forceString(type);
      if (name == obj_type) {
        matched = true;
        break;
      }
      const objects::ObjectClass* named = objects::find_object_type(name);
      if (named == nullptr) throw exceptions::BackendBadValueError(fmt::format("Unknown object type '{}'", name));
      // Looks one level down the class tree and compares by address, so it relies on each class
      // being represented by one object in the registry.
      const auto direct_sub = [](const objects::ObjectClass& base, const objects::ObjectClass& sub) {
        const auto& subs = base.subClasses();
        return std::find(subs.begin(), subs.end(), &sub) != subs.end();
      };
      // Both directions count. A filter on KelmDepotserver lets a KelmConfigserver read through as
      // its subclass; the other way round the read also goes on, and the filter on the assembled
      // object decides.
      if (direct_sub(*named, cls) || direct_sub(cls, *named)) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      // Returning here leaves the host directories untouched, so a missing depots directory does
      // not disturb a read that a type filter limits to clients.
      util::general_logger().debug("Object type '{}' does not match filter {}", obj_type, types::repr(Value(filter)));
      return;
    }
  }
  const std::vector<FileMapping>* mappings = file_mappings(obj_type);
  if (mappings == nullptr) {
    throw exceptions::BackendUnaccomplishableError(fmt::format("Mapping not found for object type '{}'", obj_type));
  }

  // The entries used, grouped by file kind in the order of their first entry.
  std::vector<std::pair<FileKind, std::vector<const FileMapping*>>> kinds;
  for (const FileMapping& entry : *mappings) {
    // An attribute named in the filter is loaded even if the caller did not ask for it, because
    // the object is matched before it is cut down to the requested attributes. With just "id"
    // requested no entry may be needed at all, and then no host file is opened.
    const bool used = attributes.empty() || filter.contains(entry.attribute) ||
                      std::any_of(attributes.begin(), attributes.end(), [&](const Value& name) {
                        return name.is_string() && name.as_string() == entry.attribute;
                      });
    if (!used) continue;
    // Grouping by kind means that the path of a kind is resolved once per ident rather than once
    // per attribute.
    auto group = std::find_if(kinds.begin(), kinds.end(), [&](const auto& kind) { return kind.first == entry.kind; });
    if (group == kinds.end()) group = kinds.insert(kinds.end(), {entry.kind, {}});
    group->second.push_back(&entry);
  }

  const bool on_client = obj_type == "ProductOnClient";
  const bool states =
      obj_type == "ConfigState" || obj_type == "ProductOnDepot" || on_client || obj_type == "ProductPropertyState";
  const std::string_view host_key = obj_type == "ProductOnClient"  ? "clientId"
                                    : obj_type == "ProductOnDepot" ? "depotId"
                                                                   : "objectId";
  const ObjectFilter object_filter(filter);
  ReadContext context(*this);
  // The file of each kind for the last ident: the idents of one host file come one after the other.
  std::vector<std::pair<std::string, std::string>> resolved(kinds.size());

  for_each_ident(obj_type, filter, context, [&](Map ident) {
    // The ident itself is kept unchanged beside the growing object, since path lookup, item
    // matching and the final attribute step still need it.
    Map object = ident;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const auto& [kind, entries] = kinds[k];
      std::string& path = resolved[k].second;
      // For the state classes the memo is the host id, so consecutive states of
      // "client1.test.local" reuse one path. For other classes and kinds it stays empty, which
      // forces a fresh lookup for each ident.
      const std::string memo = states && kind == FileKind::ini ? types::to_text(ident.at(host_key)) : std::string();
      if (memo.empty() || memo != resolved[k].first || path.empty()) {
        path = getConfigFile(obj_type, ident, kind);
        resolved[k].first = memo;
        const std::string dir = fs::path(path).parent_path().string();
        // Checked whenever a path is resolved, so a missing directory is reported by name before
        // the parser is tried.
        if (!fs::is_directory(dir)) throw exceptions::BackendIOError(fmt::format("Directory '{}' not found", dir));
      }
      switch (kind) {
        case FileKind::key: {
          const std::string* key = context.host_key(types::to_text(ident.at("id")));
          // A host without a key gets an explicit null, in contrast to the INI branch, where a
          // missing value leaves the attribute out.
          for (const FileMapping* entry : entries)
            object.insert_or_assign(entry->attribute, key ? Value(*key) : Value());
          break;
        }
        case FileKind::ini: {
          const util::IniDocument& document = context.ini(path);
          for (const FileMapping* entry : entries) {
            // Filled from the object rather than the ident, so a placeholder can also use a value
            // that an earlier entry has just loaded.
            std::string section = entry->section.fill(object);
            if (on_client) {
              // Product types are spelled in full in the ident but short in section names.
              // Replacing the 16 characters of "LocalbootProduct" turns
              // "LocalbootProduct_product_states" into "localboot_product_states";
              // "NetbootProduct" has 14.
              if (section.starts_with("LocalbootProduct")) section.replace(0, 16, "localboot");
              if (section.starts_with("NetbootProduct")) section.replace(0, 14, "netboot");
            }
            std::string option = entry->option.fill(object);
            if (!is_folded(option)) option = types::lower_text(option);
            const std::string* stored = document.find_value(section, option);
            if (stored == nullptr) {
              if (on_client) {
                // One missing value of whichever entry sets both defaults. A later entry that
                // finds its stored value overwrites its own attribute again, so the order of the
                // mapping entries affects the outcome here.
                object.insert_or_assign("installationStatus", Value("not_installed"));
                object.insert_or_assign("actionRequest", Value("none"));
              }
              continue;
            }
            const std::string& raw = *stored;
            if (on_client && section.ends_with("_product_states")) {
              // Both states share one option: "not_installed:setup" gives installationStatus
              // "not_installed" and, for the other attribute, "setup". A value without a colon
              // cannot be divided and stops the read with an error that names section, option and
              // file.
              const std::size_t colon = raw.find(':');
              if (colon == std::string::npos) {
                throw exceptions::BackendBadValueError(
                    fmt::format("No ':' found in section '{}' in option '{}' in '{}'", section, option, path));
              }
              const std::string text = unescape_value(raw);
              const std::size_t split = text.find(':');
              object.insert_or_assign(
                  entry->attribute,
                  Value(entry->attribute == "installationStatus" ? text.substr(0, split) : text.substr(split + 1)));
              continue;
            }
            // An empty parent group names none (a group id cannot be empty).
            if (raw.empty() && entry->attribute == "parentGroupId") continue;
            // Mapping entries marked as JSON are decoded, for example to lists; the rest stay text
            // until fromHash builds the object, where "100" for maxBandwidth becomes a number.
            object.insert_or_assign(entry->attribute,
                                    entry->json ? types::json_decode(raw) : Value(unescape_value(raw)));
          }
          break;
        }
        case FileKind::pro: {
          util::PackageControlFile& control = context.control(path);
          if (is_product_class(obj_type)) {
            // The control file replaces the whole object, not just the mapped entries; attributes
            // that were not requested are removed by the later adapt step.
            object = control.getProduct()->to_hash();
            break;
          }
          const ObjectList& items =
              obj_type == "ProductDependency" ? control.getProductDependencies() : control.getProductProperties();
          for (const ObjectPtr& item : items) {
            // The item is found by comparing each ident field as text, so a difference in value
            // type alone does not prevent a match. If no item agrees, the object keeps what it
            // held before.
            const bool agrees = std::all_of(ident.begin(), ident.end(), [&](const auto& entry) {
              return types::to_text(item->get(entry.first)) == types::to_text(entry.second);
            });
            if (agrees) {
              object = item->to_hash();
              break;
            }
          }
          break;
        }
        case FileKind::sw:
        case FileKind::hw:
          break;
      }
    }

    // A stored `type` picks the class of the object the filter is matched against, and plays no
    // part in the final class.
    objects::ObjectPtr provisional;
    // The object for matching is built just when there is a filter. It is complete in the loaded
    // attributes at this point, so the filter can test one that the caller will not receive.
    if (!filter.empty()) {
      provisional = std::make_shared<objects::BaseObject>(cls.fromHash(object));
      if (!object_filter.matches(provisional->to_hash())) return;
    }
    const objects::ObjectClass* final_class = &cls;
    // The class follows from the values and not from a stored type: with [true, false] and both
    // flags false a section marked "type = UnicodeConfig" becomes a BoolConfig. Without possible
    // values the general class stays.
    if (obj_type == "Config" && has_possible_values(object)) {
      final_class = &objects::get_object_type(is_bool_kind(object) ? "BoolConfig" : "UnicodeConfig");
    } else if (obj_type == "ProductProperty" && has_possible_values(object)) {
      final_class = &objects::get_object_type(is_bool_kind(object) ? "BoolProductProperty" : "UnicodeProductProperty");
    } else if (obj_type == "Group") {
      // A group's class follows from the file that holds it, found again through the ident's type.
      final_class = &objects::get_object_type(
          getConfigFile(obj_type, ident, FileKind::ini) == client_groups_file_ ? "HostGroup" : "ProductGroup");
    }
    // Reuses the object built for the filter when nothing has to be cut away and it already has
    // the final class, which saves building it a second time.
    if (attributes.empty() && provisional && &provisional->objectClass() == final_class) {
      out(std::move(provisional));
      return;
    }
    object = adaptObjectHashAttributes(std::move(object), ident, attributes);
    // The stored type must go before fromHash, which would otherwise let it pick the class in
    // place of final_class.
    object.erase("type");
    out(std::make_shared<objects::BaseObject>(final_class->fromHash(object)));
  });
}

// Reads the three host classes one after the other, each with its own context. The configuration
// server turns up in the first two reads, and this method reduces it to one object of the more
// specific class.
ObjectList FileBackend::host_getObjects(const List& attributes, const Map& filter) const {
  ObjectList hosts = read("KelmDepotserver", attributes, filter);
  ObjectList servers = read("KelmConfigserver", attributes, filter);
  if (!servers.empty()) {
    const ObjectPtr& server = servers.front();
    // Replacing in place keeps the server at its sorted position among the depots. The append
    // below covers a filter that let it through as a KelmConfigserver but not as a
    // KelmDepotserver, such as {"type": "KelmConfigserver"}.
    auto same = std::find_if(hosts.begin(), hosts.end(),
                             [&](const ObjectPtr& host) { return host->get("id") == server->get("id"); });
    if (same != hosts.end()) {
      *same = server;
    } else {
      hosts.push_back(server);
    }
  }
  ObjectList clients = read("KelmClient", attributes, filter);
  hosts.insert(hosts.end(), std::make_move_iterator(clients.begin()), std::make_move_iterator(clients.end()));
  return hosts;
}

}  // namespace kelm::legacy::backend
