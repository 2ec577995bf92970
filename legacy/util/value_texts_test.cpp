/*
 * Compares the JSON, HTML and shell texts with whole expected strings, so a change in spacing,
 * escaping or member order shows up as a failure.
 */
#include "legacy/util/value_texts.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::util {
namespace {

using types::List;
using types::Map;
using types::Value;

TEST(ObjectToBeautifiedText, IndentsAndEscapesAsJsonWithAsciiOutput) {
  // Covers a two-byte character, which gives one escape, a four-byte one, which gives a surrogate
  // pair, and empty collections inside a filled one.
  const Value value = Map{{"name", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"list", List{1, 2.5, true, Value()}},
                          {"empty", List{}}, {"nested", Map{{"q", "a\"b\\\n"}}}, {"none", Map{}}};
  const std::string text = objectToBeautifiedText(value);
  EXPECT_EQ(text,
            "{\n"
            "    \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "    \"list\": [\n"
            "        1,\n"
            "        2.5,\n"
            "        true,\n"
            "        null\n"
            "    ],\n"
            "    \"empty\": [],\n"
            "    \"nested\": {\n"
            "        \"q\": \"a\\\"b\\\\\\n\"\n"
            "    },\n"
            "    \"none\": {}\n"
            "}");
  // Where Python is present, its json module serves as a second reference; with indent=4 it
  // escapes non-ASCII characters by default too.
  if (testing::have_python()) {
    const std::string python = testing::run_python(
        "import json, sys\nsys.stdout.write(json.dumps(json.loads(sys.argv[1]), indent=4))", {types::json_encode(value)});
    EXPECT_EQ(text, python);
  }
  EXPECT_THROW(objectToBeautifiedText(Value(types::Bytes("x"))), exceptions::TypeError);
}

TEST(ObjectToHtml, RendersNestedValues) {
  // CR LF comes out as a single break, and an ordinary blank as &nbsp;.
  EXPECT_EQ(replaceSpecialHTMLCharacters("a\tb & \"c\" 'd' <e>\r\nf"),
            "a&nbsp;&nbsp;&nbsp;b&nbsp;&amp;&nbsp;&quot;c&quot;&nbsp;&apos;d&apos;&nbsp;&lt;e&gt;<br />\nf");
  EXPECT_EQ(objectToHtml(Value(List{})), "[]");
  EXPECT_EQ(objectToHtml(Value(Map{})), "{}");
  // Strings and keys carry quotes; numbers, null and booleans do not.
  EXPECT_EQ(objectToHtml(Value(Map{{"k", List{1, "x y", Value(), false}}})),
            "{<div style=\"padding-left: 3em;\"><font class=\"json_key\">\"k\"</font>: "
            "[<div style=\"padding-left: 3em;\">1,<br />\n\"x&nbsp;y\",<br />\nnull,<br />\nfalse</div>]</div>}");
}

TEST(ObjectToBash, OneVariablePerCollection) {
  // Three collections, the map, the list and the list within it, give three variables; the null
  // member becomes an empty quoted text.
  const auto vars = objectToBash(Value(Map{{"a", 1}, {"b", List{"x", List{2}}}, {"c", Value()}}));
  EXPECT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars.at("RESULT"), "(\na=\"1\"\nb=${RESULT1[*]}\nc=\"\"\n)");
  EXPECT_EQ(vars.at("RESULT1"), "(\n\"x\"\nRESULT2=${RESULT2[*]}\n)");
  EXPECT_EQ(vars.at("RESULT2"), "(\n\"2\"\n)");
  // A scalar at the top has no parentheses around it.
  EXPECT_EQ(objectToBash(Value("text")).at("RESULT"), "\"text\"");
}

}  // namespace
}  // namespace kelm::legacy::util
