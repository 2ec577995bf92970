/*
 * Checks the TOML writer in two ways: against literal expected output, and by having Python's
 * tomllib read the output back. The second check covers the cases for which no exact form is
 * given.
 */
#include "legacy/util/toml_text.hpp"

#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "legacy/util/test_support.hpp"

namespace kelm::legacy::util {
namespace {

struct Case {
  std::string value;
  std::string written;  // empty: only the read-back is checked
};

// The cases cover both forms of the writer and their borders: quotes at the very end, a leading
// line feed, carriage returns and control characters.
TEST(MultilineString, WritesTomlThatReadsBackUnchanged) {
  const Case cases[] = {
      {"plain text", "\"\"\"plain text\"\"\""},
      {"two\nlines", "\"\"\"two\nlines\"\"\""},
      {"C:\\dir\\file", "\"\"\"C:\\\\dir\\\\file\"\"\""},
      {"ends with \\", "\"\"\"ends with \\\\\"\"\""},
      {"say \"hi\"", "\"\"\"say \"hi\"\"\"\""},
      {"tab\there", "\"\"\"tab\there\"\"\""},
      {"", "\"\"\"\"\"\""},
      {"a \"\"\" b", "\"\"\"a \\\"\\\"\\\" b\"\"\""},
      {"two \\\\ backslashes and \"q\"", "\"\"\"two \\\\\\\\ backslashes and \\\"q\\\"\"\"\""},
      {"bell \x07 and del \x7f", "\"\"\"bell \\u0007 and del \\u007F\"\"\""},
      {"\nleading line feed", "\"\"\"\\nleading line feed\"\"\""},
      {"lone \r carriage return", ""},
      {"windows\r\nline", "\"\"\"windows\\r\nline\"\"\""},
      {"\"", ""},
      {"\"\"", ""},
      {"back\\\nslash before line end", ""},
  };
  // Both lists are filled in the same order, so the results can be compared as whole lists.
  std::vector<std::string> written;
  types::List values;
  for (const auto& c : cases) {
    written.push_back(multiline_string(c.value));
    values.emplace_back(c.value);
    if (!c.written.empty()) {
      EXPECT_EQ(written.back(), c.written) << c.value;
    }
  }
  // Without Python the literal comparisons above have already run.
  if (!testing::have_python()) return;
  // All strings go to one Python process as arguments, and the parsed values return as a JSON
  // list.
  const std::string read = testing::run_python(
      "import json, sys, tomllib\n"
      "print(json.dumps([tomllib.loads('v = ' + item)['v'] for item in sys.argv[1:]]))",
      written);
  EXPECT_EQ(types::json_decode(read), types::Value(values));
}

}  // namespace
}  // namespace kelm::legacy::util
