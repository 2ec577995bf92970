/*
 * Checks the class table built from the class descriptions: bases, identity fields, storage, field
 * order, registered subclasses and the order of the object types. Two parameterized suites compare
 * one expected row per class with the class found by that name, while the plain tests walk the
 * whole registry or try single lookups. The tests draw their classes from one shared registry,
 * built at the first lookup and only read after that, so they depend on no order among themselves.
 * The last two tests leave the table: one builds faulty classes of its own, the other compares two
 * ways of building objects from maps.
 */
#include "common/objects/object_class.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/base_object.hpp"
#include "common/objects/object_registry.hpp"

namespace kelm::objects {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;
using Names = std::vector<std::string>;
using types::Value;

// Expected facts of one class. An empty base means that the class has none at all, and ident
// serves two expectations: the identity attributes and the required constructor arguments.
struct ClassRow {
  std::string name;
  std::string base;
  Names ident;
  std::string prefix;
  Names foreign_ids;
};

class ClassTableTest : public ::testing::TestWithParam<ClassRow> {};

// The lists are compared with ElementsAreArray, so order counts as well as content. For Host the
// foreign ids must be objectId and then hostId, the inherited one first.
TEST_P(ClassTableTest, BaseIdentPrefixAndForeignIds) {
  const ClassRow& row = GetParam();
  const ObjectClass& cls = get_object_type(row.name);
  EXPECT_EQ(cls.name(), row.name);
  if (row.base.empty()) {
    EXPECT_EQ(cls.base(), nullptr);
  } else {
    // Fatal instead of EXPECT, because the next line dereferences the base.
    ASSERT_NE(cls.base(), nullptr);
    EXPECT_EQ(cls.base()->name(), row.base);
  }
  EXPECT_THAT(get_ident_attributes(cls), ElementsAreArray(row.ident));
  // Both lists must agree position by position: decode_ident assigns the i-th value of an ident to
  // the i-th required argument, so a different order would put values into the wrong fields.
  EXPECT_THAT(mandatory_constructor_args(cls), ElementsAreArray(row.ident));
  EXPECT_EQ(get_backend_method_prefix(cls), row.prefix);
  // Foreign ids pile up along the base chain. KelmConfigserver has objectId from Object, hostId
  // from Host, depotId from KelmDepotserver and its own serverId last.
  EXPECT_THAT(get_foreign_id_attributes(cls), ElementsAreArray(row.foreign_ids));
  EXPECT_EQ(cls.identSeparator(), ";");
}

// Shared by Product and its subclasses, which keep the identity of their base. The version parts
// belong to it, so the same id with another packageVersion is another product.
const Names kProductIdent = {"id", "productVersion", "packageVersion"};
const Names kPropertyIdent = {"productId", "productVersion", "packageVersion", "propertyId"};

// Rows hold resolved values, inherited ones included. LocalbootProduct is described with nothing
// but a name and a base, so its row passes only if identity, prefix and foreign ids all come down
// from Product. The class name doubles as the test name, so it must be unique among the rows.
INSTANTIATE_TEST_SUITE_P(
    Classes, ClassTableTest,
    ::testing::Values(
        ClassRow{"BaseObject", "", {}, "", {}}, ClassRow{"Entity", "BaseObject", {}, "", {}},
        ClassRow{"Relationship", "BaseObject", {}, "", {}}, ClassRow{"Object", "Entity", {"id"}, "", {"objectId"}},
        ClassRow{"User", "Entity", {"id"}, "user", {"userId"}},
        ClassRow{"Host", "Object", {"id"}, "host", {"objectId", "hostId"}},
        ClassRow{"KelmClient", "Host", {"id"}, "host", {"objectId", "hostId", "clientId"}},
        ClassRow{"KelmDepotserver", "Host", {"id"}, "host", {"objectId", "hostId", "depotId"}},
        ClassRow{"KelmConfigserver", "KelmDepotserver", {"id"}, "host", {"objectId", "hostId", "depotId", "serverId"}},
        ClassRow{"Config", "Entity", {"id"}, "config", {"configId"}},
        ClassRow{"UnicodeConfig", "Config", {"id"}, "config", {"configId"}},
        ClassRow{"BoolConfig", "Config", {"id"}, "config", {"configId"}},
        ClassRow{"ConfigState", "Relationship", {"configId", "objectId"}, "configState", {}},
        ClassRow{"Product", "Entity", kProductIdent, "product", {"productId"}},
        ClassRow{"LocalbootProduct", "Product", kProductIdent, "product", {"productId"}},
        ClassRow{"NetbootProduct", "Product", kProductIdent, "product", {"productId"}},
        ClassRow{"ProductProperty", "Entity", kPropertyIdent, "productProperty", {}},
        ClassRow{"UnicodeProductProperty", "ProductProperty", kPropertyIdent, "productProperty", {}},
        ClassRow{"BoolProductProperty", "ProductProperty", kPropertyIdent, "productProperty", {}},
        ClassRow{"ProductDependency",
                 "Relationship",
                 {"productId", "productVersion", "packageVersion", "productAction", "requiredProductId"},
                 "productDependency",
                 {}},
        ClassRow{"ProductOnDepot",
                 "Relationship",
                 {"productId", "productType", "productVersion", "packageVersion", "depotId"},
                 "productOnDepot",
                 {}},
        ClassRow{"ProductOnClient", "Relationship", {"productId", "productType", "clientId"}, "productOnClient", {}},
        ClassRow{"ProductPropertyState",
                 "Relationship",
                 {"productId", "propertyId", "objectId"},
                 "productPropertyState",
                 {}}),
    [](const ::testing::TestParamInfo<ClassRow>& info) { return info.param.name; });

// Names in the order in which subClasses() yields them. Tests for which that order has no meaning
// compare with an unordered matcher.
Names sub_class_names(std::string_view name) {
  Names out;
  for (const ObjectClass* sub : get_object_type(name).subClasses()) out.emplace_back(sub->name());
  return out;
}

// KelmConfigserver is expected under Host although its base is KelmDepotserver: the registry adds
// a class to its own base first and then to each class named in also_registered_under. A class can
// therefore appear in several subclass lists while base() remains a single chain.
TEST(ClassRegistry, DirectSubclassesWithConfigserverUnderTwoBases) {
  EXPECT_THAT(sub_class_names("Host"),
              UnorderedElementsAreArray(Names{"KelmClient", "KelmDepotserver", "KelmConfigserver"}));
  EXPECT_THAT(sub_class_names("KelmDepotserver"), ElementsAreArray(Names{"KelmConfigserver"}));
  EXPECT_THAT(sub_class_names("Object"), UnorderedElementsAreArray(Names{"Host", "Group"}));
  // Only direct registrations count. Host is absent here because it is registered under Object,
  // one level further down.
  EXPECT_THAT(sub_class_names("Entity"),
              UnorderedElementsAreArray(Names{"Object", "User", "Config", "Product", "ProductProperty",
                                              "LicenseContract", "SoftwareLicense", "LicensePool", "AuditSoftware",
                                              "AuditHardware"}));
  EXPECT_THAT(sub_class_names("Relationship"),
              UnorderedElementsAreArray(Names{"ConfigState", "ProductDependency", "ProductOnDepot", "ProductOnClient",
                                              "ProductPropertyState", "ObjectToGroup", "AuditSoftwareToLicensePool",
                                              "SoftwareLicenseToLicensePool", "LicenseOnClient",
                                              "AuditSoftwareOnClient", "AuditHardwareOnHost"}));
  EXPECT_THAT(sub_class_names("KelmClient"), ::testing::IsEmpty());
}

// A class counts as a subclass of itself, hence KelmConfigserver at the head of the list. From
// there the test climbs one base at a time up to BaseObject.
TEST(ClassRegistry, SubclassTestFollowsTheBaseChainOnly) {
  const ObjectClass& configserver = get_object_type("KelmConfigserver");
  for (const char* base : {"KelmConfigserver", "KelmDepotserver", "Host", "Object", "Entity", "BaseObject"}) {
    EXPECT_TRUE(configserver.is_subclass_of(get_object_type(base))) << base;
  }
  // Sharing Host as an ancestor does not relate two classes, and the relation does not run
  // downwards either: Host is no KelmClient although KelmClient is a Host.
  EXPECT_FALSE(configserver.is_subclass_of(get_object_type("KelmClient")));
  EXPECT_FALSE(configserver.is_subclass_of(get_object_type("Relationship")));
  EXPECT_FALSE(get_object_type("Host").is_subclass_of(get_object_type("KelmClient")));
}

// The two lookups differ only in how they report a missing name: one throws, the other returns
// null.
TEST(ClassRegistry, UnknownTypeIsAKeyError) {
  EXPECT_THROW(get_object_type("Nonexistent"), std::out_of_range);
  EXPECT_EQ(find_object_type("Nonexistent"), nullptr);
  // The map is filled with emplace, which ignores a second entry under the same key, while the
  // list takes each class built. Equal sizes thus show that no class was lost to a repeated name.
  EXPECT_EQ(object_classes().size(), object_class_list().size());
}

// The attributes are a union over the class and the classes registered under it, plus `type`. Host
// therefore reports depotLocalUrl, which a map of type Host is refused for further down, so a name
// in this list is no promise that the class itself accepts it.
TEST(ClassRegistry, PossibleAttributesIncludeRegisteredSubclassesAndType) {
  const auto& host = get_possible_class_attributes(get_object_type("Host"));
  for (const char* name : {"id", "type", "kelmHostKey", "oneTimePassword", "depotLocalUrl", "isMasterDepot"}) {
    EXPECT_TRUE(std::find(host.begin(), host.end(), name) != host.end()) << name;
  }
  // The order is alphabetical, not that of the fields, which would put id first. possibleValues,
  // editable and multiValue are missing because they are fields of BoolConfig but not parameters.
  EXPECT_THAT(get_possible_class_attributes(get_object_type("BoolConfig")),
              ElementsAreArray(Names{"defaultValues", "description", "id", "type"}));
  const auto& netboot = get_possible_class_attributes(get_object_type("NetbootProduct"));
  // userLoginScript is a field of NetbootProduct without being a parameter, so it must not be
  // offered here. pxeConfigTemplate goes the other way: Product does not declare it, yet lists it
  // because of its subclass.
  EXPECT_TRUE(std::find(netboot.begin(), netboot.end(), "userLoginScript") == netboot.end());
  EXPECT_TRUE(std::find(netboot.begin(), netboot.end(), "pxeConfigTemplate") != netboot.end());
  const auto& product = get_possible_class_attributes(get_object_type("Product"));
  EXPECT_TRUE(std::find(product.begin(), product.end(), "pxeConfigTemplate") != product.end());
  // The expected list is computed from the parameters of the registered subclasses. The set merges
  // repeats, so productId appears once although several of them take it, and it yields the sorted
  // order that the exact comparison needs.
  EXPECT_THAT(get_possible_class_attributes(get_object_type("Relationship")), ElementsAreArray([] {
                std::set<std::string> names{"type"};
                for (const char* type : {"ConfigState", "ProductDependency", "ProductOnDepot", "ProductOnClient",
                                         "ProductPropertyState", "ObjectToGroup", "AuditSoftwareToLicensePool",
                                         "SoftwareLicenseToLicensePool", "LicenseOnClient", "AuditSoftwareOnClient",
                                         "AuditHardwareOnHost"}) {
                  const ObjectClass& cls = get_object_type(type);
                  // A parameter holds the position of its field, not a name, so the name has to be
                  // read through fields().
                  for (const auto& param : cls.params()) names.emplace(cls.fields()[param.field].name);
                }
                return Names(names.begin(), names.end());
              }()));
}

Names field_names(std::string_view type) {
  Names out;
  for (const auto& field : get_object_type(type).fields()) out.emplace_back(field.name);
  return out;
}

// The comparison is exact, since positions in this list are what field_index returns. Inherited
// fields come first and remain even where a subclass does not accept them as parameters.
TEST(ClassFields, BaseFieldsComeFirstThenEachSubclassAddsItsOwn) {
  EXPECT_THAT(field_names("KelmClient"),
              ElementsAreArray(Names{"id", "description", "notes", "hardwareAddress", "ipAddress", "inventoryNumber",
                                     "systemUUID", "kelmHostKey", "oneTimePassword", "created", "lastSeen"}));
  // A boolean config takes three parameters but has all the fields of a config.
  EXPECT_THAT(field_names("BoolConfig"), ElementsAreArray(Names{"id", "description", "possibleValues", "defaultValues",
                                                                "editable", "multiValue"}));
  // KelmConfigserver adds no field of its own, so its layout must equal that of its base.
  EXPECT_EQ(field_names("KelmConfigserver"), field_names("KelmDepotserver"));
  const Names netboot = field_names("NetbootProduct");
  EXPECT_TRUE(std::find(netboot.begin(), netboot.end(), "userLoginScript") != netboot.end());
  // The only field that NetbootProduct adds comes after all inherited ones, userLoginScript
  // included.
  EXPECT_EQ(netboot.back(), "pxeConfigTemplate");
}

// Expected positions come from plain scans over the lists. Three rounds over four classes and
// seven names give 84 combinations, and from the second round on each lookup meets whatever the
// earlier ones left behind. The name "nothing" has to stay unfound throughout.
TEST(ClassFields, LookupsByNameStayRightWhateverWasLookedUpBefore) {
  // One buffer reused for every name, classes alternating: the positions remembered from earlier
  // lookups must never answer for another class or another name.
  const std::vector<const ObjectClass*> classes{&get_object_type("ProductDependency"),
                                                &get_object_type("ProductOnClient"),
                                                &get_object_type("LocalbootProduct"), &get_object_type("Host")};
  const Names names{"productId", "productVersion", "clientId", "id", "type", "packageVersion", "nothing"};
  std::string buffer;
  for (int round = 0; round < 3; ++round) {
    for (const ObjectClass* cls : classes) {
      for (const std::string& name : names) {
        // The text changes while the string object stays the same, so a lookup that recognised a
        // name by its address alone would answer for the previous one.
        buffer = name;
        const std::optional<std::size_t> field = cls->field_index(buffer);
        std::optional<std::size_t> expected_field;
        for (std::size_t i = 0; i < cls->fields().size(); ++i) {
          if (cls->fields()[i].name == name) expected_field = i;
        }
        EXPECT_EQ(field, expected_field) << cls->name() << " " << name;
        // This index counts within params(), not fields(). The two can differ, and a field that
        // the class does not accept has a field index but no parameter index.
        const std::optional<std::size_t> param = cls->param_index(buffer);
        std::optional<std::size_t> expected_param;
        for (std::size_t i = 0; i < cls->params().size(); ++i) {
          if (cls->fields()[cls->params()[i].field].name == name) expected_param = i;
        }
        EXPECT_EQ(param, expected_param) << cls->name() << " " << name;
      }
    }
  }
}

// Expected storage of one class. Where type is set, an empty table or column means that the
// storage leaves this name empty, not that the class is not stored.
struct StorageRow {
  std::string name;
  std::string type;  // the object type it is stored as; empty: not stored
  std::string table;
  std::string id_column;
  std::string client_id_column;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// StorageRow. Failure messages then show the class name in place of a dump of the row.
void PrintTo(const StorageRow& row, std::ostream* out) { *out << row.name; }

class ClassStorageTest : public ::testing::TestWithParam<StorageRow> {};

// Subclasses are stored as their object type; the abstract bases are not stored.
TEST_P(ClassStorageTest, TableAndColumnsOfTheObjectType) {
  const StorageRow& row = GetParam();
  const ObjectClass& cls = get_object_type(row.name);
  // Classes without storage end here, since the checks further down dereference storage().
  if (row.type.empty()) {
    EXPECT_EQ(cls.storage(), nullptr);
    EXPECT_FALSE(cls.is_object_type());
    return;
  }
  ASSERT_NE(cls.storage(), nullptr);
  // Only the class that declares the storage is the object type. Host is one, while
  // KelmConfigserver merely uses the storage of Host.
  EXPECT_EQ(cls.is_object_type(), row.type == row.name);
  // Compared as pointers: a subclass must hand out the very storage of its object type, not an
  // equal copy.
  EXPECT_EQ(cls.storage(), get_object_type(row.type).storage());
  EXPECT_EQ(cls.storage()->table, row.table);
  EXPECT_EQ(cls.storage()->id_column, row.id_column);
  EXPECT_EQ(cls.storage()->client_id_column, row.client_id_column);
  // AuditHardwareOnHost has storage with an empty table name, so there is no table by which to
  // find it.
  if (!row.table.empty()) {
    EXPECT_EQ(object_type_of_table(row.table), &get_object_type(row.type));
  }
}

// The rows cover classes at several distances from their storage: User declares its own,
// BoolConfig takes that of its base, and KelmConfigserver reaches Host two bases up. Table names
// need not follow class names, as SOFTWARE for AuditSoftware shows.
INSTANTIATE_TEST_SUITE_P(
    Classes, ClassStorageTest,
    ::testing::Values(StorageRow{"BaseObject", "", "", "", ""}, StorageRow{"Object", "", "", "", ""},
                      StorageRow{"User", "User", "USER", "userId", ""},
                      StorageRow{"KelmConfigserver", "Host", "HOST", "hostId", "hostId"},
                      StorageRow{"BoolConfig", "Config", "CONFIG", "configId", ""},
                      StorageRow{"ConfigState", "ConfigState", "CONFIG_STATE", "", "objectId"},
                      StorageRow{"NetbootProduct", "Product", "PRODUCT", "productId", ""},
                      StorageRow{"ProductOnDepot", "ProductOnDepot", "PRODUCT_ON_DEPOT", "", ""},
                      StorageRow{"ProductOnClient", "ProductOnClient", "PRODUCT_ON_CLIENT", "", "clientId"},
                      StorageRow{"ProductPropertyState", "ProductPropertyState", "PRODUCT_PROPERTY_STATE", "",
                                 "objectId"},
                      StorageRow{"HostGroup", "Group", "GROUP", "groupId", ""},
                      StorageRow{"LicenseContract", "LicenseContract", "LICENSE_CONTRACT", "licenseContractId", ""},
                      StorageRow{"OEMSoftwareLicense", "SoftwareLicense", "SOFTWARE_LICENSE", "softwareLicenseId", ""},
                      StorageRow{"LicensePool", "LicensePool", "LICENSE_POOL", "licensePoolId", ""},
                      StorageRow{"LicenseOnClient", "LicenseOnClient", "LICENSE_ON_CLIENT", "", "clientId"},
                      StorageRow{"AuditSoftware", "AuditSoftware", "SOFTWARE", "", ""},
                      StorageRow{"AuditSoftwareOnClient", "AuditSoftwareOnClient", "SOFTWARE_CONFIG", "", "clientId"},
                      StorageRow{"AuditHardwareOnHost", "AuditHardwareOnHost", "", "", ""}),
    [](const ::testing::TestParamInfo<StorageRow>& info) { return info.param.name; });

// Climbs from the class itself to the nearest class that declares storage: KelmConfigserver gives
// Host, and Host gives Host. A chain that ends without one, like that of Object, gives null, so
// callers have to expect it.
const ObjectClass* object_type_of(const ObjectClass& cls) {
  const ObjectClass* type = &cls;
  while (type != nullptr && !type->is_object_type()) type = type->base();
  return type;
}

// Written in this order, no row names an object of a type that comes later: a field that is the
// foreign id of another type (clientId, licensePoolId, ...) follows that type.
TEST(ClassRegistry, ObjectTypesComeAfterTheTypesTheyReferTo) {
  const auto& types = object_types();
  std::vector<std::string_view> names;
  for (const ObjectClass* type : types) names.push_back(type->name());
  // The set drops repeats, so equal sizes mean that no type is listed twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  for (const ObjectClass* cls : object_class_list()) {
    // Flag and membership must agree for each class, which catches both a type missing from the
    // list and a class wrongly put there.
    EXPECT_EQ(cls->is_object_type(), std::find(types.begin(), types.end(), cls) != types.end()) << cls->name();
  }
  std::map<std::string_view, const ObjectClass*> referred;  // foreign id -> the type that introduces it
  for (const ObjectClass* cls : object_class_list()) {
    for (const std::string& id : cls->foreignIdAttributes()) {
      // foreignIdAttributes() includes inherited ids. An id that the base already has was
      // introduced further up, so hostId counts for Host but not again for KelmClient.
      const bool from_base = cls->base() != nullptr && std::find(cls->base()->foreignIdAttributes().begin(),
                                                                 cls->base()->foreignIdAttributes().end(),
                                                                 id) != cls->base()->foreignIdAttributes().end();
      // The id is credited to the object type, not to the class that introduces it: clientId first
      // appears at KelmClient, whose rows are stored as Host. objectId comes from Object, which
      // has no object type, and is not entered from there. If two types introduced the same id,
      // emplace would keep the first.
      if (!from_base && object_type_of(*cls) != nullptr) referred.emplace(id, object_type_of(*cls));
    }
  }
  // Two spot checks on the derived map before it is relied on; at() throws if the id was not
  // collected.
  EXPECT_EQ(referred.at("clientId"), &get_object_type("Host"));
  EXPECT_EQ(referred.at("licensePoolId"), &get_object_type("LicensePool"));
  std::size_t checked = 0;
  for (std::size_t position = 0; position < types.size(); ++position) {
    for (const ObjectClass* cls : object_class_list()) {
      // The fields of all classes stored as this type are examined, so a reference that only a
      // subclass adds is checked too.
      if (object_type_of(*cls) != types[position]) continue;
      for (const auto& field : cls->fields()) {
        const auto it = referred.find(field.name);
        // A field that refers to its own type puts no demand on the order of the types.
        if (it == referred.end() || it->second == types[position]) continue;
        ++checked;
        // Only the types ahead of this position are searched, so reaching the end of that range
        // means the referred type comes too late. ConfigState has a configId, for instance, so
        // Config must be found before it.
        const auto before = std::find(types.begin(), types.begin() + position, it->second);
        EXPECT_NE(before, types.begin() + position) << cls->name() << "." << field.name << " refers to "
                                                    << it->second->name() << ", which comes later";
      }
    }
  }
  // Keeps the loops from passing without work: if no field name matched a foreign id, checked
  // would stay 0 and nothing above would fail.
  EXPECT_GT(checked, 10u);
  // An unknown table has no object type. The empty name must give null as well, even though the
  // storage of AuditHardwareOnHost has an empty table that would compare equal.
  EXPECT_EQ(object_type_of_table("HARDWARE_CONFIG_CHASSIS"), nullptr);
  EXPECT_EQ(object_type_of_table(""), nullptr);
}

// Faults in a description are found when a class is built, not when an object is.
TEST(ClassSpecs, DescriptionFaultsAreRefused) {
  // The registered Config serves as base for three specs with one fault each: a base field that
  // does not exist, the same base field twice, and a text form naming an unknown field. The faulty
  // classes are temporaries that never enter the registry.
  const ObjectClass& config = get_object_type("Config");
  EXPECT_THROW(ObjectClass(ClassSpec{.name = "Broken", .base = "Config", .fields = {as_base("nothing")}}, &config),
               std::logic_error);
  EXPECT_THROW(
      ObjectClass(ClassSpec{.name = "Broken", .base = "Config", .fields = {as_base("id"), as_base("id")}}, &config),
      std::logic_error);
  EXPECT_THROW(ObjectClass(ClassSpec{.name = "Broken",
                                     .base = "Config",
                                     .fields = {as_base("id")},
                                     .text_form = std::vector<TextFormField>{{"nothing"}}},
                           &config),
               std::logic_error);
}

// Rows of one query read by position build what `fromHash` builds from the same maps: the class
// a row's `type` names, forced fields, refused subclass-only keys, dropped unknown ones.
TEST(RowReader, BuildsWhatFromHashBuilds) {
  const ObjectClass& host = get_object_type("Host");
  // Gives the rows the same keys, among them a null description and a column that the host classes
  // do not know, so the rows differ in their values alone.
  const auto row = [](const char* type, const char* id, Value last_seen) {
    return types::Map{{"id", id}, {"type", type}, {"description", Value()}, {"lastSeen", std::move(last_seen)},
                      {"unknownColumn", 1}};
  };
  // Each row tries something else: mixed case in the id, a date without separators, a null date
  // and an unknown type. The last has only two keys, so its layout differs from that of the rows
  // read before it.
  const types::Map rows[] = {
      row("KelmClient", "PC1.Example.ORG", "2024-01-02 03:04:05"),
      row("KelmDepotserver", "depot.example.org", "20240102"),
      row("KelmClient", "pc2.example.org", Value()),
      row("NoSuchType", "pc3.example.org", "2024-01-02 03:04:05.5"),
      types::Map{{"id", "pc4.example.org"}, {"type", "KelmClient"}},
  };
  // The field map, or the error: a `type` that names no class builds a Host, which takes no lastSeen.
  const auto outcome = [](auto&& build) {
    // Class name and field map become one text, and an exception becomes its message. The two ways
    // must therefore agree on failures too, down to the wording.
    try {
      const BaseObject object = build();
      return std::string(object.getType()) + " " + types::repr(Value(object.to_hash()));
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
  };
  // One reader serves all rows, so anything it keeps from one row is still in place for the next,
  // including the change of class between rows.
  RowReader reader(host);
  for (const types::Map& map : rows) {
    EXPECT_EQ(outcome([&] { return reader.read(map); }), outcome([&] { return host.fromHash(map); }))
        << types::repr(Value(map));
  }
  // A key that only a subclass takes is refused as by the constructor.
  const types::Map depot_only{{"id", "pc5.example.org"}, {"type", "Host"}, {"depotLocalUrl", "file:///x"}};
  // The same map is read twice with one reader, because a refusal must repeat and not turn into
  // acceptance once the keys have been seen.
  RowReader refusing(host);
  EXPECT_THROW(refusing.read(depot_only), exceptions::TypeError);
  EXPECT_THROW(refusing.read(depot_only), exceptions::TypeError);
}

}  // namespace
}  // namespace kelm::objects
