/*
 * Checks how JSON-RPC calls are given their time-outs and positional parameters from an interface
 * entry. The entries are decoded from JSON text and bound in two ways: through a parameter table
 * that places named values, and through a proxy that binds positional and named arguments as a
 * method call would. Expected lists show what fills the gaps, and the error cases pin down both
 * the exception type and, in places, its exact text.
 */
#include "common/client/jsonrpc_interface.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/types/json.hpp"

namespace kelm::client {
namespace {

using types::json_decode;
using types::List;
using types::Map;
using types::Value;

// Decoded once and returned by reference, so the entry is static. It has one optional argument and
// a keyword map, which lets both binding ways be compared on the same method.
const Map& host_get_objects() {
  static const Map entry = json_decode(
                               R"({"name": "host_getObjects", "params": ["*attributes", "**filter"],
                                   "args": ["self", "attributes"], "varargs": null, "keywords": "filter",
                                   "defaults": [null], "deprecated": false, "alternative_method": null})")
                               .as_map();
  return entry;
}

// Values are seconds; Messagebus::jsonrpc waits this long for a response, so 14400.0 allows an
// installation four hours.
TEST(RpcTimeoutTest, PerMethod) {
  EXPECT_EQ(get_rpc_timeout("depot_installPackage"), 14400.0);
  EXPECT_EQ(get_rpc_timeout("depot_librsyncPatchFile"), 86400.0);
  EXPECT_EQ(get_rpc_timeout("depot_getMD5Sum"), 3600.0);
  EXPECT_EQ(get_rpc_timeout("hostControl_reboot"), 60.0);
  EXPECT_EQ(get_rpc_timeout("host_getObjects"), 300.0);
}

// The defaults 1 and [2] go to b and c; a has no star and d has two, so both stay null.
TEST(ParameterTableTest, StarredNamesTakeTheDefaultsInOrder) {
  const Map entry = json_decode(R"({"name": "m", "params": ["a", "*b", "*c", "**d"], "defaults": [1, [2]]})").as_map();
  const ParameterTable expected = {{"a", Value()}, {"b", Value(1)}, {"c", Value(List{Value(2)})}, {"d", Value()}};
  EXPECT_EQ(method_parameters(entry), expected);
}

TEST(ParameterTableTest, NamedParametersArePlaced) {
  const ParameterTable table = method_parameters(host_get_objects());
  EXPECT_EQ(place_named_parameters("host_getObjects", table, Map{{"filter", Map{{"id", "c1.test"}}}}),
            (List{Value(), Value(Map{{"id", "c1.test"}})}));
  // With nothing named the list stays empty; no defaults are filled in.
  EXPECT_EQ(place_named_parameters("host_getObjects", table, Map{}), List{});
  // A filter key must come inside 'filter' here, whereas the proxy below collects unknown names
  // into it.
  EXPECT_EQ(testing::error_of<exceptions::ValueError>(
                [&] { place_named_parameters("host_getObjects", table, Map{{"id", "c1.test"}}); }),
            "Invalid param 'id' for method 'host_getObjects'");
}

TEST(JsonRpcProxyTest, CallsBindLikeTheMethod) {
  const JsonRpcProxy proxy(host_get_objects());
  EXPECT_EQ(proxy.call_parameters({}, Map{{"id", "c1.test"}}), (List{Value(), Value(Map{{"id", "c1.test"}})}));
  // Unlike the table, the proxy fills an omitted keyword map with an empty map, not null.
  EXPECT_EQ(proxy.call_parameters({Value(List{Value("id")})}), (List{Value(List{Value("id")}), Value(Map{})}));
  EXPECT_EQ(proxy.call_parameters({}, Map{{"attributes", List{}}}), (List{Value(List{}), Value(Map{})}));

  // With null defaults 'a' is required, and with null keywords an unknown name has nowhere to go.
  const JsonRpcProxy with_varargs(
      json_decode(R"({"name": "m", "args": ["self", "a"], "varargs": "rest", "keywords": null, "defaults": null})")
          .as_map());
  EXPECT_EQ(with_varargs.call_parameters({Value(1), Value(2), Value(3)}),
            (List{Value(1), Value(List{Value(2), Value(3)})}));
  EXPECT_THROW(with_varargs.call_parameters({}), exceptions::TypeError);
  EXPECT_THROW(with_varargs.call_parameters({Value(1)}, Map{{"b", 2}}), exceptions::TypeError);
}

TEST(JsonRpcProxyTest, EntryWithoutFieldsIsRefused) {
  // Absent fields are refused, although the same fields may be present with the value null.
  EXPECT_THROW(JsonRpcProxy(json_decode(R"({"name": "m", "args": ["self"]})").as_map()), exceptions::ValueError);
  // A remote entry naming a parameter twice, or its keyword map like a parameter, binds no call.
  for (const char* entry : {R"({"name": "m", "args": ["self", "a", "a"], "varargs": null, "keywords": null, "defaults": null})",
                            R"({"name": "m", "args": ["self", "a"], "varargs": null, "keywords": "a", "defaults": null})"}) {
    EXPECT_EQ(testing::error_of<exceptions::ValueError>([&] { JsonRpcProxy proxy(json_decode(entry).as_map()); }),
              "Interface entry with invalid 'args'")
        << entry;
  }
}

}  // namespace
}  // namespace kelm::client
