/*
 * Runs the identifier, version, value-set and language-code functions on literal inputs and
 * compares the normalised text or the exact error message. Most cases are rows of a table that
 * pair a function with an input and the expected text; a trailing true marks rows where that text
 * is an error message. A plain loop hands each row to check. Functions that return an optional or
 * an integer are compared directly, with error_of supplying the message of a failing call. The
 * messages are matched in full, so rewording one in the sources breaks these tests.
 */
#include <gtest/gtest.h>

#include "common/types/force.hpp"
#include "common/types/force_test_util.hpp"

namespace kelm::types {
namespace {

using testing::check;
using testing::error_of;
using testing::TextCase;

// The rows show which rule reports a failure: "-x" given as a product id fails with the object-id
// message, "fire fox" with the product-id one. Both ids lose white space at the ends, including
// the no-break space written as \xc2\xa0.
TEST(ForceIdentifiersTest, ObjectProductAndGroupIds) {
  // The two lengths pin the limit for product ids: 128 characters pass and 129 fail. The longer
  // one is refused with the product-id message, so the object-id rule has let it through.
  const std::string id128(128, 'p');
  const std::string id129(129, 'p');
  const TextCase cases[] = {
      {KELM_FN(forceObjectId), Value("  My Object \t"), "my object"},
      {KELM_FN(forceObjectId), Value("\xc2\xa0" "abc"), "abc"},
      {KELM_FN(forceObjectId), Value("_x"), "Bad object id: '_x'", true},
      {KELM_FN(forceObjectId), Value(""), "Bad object id: ''", true},
      {KELM_FN(forceProductId), Value("  Firefox_ESR-1.0 "), "firefox_esr-1.0"},
      {KELM_FN(forceProductId), Value(), "none"},
      {KELM_FN(forceProductId), Value(id128), id128},
      {KELM_FN(forceProductId), Value("fire fox"), "Bad product id: 'fire fox'", true},
      {KELM_FN(forceProductId), Value(id129), "Bad product id: '" + id129 + "'", true},
      {KELM_FN(forceProductId), Value("-x"), "Bad object id: '-x'", true},
      {KELM_FN(forceGroupId), Value("My Group"), "my group"},
      {KELM_FN(forceGroupId), Value("_group"), "Bad object id: '_group'", true},
  };
  for (const auto& c : cases) check(c);
}

// " pool" fails where an object id would have been stripped to "pool", because these ids go
// through lower_matching. Blanks and colons are fine inside the text, but a colon can't come
// first.
TEST(ForceIdentifiersTest, LicenceIdsKeepBlanksAndColonsButAreNotStripped) {
  const TextCase cases[] = {
      {KELM_FN(forceLicensePoolId), Value("Pool:1 a"), "pool:1 a"},
      {KELM_FN(forceLicensePoolId), Value(" pool"), "Bad license pool id: ' pool'", true},
      {KELM_FN(forceLicenseContractId), Value("C-1:x"), "c-1:x"},
      {KELM_FN(forceLicenseContractId), Value(":c"), "Bad license contract id: ':c'", true},
      {KELM_FN(forceSoftwareLicenseId), Value("L.1_2"), "l.1_2"},
      {KELM_FN(forceSoftwareLicenseId), Value("l/1"), "Bad software license id: 'l/1'", true},
  };
  for (const auto& c : cases) check(c);
}

// Upper-case letters must survive in "1.0RC1" and "Beta.2". The 33-character and 17-character rows
// are well formed apart from their length, so they test the length limits alone.
TEST(ForceIdentifiersTest, VersionsKeepTheirCase) {
  const TextCase cases[] = {
      {KELM_FN(forceProductVersion), Value("1.0RC1"), "1.0RC1"},
      {KELM_FN(forceProductVersion), Value(5), "5"},
      {KELM_FN(forceProductVersion), Value(std::string(33, '1')), "Bad product version: '" + std::string(33, '1') + "'", true},
      {KELM_FN(forceProductVersion), Value("1-2"), "Bad product version: '1-2'", true},
      {KELM_FN(forcePackageVersion), Value("Beta.2"), "Beta.2"},
      {KELM_FN(forcePackageVersion), Value(std::string(17, 'a')), "Bad package version: '" + std::string(17, 'a') + "'", true},
      {KELM_FN(forcePackageVersion), Value(""), "Bad package version: ''", true},
  };
  for (const auto& c : cases) check(c);
  // The predicates must agree with the forcing functions, as they share the same patterns, but
  // report a bad text as false instead of throwing.
  EXPECT_TRUE(is_product_version("4.12.0.1"));
  EXPECT_FALSE(is_product_version("4.12~rc1"));
  EXPECT_TRUE(is_package_version("1"));
  // Guards against a pattern whose end anchor also accepts the place before a final newline.
  EXPECT_FALSE(is_package_version("1\n"));
}

// Covers the functions that only change case and match one pattern. The "x86 " row shows that a
// trailing blank is an error and not trimmed, and the forceUserId row expects the username
// message. Hardware ids are the exception in case: "10dex" is quoted as '10DEX' because it is
// raised before the check.
TEST(ForceIdentifiersTest, SimpleLowerCasedIdentifiers) {
  const TextCase cases[] = {
      {KELM_FN(forceUsername), Value("DOMAIN\\Admin.User@x"), "domain\\admin.user@x"},
      {KELM_FN(forceUserId), Value("a b"), "Bad username: 'a b'", true},
      {KELM_FN(forceUsername), Value(std::string(65, 'u')), "Bad username: '" + std::string(65, 'u') + "'", true},
      {KELM_FN(forceEmailAddress), Value("First.Last+tag@Example"), "first.last+tag@example"},
      {KELM_FN(forceEmailAddress), Value("a@"), "a@"},
      {KELM_FN(forceEmailAddress), Value(".a@b"), "Bad email address: '.a@b'", true},
      {KELM_FN(forceEmailAddress), Value("a.@b"), "Bad email address: 'a.@b'", true},
      {KELM_FN(forcePackageCustomName), Value("Custom1"), "custom1"},
      {KELM_FN(forcePackageCustomName), Value("cu-st"), "Bad package custom name: 'cu-st'", true},
      {KELM_FN(forceProductPropertyId), Value("Install.Dir"), "install.dir"},
      {KELM_FN(forceProductPropertyId), Value("a b"), "Bad product property id: 'a b'", true},
      {KELM_FN(forceConfigId), Value("Kelm.Depot"), "kelm.depot"},
      {KELM_FN(forceConfigId), Value(""), "Bad config id: ''", true},
      {KELM_FN(forceArchitecture), Value("X64"), "x64"},
      {KELM_FN(forceArchitecture), Value("ia64"), "Bad architecture: 'ia64'", true},
      {KELM_FN(forceArchitecture), Value("x86 "), "Bad architecture: 'x86 '", true},
      {KELM_FN(forceHardwareVendorId), Value("8086"), "8086"},
      {KELM_FN(forceHardwareVendorId), Value("10de"), "10DE"},
      {KELM_FN(forceHardwareVendorId), Value("10dex"), "Bad hardware vendor id '10DEX'", true},
      {KELM_FN(forceHardwareDeviceId), Value("abc"), "Bad hardware device id 'ABC'", true},
  };
  for (const auto& c : cases) check(c);
}

TEST(ForceIdentifiersTest, HostKeyIsNeverShown) {
  // The upper-case key also proves that the result is lowered. The two bad keys below differ in
  // what is wrong, one character too few and a letter past 'f', yet both must give the same bare
  // message without the text.
  const std::string key(32, 'A');
  EXPECT_EQ(forceKelmHostKey(Value(key)), std::string(32, 'a'));
  EXPECT_EQ(error_of([] { forceKelmHostKey(Value(std::string(31, 'a'))); }), "Bad KELM host key");
  EXPECT_EQ(error_of([] { forceKelmHostKey(Value(std::string(32, 'g'))); }), "Bad KELM host key");
}

// A null value appears as 'None' here and as 'none' in the value-set tests, because the type
// functions quote the text before it is lowered.
TEST(ForceIdentifiersTest, TypeNames) {
  const TextCase cases[] = {
      {KELM_FN(forceProductType), Value("LOCALBOOT"), "LocalbootProduct"},
      {KELM_FN(forceProductType), Value("netbootproduct"), "NetbootProduct"},
      {KELM_FN(forceProductType), Value("Boot"), "Unknown product type: 'Boot'", true},
      {KELM_FN(forceProductType), Value(), "Unknown product type: 'None'", true},
      {KELM_FN(forceProductPropertyType), Value("Unicode"), "UnicodeProductProperty"},
      {KELM_FN(forceProductPropertyType), Value("BoolProductProperty"), "BoolProductProperty"},
      {KELM_FN(forceProductPropertyType), Value("Int"), "Unknown product property type: 'Int'", true},
      {KELM_FN(forceGroupType), Value("HOSTGROUP"), "HostGroup"},
      {KELM_FN(forceGroupType), Value("productGroup"), "ProductGroup"},
      {KELM_FN(forceGroupType), Value("Host"), "Unknown group type: 'Host'", true},
  };
  for (const auto& c : cases) check(c);
}

// Compares how empty, null and unlisted inputs are treated by each set; the functions differ on
// purpose-built cases such as "" and "undefined", so changing one of them to match another breaks
// a line here.
TEST(ForceIdentifiersTest, ProductStateValueSets) {
  const TextCase cases[] = {
      {KELM_FN(forceProductTargetConfiguration), Value("Always"), "always"},
      {KELM_FN(forceProductTargetConfiguration), Value(""), ""},
      {KELM_FN(forceProductTargetConfiguration), Value(), "Bad product target configuration: 'none'", true},
      {KELM_FN(forceInstallationStatus), Value("NOT_INSTALLED"), "not_installed"},
      {KELM_FN(forceInstallationStatus), Value(""), ""},
      {KELM_FN(forceInstallationStatus), Value(), "Bad installation status: 'none'", true},
  };
  for (const auto& c : cases) check(c);

  using Optional = std::optional<std::string>;
  // The upper-case input shows that the text is lowered before it is compared with "undefined".
  EXPECT_EQ(forceActionRequest(Value("UNDEFINED")), std::nullopt);
  // An optional holding "" is not equal to nullopt, so this line keeps the empty request apart
  // from the undefined one above.
  EXPECT_EQ(forceActionRequest(Value("")), Optional(""));
  EXPECT_EQ(forceActionRequest(Value("Setup")), Optional("setup"));
  EXPECT_EQ(forceActionRequest(Value()), Optional("none"));
  EXPECT_EQ(error_of([] { forceActionRequest(Value("install")); }), "Bad action request: 'install'");
  EXPECT_EQ(forceActionResult(Value("")), std::nullopt);
  EXPECT_EQ(forceActionResult(Value()), Optional("none"));
  EXPECT_EQ(forceActionResult(Value("Successful")), Optional("successful"));
  EXPECT_EQ(error_of([] { forceActionResult(Value("ok")); }), "Bad action result: 'ok'");
  EXPECT_EQ(forceRequirementType(Value("")), std::nullopt);
  EXPECT_EQ(forceRequirementType(Value("AFTER")), Optional("after"));
  // Null fails here although it is accepted as an action result, since "none" is not a requirement
  // type.
  EXPECT_EQ(error_of([] { forceRequirementType(Value()); }), "Bad requirement type: 'none'");
}

// A priority outside -100 to 100 is pulled to the nearer end, so 250 gives 100 and -101 gives
// -100. An audit state outside 0 and 1 is an error instead.
TEST(ForceIdentifiersTest, PriorityIsClampedAuditStateIsChecked) {
  EXPECT_EQ(forceProductPriority(Value(250)), 100);
  EXPECT_EQ(forceProductPriority(Value(-101)), -100);
  EXPECT_EQ(forceProductPriority(Value("-20")), -20);
  // Clamping applies to numbers only; text that is no integer still fails, with the message of
  // forceInt.
  EXPECT_EQ(error_of([] { forceProductPriority(Value("high")); }), "Bad int value 'high': not a decimal integer");
  EXPECT_EQ(forceAuditState(Value("1")), 1);
  EXPECT_EQ(forceAuditState(Value(false)), 0);
  EXPECT_EQ(error_of([] { forceAuditState(Value("2")); }), "Bad audit state value: 2");
}

// Separators are optional in the input, which explains the odd-looking rows: "dede" splits into
// "de" and "de", and "english" into "eng" and "lish", giving "eng-Lish". "deu" has nothing left
// over and stays whole.
TEST(ForceIdentifiersTest, LanguageCodes) {
  const TextCase cases[] = {
      {KELM_FN(forceLanguageCode), Value("de"), "de"},
      {KELM_FN(forceLanguageCode), Value("DE_de"), "de-DE"},
      {KELM_FN(forceLanguageCode), Value("zh-hans-cn"), "zh-Hans-CN"},
      {KELM_FN(forceLanguageCode), Value("zh_hant"), "zh-Hant"},
      {KELM_FN(forceLanguageCode), Value("deu"), "deu"},
      {KELM_FN(forceLanguageCode), Value("dede"), "de-DE"},
      {KELM_FN(forceLanguageCode), Value("english"), "eng-Lish"},
      {KELM_FN(forceLanguageCode), Value("en-gb-x"), "Bad language code: 'en-gb-x'", true},
      {KELM_FN(forceLanguageCode), Value("e"), "Bad language code: 'e'", true},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace kelm::types
