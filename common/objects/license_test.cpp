// Software-licence management objects.

#include <gtest/gtest.h>

#include <string>

#include "common/exceptions/errors.hpp"
#include "common/objects/objects_test_util.hpp"
#include "common/utils/timestamp.hpp"

namespace kelm::objects {
namespace {

using testing::make;
using types::List;
using types::Map;
using types::Value;

// The smallest valid licence: just the two required fields, with capitals that forcing must lower.
// Entries in extra replace or add to them.
Map license(Map extra = {}) {
  Map args{{"id", "Lic:001"}, {"licenseContractId", "Contract-1"}};
  for (auto& [key, value] : extra) args.insert_or_assign(key, value);
  return args;
}

using testing::value_error_of;

TEST(SoftwareLicense, KindsShareFieldsIdentAndDefaults) {
  for (const char* type :
       {"SoftwareLicense", "RetailSoftwareLicense", "VolumeSoftwareLicense", "ConcurrentSoftwareLicense"}) {
    // The sign is dropped, not rejected: -3 is stored as 3.
    BaseObject lic = make(type, license({{"maxInstallations", -3}}));
    EXPECT_EQ(lic.get("id"), Value("lic:001")) << type;
    EXPECT_EQ(lic.get("maxInstallations"), Value(3)) << type;
    EXPECT_EQ(lic.getIdent(), "lic:001;contract-1") << type;
    EXPECT_EQ(lic.getBackendMethodPrefix(), "softwareLicense") << type;

    // A second object is needed because setDefaults fills null fields, and lic already has a
    // maxInstallations.
    BaseObject bare = make(type, license());
    bare.setDefaults();
    EXPECT_EQ(bare.get("maxInstallations"), Value(1)) << type;
    EXPECT_EQ(bare.get("expirationDate"), Value("0000-00-00 00:00:00")) << type;
    EXPECT_TRUE(bare.get("boundToHost").is_null()) << type;
  }
  // The same id under two contracts: two licences.
  EXPECT_FALSE(make("SoftwareLicense", license()) == make("SoftwareLicense", license({{"licenseContractId", "c2"}})));
  // client.local has two labels, too few for a full host name; the names accepted in these tests
  // have three.
  EXPECT_EQ(value_error_of("SoftwareLicense", license({{"boundToHost", "client.local"}})), "Bad fqdn: 'client.local'");
}

TEST(SoftwareLicense, OemLicenceIsForOneComputer) {
  BaseObject oem = make("OEMSoftwareLicense", license({{"maxInstallations", 5}}));
  EXPECT_EQ(oem.get("maxInstallations"), Value(1));
  // The type entry selects the subclass even though fromHash is called on the base. The OEM rule
  // then applies, and the given 7 becomes 1 without an error.
  EXPECT_EQ(get_object_type("SoftwareLicense")
                .fromHash(license({{"type", "OEMSoftwareLicense"}, {"maxInstallations", 7}}))
                .get("maxInstallations"),
            Value(1));
  try {
    oem.set("maxInstallations", Value(2));
    FAIL() << "no error";
  } catch (const exceptions::BackendBadValueError& error) {
    EXPECT_STREQ(error.what(), "Backend bad value error: OEM software license max installations can only be set to 1");
  }
  // The failed set above must leave the old value untouched.
  EXPECT_EQ(oem.get("maxInstallations"), Value(1));
  // -2 is forced to 2 before the limit is checked, so the minus sign is no way around it.
  EXPECT_THROW(oem.set("maxInstallations", Value(-2)), exceptions::BackendBadValueError);
  oem.set("maxInstallations", Value(0));
  EXPECT_EQ(oem.get("maxInstallations"), Value(0));
  // No bound host needed.
  EXPECT_TRUE(oem.get("boundToHost").is_null());
  EXPECT_EQ(make("OEMSoftwareLicense", license({{"boundToHost", "PC1.Domain.Local"}})).get("boundToHost"),
            Value("pc1.domain.local"));
}

TEST(SoftwareLicense, TextFormLeavesOutEmptyParts) {
  // Defaults have not been set, so the optional fields are still null and are left out.
  EXPECT_EQ(make("RetailSoftwareLicense", license()).repr(),
            "<RetailSoftwareLicense(id='lic:001', licenseContractId='contract-1')>");
  // 0 counts as empty and is not printed. A date without a time gets midnight added.
  EXPECT_EQ(make("SoftwareLicense", license({{"maxInstallations", 0}, {"expirationDate", "2025-12-31"}})).repr(),
            "<SoftwareLicense(id='lic:001', licenseContractId='contract-1', expirationDate=2025-12-31 00:00:00)>");
  EXPECT_EQ(make("VolumeSoftwareLicense", license({{"maxInstallations", 10}, {"boundToHost", "pc.domain.local"}})).repr(),
            "<VolumeSoftwareLicense(id='lic:001', licenseContractId='contract-1', maxInstallations=10, "
            "boundToHost=pc.domain.local)>");
}

TEST(LicenseContract, DefaultsAndDates) {
  BaseObject contract = make("LicenseContract", {{"id", "C1"}, {"expirationDate", "2025-12-31"}});
  EXPECT_EQ(contract.get("expirationDate"), Value("2025-12-31 00:00:00"));
  // The two clock readings enclose setDefaults, so the generated conclusion date must lie between
  // them; equality covers a run within one second.
  const std::string before = utils::utc_timestamp();
  contract.setDefaults();
  const std::string after = utils::utc_timestamp();
  const std::string concluded = contract.get("conclusionDate").as_string();
  EXPECT_TRUE(before <= concluded && concluded <= after) << concluded;
  EXPECT_EQ(contract.get("notificationDate"), Value("0000-00-00 00:00:00"));
  // The date given to the constructor is not overwritten by the zero default that notificationDate
  // received.
  EXPECT_EQ(contract.get("expirationDate"), Value("2025-12-31 00:00:00"));
  for (const char* text : {"description", "notes", "partner"}) EXPECT_EQ(contract.get(text), Value("")) << text;

  EXPECT_EQ(make("LicenseContract", {{"id", "c1"}}).repr(), "<LicenseContract(id='c1')>");
  // Unlike the number 0, the zero timestamp counts as a value and is printed.
  EXPECT_EQ(make("LicenseContract", {{"id", "c1"}, {"partner", "ACME"}, {"notificationDate", "0000-00-00 00:00:00"}})
                .repr(),
            "<LicenseContract(id='c1', partner='ACME', notificationDate=0000-00-00 00:00:00)>");
  // The letter T between date and time is not accepted; a blank is expected there. The message
  // repeats the input unchanged.
  EXPECT_EQ(value_error_of("LicenseContract", {{"id", "c1"}, {"conclusionDate", "2024-01-02T03:04:05"}}),
            "Bad KELM timestamp: 2024-01-02T03:04:05");
}

TEST(LicensePool, ProductIdsSortedWithRepeats) {
  // Three ids go in and three come out: A is lowered to a, and the resulting repeat is kept
  // instead of merged.
  BaseObject pool = make("LicensePool", {{"id", "Office Pool"}, {"productIds", List{"b", "A", "a"}}});
  EXPECT_EQ(pool.get("id"), Value("office pool"));
  EXPECT_EQ(pool.get("productIds"), Value(List{"a", "a", "b"}));
  EXPECT_EQ(pool.repr(), "<LicensePool(id='office pool', productIds=['a', 'a', 'b'])>");
  BaseObject bare = make("LicensePool", {{"id", "p"}});
  bare.setDefaults();
  EXPECT_EQ(bare.get("productIds"), Value(List{}));
  EXPECT_EQ(bare.get("description"), Value(""));
  // Defaults have turned both optional fields from null into empty text and an empty list, and
  // neither form is printed.
  EXPECT_EQ(bare.repr(), "<LicensePool(id='p')>");
  // The leading blank is an error and is not trimmed away, although a blank inside an id is fine,
  // as office pool shows.
  EXPECT_EQ(value_error_of("LicensePool", {{"id", " p"}}), "Bad license pool id: ' p'");
  // Product ids are stricter than pool ids: a blank inside is refused, and one bad entry fails the
  // whole list.
  EXPECT_EQ(value_error_of("LicensePool", {{"id", "p"}, {"productIds", List{"a b"}}}), "Bad product id: 'a b'");
}

TEST(LicenceAssignments, IdentsAndKeys) {
  // A key is given on purpose, so that the ident and the text form below can show that it is left
  // out.
  const BaseObject to_pool = make("SoftwareLicenseToLicensePool",
                                  {{"softwareLicenseId", "Lic:001"}, {"licensePoolId", "P1"}, {"licenseKey", "SECRET"}});
  EXPECT_EQ(to_pool.getIdent(), "lic:001;p1");
  EXPECT_EQ(to_pool.repr(), "<SoftwareLicenseToLicensePool(softwareLicenseId='lic:001', licensePoolId='p1')>");

  BaseObject on_client = make("LicenseOnClient", {{"softwareLicenseId", "l"},
                                                  {"licensePoolId", "p"},
                                                  {"clientId", "Client.Domain.Local"}});
  EXPECT_EQ(on_client.getIdent(), "l;p;client.domain.local");
  // The constructor left both texts null; defaults make them empty text.
  on_client.setDefaults();
  EXPECT_EQ(on_client.get("licenseKey"), Value(""));
  EXPECT_EQ(on_client.get("notes"), Value(""));
  EXPECT_EQ(value_error_of("LicenseOnClient", {{"softwareLicenseId", "l"}, {"licensePoolId", "p"}, {"clientId", "client.local"}}),
            "Bad fqdn: 'client.local'");
}

TEST(AuditSoftwareToLicensePool, EmptyValuesAndForcing) {
  // A null version is allowed as long as the key is there. The capitals in SP1, X64 and P1 and the
  // form de_de test the forcing of the other parts.
  Map args{{"name", "Office"},   {"version", Value()},     {"subVersion", "SP1"},
           {"language", "de_de"}, {"architecture", "X64"}, {"licensePoolId", "P1"}};
  BaseObject assignment = make("AuditSoftwareToLicensePool", args);
  EXPECT_EQ(assignment.get("name"), Value("Office"));
  EXPECT_EQ(assignment.get("version"), Value(""));
  EXPECT_EQ(assignment.get("subVersion"), Value("sp1"));
  EXPECT_EQ(assignment.get("language"), Value("de-DE"));
  EXPECT_EQ(assignment.get("architecture"), Value("x64"));
  // The name keeps its case, and the empty version leaves two semicolons in a row.
  EXPECT_EQ(assignment.getIdent(), "Office;;sp1;de-DE;x64;p1");
  EXPECT_EQ(assignment.repr(),
            "<AuditSoftwareToLicensePool(name=Office, subVersion='sp1', language='de-DE', architecture='x64', "
            "licensePoolId='p1')>");
  // args is changed in place, so each round overwrites the two values of the round before. After
  // the loop both are false, which the constructor accepts.
  for (const Value& empty : {Value(), Value(""), Value(0), Value(false)}) {
    args.insert_or_assign("language", empty);
    args.insert_or_assign("architecture", empty);
    const BaseObject e = make("AuditSoftwareToLicensePool", args);
    EXPECT_EQ(e.get("language"), Value("")) << types::repr(empty);
    EXPECT_EQ(e.get("architecture"), Value("")) << types::repr(empty);
  }
  args.insert_or_assign("architecture", "ia64");
  EXPECT_EQ(value_error_of("AuditSoftwareToLicensePool", args), "Bad architecture: 'ia64'");
  // A valid architecture is put back first, so that the missing version is the one thing left that
  // can fail. A missing key is a TypeError, whereas null was accepted above.
  args.insert_or_assign("architecture", "x86");
  args.erase("version");
  EXPECT_THROW(make("AuditSoftwareToLicensePool", args), exceptions::TypeError);
}

}  // namespace
}  // namespace kelm::objects
