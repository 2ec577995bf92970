#pragma once
// The routes of the file-transfer store below "/file-transfer" (any authenticated session; the
// session middleware admits no other):
//   POST "/file-transfer", "/file-transfer/", "/file-transfer/raw"   the body is the file
//   POST "/file-transfer/multipart"                                  the form's part "file"
//   GET "/file-transfer/<id>[?delete=true]"                          the file
//   DELETE "/file-transfer/<id>"                                     removes it
// Uploads are written to disk in the pieces they arrive in, downloads are sent in pieces of 32768
// bytes; the file work runs in the pool, never on the loop.

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "server/application/app.hpp"

namespace vozarerid::filetransfer {

struct FileTransferSettings {
  // The store directory (storage_dir() in the daemon).
  std::filesystem::path store;
  // The pool for the file work.
  boost::asio::any_io_executor pool;
};

void filetransfer_setup(application::VozareridApp& app, FileTransferSettings settings);

}  // namespace vozarerid::filetransfer
