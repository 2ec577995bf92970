#pragma once
// The front half of every legacy backend that stores management objects. For each of the 21
// object types it offers `<prefix>_insertObject`, `_updateObject`, `_getObjects`, `_getHashes`
// and `_deleteObjects`, which normalise the object, check through the context backend that the
// objects it refers to exist (while the option "additionalReferentialIntegrityChecks" is on),
// validate read filters, and on deletion remove or refuse what depends on the deleted objects.
// They store and read nothing: a subclass runs the same-named C++ operation here first (or calls
// the row of this class's table) and then stores, reads or deletes.
//
// The checks and cascades of every type are one row of data (config_data_types()); the object
// classes come from the registry.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/objects/transport.hpp"
#include "legacy/backend/backend.hpp"

namespace kelm::objects {
class ObjectClass;
}  // namespace kelm::objects

namespace kelm::legacy::backend {

inline constexpr std::int64_t DEFAULT_MAX_LOG_SIZE = 5000000;
inline constexpr std::int64_t DEFAULT_KEEP_ROTATED_LOGS = 0;

// One object type: its operation prefix and class name, in the order of the operations.
struct ConfigDataType {
  std::string_view prefix;
  std::string_view class_name;
};
const std::vector<ConfigDataType>& config_data_types();

class ConfigDataBackend : public Backend {
 public:
  // Named options, compared after lower-casing and removing "_" (besides those of Backend):
  // "audithardwareconfigfile", "audithardwareconfiglocalesdir", "kelmpasswdfile", "depotid" or
  // "serverid", "maxlogsize", "keeprotatedlogs". An empty depot id becomes this host's fully
  // qualified name; a depot id that is no host id is a ValueError.
  explicit ConfigDataBackend(const types::Map& options = {}, BackendLinks links = {});

  const OperationTable& operations() const override;
  std::string_view class_name() const override { return "ConfigDataBackend"; }
  static const OperationTable& config_data_operations();
  // Those of Backend plus "additionalReferentialIntegrityChecks" (true).
  static const types::Map& config_data_option_defaults();

  const std::string& audit_hardware_config_file() const { return audit_hardware_config_file_; }
  const std::string& audit_hardware_config_locales_dir() const { return audit_hardware_config_locales_dir_; }
  const std::string& passwd_file() const { return passwd_file_; }
  std::int64_t max_log_size() const { return max_log_size_; }
  std::int64_t keep_rotated_logs() const { return keep_rotated_logs_; }
  const std::string& depot_id() const { return depot_id_; }
  // The group of the log files: the admin group of the legacy settings.
  const std::string& log_group() const { return log_group_; }

  // {"log": {"size_limit", "keep_rotated", "types"}}.
  types::Map backend_getSystemConfiguration() const;

  // The object operations of one type (`prefix` as in config_data_types()), for subclasses.
  // Insert: forced to the class, defaults set, checks run; the object to store is returned.
  objects::ObjectPtr insert_object(std::string_view prefix, const objects::ObjectValue& object);
  // Update: forced to the class, checks run; the object to store is returned.
  objects::ObjectPtr update_object(std::string_view prefix, const objects::ObjectValue& object);
  // Get: the requested attributes and the filter's keys are validated against the class.
  void check_get_objects(std::string_view prefix, const types::Value& attributes, const types::Map& filter) const;
  // Delete: forced to a list of the class, the cascade run; the objects to delete are returned.
  objects::ObjectList delete_objects(std::string_view prefix, const objects::ObjectValue& objects);

  // BackendBadValueError "Class <class> has no attribute '<attribute>'" for a requested attribute
  // or filter key that the class and its direct sub-classes lack.
  static void testFilterAndAttributes(const objects::ObjectClass& cls, const types::Value& attributes,
                                      const types::Map& filter);

 protected:
  ConfigDataBackend(const types::Map& options, BackendLinks links, const types::Map& option_defaults);
  void set_log_group(std::string group) { log_group_ = std::move(group); }

 private:
  bool integrity_checks() const;
  void run_checks(const objects::BaseObject& object, std::string_view prefix, bool insert);
  void run_cascade(std::string_view prefix, const objects::ObjectList& objects);
  void delete_products(const objects::ObjectList& products);
  void clear_bound_licenses(const objects::BaseObject& host);

  std::string audit_hardware_config_file_ = "/etc/kelm/hwaudit/kelmhwaudit.conf";
  std::string audit_hardware_config_locales_dir_ = "/etc/kelm/hwaudit/locales";
  std::string passwd_file_ = "/etc/kelm/passwd";
  std::int64_t max_log_size_ = DEFAULT_MAX_LOG_SIZE;
  std::int64_t keep_rotated_logs_ = DEFAULT_KEEP_ROTATED_LOGS;
  std::string depot_id_;
  std::string log_group_;
};

}  // namespace kelm::legacy::backend
