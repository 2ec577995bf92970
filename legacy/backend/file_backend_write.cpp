// The writes and deletes of the file backend: one writer driven by the mapping table, one remover
// with a branch per class family, and the insert, update and delete operations around them.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/exceptions/errors.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/file_update_lock.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_key_file.hpp"
#include "legacy/util/ini_file.hpp"
#include "legacy/util/product_control_file.hpp"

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

// The sections of the generic writer that come first, in this order.
const std::vector<std::string>& written_section_sequence() {
  // Built once on the first call and returned by reference, so callers share one list that lives
  // as long as the program.
  static const std::vector<std::string> sequence = {"info", "generalconfig", "localboot_product_states",
                                                    "netboot_product_states"};
  return sequence;
}

// The type tests compare exact class names. A class missing here takes no family branch in
// write(), and in remove() it ends in the warning at the bottom.
bool writes_host(std::string_view type) {
  return type == "KelmClient" || type == "KelmDepotserver" || type == "KelmConfigserver";
}
bool writes_config(std::string_view type) { return type == "Config" || type == "UnicodeConfig" || type == "BoolConfig"; }
bool writes_group(std::string_view type) { return type == "Group" || type == "HostGroup" || type == "ProductGroup"; }
// Products live in control files, each with a path of its own, so remove() deletes the whole file
// for these types instead of editing a shared one.
bool writes_product(std::string_view type) {
  return type == "Product" || type == "LocalbootProduct" || type == "NetbootProduct";
}
bool writes_property(std::string_view type) {
  return type == "ProductProperty" || type == "UnicodeProductProperty" || type == "BoolProductProperty";
}

// The ident map of the object with its type, which picks the group file of a plain group.
Map ident_with_type(const BaseObject& object) {
  // getIdent("dict") is copied into a map of its own, so adding the type leaves the object
  // untouched.
  Map ident = object.getIdent("dict").as_map();
  ident.insert_or_assign("type", Value(std::string(object.getType())));
  return ident;
}

std::string text_of(const BaseObject& object, std::string_view attribute) {
  return types::to_text(object.get(attribute));
}

// Whether a section header or an option line with this name reads back as exactly this name,
// here and in the older tools that share the files: those end a section name at its first "]"
// and take an option line with a leading "[" for a section header. Names of plain characters
// always read back; any other is read back through the INI parser.
bool reads_back(const std::string& name, bool section) {
  // These two cases are refused before the parser is asked, because the parser here may accept
  // what the older tools misread: "a]b" as a section, or "[x" as an option.
  if (section ? name.find(']') != std::string::npos : name.starts_with('[')) return false;
  // An empty name is never plain, and testing for that first keeps front() and back() from being
  // called on an empty string.
  const bool plain = !name.empty() && name.front() != ' ' && name.back() != ' ' &&
                     name.find_first_of("=:;#[]\"'\\\n\r\t") == std::string::npos;
  if (plain) return true;
  try {
    // The probe's name is only a label: the text to parse is handed to parse() as lines, and
    // nothing is generated from it.
    util::IniFile probe(Value(std::string("<name check>")), util::kDefaultLockFailTimeout, false);
    const util::IniDocument document =
        section ? probe.parse({"[" + name + "]"}) : probe.parse({"[s]", name + " = 1"});
    // The whole section list is compared, so a name that splits into several sections, or comes
    // back altered, fails as well.
    if (section) return document.sections() == std::vector<std::string>{name};
    const std::vector<std::string> options = document.sections() == std::vector<std::string>{"s"}
                                                 ? document.options("s")
                                                 : std::vector<std::string>{};
    // Option names come back in lower case, hence the comparison with the lowered name. The value
    // must still be "1": for the name "a=b" the line is "a=b = 1", and a split at the first "="
    // would give option "a" with value "b = 1", which fails here.
    return options.size() == 1 && options.front() == types::lower_text(name) && document.get("s", name) == "1";
  } catch (const std::exception&) {
    // A name the parser rejects counts as one that does not read back, so write() reports it as a
    // bad value instead of passing on a parser error.
    return false;
  }
}

// The stored text of a value: JSON text, an escaped text, or the plain text form.
std::string stored_text(const Value& value, bool json) {
  // The JSON choice comes first, so a string under a JSON mapping is stored as JSON text and not
  // through escape_value().
  if (json) return types::json_encode(value);
  if (value.is_string()) return escape_value(value.as_string());
  return types::to_text(value);
}

