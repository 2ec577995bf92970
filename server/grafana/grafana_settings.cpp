#include "server/grafana/grafana_settings.hpp"

#include "server/config/config.hpp"

namespace vozarerid::grafana {

GrafanaOptions GrafanaOptions::from_config(const config::Config& config) {
  GrafanaOptions options;
  options.internal_url = config.get_string("grafana_internal_url");
  options.verify_cert = config.get_bool("grafana_verify_cert");
  options.data_source_url = config.get_optional_string("grafana_data_source_url").value_or("");
  options.trusted_certs = config.get_optional_string("ssl_trusted_certs").value_or("");
  return options;
}

}  // namespace vozarerid::grafana
