// Software-licence management: LicenseContract, SoftwareLicense with its four kinds, LicensePool,
// SoftwareLicenseToLicensePool, LicenseOnClient and AuditSoftwareToLicensePool.

#include <algorithm>

#include "common/exceptions/errors.hpp"
#include "common/objects/class_specs.hpp"
#include "common/objects/field_setters.hpp"
#include "common/objects/software_fields.hpp"

namespace kelm::objects {

using types::List;
using types::Value;

namespace {

// An OEM licence belongs to exactly one computer.
void set_oem_max_installations(BaseObject& object, std::size_t field, const Value& value) {
  // Negative input is forced to its absolute value first, so -2 becomes 2 and is refused, while 0
  // and 1 pass. The limit shows when the field is set later: the constructor ignores the given
  // number, so 5 there gives 1 and no error.
  const std::int64_t number = types::forceUnsignedInt(value);
  if (number > 1) {
    throw exceptions::BackendBadValueError("OEM software license max installations can only be set to 1");
  }
  // Storing comes after the check, so a refused value leaves the old one in place. store writes
  // the field directly; set would lead back into this setter.
  object.store(field, Value(number));
}

// Sorted by code point; repeated ids stay.
void set_product_ids(BaseObject& object, std::size_t field, const Value& value) {
  // Forcing lowercases and checks each id, and it has to come before the sort, or capitals would
  // be ordered ahead of small letters. Example: b, A, a is forced to b, a, a and sorted to a, a,
  // b.
  types::StringList ids = types::forceProductIdList(value);
  std::sort(ids.begin(), ids.end());
  object.store(field, field_value(std::move(ids)));
}

// For dates that may stay open. An omitted date is null until setDefaults gives it the zero
// timestamp, and the default takes the same way through the setter as a given value.
FieldSpec timestamp(std::string_view name) {
  return optional(name, force<&types::forceKelmTimestamp>).default_through_setter(Value(kZeroTimestamp));
}

}  // namespace

std::vector<ClassSpec> license_class_specs() {
  std::vector<ClassSpec> specs;
  // utc_now is passed as a function, not called here, so the conclusion date is the time when
  // defaults are set and not the time when this table is built. The zero timestamp is text and
  // counts as not empty, so a defaulted notificationDate does appear in the text form. notes is
  // left out of that form.
  specs.push_back(ClassSpec{
      .name = "LicenseContract",
      .base = "Entity",
      .backend_method_prefix = "licenseContract",
      .storage = StorageSpec{.table = "LICENSE_CONTRACT", .id_column = "licenseContractId"},
      .foreign_id_attributes = {"licenseContractId"},
      .fields =
          {
              required("id", force<&types::forceLicenseContractId>),
              text("description"),
              text("notes"),
              text("partner"),
              optional("conclusionDate", force<&types::forceKelmTimestamp>).default_through_setter(utc_now),
              timestamp("notificationDate"),
              timestamp("expirationDate"),
          },
      .text_form =
          std::vector<TextFormField>{
              {"id"},
              {"description", ShowWhen::NotEmpty},
              {"partner", ShowWhen::NotEmpty},
              {"conclusionDate", ShowWhen::NotEmpty, TextQuote::Plain},
              {"notificationDate", ShowWhen::NotEmpty, TextQuote::Plain},
              {"expirationDate", ShowWhen::NotEmpty, TextQuote::Plain},
          },
  });
  // The two required fields form the ident, for example lic:001;contract-1, so the contract is
  // part of a licence's identity. maxInstallations defaults to 1, but an explicit 0 is kept and
  // counts as empty in the text form. boundToHost has no default and stays null for an unbound
  // licence.
  specs.push_back(ClassSpec{
      .name = "SoftwareLicense",
      .base = "Entity",
      .backend_method_prefix = "softwareLicense",
      .storage = StorageSpec{.table = "SOFTWARE_LICENSE", .id_column = "softwareLicenseId"},
      .foreign_id_attributes = {"softwareLicenseId"},
      .fields =
          {
              required("id", force<&types::forceSoftwareLicenseId>),
              required("licenseContractId", force<&types::forceLicenseContractId>),
              optional("maxInstallations", force<&types::forceUnsignedInt>).default_through_setter(Value(1)),
              optional("boundToHost", force<&types::forceHostId>),
              timestamp("expirationDate"),
          },
      .text_form =
          std::vector<TextFormField>{
              {"id"},
              {"licenseContractId"},
              {"maxInstallations", ShowWhen::NotEmpty, TextQuote::Plain},
              {"boundToHost", ShowWhen::NotEmpty, TextQuote::Plain},
              {"expirationDate", ShowWhen::NotEmpty, TextQuote::Plain},
          },
  });
  // Nothing but name and base is given, so fields, ident, defaults and the method prefix
  // softwareLicense come from the base. A change to SoftwareLicense therefore reaches this kind
  // too.
  specs.push_back(ClassSpec{.name = "RetailSoftwareLicense", .base = "SoftwareLicense"});
  // The constructor takes maxInstallations but always sets 1.
  specs.push_back(ClassSpec{
      .name = "OEMSoftwareLicense",
      .base = "SoftwareLicense",
      .fields =
          {
              as_base("id"),
              as_base("licenseContractId"),
              as_base("maxInstallations").ignoring_given(Value(1)).with_setter(set_oem_max_installations),
              as_base("boundToHost"),
              as_base("expirationDate"),
          },
  });
  specs.push_back(ClassSpec{.name = "VolumeSoftwareLicense", .base = "SoftwareLicense"});
  specs.push_back(ClassSpec{.name = "ConcurrentSoftwareLicense", .base = "SoftwareLicense"});
  // productIds has no force function because its setter does the forcing and the sorting. The
  // empty default list passes through that setter as well. Description and list disappear from the
  // text form while they are empty.
  specs.push_back(ClassSpec{
      .name = "LicensePool",
      .base = "Entity",
      .backend_method_prefix = "licensePool",
      .storage = StorageSpec{.table = "LICENSE_POOL", .id_column = "licensePoolId"},
      .foreign_id_attributes = {"licensePoolId"},
      .fields =
          {
              required("id", force<&types::forceLicensePoolId>),
              text("description"),
              optional("productIds", nullptr).with_setter(set_product_ids).default_through_setter(Value(List{})),
          },
      .text_form =
          std::vector<TextFormField>{
              {"id"}, {"description", ShowWhen::NotEmpty}, {"productIds", ShowWhen::NotEmpty}},
  });

  // With empty versions allowed, a null version becomes empty text here, whereas AuditSoftware
  // turns it into the text none. The version key itself must still be given.
  std::vector<FieldSpec> software_to_pool = software_ident_fields(/*empty_versions=*/true);
  // Appended last, so the pool id ends the ident, as in Office;;sp1;de-DE;x64;p1.
  software_to_pool.push_back(required("licensePoolId", force<&types::forceLicensePoolId>));
  // software_to_pool is moved into the spec and must not be used after this. The name is shown
  // unquoted in every case; the other parts are left out when empty.
  specs.push_back(ClassSpec{
      .name = "AuditSoftwareToLicensePool",
      .base = "Relationship",
      .backend_method_prefix = "auditSoftwareToLicensePool",
      .storage = StorageSpec{.table = "AUDIT_SOFTWARE_TO_LICENSE_POOL"},
      .fields = std::move(software_to_pool),
      .text_form =
          std::vector<TextFormField>{
              {"name", ShowWhen::Always, TextQuote::Plain},
              {"version", ShowWhen::NotEmpty},
              {"subVersion", ShowWhen::NotEmpty},
              {"language", ShowWhen::NotEmpty},
              {"architecture", ShowWhen::NotEmpty},
              {"licensePoolId", ShowWhen::NotEmpty},
          },
  });
  // The text form shows the ident only, never the key.
  specs.push_back(ClassSpec{
      .name = "SoftwareLicenseToLicensePool",
      .base = "Relationship",
      .backend_method_prefix = "softwareLicenseToLicensePool",
      .storage = StorageSpec{.table = "SOFTWARE_LICENSE_TO_LICENSE_POOL"},
      .fields =
          {
              required("softwareLicenseId", force<&types::forceSoftwareLicenseId>),
              required("licensePoolId", force<&types::forceLicensePoolId>),
              text("licenseKey"),
          },
  });
  // The three required ids make the ident, so one licence from one pool can be assigned to many
  // clients. Key and notes are not part of it. As in the class above, no text form is given, which
  // keeps the key out of the printed text.
  specs.push_back(ClassSpec{
      .name = "LicenseOnClient",
      .base = "Relationship",
      .backend_method_prefix = "licenseOnClient",
      .storage = StorageSpec{.table = "LICENSE_ON_CLIENT", .client_id_column = "clientId"},
      .fields =
          {
              required("softwareLicenseId", force<&types::forceSoftwareLicenseId>),
              required("licensePoolId", force<&types::forceLicensePoolId>),
              required("clientId", force<&types::forceHostId>),
              text("licenseKey"),
              text("notes"),
          },
  });
  return specs;
}

}  // namespace kelm::objects