util::IniDocument parse_ini_file(util::IniFile& file, const std::string& path) {
  // A missing file is an error here and not an empty document. An insert touches its file
  // beforehand, so in write() this stops only updates.
  if (!fs::exists(path)) {
    throw fs::filesystem_error("No such file or directory", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return file.parse();
}

// The host file of each state object, in the order first seen, with the objects it holds.
template <typename Resolve>
std::vector<std::pair<std::string, std::vector<const BaseObject*>>> by_file(const ObjectList& objects,
                                                                            Resolve resolve) {
  // A vector of pairs keeps the order of first sight, which a map keyed by path would lose. The
  // raw pointers borrow from the object list, which must outlive the result.
  std::vector<std::pair<std::string, std::vector<const BaseObject*>>> files;
  for (const ObjectPtr& object : objects) {
    std::string path = resolve(*object);
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& file) { return file.first == path; });
    // The path is moved only after the search that compares against it, and insert() returns the
    // new entry, so the push below serves both cases.
    if (it == files.end()) it = files.insert(files.end(), {std::move(path), {}});
    it->second.push_back(object.get());
  }
  return files;
}

}  // namespace

// Stores one object in every kind of file its mapping names. With create set, the old entry is
// cleared or replaced first where the class calls for it; without it, null attributes mean "leave
// as stored". Each kind is locked, read, changed and generated within its own pass of the loop, so
// the lock is released before the next kind starts.
void FileBackend::write(const ObjectPtr& object, bool create) const {
  const std::string type(object->getType());
  // Only host types fill this in; it stays empty for all others, and later code tests for that.
  const std::string id = writes_host(type) ? text_of(*object, "id") : std::string();
  if (type == "KelmConfigserver" && id != server_id_) {
    throw exceptions::BackendUnaccomplishableError(
        fmt::format("Filebackend can only handle this config server '{}', not '{}'", server_id_, id));
  }
  const std::vector<FileMapping>* mappings = file_mappings(type);
  if (mappings == nullptr) {
    throw exceptions::BackendUnaccomplishableError(fmt::format("Mapping not found for object type '{}'", type));
  }
  const Map hash = object->to_hash();
  const Map ident = ident_with_type(*object);
  const bool on_client = type == "ProductOnClient";
  const bool membership = type == "ObjectToGroup";

  // Many attributes map to the same kind of file. Collecting each kind once, in table order, means
  // a file is read and written a single time per object.
  std::vector<FileKind> kinds;
  for (const FileMapping& entry : *mappings) {
    if (std::find(kinds.begin(), kinds.end(), entry.kind) == kinds.end()) kinds.push_back(entry.kind);
  }
  // An exact attribute entry wins over the "*" entry wherever the two stand in the table. A null
  // result means the attribute is not stored at all.
  const auto entry_of = [&](std::string_view attribute) -> const FileMapping* {
    const FileMapping* any = nullptr;
    for (const FileMapping& entry : *mappings) {
      if (entry.attribute == attribute) return &entry;
      if (entry.attribute == "*" && any == nullptr) any = &entry;
    }
    return any;
  };
  // The section text is filled from the object's own attributes. For a client state the class name
  // at its start is then swapped for the short form: "LocalbootProduct" has 16 characters, so
  // "LocalbootProduct_product_states" becomes "localboot_product_states", a name the written
  // section order knows.
  const auto section_of = [&](const FileMapping& entry) {
    std::string section = entry.section.fill(hash);
    if (on_client) {
      if (section.starts_with("LocalbootProduct")) section.replace(0, 16, "localboot");
      if (section.starts_with("NetbootProduct")) section.replace(0, 14, "netboot");
    }
    return section;
  };

  for (const FileKind kind : kinds) {
    if (kind == FileKind::key) {
      const Value& key = object->get("kelmHostKey");
      // An update without a key leaves the key file alone, while an insert goes on even when the
      // key is null.
      if (!create && key.is_null()) continue;
      const std::string path = getConfigFile(type, ident, kind);
      // Taken before the file is created or read and held until it is generated, so the read and
      // the write form one step for others using this lock.
      const FileUpdateLock update(path);
      if (!fs::exists(path)) touch(path);
      util::HostKeyFile file{Value(path)};
      file.setKelmHostKey(Value(id), key);
      // The log filter learns the key as soon as it is known here; a null key has no text to hide.
      if (key.is_string()) logging::secret_filter().add_secrets({key.as_string()});
      file.generate();
      continue;
    }

    if (kind == FileKind::ini) {
      // Every name the object fills in must read back as itself, before any file changes.
      for (const auto& [attribute, value] : hash) {
        // These skips mirror those of the writing loop below. If one loop changes, the other must
        // follow, or names get written without having been checked.
        if (!create && value.is_null()) continue;
        const FileMapping* entry = entry_of(attribute);
        if (entry == nullptr || entry->kind != FileKind::ini) continue;
        // When the table fixes both section and option, nothing from the object enters the names
        // and there is nothing to check.
        if (entry->section.attribute.empty() && entry->option.attribute.empty()) continue;
        const std::string section = section_of(*entry);
        const std::string option = entry->option.fill(hash);
        if (!reads_back(section, true) || !reads_back(option, false)) {
          // The message names the section if that is what fails, and otherwise the option.
          throw exceptions::BackendBadValueError(fmt::format(
              "{} '{}' cannot be stored: '{}' does not read back as an INI {}", type, object->getIdent(),
              reads_back(section, true) ? option : section, reads_back(section, true) ? "key" : "section"));
        }
      }

      const std::string path = getConfigFile(type, ident, kind);
      const FileUpdateLock update(path);
      if (create) {
        // Only a client without a file starts from a template: its own "<id>.ini" if there is one,
        // otherwise "pcproto.ini". An existing file is kept, along with whatever sections the
        // insert does not clear.
        if (type == "KelmClient" && !fs::exists(path)) {
          const fs::path own_template = fs::path(templates_dir_) / (id + ".ini");
          fs::copy_file(fs::exists(own_template) ? own_template : fs::path(templates_dir_) / "pcproto.ini", path);
        }
        // Makes sure the file exists, since parse_ini_file() throws when it does not.
        touch(path);
      }
      util::IniFile file(Value(path), util::kDefaultLockFailTimeout, false);
      util::IniDocument document = parse_ini_file(file, path);

      if (create) {
        if (writes_host(type)) {
          // Host data from an earlier entry or from the copied template goes, so attributes that
          // are null in the new object leave no old values behind. Other sections, such as product
          // states, stay.
          for (std::string_view section : {"info", "depotserver", "depotshare", "repository"}) {
            document.removeSection(section);
          }
        } else if (writes_config(type)) {
          // The id set at the top is empty for a config, so the section name is read from the
          // object here.
          document.removeSection(id.empty() ? text_of(*object, "id") : id);
        } else if (writes_group(type)) {
          const std::string section = text_of(*object, "id");
          if (document.hasSection(section)) {
            // Members are stored as options of the same section, so only the group's own
            // attributes are dropped. Removing the whole section would lose the membership.
            for (std::string_view option : {"description", "parentgroupid", "notes"}) {
              document.removeOption(section, option);
            }
          }
        } else if (type == "ProductOnDepot" || on_client) {
          // For product "foo" this drops "foo-state". The status and request of a client state
          // live in a different section and are merged below.
          document.removeSection(text_of(*object, "productId") + "-state");
        }
      }

      for (const auto& [attribute, value] : hash) {
        if (!create && value.is_null()) continue;
        const FileMapping* entry = entry_of(attribute);
        if (entry == nullptr || entry->kind != FileKind::ini) continue;
        const std::string section = section_of(*entry);
        const std::string option = entry->option.fill(hash);
        // Both attributes share one option, written as "status:request", so each is merged into
        // what is stored. With "installed:setup" on file, an actionRequest of "none" gives
        // "installed:none". An insert with both set passes here twice, the second pass keeping the
        // half the first one wrote.
        if (on_client && (attribute == "installationStatus" || attribute == "actionRequest")) {
          std::string status = "not_installed";
          std::string request = "none";
          if (document.hasSection(section) && document.hasOption(section, option)) {
            const std::string stored = document.get(section, option);
            const std::size_t colon = stored.find(':');
            // A stored value without a colon is taken as the status alone, and the request keeps
            // its default of "none".
            if (colon == std::string::npos) {
              status = stored;
            } else {
              status = stored.substr(0, colon);
              request = stored.substr(colon + 1);
            }
          }
          // A null can get here only on insert; it leaves that half as stored, or at its default.
          if (!value.is_null()) (attribute == "installationStatus" ? status : request) = types::to_text(value);
          if (!document.hasSection(section)) document.addSection(section);
          document.set(section, option, status + ":" + request);
          continue;
        }
        // A membership is the mere presence of the option, so the attribute's value does not
        // matter and "1" is always written.
        if (membership) {
          if (!document.hasSection(section)) document.addSection(section);
          document.set(section, option, "1");
          continue;
        }
        // Nulls still present at this point come from an insert; they are left out instead of
        // being stored as text.
        if (value.is_null()) continue;
        if (!document.hasSection(section)) document.addSection(section);
        document.set(section, option, stored_text(value, entry->json));
      }
      // Has to be set before generate(), which writes the document out.
      file.setSectionSequence(written_section_sequence());
      file.generate(std::move(document));
      continue;
    }

    if (kind == FileKind::pro) {
      const std::string path = getConfigFile(type, ident, kind);
      const FileUpdateLock update(path);
      if (!fs::exists(path)) touch(path);
      util::PackageControlFile file{Value(path)};
      if (writes_product(type)) {
        if (create) {
          file.setProduct(ObjectValue(object));
        } else {
          // An update lays the non-null attributes over the stored product, so whatever the caller
          // left null keeps its stored value.
          Map merged = file.getProduct()->to_hash();
          for (const auto& [attribute, value] : hash) {
            if (!value.is_null()) merged.insert_or_assign(attribute, value);
          }
          file.setProduct(ObjectValue(std::make_shared<BaseObject>(object->objectClass().fromHash(merged))));
        }
        // An update read the file and keeps its dependencies and properties; an insert never
        // reads it and writes the product alone.
        file.generate();
        continue;
      }
      const bool dependency = type == "ProductDependency";
      ObjectList items = dependency ? file.getProductDependencies() : file.getProductProperties();
      // Entries are matched by ident, which decides whether the object replaces, merges with or
      // joins the list.
      const std::string wanted = object->getIdent();
      auto found = std::find_if(items.begin(), items.end(),
                                [&](const ObjectPtr& item) { return item->getIdent() == wanted; });
      // A control file holds text and boolean properties only. A property of the plain class
      // has the attributes of a text property and is stored as one; an update with it keeps the
      // class of the stored property.
      const bool plain_property = type == "ProductProperty";
      ObjectPtr stored = object;
      if (plain_property) {
        Map attributes = hash;
        // The type entry still names the plain class, so it is dropped before the object is built
        // as a text property.
        attributes.erase("type");
        stored = std::make_shared<BaseObject>(objects::get_object_type("UnicodeProductProperty").fromHash(attributes));
      }
      // Without a match the object is appended, on update as well as on insert. With a match, an
      // insert replaces the entry whole and an update merges into it.
      if (found == items.end()) {
        items.push_back(stored);
      } else if (create) {
        *found = stored;
      } else {
        Map merged = (*found)->to_hash();
        for (const auto& [attribute, value] : hash) {
          if (!value.is_null()) merged.insert_or_assign(attribute, value);
        }
        // The class is chosen on the next line; a type carried over from either map could
        // contradict it.
        merged.erase("type");
        const objects::ObjectClass& cls = plain_property ? (*found)->objectClass() : object->objectClass();
        *found = std::make_shared<BaseObject>(cls.fromHash(merged));
      }
      if (dependency) {
        file.setProductDependencies(ObjectValue(items));
      } else {
        file.setProductProperties(ObjectValue(items));
      }
      file.generate();
    }
  }
}

