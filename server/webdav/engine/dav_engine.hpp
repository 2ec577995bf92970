#pragma once
// The WebDAV engine: a blocking request handler (dav_handler.hpp) that serves one mount with the
// methods of WebDAV classes 1 and 2 (OPTIONS, GET and HEAD with byte ranges, PUT, DELETE, MKCOL,
// COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK with If headers) over the providers given to it,
// each at a path of the mount. Locks live in the lock store given to it (dav_locks.hpp), dead
// properties in memory, per engine. A GET of a collection shows a listing page (with a link to an
// RFC 4709 mount document) when the browser is on; every answer allows requests from every origin
// (CORS).

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/webdav/engine/dav_handler.hpp"
#include "server/webdav/engine/dav_locks.hpp"
#include "server/webdav/engine/dav_provider.hpp"

namespace vozarerid::webdav {

struct EngineSettings {
  // The mount path of the engine ("/depot"); hrefs and destinations are read against it.
  std::string mount_path;
  // File contents and request bodies move in blocks of this size.
  std::size_t block_size = 65536;
  bool browser = true;
  // The listing page: a template (common/utils/jinja_template.hpp) over "title", "trailer",
  // "mount_href", "parent_href" and "entries" (each "name", "href", "collection", "size",
  // "modified"). Empty: a plain built-in page.
  std::string browser_template = {};
  std::string trailer = {};
  // The URL path below which the page's assets are served (for the template's "assets").
  std::string assets_path = {};
  std::string cors_origin = "*";
};

// Providers by their path in the engine ("/" or "/depot").
using ProviderMap = std::vector<std::pair<std::string, std::shared_ptr<DavProvider>>>;

class DavEngine {
 public:
  // Fails with std::invalid_argument without a lock store.
  DavEngine(EngineSettings settings, ProviderMap providers, std::shared_ptr<LockStore> locks);
  ~DavEngine();
  DavEngine(const DavEngine&) = delete;
  DavEngine& operator=(const DavEngine&) = delete;

  std::unique_ptr<ResponseBody> handle(Environ& environ, const StartResponse& start);
  // The engine as a handler; it must outlive the handler.
  DavHandler handler() {
    return [this](Environ& environ, const StartResponse& start) { return handle(environ, start); };
  }

  const EngineSettings& settings() const { return settings_; }

  class Impl;

 private:
  EngineSettings settings_;
  std::unique_ptr<Impl> impl_;
};

// "200 OK", "207 Multi-Status", ...
std::string status_line(int status);

}  // namespace vozarerid::webdav
