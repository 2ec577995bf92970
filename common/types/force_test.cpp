/*
 * Checks the forcing functions, which turn a loosely typed Value into one definite type or fail
 * with a ValueError whose text names the value. Text results run through TextCase tables and
 * check(), other results through local tables or single comparisons. Failures compare the whole
 * message by way of error_of, so rewording a message breaks these tests. Forcing to local time is
 * tested in a fixture that pins the process time zone to UTC. Timestamps are also compared between
 * the digit reader and the patterns behind it, and the last test forces from four threads at once.
 */
#include "common/types/force.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <atomic>
#include <optional>
#include <thread>

#include "common/types/force_test_util.hpp"
#include "common/types/patterns.hpp"

namespace kelm::types {
namespace {

using testing::check;
using testing::error_of;
using testing::TextCase;

TEST(ForceTest, ListWrapsEverythingButALists) {
  // Null is wrapped like any other value and gives a list of one null, not an empty list. The list
  // variants further down build on this.
  EXPECT_EQ(forceList(Value()), (List{Value()}));
  EXPECT_EQ(forceList(Value(Map{{"a", 1}})), (List{Value(Map{{"a", 1}})}));
  EXPECT_EQ(forceList(Value("abc")), (List{Value("abc")}));
  EXPECT_EQ(forceList(Value(List{1, "x"})), (List{1, "x"}));
  // An empty list is already a list, so it stays empty instead of becoming a list that holds an
  // empty list.
  EXPECT_EQ(forceList(Value(List{})), List{});
}

TEST(ForceTest, StringFormsAndCaseMapping) {
  // Null and booleans take the spellings None, True and False before any case mapping, which is
  // why lowering null gives "none". Bytes that are valid UTF-8 are read as text, while the lone
  // byte 0xff falls back to the quoted b'...' form. Upper-casing may lengthen a text: "straße"
  // becomes "STRASSE".
  const TextCase cases[] = {
      {KELM_FN(forceString), Value("Äbc"), "Äbc"},
      {KELM_FN(forceString), Value(), "None"},
      {KELM_FN(forceString), Value(true), "True"},
      {KELM_FN(forceString), Value(-12), "-12"},
      {KELM_FN(forceString), Value(0.1), "0.1"},
      {KELM_FN(forceString), Value(List{1, "x"}), "[1, 'x']"},
      {KELM_FN(forceString), Value(Map{{"a", Value()}}), "{'a': None}"},
      {KELM_FN(forceString), Value(Bytes("caf\xc3\xa9")), "café"},
      {KELM_FN(forceString), Value(Bytes("\xff")), "b'\\xff'"},
      {KELM_FN(forceUnicode), Value(7), "7"},
      {KELM_FN(forceStringLower), Value(), "none"},
      {KELM_FN(forceStringLower), Value("ÄÖÜ Straße"), "äöü straße"},
      {KELM_FN(forceUnicodeLower), Value("ABC"), "abc"},
      {KELM_FN(forceStringUpper), Value("straße"), "STRASSE"},
      {KELM_FN(forceUnicodeUpper), Value(false), "FALSE"},
      {KELM_FN(forceFilename), Value("C:\\Temp\\A.txt"), "C:\\Temp\\A.txt"},
      {KELM_FN(forceActionProgress), Value(), "None"},
  };
  for (const auto& c : cases) check(c);
}

// The words are matched in any case but without stripping: "false " with its trailing space is no
// known word and counts as true because it is not empty. Bytes are judged by truth value alone, so
// Bytes("0") is true where the text "0" is false. A list is true once it has an element, even a
// zero.
TEST(ForceTest, BoolReadsShortWordsAndOtherwiseTheTruthValue) {
  const struct {
    Value input;
    bool expected;
  } cases[] = {
      {Value("No"), false},     {Value("OFF"), false},       {Value("0"), false},   {Value("false"), false},
      {Value("Yes"), true},     {Value("on"), true},         {Value("TRUE"), true}, {Value("1"), true},
      {Value("false "), true},  {Value("maybe"), true},      {Value(""), false},    {Value(), false},
      {Value(0), false},        {Value(2), true},            {Value(0.0), false},   {Value(List{}), false},
      {Value(List{0}), true},   {Value(Map{}), false},       {Value(true), true},   {Value(false), false},
      {Value(Bytes("0")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(forceBool(c.input), c.expected) << repr(c.input);
}

// Fractions are cut toward zero, so -2.9 gives -2 and not -3. Texts may carry a sign and
// surrounding space, but must otherwise be whole decimal numbers: "1.5" fails although the number
// 2.9 converts.
TEST(ForceTest, IntegersConvertOrNameTheValue) {
  const struct {
    Value input;
    std::int64_t expected;
  } cases[] = {
      {Value(5), 5},         {Value(true), 1},       {Value(false), 0},      {Value(-2.9), -2},
      {Value(2.9), 2},       {Value(" +42 "), 42},   {Value("-7"), -7},      {Value(Bytes("12")), 12},
      {Value("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(forceInt(c.input), c.expected) << repr(c.input);

  EXPECT_EQ(error_of([] { forceInt(Value("abc")); }), "Bad int value 'abc': not a decimal integer");
  EXPECT_EQ(error_of([] { forceInt(Value("1.5")); }), "Bad int value '1.5': not a decimal integer");
  EXPECT_EQ(error_of([] { forceInt(Value("")); }), "Bad int value '': not a decimal integer");
  EXPECT_EQ(error_of([] { forceInt(Value()); }), "Bad int value 'None': not a number or text");
  EXPECT_EQ(error_of([] { forceInt(Value(List{1})); }), "Bad int value '[1]': not a number or text");
  EXPECT_EQ(error_of([] { forceInt(Value(std::nan(""))); }), "Bad int value 'nan': not a finite number");
  // This is 2^63, one more than the largest int64. The smallest value, -2^63, is accepted in the
  // table above, so the two ends of the range are not symmetric.
  EXPECT_EQ(error_of([] { forceInt(Value("9223372036854775808")); }),
            "Bad int value '9223372036854775808': out of range");
  // An unsigned number too large for int64 must be reported as out of range, not wrapped round to
  // -1.
  EXPECT_EQ(error_of([] { forceInt(Value(std::numeric_limits<std::uint64_t>::max())); }),
            "Bad int value '18446744073709551615': out of range");

  // The sign is dropped rather than refused: -5 gives 5.
  EXPECT_EQ(forceUnsignedInt(Value(-5)), 5);
  EXPECT_EQ(forceUnsignedInt(Value("7")), 7);
  EXPECT_EQ(error_of([] { forceUnsignedInt(Value("x")); }), "Bad int value 'x': not a decimal integer");
}

TEST(ForceTest, OctalTexts) {
  // Each digit counts for a power of eight: 7*64 + 5*8 + 5 = 493. The leading zero changes
  // nothing.
  EXPECT_EQ(forceOct(Value("0755")), 493);
  EXPECT_EQ(forceOct(Value("755")), 493);
  // A number is taken as it stands; its decimal digits are not read again as octal, so 755 stays
  // 755.
  EXPECT_EQ(forceOct(Value(755)), 755);
  EXPECT_EQ(forceOct(Value(true)), 1);
  EXPECT_EQ(error_of([] { forceOct(Value("8")); }), "Bad oct value 8: 8 is too big");
  // The message names the digit that is too big, here the 9 after a valid 7, along with the whole
  // text.
  EXPECT_EQ(error_of([] { forceOct(Value("0791")); }), "Bad oct value 0791: 9 is too big");
  EXPECT_EQ(error_of([] { forceOct(Value("7x")); }), "Bad oct value 7x: Bad int value 'x': not a decimal integer");
  // Null is turned into the text "None" first and then read digit by digit, so the inner message
  // complains about 'N'.
  EXPECT_EQ(error_of([] { forceOct(Value()); }), "Bad oct value None: Bad int value 'N': not a decimal integer");
  EXPECT_EQ(error_of([] { forceOct(Value("")); }), "Bad oct value : empty value");
}

// A text too large for a double becomes infinity instead of an error, as "1e400" shows. The
// comparisons are exact, which works because each finite expected value here is exactly
// representable.
TEST(ForceTest, FloatsConvertOrNameTheValue) {
  const struct {
    Value input;
    double expected;
  } cases[] = {
      {Value(1.5), 1.5},   {Value(3), 3.0},         {Value(true), 1.0},        {Value(" 2.5e3 "), 2500.0},
      {Value("-.5"), -0.5}, {Value("+1"), 1.0},     {Value("1e400"), HUGE_VAL}, {Value("-Infinity"), -HUGE_VAL},
      {Value("inf"), HUGE_VAL},
  };
  for (const auto& c : cases) EXPECT_EQ(forceFloat(c.input), c.expected) << repr(c.input);
  // NaN is unequal to itself, so it cannot stand in the table and needs isnan.
  EXPECT_TRUE(std::isnan(forceFloat(Value("NaN"))));
  EXPECT_EQ(error_of([] { forceFloat(Value("1,5")); }), "Bad float value '1,5': not a number");
  // The C library's strtod takes "nan(1)" as a number; forceFloat must refuse it.
  EXPECT_EQ(error_of([] { forceFloat(Value("nan(1)")); }), "Bad float value 'nan(1)': not a number");
  EXPECT_EQ(error_of([] { forceFloat(Value()); }), "Bad float value 'None': not a number or text");
}

// Null stands for an empty map. Other non-map values are errors, with the value's string form in
// the message.
TEST(ForceTest, DictTakesMapsAndNull) {
  EXPECT_EQ(forceDict(Value()), Map{});
  EXPECT_EQ(forceDict(Value(Map{{"a", 1}})), (Map{{"a", 1}}));
  EXPECT_EQ(error_of([] { forceDict(Value(List{1})); }), "Not a dict '[1]'");
  EXPECT_EQ(error_of([] { forceDict(Value("x")); }), "Not a dict 'x'");
}

TEST(ForceTest, UniqueListKeepsFirstOccurrences) {
  // Equality decides, not type: the integer 1 is dropped as a duplicate of the earlier 1.0, while
  // null is kept as an element of its own.
  EXPECT_EQ(forceUniqueList(Value(List{3, "a", 3, 1.0, 1, "a", Value()})), (List{3, "a", 1.0, Value()}));
  EXPECT_EQ(forceUniqueList(Value("x")), List{"x"});
  // Long lists take the hashed path; the result must be the same.
  List long_list;
  List expected;
  // Builds 200 elements with 70 distinct values: 40 integers and 30 texts. The number 5 and the
  // text "5" must stay separate.
  for (int i = 0; i < 100; ++i) {
    long_list.emplace_back(i % 40);
    long_list.emplace_back(std::to_string(i % 30));
  }
  // In order of first appearance the integers and texts alternate up to 29, "29"; from i = 30 on
  // the texts repeat, so the integers 30 to 39 follow alone.
  for (int i = 0; i < 40; ++i) {
    expected.emplace_back(i);
    if (i < 30) expected.emplace_back(std::to_string(i));
  }
  EXPECT_EQ(forceUniqueList(Value(long_list)), expected);
}

// Pins the time zone to UTC for each test and puts the old setting back afterwards. The
// conversions read the process-wide TZ, so without this the expected hours would depend on the
// machine.
class ForceTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because the setenv below may invalidate the pointer from getenv. An empty
    // optional records that TZ was not set at all, which differs from being set to an empty text.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself, so a change takes effect for certain after
    // tzset.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ForceTimeTest, SecondsAndDateTimeTextsBecomeLocalTime) {
  // One day plus 3661.9 seconds: the fraction is dropped and 3661 is 1 h 1 min 1 s, so the result
  // is 2 January 1970, 01:01:01. tm_year counts from 1900, hence 70.
  const std::tm t = forceTime(Value(86400 + 3661.9));
  EXPECT_EQ(t.tm_year, 70);
  EXPECT_EQ(t.tm_mday, 2);
  EXPECT_EQ(t.tm_hour, 1);
  EXPECT_EQ(t.tm_min, 1);
  EXPECT_EQ(t.tm_sec, 1);
  // The fraction and the +02:00 zone are accepted but not applied: the hour stays 3.
  const std::tm iso = forceTime(Value("2024-01-02T03:04:05.250+02:00"));
  EXPECT_EQ(iso.tm_year, 124);
  EXPECT_EQ(iso.tm_mon, 0);
  EXPECT_EQ(iso.tm_hour, 3);
  EXPECT_EQ(error_of([] { forceTime(Value("yesterday")); }), "Not a time yesterday");
  EXPECT_EQ(error_of([] { forceTime(Value()); }), "Not a time None");
  EXPECT_EQ(error_of([] { forceTime(Value(std::nan(""))); }), "Not a time nan");
}

TEST(ForceTest, UuidTexts) {
  const std::string canonical = "12345678-9abc-def0-1234-56789abcdef0";
  // Upper case, braces, missing hyphens and the urn prefix all lead to one canonical spelling.
  for (const char* text : {"12345678-9abc-def0-1234-56789abcdef0", "{12345678-9ABC-DEF0-1234-56789ABCDEF0}",
                           "123456789abcdef0123456789abcdef0", "urn:uuid:12345678-9abc-def0-1234-56789abcdef0"}) {
    EXPECT_EQ(forceUUIDString(Value(text)), canonical) << text;
  }
  EXPECT_EQ(forceUUID(Value(canonical)).bytes[0], 0x12);
  EXPECT_EQ(error_of([] { forceUUID(Value("123")); }), "Badly formed hexadecimal UUID string: '123'");
  // This text has the right length of 32, so the final 'g' alone makes it fail; "123" above fails
  // for its length.
  EXPECT_EQ(error_of([] { forceUUIDString(Value("123456789abcdef0123456789abcdefg")); }),
            "Badly formed hexadecimal UUID string: '123456789abcdef0123456789abcdefg'");
}

TEST(ForceTest, KelmTimestamps) {
  // Fields are checked for digits, not for calendar ranges, so month 13 passes unchanged. Empty
  // text, null and 0 give the zero timestamp. Rows ending in true expect an error: a 'T'
  // separator, a zone letter and a trailing newline are all refused.
  const TextCase cases[] = {
      {KELM_FN(forceKelmTimestamp), Value("20240102030405"), "2024-01-02 03:04:05"},
      {KELM_FN(forceKelmTimestamp), Value(20240102030405), "2024-01-02 03:04:05"},
      {KELM_FN(forceKelmTimestamp), Value("2024-01-02 03:04:05.123456"), "2024-01-02 03:04:05"},
      {KELM_FN(forceKelmTimestamp), Value("2024-13-02 03:04:05"), "2024-13-02 03:04:05"},
      {KELM_FN(forceKelmTimestamp), Value("2024-01-02"), "2024-01-02 00:00:00"},
      {KELM_FN(forceKelmTimestamp), Value(20240102), "2024-01-02 00:00:00"},
      {KELM_FN(forceKelmTimestamp), Value(""), "0000-00-00 00:00:00"},
      {KELM_FN(forceKelmTimestamp), Value(), "0000-00-00 00:00:00"},
      {KELM_FN(forceKelmTimestamp), Value(0), "0000-00-00 00:00:00"},
      {KELM_FN(forceKelmTimestamp), Value("2024-01-02T03:04:05"), "Bad KELM timestamp: 2024-01-02T03:04:05", true},
      {KELM_FN(forceKelmTimestamp), Value("2024-01-02 03:04:05Z"), "Bad KELM timestamp: 2024-01-02 03:04:05Z", true},
      {KELM_FN(forceKelmTimestamp), Value("2024-01-02 03:04:05\n"), "Bad KELM timestamp: 2024-01-02 03:04:05\n", true},
  };
  for (const auto& c : cases) check(c);
}

// The digit-by-digit reading gives what the two patterns of the object timestamp give, for texts
// at the edges of what they accept; texts beyond ASCII are left to the patterns.
TEST(ForceTest, KelmTimestampReadingMatchesItsPatterns) {
  // The reference result: tries the full timestamp first, then the date alone, and joins the
  // groups with the canonical separators, just as forceKelmTimestamp does in its fallback.
  const auto by_patterns = [](const std::string& text) -> std::optional<std::string> {
    const IdentifierPatterns& patterns = identifier_patterns();
    MatchGroups g;
    if (patterns.kelm_timestamp.match(text, g)) {
      return std::string(g[1]) + "-" + std::string(g[2]) + "-" + std::string(g[3]) + " " + std::string(g[4]) + ":" +
             std::string(g[5]) + ":" + std::string(g[6]);
    }
    if (patterns.kelm_date.match(text, g)) {
      return std::string(g[1]) + "-" + std::string(g[2]) + "-" + std::string(g[3]) + " 00:00:00";
    }
    return std::nullopt;
  };
  // Separators are optional one by one, so mixed forms such as "2024-0102 0304:05" count as valid.
  // Others probe doubled separators, missing digits, and what may follow the seconds.
  const char* texts[] = {
      "2024-01-02 03:04:05", "20240102030405", "2024-0102 0304:05", "202401-02 03:0405", "2024-01-02\t03:04:05",
      "2024-01-02\r03:04:05", "2024-01-0203:04:05", "2024-01-02 03:04:05.", "2024-01-02 03:04:05.123456",
      "2024-01-02 03:04:0512", "2024-01-02 03:04:05.12.3", "2024-01-02 03:04:05 ", "2024-01-02  03:04:05",
      "2024-01-02", "20240102", "2024-01-02 ", "2024010", "2024-01-02 03", "2024-01-02 03:04", "9999-99-99 99:99:99",
      "0000-00-00 00:00:00", "2024--01-02 03:04:05", "2024-01-02 03::04:05", "2024-01-02 03:04:05Z",
      "2024-01-02T03:04:05", "2024-01-02 03:04:05\n", "+2024-01-02", "-2024-01-02", "2024-1-02", "x", "-", "",
      "2024-01-02 03:04:05..1", "2024-01-02 03:04:05.x",
  };
  for (const std::string text : texts) {
    EXPECT_EQ(parse_kelm_timestamp(text), by_patterns(text)) << repr(Value(text));
    const std::optional<std::string> expected = by_patterns(text);
    if (expected && !text.empty()) {
      // The public function may answer by its shortcut for canonical texts, by the digit reader or
      // by the patterns; all must agree.
      EXPECT_EQ(forceKelmTimestamp(Value(text)), *expected) << text;
    }
  }
  // A no-break space is beyond ASCII, so the reader hands the text back. An empty result here
  // means "not read", not "invalid".
  EXPECT_EQ(parse_kelm_timestamp("2024-01-02\u00a003:04:05"), std::nullopt);
  // U+0660..U+0669, Arabic-Indic digits: the patterns' digits, read there.
  EXPECT_EQ(forceKelmTimestamp(Value("\u0662\u0660\u0662\u0664-01-02")), "\u0662\u0660\u0662\u0664-01-02 00:00:00");
}

TEST(ForceTest, ListVariantsForceEachElement) {
  // Null becomes a list of one null, and that element is then forced: an empty map, false or
  // "none". Where the element function refuses null, as for integers, the whole call fails.
  EXPECT_EQ(forceDictList(Value()), std::vector<Map>{Map{}});
  EXPECT_EQ(forceBoolList(Value()), std::vector<bool>{false});
  EXPECT_EQ(forceUnicodeLowerList(Value()), StringList{"none"});
  EXPECT_EQ(forceProductIdList(Value()), StringList{"none"});
  EXPECT_EQ(error_of([] { forceIntList(Value()); }), "Bad int value 'None': not a number or text");

  EXPECT_EQ(forceIntList(Value(List{"1", 2.5, true})), (std::vector<std::int64_t>{1, 2, 1}));
  EXPECT_EQ(forceStringList(Value(List{"a", 1})), (StringList{"a", "1"}));
  EXPECT_EQ(forceUnicodeList(Value("a")), StringList{"a"});
  // Host ids are lowered and lose a trailing dot.
  EXPECT_EQ(forceHostIdList(Value(List{"A.B.CD", "x.y.de."})), (StringList{"a.b.cd", "x.y.de"}));
  // "undefined" yields an empty optional and keeps its place in the result, so positions still
  // match the input.
  EXPECT_EQ(forceActionRequestList(Value(List{"Setup", "undefined"})),
            (std::vector<std::optional<std::string>>{"setup", std::nullopt}));
  EXPECT_EQ(forceGroupTypeList(Value(List{"hostgroup"})), StringList{"HostGroup"});
  EXPECT_EQ(forceArchitectureList(Value(List{"X64", "all"})), (StringList{"x64", "all"}));
  EXPECT_EQ(forceLanguageCodeList(Value(List{"DE_de"})), StringList{"de-DE"});
  // The first bad element fails the call with its own message.
  EXPECT_EQ(error_of([] { forceProductIdList(Value(List{"good", "b d", "_x"})); }), "Bad product id: 'b d'");
  EXPECT_EQ(error_of([] { forceLicensePoolIdList(Value(List{" p"})); }), "Bad license pool id: ' p'");
}

TEST(ForceTest, ForcingFromManyThreadsAgrees) {
  // Compiled patterns are shared; each thread must still get its own match results.
  std::vector<std::thread> threads;
  // Threads count mismatches here, and one check runs after all have joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; failures can be
    // captured by reference since it outlives the join.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 2000; ++i) {
        const std::string id = "host" + std::to_string(t) + "-" + std::to_string(i) + ".domain.local";
        if (forceHostId(Value(id)) != id) ++failures;
        // Odd and even threads force different codes, so match results leaking between threads
        // would show up as a wrong code.
        if (forceLanguageCode(Value(t % 2 ? "zh_hant_tw" : "de")) != (t % 2 ? "zh-Hant-TW" : "de")) ++failures;
        if (forceHardwareAddress(Value("AA-bb-CC-dd-EE-0" + std::to_string(t))) != "aa:bb:cc:dd:ee:0" + std::to_string(t)) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kelm::types