// Takes stored objects out of their files. The branch is chosen by the first object's type alone,
// so a list must hold objects of one family.
void FileBackend::remove(const ObjectList& objects) const {
  if (objects.empty()) return;
  auto& log = util::general_logger();
  const std::string type(objects.front()->getType());
  const auto deleting = [&](const BaseObject& object) {
    log.debug("Deleting {}: '{}'", object.getType(), object.getIdent());
  };
  // Runs one locked cycle of read, change and write. If the file is missing or the change throws,
  // generate() is not reached and the file stays as it was; a change that finds nothing to remove
  // still leads to a rewrite.
  const auto rewrite = [](const std::string& path, const auto& change) {
    const FileUpdateLock update(path);
    util::IniFile file(Value(path), util::kDefaultLockFailTimeout, false);
    util::IniDocument document = parse_ini_file(file, path);
    change(document);
    file.generate(std::move(document));
  };
  const auto state_file = [&](const BaseObject& object) {
    return getConfigFile(object.getType(), ident_with_type(object), FileKind::ini);
  };

  if (writes_host(type)) {
    // One lock covers the whole list, because the key file is parsed once, loses its keys in
    // memory and is generated once at the end.
    const FileUpdateLock update(host_key_file_);
    util::HostKeyFile keys{Value(host_key_file_)};
    keys.parse();
    bool deleted = false;
    for (const ObjectPtr& host : objects) {
      const std::string id = text_of(*host, "id");
      // The server's own entry is skipped and the rest of the list is still processed.
      if (id == server_id_) {
        log.warning("Cannot delete {} '{}', ignored.", host->getType(), id);
        continue;
      }
      deleting(*host);
      keys.deleteKelmHostKey(Value(id));
      deleted = true;
      const std::string path = getConfigFile(host->getType(), ident_with_type(*host), FileKind::ini);
      if (fs::exists(path)) fs::remove(path);
    }
    // If every host was skipped, the key file is not rewritten.
    if (deleted) keys.generate();
  } else if (writes_config(type)) {
    rewrite(config_file_, [&](util::IniDocument& document) {
      for (const ObjectPtr& config : objects) {
        deleting(*config);
        document.removeSection(text_of(*config, "id"));
      }
    });
  } else if (type == "ConfigState" || type == "ProductOnDepot" || type == "ProductOnClient") {
    // States that share a host file are removed in a single rewrite, not one per state.
    for (const auto& [path, held] : by_file(objects, state_file)) {
      rewrite(path, [&](util::IniDocument& document) {
        for (const BaseObject* state : held) {
          deleting(*state);
          if (type == "ConfigState") {
            // A config state is one option named after the config id, so only that option goes and
            // the other states in the section remain.
            if (document.hasSection("generalconfig")) document.removeOption("generalconfig", text_of(*state, "configId"));
          } else {
            document.removeSection(text_of(*state, "productId") + "-state");
          }
        }
      });
    }
  } else if (type == "ProductPropertyState") {
    for (const ObjectPtr& state : objects) {
      rewrite(state_file(*state), [&](util::IniDocument& document) {
        deleting(*state);
        const std::string section = text_of(*state, "productId") + "-install";
        // This returns from the change only; rewrite() still generates the file.
        if (!document.hasSection(section)) return;
        document.removeOption(section, text_of(*state, "propertyId"));
        // Once its last property is gone the section goes too, so no empty "foo-install" header
        // stays behind.
        if (document.options(section).empty()) document.removeSection(section);
      });
    }
  } else if (writes_product(type)) {
    for (const ObjectPtr& product : objects) {
      const std::string path = getConfigFile(product->getType(), ident_with_type(*product), FileKind::pro);
      deleting(*product);
      if (fs::exists(path)) fs::remove(path);
    }
  } else if (writes_property(type) || type == "ProductDependency") {
    const bool dependency = type == "ProductDependency";
    const auto control_file = [&](const BaseObject& item) {
      return getConfigFile(item.getType(), ident_with_type(item), FileKind::pro);
    };
    for (const auto& [path, held] : by_file(objects, control_file)) {
      const FileUpdateLock update(path);
      util::PackageControlFile file{Value(path)};
      ObjectList items = dependency ? file.getProductDependencies() : file.getProductProperties();
      // The list is filtered by ident, and the log line comes from inside the match, so only
      // entries really found are reported. Idents that are not in the file are passed over
      // silently.
      std::erase_if(items, [&](const ObjectPtr& item) {
        const std::string ident = item->getIdent();
        return std::any_of(held.begin(), held.end(), [&](const BaseObject* gone) {
          if (gone->getIdent() != ident) return false;
          deleting(*gone);
          return true;
        });
      });
      if (dependency) {
        file.setProductDependencies(ObjectValue(items));
      } else {
        file.setProductProperties(ObjectValue(items));
      }
      file.generate();
    }
  } else if (writes_group(type) || type == "ObjectToGroup") {
    // Both group files are visited, and each pass picks the objects belonging to its file.
    // Memberships are sorted by their own groupType, so one list may mix product and host groups.
    for (const std::string_view group_type : {"ProductGroup", "HostGroup"}) {
      rewrite(group_type == "HostGroup" ? client_groups_file_ : product_groups_file_,
              [&](util::IniDocument& document) {
                for (const ObjectPtr& object : objects) {
                  if (object->getType() == "ObjectToGroup") {
                    const std::string of_type = text_of(*object, "groupType");
                    // Tested before the skip below, so the first pass already meets a bad group
                    // type anywhere in the list and throws before either file is generated.
                    if (of_type != "ProductGroup" && of_type != "HostGroup") {
                      throw exceptions::BackendBadValueError(fmt::format("Unhandled group type '{}'", of_type));
                    }
                    if (of_type != group_type) continue;
                    deleting(*object);
                    const std::string section = text_of(*object, "groupId");
                    // Only the member's option is removed; the group's section stays even when no
                    // members are left.
                    if (document.hasSection(section)) document.removeOption(section, text_of(*object, "objectId"));
                  } else if (object->getType() == group_type) {
                    deleting(*object);
                    document.removeSection(text_of(*object, "id"));
                  }
                }
              });
    }
  } else {
    // An unknown class is logged and not thrown, and only the first object of the list is shown.
    log.warning("_delete(): unhandled objType: '{}' object: {}", type, objects.front()->repr());
  }
}

