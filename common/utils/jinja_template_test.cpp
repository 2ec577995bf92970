#include "common/utils/jinja_template.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace kelm::utils {
namespace {

TEST(JinjaTemplateTest, RendersTheSubset) {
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
  for (const char* bad : {"{% if a %}", "{% endif %}", "{{ a ", "{% for x y %}{% endfor %}", "{% for x in y %}",
                          "{% endfor %}", "{% while x %}", "{% if a == b %}{% endif %}"}) {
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
  EXPECT_EQ(render_template("a{% for row in empty %}x{% endfor %}{% for row in missing %}y{% endfor %}b", values), "ab");
  EXPECT_EQ(render_template("{% for l in nested %}({% for n in l %}{{ n }}{% endfor %}){% endfor %}", values), "(12)(3)");
  EXPECT_EQ(render_template("{% if not title %}{% for row in rows %}x{% endfor %}{% endif %}-", values), "-");
}

}  // namespace
}  // namespace kelm::utils
