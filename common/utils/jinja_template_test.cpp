/*
 * Renders short templates with the engine and compares the output, or the kind of error, with what
 * is expected. Most cases sit in tables that a loop walks, with the template's text as the failure
 * message. Plain maps go through the escaping form for HTML pages, while objects, functions and
 * sources are passed as template variables together with an escape mode or a writer. Counter
 * stands in for an object of the program, and one test reads the shipped HTML pages from the
 * source tree.
 */
#include "common/utils/jinja_template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/exceptions/errors.hpp"

namespace kelm::utils {
namespace {

TEST(JinjaTemplateTest, RendersTheSubset) {
  // The map form of render_template escapes what it prints, so the name comes out as &lt;a
  // &amp;amp; b&gt; while the literal text around it stays as written.
  const types::Map values{{"name", "<a & b>"},
                          {"mode", "totp_optional"},
                          {"saml", false},
                          {"request", types::Map{{"path", "/login"}}}};
  const struct {
    const char* text;
    const char* out;
  } cases[] = {
      {"Hello {{ name }}!", "Hello &lt;a &amp; b&gt;!"},
      {"{{request.path}}{{ missing }}", "/login"},
      {"{# note #}a{% if saml %}S{% else %}N{% endif %}b", "aNb"},
      {"{% if mode == 'inactive' %}0{% elif mode == \"totp_optional\" %}1{% else %}2{% endif %}", "1"},
      {"{% if not saml %}{% if mode != 'x' %}in{% endif %}{% endif %}", "in"},
      {"{% if saml %}{% if mode %}hidden{% endif %}{% else %}shown{% endif %}", "shown"},
      {"a { b } {x", "a { b } {x"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_template(c.text, values), c.out) << c.text;
  // Unclosed blocks, stray end tags, an unknown tag and an incomplete expression. The variables
  // they name are not defined either, but an undefined name alone is no error, so the syntax is
  // what fails.
  for (const char* bad : {"{% if a %}", "{% endif %}", "{{ a ", "{% for x y %}{% endfor %}", "{% for x in y %}",
                          "{% endfor %}", "{% while x %}", "{% if a == %}{% endif %}"}) {
    EXPECT_THROW((void)render_template(bad, values), exceptions::ValueError) << bad;
  }
}

TEST(JinjaTemplateTest, LoopsOverLists) {
  const types::Map values{
      {"title", "t"},
      {"rows", types::List{types::Value(types::Map{{"name", "<a>"}, {"dir", true}}),
                           types::Value(types::Map{{"name", "b"}, {"dir", false}})}},
      {"empty", types::List{}},
      {"nested", types::List{types::Value(types::List{1, 2}), types::Value(types::List{3})}}};
  EXPECT_EQ(render_template("{% for row in rows %}[{{ row.name }}{% if row.dir %}/{% endif %}]{% endfor %}{{ title }}",
                            values),
            "[&lt;a&gt;/][b]t");
  // An empty list and an undefined name both give no iterations, so only the literal a and b
  // remain.
  EXPECT_EQ(render_template("a{% for row in empty %}x{% endfor %}{% for row in missing %}y{% endfor %}b", values), "ab");
  EXPECT_EQ(render_template("{% for l in nested %}({% for n in l %}{{ n }}{% endfor %}){% endfor %}", values), "(12)(3)");
  // The loop stands in a branch that is not taken, since title is a non-empty text. Its body must
  // be skipped as a whole.
  EXPECT_EQ(render_template("{% if not title %}{% for row in rows %}x{% endfor %}{% endif %}-", values), "-");
}

// An object of the program: attributes through a binding table, an operation with keyword
// arguments, subscripts and iteration.
class Counter : public TemplateObject, public std::enable_shared_from_this<Counter> {
 public:
  explicit Counter(std::int64_t start) : start_(start) {}
  // The table binds functions to a shared pointer of the object, so that a function handed out
  // keeps the counter alive. shared_from_this() needs an owner, so a Counter must be made with
  // std::make_shared; on a plain local object it would throw.
  TemplateValue attribute(std::string_view name) const override { return bindings().lookup(shared_from_this(), name); }
  std::vector<TemplateValue> entries() const override { return {types::Value(start_), types::Value(start_ + 1)}; }
  std::string text() const override { return "<counter>"; }

 private:
  // The table is built once, at the first lookup, and shared by all counters. The functions in it
  // take the object as an argument and hold no state of their own.
  static const TemplateBindings<Counter>& bindings() {
    static const TemplateBindings<Counter> table{
        {{"start", [](const Counter& c) { return TemplateValue(types::Value(c.start_)); }}},
        {{"add", [](const Counter& c, const TemplateArguments& a) {
            // check() comes first and refuses a third positional argument or an unknown name such
            // as step. It lets add(1, by=1) pass, which then fails in get(), because the same
            // argument is given by position and by name.
            a.check("add", 2, {"by", "suffix"});
            const TemplateValue* by = a.get(0, "by");
            const TemplateValue* suffix = a.get(1, "suffix");
            // Without a plain value for by, the step is 1: add() on a counter that starts at 5
            // gives 6, and add(by=3, suffix='!') gives 8!.
            const std::int64_t step = by != nullptr && by->value() != nullptr ? by->value()->as_int() : 1;
            return TemplateValue(types::Value(std::to_string(c.start_ + step) + (suffix ? suffix->text() : "")));
          }}}};
    return table;
  }
  std::int64_t start_;
};

TEST(JinjaTemplateTest, ExpressionsObjectsAndTheUndefinedRules) {
  const TemplateVariables variables{
      {"c", TemplateValue(std::make_shared<Counter>(5))},
      {"m", TemplateValue(types::Value(types::Map{{"a.b", "x"}, {"list", types::List{"p", "q"}}, {"s", "<&>"}}))},
      {"flag", TemplateValue(types::Value(false))}};
  // In the second case a negative subscript counts from the end, so list[-2] of two entries is p,
  // while list[7], a missing key and a missing attribute print nothing. Iterating a map gives its
  // keys. Of the two line ends in a\n\n only the last is dropped.
  const struct {
    const char* text;
    const char* out;
  } cases[] = {
      {"{{ c.start }} {{ c.add() }} {{ c.add(2) }} {{ c.add(by=3, suffix='!') }} {{ c.add(1, suffix=\"s\") }}",
       "5 6 7 8! 6s"},
      {"{{ m['a.b'] }}{{ m.list[1] }}{{ m.list[-2] }}{{ m['missing'] }}{{ m.list[7] }}{{ c.nothing }}", "xqp"},
      {"{% for n in c %}{{ n }},{% endfor %}{% for k in m %}{{ k }};{% endfor %}", "5,6,a.b;list;s;"},
      {"{% for x in m.none %}no{% else %}empty{% endfor %}", "empty"},
      {"{% if 'q' in m.list and not flag %}in{% endif %}{% if 'z' not in m.list or flag %}out{% endif %}", "inout"},
      {"{% if c.start > 4 and c.start <= 5 and (c.start == 5) %}cmp{% endif %}{{ undefined_name }}", "cmp"},
      {"{{ m.s }}\n", "<&>"},
      {"a\n\n", "a\n"},
      {"{%- if true -%}  x  {%- endif %} y", "x y"},
      {"{{ [1, 'b', true] }}{{ none }}{{ True }}", "[1, 'b', True]True"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_template(c.text, variables, TemplateEscape::none), c.out) << c.text;
  EXPECT_EQ(render_template("{{ m.s }}", variables, TemplateEscape::html), "&lt;&amp;&gt;");
  // Reading a missing entry is allowed, but going on from it is not: m.none is merely undefined,
  // and the .x after it raises the error.
  for (const char* undefined : {"{{ nothing.x }}", "{{ nothing[0] }}", "{{ nothing() }}", "{{ m.none.x }}",
                                "{{ c.nothing() }}"}) {
    EXPECT_THROW((void)render_template(undefined, variables, TemplateEscape::none), UndefinedError) << undefined;
  }
  // These operands and objects exist but are used wrongly, so the error must be a TypeError and
  // not an UndefinedError. Counter does not override call(), so c() gets the default that refuses.
  for (const char* wrong : {"{{ c() }}", "{{ c.add(1, 2, 3) }}", "{{ c.add(step=1) }}", "{{ c.add(1, by=1) }}",
                            "{{ c < 'a' }}"}) {
    EXPECT_THROW((void)render_template(wrong, variables, TemplateEscape::none), exceptions::TypeError) << wrong;
  }
  for (const char* bad : {"{% include 'x' %}", "{% import 'x' as y %}", "{% extends 'x' %}", "{{ a b }}",
                          "{{ f(k=1, 2) }}", "{{ 'open }}", "{% for x in y %}{% else x %}{% endfor %}"}) {
    EXPECT_THROW((void)render_template(bad, variables, TemplateEscape::none), exceptions::ValueError) << bad;
  }
}

TEST(JinjaTemplateTest, RendersTheShippedPages) {
  // The pages are found through an environment variable, so a run without it skips the test
  // instead of failing.
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "run the tests through ctest";
  // A file that cannot be opened reads as an empty text, which then fails the expectations on the
  // rendered page.
  const auto read = [&](const char* relative) {
    std::ifstream in(std::filesystem::path(source) / relative);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string login = render_template(
      read("data/static/templates/login.html"),
      types::Map{{"request", types::Map{{"method", "GET"}, {"path", "/login"}}},
                 {"multi_factor_auth", "totp_optional"},
                 {"saml_login_enabled", true}});
  EXPECT_THAT(login, ::testing::HasSubstr("One-time password (if set up)"));
  EXPECT_THAT(login, ::testing::HasSubstr("Log in with single sign-on"));
  EXPECT_THAT(login, ::testing::EndsWith("</body>\n</html>"));
  const std::string listing = render_template(
      read("data/static/webdav/listing.html"),
      types::Map{{"title", "/a<b>"},
                 {"entries", types::List{types::Value(types::Map{{"name", "x&y"}, {"collection", true}})}}});
  EXPECT_THAT(listing, ::testing::HasSubstr("Index of /a&lt;b&gt;"));
  EXPECT_THAT(listing, ::testing::HasSubstr("<tr class=\"folder\"><td><a href=\"\">x&amp;y</a>"));
}

TEST(JinjaTemplateTest, BoundsLoopsOutputAndNesting) {
  // The nested loops over 1000 entries would take 1000 * 1000 iterations, ten times the bound of
  // 100000. The big text is 1 MiB, so 16 copies already fill the output bound of 16 MiB and 1000
  // copies go far beyond it.
  const TemplateVariables variables{{"many", TemplateValue(types::Value(types::List(1000, types::Value(1))))},
                                    {"big", TemplateValue(types::Value(std::string(1 << 20, 'x')))}};
  EXPECT_THROW((void)render_template("{% for a in many %}{% for b in many %}{% endfor %}{% endfor %}", variables,
                                     TemplateEscape::none),
               exceptions::ValueError);
  EXPECT_THROW((void)render_template("{% for a in many %}{{ big }}{% endfor %}", variables, TemplateEscape::none),
               exceptions::ValueError);
  // The expression is well formed, with 200 parentheses opened and closed, so only its depth can
  // make it fail.
  EXPECT_THROW((void)render_template("{{ " + std::string(200, '(') + "1" + std::string(200, ')') + " }}", variables,
                                     TemplateEscape::none),
               exceptions::ValueError);
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "{% if true %}";
  EXPECT_THROW((void)render_template(deep, variables, TemplateEscape::none), exceptions::ValueError);
}

TEST(JinjaTemplateTest, WritersSeeTheOutputSoFarAndKnowSourceFromValues) {
  const TemplateVariables variables{{"v", TemplateValue(types::Value("<x>"))},
                                    {"src", TemplateValue(std::make_shared<TemplateSource>("<b>"))}};
  std::vector<std::string> seen;
  const TemplateWriter write = [&seen](std::string& out, std::string_view text, PrintedText kind) {
    // The output is recorded before anything is appended, so each entry of seen is what the writer
    // was given to look at. Literal template text does not pass through the writer, but it is
    // already in out when the next value is printed.
    seen.push_back(out);
    out += kind == PrintedText::source ? "{" + std::string(text) + "}" : "[" + std::string(text) + "]";
  };
  EXPECT_EQ(render_template("a{{ v }}{% if true %}b{{ v }}{% endif %}{{ src }}", variables, write),
            "a[<x>]b[<x>]{<b>}");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a[<x>]b", "a[<x>]b[<x>]"}));
  // The source keeps its tags in an escaped rendering, while the value next to it is escaped. As a
  // condition a source is true when its text is not empty.
  EXPECT_EQ(render_template("{{ src }}{{ v }}{% if src %}!{% endif %}", variables, TemplateEscape::html), "<b>&lt;x&gt;!");
}

// A template parsed once renders as its text does, again and again (a short text among them: the
// parsed form must not refer into a moved string), and a bad one fails when it is parsed.
TEST(JinjaTemplateTest, ParsedTemplatesRenderAsTheirText) {
  const TemplateVariables variables{{"v", TemplateValue(types::Value("<x>"))}};
  const TemplateWriter write = [](std::string& out, std::string_view text, PrintedText) {
    out += "[" + std::string(text) + "]";
  };
  for (const char* text : {"a{{ v }}", "{% for c in [1, 'b'] %}{{ c }}{% endfor %}{% if v %}{{ v }}y{% endif %}\n"}) {
    // The braces matter: with parentheses this line would declare a function that takes a string
    // named text.
    const ParsedTemplate parsed{std::string(text)};
    EXPECT_EQ(parsed.text(), text);
    // The second round shows that rendering leaves the parsed form unchanged.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(render_template(parsed, variables, write), render_template(text, variables, write));
  }
  EXPECT_THROW(ParsedTemplate("{% if a %}"), exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::utils
