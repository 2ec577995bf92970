#pragma once
// Defaults of host objects that setup and the depot creation of the administration interface
// fill in before they store a depot server.

#include "common/objects/base_object.hpp"

namespace vozarerid::backend::rpc {

// Sets each empty URL attribute of a depot server (KelmDepotserver or KelmConfigserver) to its
// default, in this order ("<id>" the depot's host id):
//   depotLocalUrl "file:///var/lib/kelm/depot", depotRemoteUrl "smb://<id>/kelm_depot",
//   depotWebdavUrl "webdavs://<id>:4447/depot", repositoryLocalUrl "file:///var/lib/kelm/repository",
//   repositoryRemoteUrl "smb://<id>/kelm_repository", workbenchLocalUrl "file:///var/lib/kelm/workbench",
//   workbenchRemoteUrl "smb://<id>/kelm_workbench".
// Returns whether anything was set; the object is not stored.
bool auto_fill_depotserver_urls(kelm::objects::BaseObject& depot);

}  // namespace vozarerid::backend::rpc
