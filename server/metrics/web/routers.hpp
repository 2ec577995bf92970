#pragma once
// The routers of the administration interface, the WebDAV shares, the file-transfer store, the
// status page, the monitoring endpoint, the Grafana data source and the Grafana proxy, and the
// clean-up of the file-transfer store. None of them is served yet: the set-ups mount nothing and
// the clean-up has nothing to delete.

#include "server/application/app.hpp"

namespace vozarerid::metrics {

void admin_interface_setup(application::VozareridApp& app);
void redis_interface_setup(application::VozareridApp& app);
void webdav_setup(application::VozareridApp& app);
void filetransfer_setup(application::VozareridApp& app);
void status_setup(application::VozareridApp& app);
void monitoring_setup(application::VozareridApp& app);
void metrics_setup(application::VozareridApp& app);
void reverse_proxy_setup(application::VozareridApp& app);

// Deletes expired files of the file-transfer store; blocking.
void cleanup_file_storage();

}  // namespace vozarerid::metrics
