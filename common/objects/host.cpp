// Users and hosts: User, Host, KelmClient, KelmDepotserver and KelmConfigserver.

#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/class_specs.hpp"
#include "common/objects/field_setters.hpp"
#include "common/objects/object_log.hpp"
#include "common/utils/host_key.hpp"

namespace kelm::objects {

using types::List;
using types::Value;

namespace {

// Forces the value to a list of strings before removing repeats, so that entries are compared in
// their forced form: admins, users, admins is stored as admins, users.
void set_groups(BaseObject& object, std::size_t field, const Value& value) {
  object.store(field, Value(unique_values(field_value(types::forceStringList(value)).as_list())));
}

// A sequence gives its first member; an empty one is refused.
void set_hardware_address(BaseObject& object, std::size_t field, const Value& value) {
  // Points at either the value itself or its first member; both outlive this call, so nothing is
  // copied.
  const Value* address = &value;
  if (value.is_list()) {
    // This check has to come before front(), which is undefined on an empty list.
    if (value.as_list().empty()) throw exceptions::ValueError("Invalid hardware address: []");
    address = &value.as_list().front();
  }
  object.store(field, Value(types::forceHardwareAddress(*address)));
}

// A refused address is logged and replaced, so that a host with a bad address can still be built
// and stored.
void set_ip_address(BaseObject& object, std::size_t field, const Value& value) {
  // Only ValueError is turned into a log entry; an exception of another kind still leaves the
  // setter.
  try {
    object.store(field, Value(types::forceIPAddress(value)));
  } catch (const exceptions::ValueError& error) {
    // The message reads the object's id, so the id has to be stored before this field; the host
    // classes below list it first.
    object_log::error("Failed to set ip address '" + types::to_text(value) + "' for host " +
                      types::to_text(object.get("id")) + ": " + error.what());
    // An empty text is refused and logged too, but is kept as an empty text; other refused values
    // become null.
    const bool empty_text = value.is_string() && value.as_string().empty();
    object.store(field, empty_text ? Value("") : Value());
  }
}

// A falsy value such as 0 or "" is stored as an empty text. Anything else must be a valid UUID,
// and unlike a bad ip address a bad one throws and leaves the field unchanged.
void set_system_uuid(BaseObject& object, std::size_t field, const Value& value) {
  object.store(field, value.truthy() ? Value(types::forceUUIDString(value)) : Value(""));
}

void set_network_address(BaseObject& object, std::size_t field, const Value& value) {
  try {
    object.store(field, Value(types::forceNetworkAddress(value)));
  } catch (const exceptions::ValueError& error) {
    object_log::error("Failed to set network address '" + types::to_text(value) + "' for depot " +
                      types::to_text(object.get("id")) + ": " + error.what());
    object.store(field, Value());
  }
}

// Passed to the field specs as a function, not as a value, so that each object draws its own key
// when its defaults are set.
Value new_host_key() { return Value(utils::generate_kelm_host_key()); }

// With no forcing function a value is stored as given, so a passwordHash of 5 stays the number 5.
// Fields that need more than a plain conversion attach their own setter to this.
FieldSpec unforced(std::string_view name) { return optional(name, nullptr); }

FieldSpec url(std::string_view name) { return optional(name, force<&types::forceUrl>); }

}  // namespace

// Describes the user and host classes as data: each spec gives names, storage and the fields with
// their forcing and defaults. In this list a base stands before the classes derived from it, as
// Host does before KelmClient. A field without a default stays null after setDefaults.
std::vector<ClassSpec> host_class_specs() {
  std::vector<ClassSpec> specs;
  // lastLogin has no default, so it stays null for a user without a login time, while created is
  // filled with the current time.
  specs.push_back(ClassSpec{
      .name = "User",
      .base = "Entity",
      .backend_method_prefix = "user",
      .storage = StorageSpec{.table = "USER", .id_column = "userId"},
      .foreign_id_attributes = {"userId"},
      .fields =
          {
              required("id", force<&types::forceUserId>),
              optional("created", force<&types::forceKelmTimestamp>).default_through_setter(utc_now),
              optional("lastLogin", force<&types::forceKelmTimestamp>),
              unforced("mfaState").default_direct(Value("inactive")),
              unforced("otpSecret"),
              unforced("passwordHash"),
              unforced("encryptedPassword"),
              unforced("tokenHash"),
              unforced("groups").with_setter(set_groups).default_direct(Value(List{})),
          },
  });
  // Of the host's own fields only inventoryNumber has a default here; the addresses and the
  // systemUUID stay null until they are given.
  specs.push_back(ClassSpec{
      .name = "Host",
      .base = "Object",
      .backend_method_prefix = "host",
      .storage = StorageSpec{.table = "HOST", .id_column = "hostId", .client_id_column = "hostId"},
      .foreign_id_attributes = {"hostId"},
      .fields =
          {
              required("id", force<&types::forceHostId>),
              as_base("description"),
              as_base("notes"),
              unforced("hardwareAddress").with_setter(set_hardware_address),
              unforced("ipAddress").with_setter(set_ip_address),
              optional("inventoryNumber", force<&types::forceString>).default_through_setter(Value("")),
              unforced("systemUUID").with_setter(set_system_uuid),
          },
  });
  // The as_base entries take over a field's inherited definition and fix its place among the new
  // ones, so kelmHostKey follows the id directly. utc_now is handed over as a function, so created
  // and lastSeen get the time at which the defaults are set, not the time at which this table was
  // built.
  specs.push_back(ClassSpec{
      .name = "KelmClient",
      .base = "Host",
      .foreign_id_attributes = {"clientId"},
      .fields =
          {
              as_base("id"),
              optional("kelmHostKey", force<&types::forceKelmHostKey>).default_through_setter(new_host_key),
              as_base("description"),
              as_base("notes"),
              as_base("hardwareAddress"),
              as_base("ipAddress"),
              as_base("inventoryNumber"),
              optional("oneTimePassword", force<&types::forceString>),
              optional("created", force<&types::forceKelmTimestamp>).default_through_setter(utc_now),
              optional("lastSeen", force<&types::forceKelmTimestamp>).default_through_setter(utc_now),
              as_base("systemUUID"),
          },
  });
  // The text form names the master depot only if there is one, and shows isMasterDepot only when
  // it is true, so a plain depot prints just its id.
  specs.push_back(ClassSpec{
      .name = "KelmDepotserver",
      .base = "Host",
      .foreign_id_attributes = {"depotId"},
      .fields =
          {
              as_base("id"),
              optional("kelmHostKey", force<&types::forceKelmHostKey>).default_through_setter(new_host_key),
              url("depotLocalUrl"),
              url("depotRemoteUrl"),
              url("depotWebdavUrl"),
              url("repositoryLocalUrl"),
              url("repositoryRemoteUrl"),
              as_base("description"),
              as_base("notes"),
              as_base("hardwareAddress"),
              as_base("ipAddress"),
              as_base("inventoryNumber"),
              unforced("networkAddress").with_setter(set_network_address),
              optional("maxBandwidth", force<&types::forceInt>),
              optional("isMasterDepot", force<&types::forceBool>).default_through_setter(Value(true)),
              optional("masterDepotId", force<&types::forceHostId>),
              url("workbenchLocalUrl"),
              url("workbenchRemoteUrl"),
              as_base("systemUUID"),
          },
      .text_form =
          std::vector<TextFormField>{
              {"id", ShowWhen::Always}, {"isMasterDepot", ShowWhen::True}, {"masterDepotId", ShowWhen::NotEmpty}},
  });
  // Its setDefaults sets isMasterDepot before the depot's does; the result is the depot's.
  specs.push_back(ClassSpec{
      .name = "KelmConfigserver",
      .base = "KelmDepotserver",
      .foreign_id_attributes = {"serverId"},
      .also_registered_under = {"Host"},
  });
  return specs;
}

}  // namespace kelm::objects
