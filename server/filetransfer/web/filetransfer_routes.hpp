#pragma once
// The routes of the file-transfer store below "/file-transfer" (any authenticated session; the
// session middleware admits no other):
//   POST "/file-transfer", "/file-transfer/", "/file-transfer/raw"   the body is the file
//   POST "/file-transfer/multipart"                                  the form's part "file"
//   GET "/file-transfer/<id>[?delete=true]"                          the file
//   DELETE "/file-transfer/<id>"                                     removes it
// Uploads are written to disk in the pieces they arrive in, to the entry's partial file that becomes
// its data once the body is complete; a failed upload leaves nothing. Downloads are sent in pieces of
// 32768 bytes, always as attachments. The file work runs in the pool, never on the loop.

#include <cstdint>
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "server/application/app.hpp"

namespace vozarerid::filetransfer {

struct FileTransferSettings {
  // The store directory (storage_dir() in the daemon).
  std::filesystem::path store;
  // The pool for the file work.
  boost::asio::any_io_executor pool;
  // Bytes that the entries of one user other than an administrator may hold in the store
  // (option `file-transfer-max-bytes-per-user`); 0: no limit.
  std::uint64_t quota = 0;
};

void filetransfer_setup(application::VozareridApp& app, FileTransferSettings settings);

}  // namespace vozarerid::filetransfer
