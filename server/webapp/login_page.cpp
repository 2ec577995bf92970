/*
 * Reads the login template from disk on each call and renders it with values from the request and
 * the route options, so an edited template shows up without a restart.
 */
#include "server/webapp/login_page.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "common/utils/jinja_template.hpp"
#include "server/webapp/web_app.hpp"

namespace vozarerid::webapp {

std::string render_login_page(const CoreRouteOptions& options, const application::Request& request) {
  const auto file = options.templates_dir / "login.html";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Failed to read template '{}'", file.string()));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These are the top-level names the template can use; method and path sit one level down, under
  // `request`.
  const kelm::types::Map values{{"request", kelm::types::Map{{"method", request.method}, {"path", request.path}}},
                                {"multi_factor_auth", options.multi_factor_auth},
                                {"saml_login_enabled", options.saml_login_enabled}};
  return kelm::utils::render_template(text, values);
}

}  // namespace vozarerid::webapp
