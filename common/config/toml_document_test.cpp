/*
 * Feeds short TOML texts to TomlDocument, changes or reads values and compares the outcome. The
 * cases for edits in place demand the exact resulting text, while the cases for the fallback ask
 * only that the value can be read again. The remaining tests cover round trips of values, reading
 * a whole document as plain values, and the errors for refused input. Each loop pass builds its
 * own document, so no edit leaks into the next case.
 */
#include "common/config/toml_document.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace kelm::config {
namespace {

using types::List;
using types::Map;
using types::Value;

TEST(TomlDocumentTest, EditsReplaceOnlyTheValueOrAppend) {
  const struct {
    const char* name;
    const char* text;
    const char* table;
    const char* key;
    Value value;
    const char* expected;
  } cases[] = {
      {"replace keeps comments and spacing", "# head\n[host]\nid   =  \"a.b.c\"   # the id\nkey = \"k\"\n", "host", "id",
       "x.y.z", "# head\n[host]\nid   =  \"x.y.z\"   # the id\nkey = \"k\"\n"},
      {"replace a literal string and a non-ASCII value", "[host]\nid = 'äbc'\n", "host", "id", "ö\"\\",
       "[host]\nid = \"ö\\\"\\\\\"\n"},
      {"replace a multi-line array", "[t]\na = [\n  1,\n  2,\n]\nb = 1\n", "t", "a", List{3}, "[t]\na = [3]\nb = 1\n"},
      {"append a key after the table's last value", "[host]\nid = \"a\"\n\n[service]\nurl = \"u\"\n", "host", "key", "k",
       "[host]\nid = \"a\"\nkey = \"k\"\n\n[service]\nurl = \"u\"\n"},
      {"append keeps the indentation of the table's keys", "[host]\n  id = \"a\"\n[x]\n", "host", "key", "k",
       "[host]\n  id = \"a\"\n  key = \"k\"\n[x]\n"},
      {"append to an empty table", "[groups]\n# none yet\n[x]\n", "groups", "readonly", "",
       "[groups]\nreadonly = \"\"\n# none yet\n[x]\n"},
      {"append to the last table without final line break", "[p]\na = true", "p", "b", false,
       "[p]\na = true\nb = false\n"},
      {"append a missing table", "[host]\nid = \"a\"\n", "packages", "use_pigz", true,
       "[host]\nid = \"a\"\n\n[packages]\nuse_pigz = true\n"},
      {"a table into an empty text", "", "depot_user", "home", "/var/lib/kelm", "[depot_user]\nhome = \"/var/lib/kelm\"\n"},
      {"an equal value leaves the text alone", "[p]\nuse_pigz=true # keep\n", "p", "use_pigz", true,
       "[p]\nuse_pigz=true # keep\n"},
      {"keys that need quotes", "", "a b", "c.d", 1, "[\"a b\"]\n\"c.d\" = 1\n"},
  };
  // The whole text is compared, so a single changed byte outside the edited span fails the case:
  // the three spaces before "=" and the trailing comment of the first one must survive.
  for (const auto& c : cases) {
    TomlDocument document(c.text);
    document.set(c.table, c.key, c.value);
    EXPECT_EQ(document.text(), c.expected) << c.name;
    // Checks that the document's own parsed state follows the edit, which the text alone would not
    // show.
    EXPECT_EQ(document.get(c.table, c.key), std::optional<Value>(c.value)) << c.name;
  }
}

TEST(TomlDocumentTest, EditsThatCannotBeMadeInPlaceStillGiveTheValue) {
  const struct {
    const char* text;
    const char* table;
    const char* key;
  } cases[] = {
      {"host = { id = \"a\" }\n", "host", "key"},  // inline table
      {"host.id = \"a\"\n", "host", "key"},        // dotted keys define the table
      {"[host.sub]\nx = 1\n", "host", "key"},      // only a subtable header
      {"host = \"plain\"\n", "host", "key"},       // category written as a plain value
  };
  for (const auto& c : cases) {
    TomlDocument document(c.text);
    document.set(c.table, c.key, "k");
    // Reads through a second document, so the result rests on the text alone and not on state the
    // edit left behind.
    TomlDocument reread(document.text());
    EXPECT_EQ(reread.get(c.table, c.key), std::optional<Value>("k")) << c.text << " -> " << document.text();
  }
}

TEST(TomlDocumentTest, ValuesRoundTrip) {
  // The string needs several kinds of escape, among them a control character. The whole-valued
  // 1e16 needs a point or an exponent in its text, because TOML would otherwise read it as an
  // integer.
  const Value values[] = {
      "tab\tnew\nline\x01 quote\" back\\", std::int64_t{-42}, 1.5, 1e16, true,
      List{1, "x", List{}}, Map{{"a", 1}, {"b c", "d"}}, Map{},
  };
  for (const auto& value : values) {
    TomlDocument document("");
    document.set("t", "v", value);
    EXPECT_EQ(TomlDocument(document.text()).get("t", "v"), std::optional<Value>(value)) << document.text();
  }
}

TEST(TomlDocumentTest, ReadsDocumentsAsPlainValues) {
  TomlDocument document("top = 1\n[a]\nb = [true, 2.5]\nwhen = 1979-05-27\n[a.c]\nd = 'x'\n");
  // The expected names are in sorted order, "a" before "top", although "top" comes first in the
  // text.
  EXPECT_EQ(types::repr(Value(document.to_map())),
            "{'a': {'b': [True, 2.5], 'c': {'d': 'x'}, 'when': '1979-05-27'}, 'top': 1}");
  EXPECT_EQ(document.get("a", "missing"), std::nullopt);
  // Here "top" is an integer and no table; the lookup gives nothing instead of throwing.
  EXPECT_EQ(document.get("top", "x"), std::nullopt);
}

TEST(TomlDocumentTest, RejectsWhatTomlCannotHold) {
  EXPECT_THROW(TomlDocument("[a]\nb = \n", "kelm.conf"), exceptions::ValueError);
  try {
    TomlDocument("[a]\nb = \n", "kelm.conf");
  } catch (const exceptions::ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("Invalid TOML in kelm.conf at line 2"), std::string::npos) << error.what();
  }
  TomlDocument document("");
  EXPECT_THROW(document.set("t", "k", Value()), exceptions::TypeError);
  EXPECT_THROW(document.set("t", "k", Value(types::Bytes("x"))), exceptions::TypeError);
  // A string is a type TOML holds, but this byte is not valid UTF-8; hence ValueError and not
  // TypeError.
  EXPECT_THROW(document.set("t", "k", Value("\xff")), exceptions::ValueError);
  // None of the three refused edits may leave even the header of the new table behind.
  EXPECT_EQ(document.text(), "");
}

}  // namespace
}  // namespace kelm::config
