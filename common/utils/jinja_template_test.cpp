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
  for (const char* bad : {"{% if a %}", "{% endif %}", "{{ a ", "{% for x in y %}{% endfor %}", "{% if a == b %}{% endif %}"}) {
    EXPECT_THROW((void)render_template(bad, values), exceptions::ValueError) << bad;
  }
}

}  // namespace
}  // namespace kelm::utils
