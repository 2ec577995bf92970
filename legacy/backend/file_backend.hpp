#pragma once
// The file backend: every management object of a file-based installation in plain text files
// below one base directory (default "/var/lib/kelm/config"):
//
//   config.ini                      configs, one section per config id
//   clients/<clientId>.ini          a client, its config states, product states, property states
//   depots/<depotId>.ini            a depot server (the one named like the server id is also the
//                                   configuration server) with its states
//   products/<id>_<version>-<package version>.localboot|.netboot   product control files
//   clientgroups.ini, productgroups.ini                             groups and their members
//   audit/, templates/pcproto.ini   inventory files and the template of a new client file
//
// and the host keys in the host-key file (default "/etc/kelm/pckeys"). Which attribute lives in
// which file, section and key is one constant table per object class (file_mappings()), which
// drives the reads; a writer takes its files, sections and keys from the same entries.
//
// Each get operation first runs the config-data backend's checks of the same name, then
// enumerates the idents of the objects the tree holds and builds one object per ident from the
// files that hold its attributes. Within one read each file is parsed at most once, and the
// files of hosts one after the other, so that reading every state of every client holds one
// client file at a time.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/base_object.hpp"
#include "legacy/backend/config_data_backend.hpp"

namespace kelm::legacy::util {
class IniDocument;
}  // namespace kelm::legacy::util

namespace kelm::legacy::backend {

// The kinds of file an attribute can live in: the host-key file, an INI file, a product control
// file, and the software and hardware audit files.
enum class FileKind { key, ini, pro, sw, hw };
std::string_view file_kind_name(FileKind kind);
// ValueError for a name that is none of "key", "ini", "pro", "sw", "hw".
FileKind file_kind_of(std::string_view name);

// A section or key name with at most one placeholder "<attribute>", split once when the table is
// built: the filled text is `prefix`, the object's attribute value, `suffix`.
struct PlaceholderText {
  std::string text;
  std::string prefix;
  std::string attribute;  // empty: no placeholder
  std::string suffix;

  explicit PlaceholderText(std::string_view text = {});
  // The text with the attribute's value of `object` in place of the placeholder (its text form;
  // an absent attribute gives "None").
  std::string fill(const types::Map& object) const;
};

// Where one attribute of a class is kept. `attribute` "*" stands for all attributes (the whole
// control file, or a group member whose key and section both come from placeholders).
struct FileMapping {
  std::string attribute;
  FileKind kind;
  PlaceholderText section = PlaceholderText();
  PlaceholderText option = PlaceholderText();
  // The value is JSON text rather than escaped text.
  bool json = false;
};

// The entries of an object class in table order, or nullptr for a class without any (the audit
// classes, the licence classes, users).
const std::vector<FileMapping>* file_mappings(std::string_view class_name);

// Text values of INI files: line feeds as backslash "n", ";" and "#" behind a backslash, "%" as
// "%%"; a backslash itself is not escaped. Unescaping undoes the four in the same order.
std::string escape_value(std::string_view text);
std::string unescape_value(std::string_view text);

// The number after the last "_" of an audit section name, if it is one; the next software
// section number (one above the highest) and the lowest hardware number not in use (ValueError
// for a section without a number).
std::optional<long> audit_section_number(std::string_view section);
long next_software_number(const std::vector<std::string>& sections);
long lowest_free_hardware_number(const std::vector<std::string>& sections);

// Product control file names: "<productId>_<productVersion>-<packageVersion>.<local|net>boot".
// The groups are the product id, the product version, the package version and "local" or "net".
bool match_product_file_name(std::string_view name, std::string (&parts)[4]);

class FileBackend : public ConfigDataBackend {
 public:
  // The id of the configuration server; asked once, during construction.
  using HostIdLookup = std::function<std::string()>;

  // Named options, compared after lower-casing: "basedir", "hostkeyfile", "fileusername" and
  // "filegroupname"; all of them go on to the config-data backend too, whose depot id is the
  // server id unless the options name one. Without a lookup the server id is this host's fully
  // qualified name (util::getfqdn). ValueError "Unknown user '<name>'" / "Unknown group
  // '<name>'" when the owner or group of the files does not exist.
  explicit FileBackend(const types::Map& options = {}, HostIdLookup host_id_lookup = nullptr, BackendLinks links = {});

  const OperationTable& operations() const override;
  std::string_view class_name() const override { return "FileBackend"; }
  static const OperationTable& file_operations();

  const std::string& base_dir() const { return base_dir_; }
  const std::string& host_key_file() const { return host_key_file_; }
  const std::string& clients_dir() const { return clients_dir_; }
  const std::string& depots_dir() const { return depots_dir_; }
  const std::string& products_dir() const { return products_dir_; }
  const std::string& audit_dir() const { return audit_dir_; }
  const std::string& templates_dir() const { return templates_dir_; }
  const std::string& config_file() const { return config_file_; }
  const std::string& client_groups_file() const { return client_groups_file_; }
  const std::string& product_groups_file() const { return product_groups_file_; }
  const std::string& server_id() const { return server_id_; }
  const std::string& file_user() const { return file_user_; }
  const std::string& file_group() const { return file_group_; }
  uid_t file_uid() const { return file_uid_; }
  gid_t file_gid() const { return file_gid_; }

