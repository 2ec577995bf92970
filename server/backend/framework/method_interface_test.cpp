/*
 * Checks how a MethodSpec is turned into its description for callers. The first test takes specs
 * through get_method_interface and as_dict and compares the JSON text of the result. The others
 * look at two parts alone: the description text, which is cleaned when given and otherwise chosen
 * by the ending of the method name, and the quoted annotation text. The specs are built in place,
 * so no registry or backend is set up.
 */
#include "server/backend/framework/method_interface.hpp"

#include <gtest/gtest.h>

#include "common/types/json.hpp"

namespace vozarerid::backend::rpc {
namespace {

// Fills the handler slot, since a spec carries a handler or `alias_of`; the expectations do not
// depend on its result.
ObjectValue no_result(BoundArgs&) { return {}; }

TEST(MethodInterfaceTest, DescribesDeclaredSignatures) {
  // A parameter with a default gets a star in "params" and its value in "defaults": the first case
  // has 1 and "x" as defaults, hence two starred names and [1,"x"]. An explicit nullptr is a
  // default too and shows as [null], while std::nullopt leaves the parameter required.
  const struct {
    MethodSpec spec;
    std::string expected;  // JSON of as_dict without "doc"
  } cases[] = {
      {{.name = "m", .params = {{"a"}, {"b", 1}, {"c", "x"}}, .keywords = "kw", .doc = "Doc.", .handler = no_result},
       R"({"name":"m","params":["a","*b","*c","**kw"],"args":["self","a","b","c"],"varargs":null,)"
       R"("keywords":"kw","defaults":[1,"x"],"deprecated":false,"drop_version":null,"alternative_method":null,)"
       R"("annotations":{}})"},
      {{.name = "backend_info", .handler = no_result},
       R"({"name":"backend_info","params":[],"args":["self"],"varargs":null,"keywords":null,"defaults":null,)"
       R"("deprecated":false,"drop_version":null,"alternative_method":null,"annotations":{}})"},
      {{.name = "host_getObjects",
        .params = {{"attributes", nullptr, "list[str] | None"}},
        .keywords = "filter",
        .handler = no_result},
       R"({"name":"host_getObjects","params":["*attributes","**filter"],"args":["self","attributes"],)"
       R"("varargs":null,"keywords":"filter","defaults":[null],"deprecated":false,"drop_version":null,)"
       R"("alternative_method":null,"annotations":{"attributes":"'list[str] | None'"}})"},
      {{.name = "old",
        .params = {{"objects", std::nullopt, "list[kelm.objects.Host] | kelm.objects.Host"}},
        .varargs = "more",
        .drop_version = "4.4",
        .alternative_method = "new",
        .handler = no_result},
       R"({"name":"old","params":["objects","*more"],"args":["self","objects"],"varargs":"more",)"
       R"("keywords":null,"defaults":null,"deprecated":true,"drop_version":"4.4","alternative_method":"new",)"
       R"("annotations":{"objects":"'Any | Any'"}})"},
  };
  for (const auto& c : cases) {
    auto dict = get_method_interface(c.spec).as_dict();
    // Each expected text lists ten keys; the eleventh is "doc", taken out below because the next
    // test covers it.
    ASSERT_EQ(dict.size(), 11u);
    dict.erase("doc");
    // Comparing the encoded text also pins the order of the keys.
    EXPECT_EQ(kelm::types::json_encode(Value(dict)), c.expected) << c.spec.name;
  }
}

TEST(MethodInterfaceTest, DescriptionsAreCleanedOrTakenFromTheNameEnding) {
  const auto doc_of = [](MethodSpec spec) {
    spec.handler = no_result;
    return get_method_interface(spec).doc;
  };
  EXPECT_EQ(doc_of({.name = "config_getHashes"}),
            "Returns a list of objects as dictionaries that match the specified filter.\n"
            "If a list of attributes is specified, only these are read from the backend.\n"
            "The filter object consists of attribute-value pairs that are ANDed during the search.\n"
            "If the value is a list, the individual entries are ORed during the search.\n"
            "For strings, \"*\" can be used as a wildcard.\n");
  EXPECT_EQ(doc_of({.name = "host_getIdents"}),
            "Returns a list of object identifiers that match the specified filter.\n"
            "Possible returnTypes are: \"str\" (default), \"dict\", \"list\" and \"tuple\".\n"
            "The filter object consists of attribute-value pairs that are ANDed during the search.\n"
            "If the value is a list, the individual entries are ORed during the search.\n"
            "For strings, \"*\" can be used as a wildcard.\n");
  EXPECT_EQ(doc_of({.name = "group_delete"}),
            "Deletes the object identified by the specified parameters.\nFor string attributes, \"*\" can be used as a "
            "wildcard.\n");
  EXPECT_EQ(doc_of({.name = "host_deleteObjects"}).value().substr(0, 25), "Deletes a list of objects");
  EXPECT_EQ(doc_of({.name = "config_getHashes", .doc = "Own text."}), "Own text.");
  EXPECT_EQ(doc_of({.name = "backend_info"}), std::nullopt);
  // Text of nothing but whitespace counts as no description.
  EXPECT_EQ(doc_of({.name = "m", .doc = "  \n\t  "}), std::nullopt);
  // The common indentation of four spaces goes, so the line indented by six keeps two. The blank
  // line at the start is dropped, the one in the middle stays.
  EXPECT_EQ(doc_of({.name = "m", .doc = "\n    First line.\n      indented\n\n    last\n  "}),
            "First line.\n  indented\n\nlast\n");
}

TEST(MethodInterfaceTest, AnnotationsShowDottedNamesAsAny) {
  EXPECT_EQ(annotation_text("str"), "'str'");
  // The whole run is replaced, brackets and all.
  EXPECT_EQ(annotation_text("dict[str, kelm.objects.Host] | None"), "'dict[str, Any | None'");
  // No space separates "list[" from the dotted name, so it belongs to the replaced run as well.
  EXPECT_EQ(annotation_text("list[kelm.objects.Host]"), "'Any'");
}

}  // namespace
}  // namespace vozarerid::backend::rpc
