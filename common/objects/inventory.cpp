// Software and hardware inventory: AuditSoftware, AuditSoftwareOnClient, AuditHardware and
// AuditHardwareOnHost. The hardware classes take their further attributes from the hardware-audit
// configuration (audit_hardware.hpp).

#include "common/objects/audit_hardware.hpp"
#include "common/objects/class_specs.hpp"
#include "common/objects/field_setters.hpp"
#include "common/objects/software_fields.hpp"

namespace kelm::objects {

using types::Value;

namespace {

// The default is the function utc_now, so the time is taken when the defaults are set and not when
// this table is built.
FieldSpec seen(std::string_view name) {
  return optional(name, force<&types::forceKelmTimestamp>).default_through_setter(utc_now);
}

// The default of 1 goes through the setter, so it is forced like a given state.
FieldSpec audit_state() { return optional("state", force<&types::forceAuditState>).default_through_setter(Value(1)); }

// Appends `more` behind `fields`, which keeps the shared ident fields in front. Both vectors are
// the function's own copies, so the elements can be moved out.
std::vector<FieldSpec> with(std::vector<FieldSpec> fields, std::vector<FieldSpec> more) {
  for (auto& field : more) fields.push_back(std::move(field));
  return fields;
}

}  // namespace

// The two software classes start with the same ident fields and add their own behind them. The two
// hardware classes declare only their fixed fields here, leave the storage spec empty and share
// construct_hardware_object as their construction hook.
std::vector<ClassSpec> inventory_class_specs() {
  std::vector<ClassSpec> specs;
  // isOperatingSystem always passes its setter, so it is never null.
  specs.push_back(ClassSpec{
      .name = "AuditSoftware",
      .base = "Entity",
      .backend_method_prefix = "auditSoftware",
      .storage = StorageSpec{.table = "SOFTWARE"},
      .fields = with(software_ident_fields(/*empty_versions=*/false),
                     {
                         optional("windowsSoftwareId", force<&types::forceStringLower>),
                         optional("windowsDisplayName", force<&types::forceString>),
                         optional("windowsDisplayVersion", force<&types::forceString>),
                         optional("installSize", force<&types::forceInt>).default_through_setter(Value(0)),
                         optional("isOperatingSystem", force<&types::forceBool>)
                             .starting_at(Value(false))
                             .given_by_default(Value(false)),
                     }),
  });
  // clientId is required as well and follows the shared ident fields. After setDefaults an unknown
  // usage reads as -1 and kZeroTimestamp rather than null, while licenseKey has no default and may
  // stay null.
  specs.push_back(ClassSpec{
      .name = "AuditSoftwareOnClient",
      .base = "Relationship",
      .backend_method_prefix = "auditSoftwareOnClient",
      .storage = StorageSpec{.table = "SOFTWARE_CONFIG", .client_id_column = "clientId"},
      .fields = with(software_ident_fields(/*empty_versions=*/false),
                     {
                         required("clientId", force<&types::forceHostId>),
                         optional("uninstallString", force<&types::forceString>).default_through_setter(Value("")),
                         optional("binaryName", force<&types::forceString>).default_through_setter(Value("")),
                         seen("firstseen"),
                         seen("lastseen"),
                         audit_state(),
                         optional("usageFrequency", force<&types::forceInt>).default_through_setter(Value(-1)),
                         optional("lastUsed", force<&types::forceKelmTimestamp>)
                             .default_through_setter(Value(kZeroTimestamp)),
                         optional("licenseKey", force<&types::forceString>),
                     }),
  });
  // hardwareClass is the only field fixed here; the text form also names attributes such as
  // vendorId that come from the configuration. The name is always shown, and the other entries
  // only when they are not empty, so an object without those ids still prints briefly.
  specs.push_back(ClassSpec{
      .name = "AuditHardware",
      .base = "Entity",
      .backend_method_prefix = "auditHardware",
      .storage = StorageSpec{},
      .fields = {required("hardwareClass", force<&types::forceString>)},
      .text_form =
          std::vector<TextFormField>{
              {"hardwareClass", ShowWhen::NotEmpty, TextQuote::Plain},
              {"name", ShowWhen::Always, TextQuote::Quoted},
              {"vendorId", ShowWhen::NotEmpty, TextQuote::Quoted},
              {"subsystemVendorId", ShowWhen::NotEmpty, TextQuote::Quoted},
              {"deviceId", ShowWhen::NotEmpty, TextQuote::Quoted},
              {"subsystemDeviceId", ShowWhen::NotEmpty, TextQuote::Quoted},
          },
      .construct = construct_hardware_object,
  });
  // The required order is hardwareClass, then hostId, but the text form puts hostId first. Keep
  // the two orders apart when editing: one lists the fields, the other only affects printing. Both
  // timestamps and the state are filled by setDefaults, as for AuditSoftwareOnClient.
  specs.push_back(ClassSpec{
      .name = "AuditHardwareOnHost",
      .base = "Relationship",
      .backend_method_prefix = "auditHardwareOnHost",
      .storage = StorageSpec{},
      .fields =
          {
              required("hardwareClass", force<&types::forceString>),
              required("hostId", force<&types::forceHostId>),
              seen("firstseen"),
              seen("lastseen"),
              audit_state(),
          },
      .text_form =
          std::vector<TextFormField>{
              {"hostId"},
              {"hardwareClass", ShowWhen::NotEmpty, TextQuote::Plain},
              {"name", ShowWhen::Always, TextQuote::Quoted},
          },
      .construct = construct_hardware_object,
  });
  return specs;
}

}  // namespace kelm::objects