  // Creates the directories and empty files of the tree that are missing and sets the rights of
  // all of them; removes the tree, the host-key file included.
  void backend_createBase() const;
  void backend_deleteBase() const;

  // The path of the file of `kind` that holds the object of class `obj_type` with the ident map
  // `ident`. BackendUnaccomplishableError for a group type that is neither group class;
  // BackendError "No config-file returned! ..." when no file holds such objects; BackendIOError
  // "... needs existing file ..." for the state classes when their host's file is missing.
  std::string getConfigFile(std::string_view obj_type, const types::Map& ident, FileKind kind) const;

  // Mode 0660 for a file, 0770 for a directory; owner and group when running as root, else the
  // group only. Failures are logged, never raised.
  void setRights(const std::string& path) const;
  // One directory level, then its rights.
  void mkdir(const std::string& path) const;
  // An empty file when there is none, then its rights.
  void touch(const std::string& path) const;

  // The idents of the objects of `obj_type` the tree holds that match the filter on their own keys.
  std::vector<types::Map> getIdents(std::string_view obj_type, const types::Map& filter) const;
  // The objects of `obj_type` that match the filter, with the requested attributes (all when the
  // list is empty) and the ident's.
  objects::ObjectList read(std::string_view obj_type, const types::List& attributes, const types::Map& filter) const;
  // Depot servers (the configuration server in its depot's place), then clients.
  objects::ObjectList host_getObjects(const types::List& attributes, const types::Map& filter) const;

  // Stores the object through the mapping table: `create` replaces what the object replaces
  // (its host sections, its config or state section, its control file), an update overlays the
  // object's non-null attributes on what is stored. Every INI file is rewritten whole.
  // BackendBadValueError for a section or key name that would not read back as itself.
  void write(const objects::ObjectPtr& object, bool create) const;
  // Removes the objects (all of the class of the first one) from their files.
  void remove(const objects::ObjectList& objects) const;
  // The insert, update and delete operations of the classes in the mapping table.
  static std::vector<Operation> write_operations();

  // The inventory classes: software in ".sw", hardware in ".hw" files of the audit directory.
  // A software insert replaces the section of the same software (name, version, sub-version,
  // language, architecture) or adds one numbered above the highest; an update changes the
  // first agreeing section (BackendMissingDataError without one). Hardware matches on every
  // stored key but the seen times and the state; a new device takes the lowest free number.
  enum class HardwareChange { insert, update, remove };
  void insert_software(const objects::ObjectPtr& object) const;
  void update_software(const objects::ObjectPtr& object) const;
  void delete_software(const objects::ObjectList& objects) const;
  objects::ObjectList get_software(bool catalogue, const types::Map& filter) const;
  void write_hardware(const objects::ObjectList& objects, HardwareChange change) const;
  objects::ObjectList get_hardware(bool catalogue, const types::Map& filter) const;
  // The host ids of the ".sw" (software) or ".hw" files, matched against the filter's
  // "clientId" or "hostId".
  std::vector<std::string> audit_host_ids(bool software, const types::Map& filter) const;
  static std::vector<Operation> audit_operations();

  // With requested attributes: the map without the keys that are neither requested nor in the
  // ident.
  static types::Map adaptObjectHashAttributes(types::Map object_hash, const types::Map& ident,
                                              const types::List& attributes);

 private:
  FileBackend(const types::Map& options, std::string server_id, BackendLinks links);

  class ReadContext;
  using IdentSink = std::function<void(types::Map ident)>;
  // Calls `sink` with each ident, file by file, through the context's parsed files.
  void for_each_ident(std::string_view obj_type, const types::Map& filter, ReadContext& context,
                      const IdentSink& sink) const;
  void host_idents(std::string_view obj_type, const types::Map& filter, ReadContext& context,
                   const IdentSink& sink) const;
  void product_idents(std::string_view obj_type, const types::Map& filter, ReadContext& context,
                      const IdentSink& sink) const;
  void state_idents(std::string_view obj_type, const types::Map& filter, ReadContext& context,
                    const IdentSink& sink) const;
  void group_idents(std::string_view obj_type, const types::Map& filter, ReadContext& context,
                    const IdentSink& sink) const;
  void change_hardware(util::IniDocument& document, const std::string& path, const objects::BaseObject& object,
                       HardwareChange change) const;
  void audit_idents(std::string_view obj_type, const types::Map& filter, const IdentSink& sink) const;
  void read_into(std::string_view obj_type, const types::List& attributes, const types::Map& filter,
                 const std::function<void(objects::ObjectPtr)>& out) const;

  std::string base_dir_;
  std::string host_key_file_;
  std::string clients_dir_;
  std::string depots_dir_;
  std::string products_dir_;
  std::string audit_dir_;
  std::string templates_dir_;
  std::string config_file_;
  std::string client_groups_file_;
  std::string product_groups_file_;
  std::string file_user_;
  std::string file_group_;
  uid_t file_uid_ = 0;
  gid_t file_gid_ = 0;
  std::string server_id_;
};

}  // namespace kelm::legacy::backend