// Builds an insert, an update and a delete operation for each prefix, such as "host_insertObject".
// The handlers capture the prefix by value because they run long after the loop variable is gone.
std::vector<Operation> FileBackend::write_operations() {
  std::vector<Operation> own;
  for (const std::string_view prefix_view :
       {"host", "config", "configState", "product", "productProperty", "productDependency", "productOnDepot",
        "productOnClient", "productPropertyState", "group", "objectToGroup"}) {
    const std::string prefix(prefix_view);
    own.push_back({{prefix + "_insertObject", {{"obj"}}},
                   handler_of<FileBackend>([prefix](FileBackend& backend, types::BoundValues& args) -> ObjectValue {
                     // insert_object() runs first and yields the object that is then written; if
                     // it throws, no file is touched.
                     const ObjectPtr object = backend.insert_object(prefix, args[0]);
                     util::general_logger().debug("Inserting {}: '{}'", prefix, object->getIdent());
                     backend.write(object, true);
                     return Value();
                   })});
    own.push_back({{prefix + "_updateObject", {{"obj"}}},
                   handler_of<FileBackend>([prefix](FileBackend& backend, types::BoundValues& args) -> ObjectValue {
                     const ObjectPtr object = backend.update_object(prefix, args[0]);
                     util::general_logger().debug("Updating {}: '{}'", prefix, object->getIdent());
                     // Passing false makes write() treat null attributes as unchanged.
                     backend.write(object, false);
                     return Value();
                   })});
    own.push_back({{prefix + "_deleteObjects", {{"objs"}}},
                   handler_of<FileBackend>([prefix](FileBackend& backend, types::BoundValues& args) -> ObjectValue {
                     if (prefix != "host") {
                       // delete_objects() settles which objects go, and remove() then takes that
                       // list out of the files.
                       backend.remove(backend.delete_objects(prefix, args[0]));
                       return Value();
                     }
                     // The configuration server is never deleted here, so it is left out before
                     // the cascade takes away what belongs to it.
                     ObjectList hosts = objects::forceObjectClassList(args[0], objects::get_object_type("Host"));
                     // remove() also skips this host, but by then delete_objects() would already
                     // have run for it, so the filter has to come first.
                     std::erase_if(hosts, [&](const ObjectPtr& host) {
                       if (text_of(*host, "id") != backend.server_id()) return false;
                       util::general_logger().warning("Cannot delete {} '{}', ignored.", host->getType(),
                                                      backend.server_id());
                       return true;
                     });
                     backend.remove(backend.delete_objects(prefix, ObjectValue(hosts)));
                     return Value();
                   })});
  }
  return own;
}

}  // namespace kelm::legacy::backend
