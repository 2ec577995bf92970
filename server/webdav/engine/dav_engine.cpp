/*
 * Answers WebDAV requests over providers mounted at paths. handle() has dispatch() check the path,
 * find the deepest provider and call the handler of the method, then reports status and headers
 * and returns the body. A handler refuses a request by throwing DavError, and those that write
 * look at the read-only flag and the locks first. Locks live in a shared store, dead properties in
 * a map under the engine's mutex; delete, copy and move update both. File contents and PROPFIND
 * answers are produced piece by piece after the headers have gone out.
 */
#include "server/webdav/engine/dav_engine.hpp"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/types/value.hpp"
#include "common/utils/jinja_template.hpp"
#include "common/utils/uuid4.hpp"
#include "server/webdav/engine/dav_request.hpp"

namespace vozarerid::webdav {

namespace {

// Sent by OPTIONS and with the 405 for an unknown method; it has to name the same methods as
// dispatch() handles.
constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";
// 604800 seconds. This is the ceiling for a requested timeout and also what a LOCK without a
// Timeout header gets.
constexpr std::uint64_t kMaxLockSeconds = 7 * 24 * 3600;
// XML bodies of requests are read whole; larger ones are refused.
constexpr std::size_t kMaxXmlBody = 1024 * 1024;

// Names in the DAV namespace that live_property() computes from the resource and the locks.
// PROPPATCH refuses to change them, and a PROPFIND for everything walks this set, so a name added
// here needs a branch in live_property() as well; without it the property is reported as missing.
const std::set<std::string, std::less<>> kLiveProperties = {
    "creationdate", "displayname", "getcontentlength", "getcontenttype", "getetag",
    "getlastmodified", "resourcetype", "supportedlock", "lockdiscovery"};

// Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". strftime() takes day and month names from the
// process's locale, and HTTP wants the English ones, so this relies on the "C" time locale.
std::string http_date(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

// Second 0 gives "1970-01-01T00:00:00Z", the form that creationdate uses; the listing shows its
// times this way too.
std::string iso_date(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Goes by what follows the last dot, in lower case: "x.tar.GZ" gives "gz" and so
// "application/gzip". Callers pass whole paths, and a dot in a directory does no harm:
// "/v1.2/readme" yields "2/readme", which is not in the table, and falls back to the general
// binary type.
std::string content_type_of(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"css", "text/css"},        {"gif", "image/gif"},          {"gz", "application/gzip"},
      {"htm", "text/html"},       {"html", "text/html"},         {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},     {"jpg", "image/jpeg"},         {"js", "text/javascript"},
      {"json", "application/json"}, {"pdf", "application/pdf"},  {"png", "image/png"},
      {"svg", "image/svg+xml"},   {"txt", "text/plain"},         {"xml", "application/xml"},
      {"zip", "application/zip"}, {"zsync", "application/octet-stream"}};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto found = kTypes.find(extension);
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// "/a/b" gives "/a"; "/a" and "/" both give "/", so the root is its own parent.
std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash));
}

// "/a/b" gives "b". Without a slash rfind() returns npos, which plus 1 wraps to 0, and the whole
// text is the name.
std::string last_name(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// The root already ends with its slash, so it is treated apart; otherwise "/" and "x" would become
// "//x".
std::string join(std::string_view base, std::string_view name) {
  return base == "/" ? "/" + std::string(name) : std::string(base) + "/" + std::string(name);
}

// Whether `path` is `root` or lies below it.
bool within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  // The slash after the prefix is what keeps neighbours apart: "/depot2" starts with "/depot" but
  // is not below it. The index is in range, because a path that starts with `root` and differs
  // from it is longer.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// The prefix D is declared once on the root element of an answer, while any other namespace is
// declared on the element itself under the prefix R. `content` goes in as XML, so a caller with
// plain text has to escape it first. Empty content gives the short form, as for a file's
// "<D:resourcetype/>".
std::string prop_element(const QName& name, std::string_view content) {
  if (name.ns == kDavNamespace) {
    return content.empty() ? fmt::format("<D:{}/>", name.name) : fmt::format("<D:{0}>{1}</D:{0}>", name.name, content);
  }
  const std::string ns = xml_escape(name.ns);
  return content.empty() ? fmt::format("<R:{} xmlns:R=\"{}\"/>", name.name, ns)
                         : fmt::format("<R:{0} xmlns:R=\"{1}\">{2}</R:{0}>", name.name, ns, content);
}

using Lock = DavLock;

// Whether `lock` covers `path`: it is locked there, or at an ancestor with depth infinity.
bool covers(const Lock& lock, std::string_view path) {
  // A lock on "/a" with depth 0 leaves "/a/b" free; with depth infinity it covers "/a/b" too.
  return lock.root == path || (lock.infinite && within(path, lock.root));
}

// The owner is put in as the XML that the LOCK request brought, while token and address are
// escaped as text. `href` is the encoded address of the lock's root, which may be an ancestor of
// the resource being described.
std::string lock_xml(const Lock& lock, std::string_view href) {
  return fmt::format(
      "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:{}/></D:lockscope>"
      "<D:depth>{}</D:depth>{}<D:timeout>Second-{}</D:timeout>"
      "<D:locktoken><D:href>{}</D:href></D:locktoken><D:lockroot><D:href>{}</D:href></D:lockroot></D:activelock>",
      lock.exclusive ? "exclusive" : "shared", lock.infinite ? "infinity" : "0",
      lock.owner.empty() ? std::string() : "<D:owner>" + lock.owner + "</D:owner>", lock.seconds,
      xml_escape(lock.token), xml_escape(href));
}

// A member of a tree that a COPY, MOVE or DELETE could not handle.
struct MemberFailure {
  std::string href;
  int status = 500;
  std::string text;
};
using Failures = std::vector<MemberFailure>;

// The answer of a request, before it leaves.
struct Reply {
  // Either `chunks` or `body` carries the content; handle() takes `body` when it is set and
  // ignores `chunks` then.
  int status = 200;
  HeaderList headers;
  std::vector<std::string> chunks;
  std::unique_ptr<ResponseBody> body;
};

Reply text_reply(int status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.headers.emplace_back("Content-Length", std::to_string(text.size()));
  reply.chunks.push_back(std::move(text));
  return reply;
}

Reply xml_reply(int status, std::string xml) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  reply.headers.emplace_back("Content-Length", std::to_string(xml.size()));
  reply.chunks.push_back(std::move(xml));
  return reply;
}

Reply empty_reply(int status) {
  Reply reply;
  reply.status = status;
  // Answers with these two statuses have no body by definition, so they carry no length either.
  if (status != 204 && status != 304) reply.headers.emplace_back("Content-Length", "0");
  return reply;
}

// A file's bytes from `first` to `last`, read in blocks as the chunks are taken.
class FileBody final : public ResponseBody {
 public:
  // `end` is one past the last byte: the range 0-99 comes in as first 0 and end 100. With 10 bytes
  // and blocks of 4 the pieces are 4, 4 and 2 bytes long.
  FileBody(std::unique_ptr<FileReader> reader, std::uint64_t first, std::uint64_t end, std::size_t block)
      : reader_(std::move(reader)), at_(first), end_(end), block_(block) {}
  std::optional<std::string> next() override {
    if (at_ >= end_) return std::nullopt;
    std::string bytes = reader_->read(at_, static_cast<std::size_t>(std::min<std::uint64_t>(block_, end_ - at_)));
    // The Content-Length has already gone out by now, so a short file cannot be reported with a
    // status. Throwing also ends what would otherwise be an endless row of empty pieces.
    if (bytes.empty()) throw std::runtime_error("The file became shorter while it was sent");
    at_ += bytes.size();
    return bytes;
  }

 private:
  std::unique_ptr<FileReader> reader_;
  std::uint64_t at_;
  std::uint64_t end_;
  std::size_t block_;
};

}  // namespace

// 404 gives "404 Not Found"; a status outside the table, such as 418, gives "418 Unknown".
// Multistatus answers use the same text for each member.
std::string status_line(int status) {
  static const std::map<int, std::string_view> kReasons = {
      {200, "OK"}, {201, "Created"}, {204, "No Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {409, "Conflict"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {423, "Locked"},
      {424, "Failed Dependency"}, {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {507, "Insufficient Storage"}};
  const auto found = kReasons.find(status);
  return fmt::format("{} {}", status, found == kReasons.end() ? std::string_view("Unknown") : found->second);
}

// Works on engine paths, which start below the mount path. Handlers return a Reply or throw
// DavError; the helpers that touch `properties_` take the mutex themselves, so they must not be
// called while it is held.
class DavEngine::Impl {
 public:
  Impl(const EngineSettings& settings, ProviderMap providers, std::shared_ptr<LockStore> locks)
      : settings_(settings), providers_(std::move(providers)), locks_(std::move(locks)) {
    // Refused at construction, since nearly every method asks the store without testing the
    // pointer.
    if (!locks_) throw std::invalid_argument("A WebDAV engine needs a lock store");
    // Longest path first, so that the first match is the deepest provider.
    std::stable_sort(providers_.begin(), providers_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  Reply dispatch(Environ& environ);

 private:
  // One resource as seen from both sides. With a provider at "/depot", the engine path "/depot/x"
  // has the inner path "/x". Locks, properties and addresses go by `path`, calls to the provider
  // by `inner`. The provider pointer is borrowed from `providers_`.
  struct Target {
    std::string path;  // engine path
    DavProvider* provider = nullptr;
    std::string inner;  // provider path
  };

  // The list is sorted by length, so "/depot/sub" is tried before "/depot", and a provider at "/"
  // gets what is left. The provider's own mount point becomes "/", which the handlers use to
  // recognize the root of a share. A path that no provider serves ends with 404.
  Target target_of(const std::string& path) const {
    for (const auto& [at, provider] : providers_) {
      if (within(path, at)) {
        std::string inner = at == "/" ? path : path.substr(at.size());
        if (inner.empty()) inner = "/";
        return {path, provider.get(), std::move(inner)};
      }
    }
    throw DavError(404, "No provider serves this path");
  }

  // With the mount path "/dav", "/" becomes "/dav/" and "/a b" becomes "/dav/a%20b", with a
  // closing slash for a collection. Encoding comes last, so the mount path is encoded along with
  // the rest. The result still needs XML escaping where it goes into a document.
  std::string href(std::string_view path, bool collection) const {
    std::string full = settings_.mount_path == "/" ? std::string(path)
                       : path == "/"             ? settings_.mount_path + "/"
                                                 : settings_.mount_path + std::string(path);
    if (collection && !full.ends_with('/')) full.push_back('/');
    return percent_encode_path(full);
  }

  // An empty piece marks the end of the input. The limit is tested before a piece is added, so the
  // text held does not grow beyond `limit`; a body of exactly that size is still accepted.
  std::string read_body(Environ& environ, std::size_t limit) const {
    std::string body;
    if (!environ.input) return body;
    while (true) {
      const std::string_view piece = environ.input->read(settings_.block_size);
      if (piece.empty()) break;
      if (body.size() + piece.size() > limit) throw DavError(413, "Request body too large");
      body.append(piece);
    }
    return body;
  }

  // Locks ------------------------------------------------------------------------------------
  // Of `live`, the locks at `path` or at an ancestor with depth infinity; with `below`, also those
  // below `path`.
  static std::vector<Lock> affecting(std::vector<Lock> live, const std::string& path, bool below) {
    std::erase_if(live, [&](const Lock& lock) { return !(covers(lock, path) || (below && within(lock.root, path))); });
    return live;
  }
  // `below` is for requests that take away a whole tree: deleting "/a" is hindered by a lock on
  // "/a/b", while changing a property of "/a" is not.
  std::vector<Lock> locks_affecting(const std::string& path, bool below) {
    return affecting(locks_->live(), path, below);
  }
  // Includes a lock on `path` itself. A depth-infinity lock of an ancestor stays, since its root
  // is still there.
  void drop_locks_below(const std::string& path) {
    for (const Lock& lock : locks_->live()) {
      if (within(lock.root, path)) locks_->remove(lock.token);
    }
  }
  // Going from "/a" to "/b", the entry "/a/x" becomes "/b/x". New entries are gathered first and
  // put in after the loop, so that the loop does not come across them again. Properties already at
  // a new path are replaced.
  void move_properties(const std::string& from, const std::string& to, bool keep_source) {
    std::lock_guard guard(mutex_);
    std::vector<std::pair<std::string, std::map<QName, std::string>>> moved;
    for (auto it = properties_.begin(); it != properties_.end();) {
      if (within(it->first, from)) {
        moved.emplace_back(to + it->first.substr(from == "/" ? 0 : from.size()), it->second);
        it = keep_source ? std::next(it) : properties_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, props] : moved) properties_[path] = std::move(props);
  }
  void drop_properties_below(const std::string& path) {
    std::lock_guard guard(mutex_);
    std::erase_if(properties_, [&](const auto& entry) { return within(entry.first, path); });
  }

  // The engine path named by an If header's tag, none when it names another place.
  std::optional<std::string> tag_path(std::string_view tag, const Environ& environ) const {
    try {
      const std::string path = destination_path(tag, environ.get("HTTP_HOST"));
      // With the mount path "/dav", the tag's "/dav/x" becomes "/x". A tag for another host or
      // another mount is no error here: its list simply does not count.
      if (!within(path, settings_.mount_path)) return std::nullopt;
      return checked_path(path.substr(settings_.mount_path == "/" ? 0 : settings_.mount_path.size()), path);
    } catch (const DavError&) {
      return std::nullopt;
    }
  }

  // Whether the If header holds (true without one), and the lock tokens it submits.
  bool if_holds(const Environ& environ, const std::string& path, std::set<std::string>& tokens) {
    const std::string_view header = environ.get("HTTP_IF");
    if (header.empty()) return true;
    const std::vector<IfList> lists = parse_if_header(header);
    bool any = false;
    for (const IfList& list : lists) {
      std::string resource = path;
      if (!list.resource.empty()) {
        const auto named = tag_path(list.resource, environ);
        if (!named) continue;
        resource = *named;
      }
      bool holds = true;
      for (const IfCondition& condition : list.conditions) {
        bool result = false;
        if (condition.etag) {
          const Target target = target_of(resource);
          const auto info = target.provider->info(target.inner, environ);
          result = info && info->etag == condition.value;
        } else {
          // A token counts as submitted even when its list fails in the end, but not under "Not".
          // This is also why the loop goes on after the first list that holds: later lists may
          // bring more tokens.
          if (!condition.negate) tokens.insert(condition.value);
          // An ancestor's depth-infinity lock counts as a lock of this resource as well, so its
          // token matches here.
          const auto locks = locks_affecting(resource, false);
          result = std::any_of(locks.begin(), locks.end(), [&](const Lock& l) { return l.token == condition.value; });
        }
        if (condition.negate) result = !result;
        holds = holds && result;
      }
      any = any || holds;
    }
    return any;
  }

  // Fails with 412 when the If header does not hold, with 423 when a lock on `path` (or, with
  // `below`, under it) is not submitted.
  void check_write(const Environ& environ, const std::string& path, bool below) {
    // Each lock that affects the request has to be named, shared ones included; one submitted
    // token does not stand for the others. The handlers call this before they change anything
    // through the provider.
    std::set<std::string> tokens;
    if (!if_holds(environ, path, tokens)) throw DavError(412, "The If header does not hold");
    for (const Lock& lock : locks_affecting(path, below)) {
      if (!tokens.contains(lock.token)) throw DavError(423, "The resource is locked");
    }
  }

  std::optional<ResourceInfo> info_of(const Target& target, const Environ& environ) const {
    return target.provider->info(target.inner, environ);
  }

  void check_writable(const Target& target) const {
    if (target.provider->read_only()) throw DavError(403, "Forbidden: the share is read-only");
  }

  // Methods ----------------------------------------------------------------------------------
  Reply do_options(const Environ& environ);
  Reply do_get(Environ& environ, const Target& target, bool head);
  Reply do_put(Environ& environ, const Target& target);
  Reply do_delete(Environ& environ, const Target& target);
  Reply do_mkcol(Environ& environ, const Target& target);
  Reply do_copy_move(Environ& environ, const Target& target, bool move);
  Reply do_propfind(Environ& environ, const Target& target);
  Reply do_proppatch(Environ& environ, const Target& target);
  Reply do_lock(Environ& environ, const Target& target);
  Reply do_unlock(Environ& environ, const Target& target);

  Reply listing(const Environ& environ, const Target& target);
  Reply mount_document(const Environ& environ, const Target& target);
  // Both walk a whole tree: a member that fails is noted in `failures` and the walk goes on with the
  // others. True when nothing failed. A collection with a member left keeps its place.
  bool delete_tree(const Environ& environ, const Target& target, const ResourceInfo& info, Failures& failures);
  bool copy_tree(const Environ& environ, const Target& from, const ResourceInfo& info, const Target& to,
                 bool recursive, Failures& failures);
  // The failure of a request: the error itself when only the request's own resources (`own`, as
  // hrefs) failed, else 207 with a response per failed member.
  Reply failure_reply(const Failures& failures, std::initializer_list<std::string> own) const;
  // Drops the locks and dead properties below `path` whose resource is gone, after a delete that
  // left some members.
  void forget_missing_below(const Environ& environ, const std::string& path);
  // `locks`: the live locks, taken once for a whole answer.
  std::string propstats(const Environ& environ, const Target& target, const ResourceInfo& info,
                        const PropfindRequest& request, const std::vector<Lock>& locks);
  std::optional<std::string> live_property(const Environ& environ, const Target& target, const ResourceInfo& info,
                                           std::string_view name, const std::vector<Lock>& locks);

  class PropfindBody;

  // Refers to the settings of the owning engine, which still trims the mount path after this
  // object has been built; a copy would miss that.
  const EngineSettings& settings_;
  // Sorted by falling length of the mount point; target_of() depends on this order.
  ProviderMap providers_;
  std::shared_ptr<LockStore> locks_;
  // Guards `properties_` alone. It is held for map work only and not while a provider is asked,
  // which may take long.
  std::mutex mutex_;
  // Dead properties by engine path, then by name; the value is the complete XML element as
  // PROPPATCH brought it. They are kept in memory and end with the engine.
  std::map<std::string, std::map<QName, std::string>> properties_;
};

Reply DavEngine::Impl::dispatch(Environ& environ) {
  const std::string method(environ.get("REQUEST_METHOD"));
  std::string decoded;
  try {
    // PATH_INFO follows the WSGI habit of carrying bytes as Latin-1 characters; they are turned
    // back into the real text before any comparison.
    decoded = from_latin1(environ.get("PATH_INFO"));
  } catch (const std::invalid_argument&) {
    throw DavError(400, "Invalid path");
  }
  const std::string shown = environ.request_path.empty() ? decoded : environ.request_path;
  const std::string path = checked_path(decoded, shown);
  // Answered before a provider is looked for, so OPTIONS also works on a path that none serves.
  // The path has been checked all the same.
  if (method == "OPTIONS") return do_options(environ);
  const Target target = target_of(path);
  if (method == "GET") return do_get(environ, target, false);
  if (method == "HEAD") return do_get(environ, target, true);
  if (method == "PUT") return do_put(environ, target);
  if (method == "DELETE") return do_delete(environ, target);
  if (method == "MKCOL") return do_mkcol(environ, target);
  if (method == "COPY") return do_copy_move(environ, target, false);
  if (method == "MOVE") return do_copy_move(environ, target, true);
  if (method == "PROPFIND") return do_propfind(environ, target);
  if (method == "PROPPATCH") return do_proppatch(environ, target);
  if (method == "LOCK") return do_lock(environ, target);
  if (method == "UNLOCK") return do_unlock(environ, target);
  // Reached only for a path that a provider serves; elsewhere target_of() has already answered
  // 404, whatever the method.
  Reply reply = text_reply(405, "Method not allowed");
  reply.headers.emplace_back("Allow", std::string(kAllow));
  return reply;
}

Reply DavEngine::Impl::do_options(const Environ& environ) {
  Reply reply = empty_reply(200);
  reply.headers.emplace_back("DAV", "1, 2");
  reply.headers.emplace_back("MS-Author-Via", "DAV");
  reply.headers.emplace_back("Allow", std::string(kAllow));
  // This header marks a browser's preflight request. The headers it asks for are granted by
  // repeating them; the fixed list stands in when it names none.
  if (environ.has("HTTP_ACCESS_CONTROL_REQUEST_METHOD")) {
    reply.headers.emplace_back("Access-Control-Allow-Methods", std::string(kAllow));
    const std::string_view asked = environ.get("HTTP_ACCESS_CONTROL_REQUEST_HEADERS");
    reply.headers.emplace_back("Access-Control-Allow-Headers",
                               asked.empty() ? std::string("Depth, Destination, Overwrite, If, Lock-Token, Timeout, "
                                                           "Content-Type, Authorization, Range")
                                             : std::string(asked));
    reply.headers.emplace_back("Access-Control-Max-Age", "600");
  }
  return reply;
}

Reply DavEngine::Impl::do_get(Environ& environ, const Target& target, bool head) {
  const auto info = info_of(target, environ);
  if (!info) throw DavError(404, "Not found");
  if (info->collection) {
    if (!settings_.browser) throw DavError(403, "Directory browsing is off");
    const std::string_view query = environ.get("QUERY_STRING");
    Reply reply = query == "davmount" || query.starts_with("davmount&") ? mount_document(environ, target)
                                                                          : listing(environ, target);
    // Only the content goes; the Content-Length stays that of the page, as a GET would have sent
    // it.
    if (head) reply.chunks.clear();
    return reply;
  }
  Reply reply;
  std::uint64_t first = 0;
  std::uint64_t end = info->size;
  const std::string_view range_header = environ.get("HTTP_RANGE");
  std::optional<ByteRange> range;
  if (!range_header.empty()) {
    const std::string_view if_range = environ.get("HTTP_IF_RANGE");
    // If-Range guards a resumed download: when the file has another entity tag by now, the range
    // is dropped and the whole file is sent with 200, so the client does not join parts of two
    // versions.
    if (if_range.empty() || if_range == info->etag) {
      try {
        range = parse_range(range_header, info->size);
      } catch (const DavError& error) {
        // A range beyond the file is answered here and not in handle(), because the client needs
        // the real size in Content-Range. Other errors of the header go on as they are.
        if (error.status() != 416) throw;
        Reply refused = text_reply(416, "Requested range not satisfiable");
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", info->size));
        return refused;
      }
    }
  }
  reply.status = 200;
  if (range) {
    reply.status = 206;
    first = range->first;
    // The range's last byte is included, so 1 is added: "0-99" of a 1000-byte file gives end 100,
    // a Content-Length of 100 and "bytes 0-99/1000".
    end = range->last + 1;
    reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, info->size));
  }
  reply.headers.emplace_back("Content-Type", content_type_of(target.path));
  reply.headers.emplace_back("Content-Length", std::to_string(end - first));
  reply.headers.emplace_back("Last-Modified", http_date(info->modified));
  reply.headers.emplace_back("ETag", info->etag);
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  // HEAD sends the same headers but does not open the file. For GET, a provider that refuses to
  // open it throws here, while the status can still be chosen.
  if (!head) {
    reply.body = std::make_unique<FileBody>(target.provider->open_read(target.inner, environ), first, end,
                                            settings_.block_size);
  }
  return reply;
}

Reply DavEngine::Impl::do_put(Environ& environ, const Target& target) {
  check_writable(target);
  // Taking a part for the whole would replace the file with a fragment, so such a PUT is refused.
  if (environ.has("HTTP_CONTENT_RANGE")) throw DavError(400, "Content-Range is not supported on PUT");
  // Asked before the write, because afterwards the file exists in any case and 201 could not be
  // told from 204.
  const auto info = info_of(target, environ);
  if (info && info->collection) throw DavError(405, "Cannot PUT to a collection");
  check_write(environ, target.path, false);
  auto writer = target.provider->open_write(target.inner, environ);
  if (environ.input) {
    while (true) {
      const std::string_view piece = environ.input->read(settings_.block_size);
      if (piece.empty()) break;
      writer->write(piece);
    }
  }
  // Reached only when input and writer got through the whole loop; an exception from either leaves
  // before anything is committed.
  writer->commit();
  return empty_reply(info ? 204 : 201);
}

// Walks the tree from the leaves up, since a collection can go only when its members are gone. If
// "/a/x" cannot be removed, its siblings still are, "/a" is left standing, and `failures` names
// "/a/x" alone.
bool DavEngine::Impl::delete_tree(const Environ& environ, const Target& target, const ResourceInfo& info,
                                  Failures& failures) {
  // Returns false so that callers can note the failure and set their result in one step.
  const auto fail = [&](const std::string& path, bool collection, const DavError& error) {
    failures.push_back({href(path, collection), error.status(), error.what()});
    return false;
  };
  bool whole = true;
  if (info.collection) {
    std::vector<std::string> names;
    try {
      names = target.provider->members(target.inner, environ);
    } catch (const DavError& error) {
      return fail(target.path, true, error);
    }
    for (const std::string& name : names) {
      const Target child = target_of(join(target.path, name));
      // A path below this collection may belong to a provider mounted deeper; its contents are not
      // part of this share and are left alone.
      if (child.provider != target.provider) continue;
      try {
        const auto child_info = info_of(child, environ);
        // A member without info has vanished since the names were read, which is as good as
        // deleted.
        if (child_info && !delete_tree(environ, child, *child_info, failures)) whole = false;
      } catch (const DavError& error) {
        // What kind of member it is could not be found out, so its address goes without the
        // closing slash.
        whole = fail(child.path, false, error);
      }
    }
  }
  // Its failed members name why a collection stays; it is not named itself.
  if (!whole) return false;
  try {
    target.provider->remove(target.inner, environ);
  } catch (const DavError& error) {
    return fail(target.path, info.collection, error);
  }
  return true;
}

Reply DavEngine::Impl::failure_reply(const Failures& failures, std::initializer_list<std::string> own) const {
  // A DELETE of one file that fails gives the plain error, say 403. If a member "/a/x" fails while
  // "/a" was requested, the client gets 207, because it would otherwise take the error for one of
  // "/a". The throw ends in handle(), which writes the text answer.
  if (failures.size() == 1 && std::find(own.begin(), own.end(), failures.front().href) != own.end()) {
    throw DavError(failures.front().status, failures.front().text);
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  for (const MemberFailure& failure : failures) {
    xml += fmt::format(
        "<D:response><D:href>{}</D:href><D:status>HTTP/1.1 {}</D:status>"
        "<D:responsedescription>{}</D:responsedescription></D:response>",
        xml_escape(failure.href), status_line(failure.status), xml_escape(failure.text));
  }
  xml += "</D:multistatus>";
  return xml_reply(207, std::move(xml));
}

void DavEngine::Impl::forget_missing_below(const Environ& environ, const std::string& path) {
  // An error is not taken as gone: while the provider cannot tell, the lock and the properties are
  // kept.
  const auto gone = [&](const std::string& at) {
    try {
      return !info_of(target_of(at), environ).has_value();
    } catch (const DavError&) {
      return false;
    }
  };
  for (const Lock& lock : locks_->live()) {
    if (within(lock.root, path) && gone(lock.root)) locks_->remove(lock.token);
  }
  // The paths are copied under the mutex and then tested without it, because each test asks a
  // provider. The mutex is taken again just for the erasing.
  std::vector<std::string> paths;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [at, props] : properties_) {
      if (within(at, path)) paths.push_back(at);
    }
  }
  for (const std::string& at : paths) {
    if (!gone(at)) continue;
    std::lock_guard guard(mutex_);
    properties_.erase(at);
  }
}

Reply DavEngine::Impl::do_delete(Environ& environ, const Target& target) {
  check_writable(target);
  // A missing header counts as infinity (-1). "Depth: 0" is refused, since a collection is only
  // deleted with its members.
  if (parse_depth(environ.get("HTTP_DEPTH"), -1) != -1) throw DavError(400, "DELETE needs Depth infinity");
  if (target.inner == "/") throw DavError(403, "The root of a share cannot be deleted");
  const auto info = info_of(target, environ);
  if (!info) throw DavError(404, "Not found");
  // With `below`, since the members go too: a foreign lock deep in the tree stops the request
  // before the first removal.
  check_write(environ, target.path, true);
  Failures failures;
  if (!delete_tree(environ, target, *info, failures)) {
    forget_missing_below(environ, target.path);
    return failure_reply(failures, {href(target.path, info->collection)});
  }
  // Without this, a new resource created later at the same path would inherit the old locks and
  // properties.
  drop_locks_below(target.path);
  drop_properties_below(target.path);
  return empty_reply(204);
}

Reply DavEngine::Impl::do_mkcol(Environ& environ, const Target& target) {
  // A body could ask for more than a plain collection, which is not understood here; it is refused
  // before anything is made.
  if (!read_body(environ, kMaxXmlBody).empty()) throw DavError(415, "MKCOL with a body");
  check_writable(target);
  if (info_of(target, environ)) throw DavError(405, "The resource exists");
  // Missing levels are not created on the way: MKCOL "/a/b" without "/a" gives 409. The parent is
  // looked up on its own, since another provider may serve it.
  const auto parent = info_of(target_of(parent_of(target.path)), environ);
  if (!parent || !parent->collection) throw DavError(409, "The parent collection does not exist");
  check_write(environ, target.path, false);
  target.provider->make_collection(target.inner, environ);
  return empty_reply(201);
}

// Goes from the top down: the collection is made first, so that its members have a place. If that
// fails, its members are not tried; if one member fails, the others are still copied. With
// `recursive` off, which is a COPY with Depth 0, a collection is made without its members.
bool DavEngine::Impl::copy_tree(const Environ& environ, const Target& from, const ResourceInfo& info, const Target& to,
                                bool recursive, Failures& failures) {
  // What the source refused is named by its href, what the destination refused by the destination's.
  const auto fail = [&](const std::string& path, bool collection, const DavError& error) {
    failures.push_back({href(path, collection), error.status(), error.what()});
    return false;
  };
  if (info.collection) {
    try {
      to.provider->make_collection(to.inner, environ);
    } catch (const DavError& error) {
      return fail(to.path, true, error);
    }
    if (!recursive) return true;
    std::vector<std::string> names;
    try {
      names = from.provider->members(from.inner, environ);
    } catch (const DavError& error) {
      return fail(from.path, true, error);
    }
    bool whole = true;
    for (const std::string& name : names) {
      const Target child = target_of(join(from.path, name));
      try {
        const auto child_info = info_of(child, environ);
        // The destination is looked up anew for each member, since a deeper path may belong to
        // another provider than `to`.
        if (child_info && !copy_tree(environ, child, *child_info, target_of(join(to.path, name)), true, failures)) {
          whole = false;
        }
      } catch (const DavError& error) {
        whole = fail(child.path, false, error);
      }
    }
    return whole;
  }
  // Opened before the writer, so that a source that cannot be read leaves the destination
  // untouched.
  std::unique_ptr<FileReader> reader;
  try {
    reader = from.provider->open_read(from.inner, environ);
  } catch (const DavError& error) {
    return fail(from.path, false, error);
  }
  try {
    auto writer = to.provider->open_write(to.inner, environ);
    // Read by position until an empty piece, one block in memory at a time. The writer is
    // committed only after the last block.
    for (std::uint64_t at = 0;;) {
      const std::string bytes = reader->read(at, settings_.block_size);
      if (bytes.empty()) break;
      writer->write(bytes);
      at += bytes.size();
    }
    writer->commit();
  } catch (const DavError& error) {
    return fail(to.path, false, error);
  }
  return true;
}

Reply DavEngine::Impl::do_copy_move(Environ& environ, const Target& source, bool move) {
  const std::string destination = destination_path(environ.get("HTTP_DESTINATION"), environ.get("HTTP_HOST"));
  // 502 says that this server will not pass the resource on to another place.
  if (!within(destination, settings_.mount_path)) throw DavError(502, "Destination outside this mount");
  const std::string to_path = checked_path(
      destination.substr(settings_.mount_path == "/" ? 0 : settings_.mount_path.size()), destination);
  const Target target = target_of(to_path);
  const int depth = parse_depth(environ.get("HTTP_DEPTH"), -1);
  // COPY takes depth 0 or infinity, MOVE only infinity, since a collection cannot leave its
  // members behind.
  if (depth == 1 || (move && depth != -1)) throw DavError(400, "Invalid Depth for COPY or MOVE");
  const std::string_view overwrite_header = environ.get("HTTP_OVERWRITE");
  if (!overwrite_header.empty() && overwrite_header != "T" && overwrite_header != "F") {
    throw DavError(400, "Invalid Overwrite header");
  }
  // A missing header means "T".
  const bool overwrite = overwrite_header != "F";
  const auto info = info_of(source, environ);
  if (!info) throw DavError(404, "Not found");
  if (source.path == target.path) throw DavError(403, "Source and destination are the same");
  // Copying "/a" to "/a/b" would put the copy inside the tree being walked.
  if (info->collection && within(target.path, source.path)) throw DavError(409, "Destination below the source");
  check_writable(target);
  if (move) {
    check_writable(source);
    if (source.inner == "/") throw DavError(403, "The root of a share cannot be moved");
    // Only MOVE changes the source, so a COPY needs no token for it.
    check_write(environ, source.path, true);
  }
  const auto existing = info_of(target, environ);
  if (existing && !overwrite) throw DavError(412, "The destination exists");
  const auto parent = info_of(target_of(parent_of(target.path)), environ);
  if (!parent || !parent->collection) throw DavError(409, "The destination's parent does not exist");
  // An existing destination is removed with all it holds, so locks below it count too; a new one
  // has nothing below.
  check_write(environ, target.path, existing.has_value());
  if (existing) {
    if (target.inner == "/") throw DavError(403, "The root of a share cannot be replaced");
    Failures failures;
    // The old destination goes first, so that the result is a replacement and not a mix of both
    // trees. If part of it cannot be removed, nothing is copied.
    if (!delete_tree(environ, target, *existing, failures)) {
      forget_missing_below(environ, target.path);
      return failure_reply(failures, {href(target.path, existing->collection)});
    }
    drop_locks_below(target.path);
    drop_properties_below(target.path);
  }
  if (move) {
    // A rename is tried only within one provider. When it reports false, the move is done as copy
    // and delete.
    if (source.provider != target.provider || !source.provider->rename(source.inner, target.inner, environ)) {
      // The source goes only once its copy is whole.
      Failures failures;
      if (!copy_tree(environ, source, *info, target, true, failures)) {
        return failure_reply(failures, {href(source.path, info->collection), href(target.path, info->collection)});
      }
      if (!delete_tree(environ, source, *info, failures)) {
        forget_missing_below(environ, source.path);
        return failure_reply(failures, {href(source.path, info->collection)});
      }
    }
    // Locks belong to a place and do not travel with a MOVE; dead properties do.
    drop_locks_below(source.path);
    move_properties(source.path, target.path, false);
  } else {
    Failures failures;
    if (!copy_tree(environ, source, *info, target, depth != 0, failures)) {
      return failure_reply(failures, {href(source.path, info->collection), href(target.path, info->collection)});
    }
    move_properties(source.path, target.path, true);
  }
  return empty_reply(existing ? 204 : 201);
}

// No value means that this resource has no such property; an empty string means it has one without
// content. A collection thus has no getcontentlength at all, while a file has an empty
// resourcetype. Values come back as finished XML, with text already escaped.
std::optional<std::string> DavEngine::Impl::live_property(const Environ& environ, const Target& target,
                                                          const ResourceInfo& info, std::string_view name,
                                                          const std::vector<Lock>& locks) {
  (void)environ;
  if (name == "creationdate") return iso_date(info.created);
  if (name == "displayname") return xml_escape(target.path == "/" ? std::string() : last_name(target.path));
  if (name == "getcontentlength") return info.collection ? std::nullopt : std::optional(std::to_string(info.size));
  if (name == "getcontenttype") {
    return info.collection ? std::string("httpd/unix-directory") : xml_escape(content_type_of(target.path));
  }
  if (name == "getetag") return xml_escape(info.etag);
  if (name == "getlastmodified") return http_date(info.modified);
  if (name == "resourcetype") return info.collection ? std::string("<D:collection/>") : std::string();
  if (name == "supportedlock") {
    return std::string(
        "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
        "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>");
  }
  if (name == "lockdiscovery") {
    std::string xml;
    for (const Lock& lock : locks) {
      // Includes locks of ancestors with depth infinity, shown with the ancestor's address as lock
      // root, so that a client can tell where the lock was taken.
      if (covers(lock, target.path)) xml += lock_xml(lock, href(lock.root, false));
    }
    return xml;
  }
  return std::nullopt;
}

std::string DavEngine::Impl::propstats(const Environ& environ, const Target& target, const ResourceInfo& info,
                                       const PropfindRequest& request, const std::vector<Lock>& locks) {
  // Copied under the mutex, so that the XML is built without holding it.
  std::map<QName, std::string> dead;
  {
    std::lock_guard guard(mutex_);
    if (const auto found = properties_.find(target.path); found != properties_.end()) dead = found->second;
  }
  std::string found;
  std::string missing;
  const auto add_live = [&](std::string_view name) {
    const auto value = live_property(environ, target, info, name, locks);
    if (!value) return false;
    // When only names are asked for, the value is dropped but has still been computed, because it
    // decides whether the resource has the property.
    found += prop_element(QName{std::string(kDavNamespace), std::string(name)},
                          request.kind == PropfindRequest::Kind::propname ? std::string_view() : *value);
    return true;
  };
  if (request.kind == PropfindRequest::Kind::prop) {
    for (const QName& name : request.names) {
      // A live name without a value here, such as getcontentlength of a collection, falls through
      // and ends among the missing ones.
      if (name.ns == kDavNamespace && kLiveProperties.contains(name.name) && add_live(name.name)) continue;
      if (const auto value = dead.find(name); value != dead.end()) {
        // Stored as a complete element, so it is added without another wrapping.
        found += value->second;
      } else {
        missing += prop_element(name, {});
      }
    }
  } else {
    for (const auto& name : kLiveProperties) add_live(name);
    for (const auto& [name, xml] : dead) {
      found += request.kind == PropfindRequest::Kind::propname ? prop_element(name, {}) : xml;
    }
  }
  std::string out = fmt::format("<D:response><D:href>{}</D:href>", href(target.path, info.collection));
  // A response needs at least one propstat, so an empty one with 200 is written when there is
  // nothing to report on either side.
  if (!found.empty() || missing.empty()) {
    out += "<D:propstat><D:prop>" + found + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  }
  if (!missing.empty()) {
    out += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  out += "</D:response>";
  return out;
}

// A multistatus answer written as the client takes it: the tree is walked depth first, one
// collection's member names held per level, so a deep PROPFIND needs no more memory than its
// path's directories.
class DavEngine::Impl::PropfindBody final : public ResponseBody {
 public:
  // The locks are copied here, once for the whole answer; those taken or dropped while it is being
  // sent do not show. The body refers to the engine and must not outlive it.
  PropfindBody(Impl& engine, Environ environ, PropfindRequest request, Target root, ResourceInfo info, int depth)
      : engine_(engine),
        locks_(engine.locks_->live()),
        environ_(std::move(environ)),
        request_(std::move(request)),
        root_(std::move(root)),
        info_(std::move(info)),
        depth_(depth) {}

  // Gives about one block per call: it goes on until `out` has reached the block size, so a piece
  // may be longer by one response. The opening comes with the first piece and the closing tag with
  // the last, and a small answer is a single piece. Between calls `stack_` holds the place in the
  // tree.
  std::optional<std::string> next() override {
    if (done_) return std::nullopt;
    std::string out;
    if (!started_) {
      started_ = true;
      out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
      out += engine_.propstats(environ_, root_, info_, request_, locks_);
      if (depth_ != 0 && info_.collection) enter(root_, depth_);
    }
    while (out.size() < engine_.settings_.block_size && !stack_.empty()) {
      Level& level = stack_.back();
      if (level.next == level.names.size()) {
        stack_.pop_back();
        continue;
      }
      const std::string path = join(level.path, level.names[level.next++]);
      // Copied, because enter() below adds to `stack_`, which may move its levels and leave
      // `level` dangling.
      const int remaining = level.remaining;
      std::optional<Target> child;
      std::optional<ResourceInfo> child_info;
      try {
        child = engine_.target_of(path);
        child_info = engine_.info_of(*child, environ_);
      } catch (const DavError&) {
        // A member that leaves the share (a link pointing out) is not listed.
        continue;
      }
      if (!child_info) continue;
      out += engine_.propstats(environ_, *child, *child_info, request_, locks_);
      // Depth 1 lists the members with `remaining` 1 and enters none of them. Infinity is -1 and
      // is handed down unchanged, so it does not run out.
      if (child_info->collection && remaining != 1) enter(*child, remaining < 0 ? remaining : remaining - 1);
    }
    if (stack_.empty()) {
      out += "</D:multistatus>";
      done_ = true;
    }
    return out;
  }

 private:
  struct Level {
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
    int remaining;
  };

  void enter(const Target& target, int remaining) {
    stack_.push_back(Level{target.path, target.provider->members(target.inner, environ_), 0, remaining});
  }

  Impl& engine_;
  std::vector<Lock> locks_;
  Environ environ_;
  PropfindRequest request_;
  Target root_;
  ResourceInfo info_;
  int depth_;
  std::vector<Level> stack_;
  bool started_ = false;
  bool done_ = false;
};

Reply DavEngine::Impl::do_propfind(Environ& environ, const Target& target) {
  // Body, depth and existence are checked before the reply is made, since the status has gone out
  // once the body is being drawn.
  PropfindRequest request = parse_propfind(read_body(environ, kMaxXmlBody));
  const int depth = parse_depth(environ.get("HTTP_DEPTH"), -1);
  const auto info = info_of(target, environ);
  if (!info) throw DavError(404, "Not found");
  Reply reply;
  reply.status = 207;
  reply.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  // The body is drawn after the request has been handled, so it gets its own copy of the
  // variables; the input, already read, is left out.
  Environ kept;
  kept.vars = environ.vars;
  kept.request_path = environ.request_path;
  reply.body = std::make_unique<PropfindBody>(*this, std::move(kept), std::move(request), target, *info, depth);
  return reply;
}

Reply DavEngine::Impl::do_proppatch(Environ& environ, const Target& target) {
  const std::vector<PropUpdate> updates = parse_proppatch(read_body(environ, kMaxXmlBody));
  check_writable(target);
  const auto info = info_of(target, environ);
  if (!info) throw DavError(404, "Not found");
  check_write(environ, target.path, false);
  // PROPPATCH is all or nothing: one live property among the updates and none is stored. Setting
  // getetag and a property of one's own in one request gives 403 for getetag and 424 for the
  // other.
  const bool refused = std::any_of(updates.begin(), updates.end(), [](const PropUpdate& u) {
    return u.name.ns == kDavNamespace && kLiveProperties.contains(u.name.name);
  });
  std::string ok;
  std::string forbidden;
  std::string failed;
  for (const PropUpdate& update : updates) {
    const std::string element = prop_element(update.name, {});
    if (update.name.ns == kDavNamespace && kLiveProperties.contains(update.name.name)) {
      forbidden += element;
    } else if (refused) {
      failed += element;
    } else {
      ok += element;
    }
  }
  if (!refused) {
    std::lock_guard guard(mutex_);
    auto& props = properties_[target.path];
    // In the order of the request, so that setting and then removing the same name leaves it
    // removed.
    for (const PropUpdate& update : updates) {
      if (update.remove) {
        props.erase(update.name);
      } else {
        props[update.name] = update.xml;
      }
    }
  }
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>{}</D:href>",
      href(target.path, info->collection));
  const auto add = [&xml](const std::string& props, std::string_view status) {
    if (!props.empty()) {
      xml += fmt::format("<D:propstat><D:prop>{}</D:prop><D:status>HTTP/1.1 {}</D:status></D:propstat>", props, status);
    }
  };
  add(ok, "200 OK");
  add(forbidden, "403 Forbidden");
  add(failed, "424 Failed Dependency");
  xml += "</D:response></D:multistatus>";
  return xml_reply(207, std::move(xml));
}

Reply DavEngine::Impl::do_lock(Environ& environ, const Target& target) {
  const std::string body = read_body(environ, kMaxXmlBody);
  // A client may ask for less than the ceiling but not for more: ten days become 604800 seconds.
  const std::uint64_t seconds =
      std::min(parse_timeout(environ.get("HTTP_TIMEOUT"), kMaxLockSeconds), kMaxLockSeconds);
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    // A refresh: the If header names the lock.
    std::set<std::string> tokens;
    if (!environ.has("HTTP_IF") || !if_holds(environ, target.path, tokens)) {
      throw DavError(412, "No lock to refresh");
    }
    // The first lock on this resource, or on an ancestor with depth infinity, whose token was
    // submitted is refreshed and reported; one for which the store returns nothing is passed over.
    for (const Lock& held : locks_affecting(target.path, false)) {
      if (!tokens.contains(held.token)) continue;
      const auto refreshed = locks_->refresh(held.token, seconds);
      if (!refreshed) continue;
      std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                        lock_xml(*refreshed, href(refreshed->root, false)) + "</D:lockdiscovery></D:prop>";
      return xml_reply(200, std::move(xml));
    }
    throw DavError(412, "No lock to refresh");
  }
  const LockRequest request = parse_lockinfo(body);
  const int depth = parse_depth(environ.get("HTTP_DEPTH"), -1);
  if (depth == 1) throw DavError(400, "Invalid Depth for LOCK");
  check_writable(target);
  Lock lock;
  lock.token = "opaquelocktoken:" + kelm::utils::new_uuid4();
  lock.root = target.path;
  lock.exclusive = request.exclusive;
  // A LOCK without a Depth header holds for the whole tree.
  lock.infinite = depth != 0;
  lock.owner = request.owner;
  lock.seconds = seconds;
  std::set<std::string> tokens;
  if (!if_holds(environ, target.path, tokens)) throw DavError(412, "The If header does not hold");
  // Only shared locks go together; an exclusive one on either side is a conflict, even if the
  // request submitted its token. A lock with depth infinity also clashes with locks further down.
  // Testing here, before the provider is used, avoids creating a file for a request that is
  // refused at once.
  for (const Lock& other : locks_affecting(target.path, lock.infinite)) {
    if (lock.exclusive || other.exclusive) throw DavError(423, "The resource is locked");
  }
  int status = 200;
  const auto info = info_of(target, environ);
  if (!info) {
    // Locking a name that does not exist yet creates an empty file and is answered with 201.
    target.provider->open_write(target.inner, environ)->commit();
    status = 201;
  }
  // The conflict test is handed to the store along with the lock and applied to the live locks it
  // passes in, because another request may have locked something since the check above.
  const bool stored = locks_->add(lock, [&lock](const std::vector<Lock>& live) {
    return std::any_of(live.begin(), live.end(), [&lock](const Lock& other) {
      const bool overlaps = covers(other, lock.root) || (lock.infinite && within(other.root, lock.root));
      return overlaps && (lock.exclusive || other.exclusive);
    });
  });
  if (!stored) throw DavError(423, "The resource is locked");
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                    lock_xml(lock, href(lock.root, info && info->collection)) + "</D:lockdiscovery></D:prop>";
  Reply reply = xml_reply(status, std::move(xml));
  reply.headers.emplace_back("Lock-Token", "<" + lock.token + ">");
  return reply;
}

Reply DavEngine::Impl::do_unlock(Environ& environ, const Target& target) {
  std::string_view token = environ.get("HTTP_LOCK_TOKEN");
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.size() < 2 || token.front() != '<' || token.back() != '>') throw DavError(400, "Invalid Lock-Token header");
  // "<opaquelocktoken:...>" loses its angle brackets, since the store keeps the bare token.
  token = token.substr(1, token.size() - 2);
  // An address below a depth-infinity lock will do as well; the whole lock is then removed, not
  // just its hold on that member.
  const auto held = locks_affecting(target.path, false);
  const auto found = std::find_if(held.begin(), held.end(), [token](const Lock& lock) { return lock.token == token; });
  if (found == held.end()) throw DavError(409, "No such lock on this resource");
  locks_->remove(found->token);
  return empty_reply(204);
}

Reply DavEngine::Impl::mount_document(const Environ& environ, const Target& target) {
  const std::string scheme = environ.get("wsgi.url_scheme").empty() ? "http" : std::string(environ.get("wsgi.url_scheme"));
  std::string host(environ.get("HTTP_HOST"));
  if (host.empty()) host = fmt::format("{}:{}", environ.get("SERVER_NAME"), environ.get("SERVER_PORT"));
  const std::string root = href("/", true);
  std::string path = href(target.path, true);
  // With the mount path "/dav", "/dav/a/b/" becomes "a/b/", the part to open relative to the
  // mounted address. For the root nothing remains and the element is left out.
  path = path.substr(std::min(path.size(), root.size()));
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<dm:mount xmlns:dm=\"http://purl.org/NET/webdav/mount\">"
      "<dm:url>{}://{}{}</dm:url>{}</dm:mount>",
      xml_escape(scheme), xml_escape(host), xml_escape(root),
      path.empty() ? std::string() : "<dm:open>" + xml_escape(path) + "</dm:open>");
  Reply reply;
  reply.headers.emplace_back("Content-Type", "application/davmount+xml");
  reply.headers.emplace_back("Content-Length", std::to_string(xml.size()));
  reply.chunks.push_back(std::move(xml));
  return reply;
}

Reply DavEngine::Impl::listing(const Environ& environ, const Target& target) {
  struct Entry {
    std::string name;
    ResourceInfo info;
  };
  std::vector<Entry> entries;
  for (const std::string& name : target.provider->members(target.inner, environ)) {
    try {
      if (auto info = info_of(target_of(join(target.path, name)), environ)) entries.push_back({name, *info});
    } catch (const DavError&) {
      // Members that leave the share are not shown.
    }
  }
  // Collections come first, then files, each group by name in byte order, so capitals stand before
  // small letters.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.info.collection != b.info.collection ? a.info.collection : a.name < b.name;
  });
  // Kept in its encoded form for links; where people read it as a title it is decoded again.
  const std::string title = href(target.path, true);
  kelm::types::List rows;
  for (const Entry& entry : entries) {
    rows.push_back(kelm::types::Value(kelm::types::Map{
        {"name", entry.name + (entry.info.collection ? "/" : "")},
        {"href", href(join(target.path, entry.name), entry.info.collection)},
        {"collection", entry.info.collection},
        {"size", entry.info.collection ? std::string() : std::to_string(entry.info.size)},
        {"modified", iso_date(entry.info.modified)}}));
  }
  const kelm::types::Map values{
      {"title", percent_decode(title)},
      {"trailer", settings_.trailer},
      {"assets", settings_.assets_path},
      {"mount_href", title + "?davmount"},
      {"parent_href", target.path == "/" ? std::string() : href(parent_of(target.path), true)},
      {"entries", std::move(rows)}};
  std::string html;
  // A template from the settings has priority; without one a plain built-in page shows the same
  // entries, with each text escaped.
  if (!settings_.browser_template.empty()) {
    html = kelm::utils::render_template(settings_.browser_template, values);
  } else {
    html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + xml_escape(percent_decode(title)) +
           "</title></head><body><h1>" + xml_escape(percent_decode(title)) + "</h1><p><a href=\"" +
           xml_escape(title) + "?davmount\">Mount</a></p><ul>";
    for (const Entry& entry : entries) {
      html += "<li><a href=\"" + xml_escape(href(join(target.path, entry.name), entry.info.collection)) + "\">" +
              xml_escape(entry.name) + (entry.info.collection ? "/" : "") + "</a></li>";
    }
    html += "</ul><hr><p>" + xml_escape(settings_.trailer) + "</p></body></html>";
  }
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  reply.headers.emplace_back("Content-Length", std::to_string(html.size()));
  reply.chunks.push_back(std::move(html));
  return reply;
}

// Impl keeps a reference to `settings_` and not a copy, so the trimming of closing slashes done
// afterwards reaches it too. "/dav/" becomes "/dav", and both "" and "/" end as "/", the form that
// the path arithmetic expects.
DavEngine::DavEngine(EngineSettings settings, ProviderMap providers, std::shared_ptr<LockStore> locks)
    : settings_(std::move(settings)), impl_(std::make_unique<Impl>(settings_, std::move(providers), std::move(locks))) {
  while (settings_.mount_path.size() > 1 && settings_.mount_path.ends_with('/')) settings_.mount_path.pop_back();
  if (settings_.mount_path.empty()) settings_.mount_path = "/";
}

DavEngine::~DavEngine() = default;

// `start` is called once and only after the handler has finished, so any DavError up to then
// becomes a proper status with its text. Other exceptions pass to the caller before `start`. An
// error while the body is being drawn comes after the status and can no longer change it.
std::unique_ptr<ResponseBody> DavEngine::handle(Environ& environ, const StartResponse& start) {
  Reply reply;
  try {
    reply = impl_->dispatch(environ);
  } catch (const DavError& error) {
    reply = text_reply(error.status(), error.what());
  }
  if (!settings_.cors_origin.empty()) reply.headers.emplace_back("Access-Control-Allow-Origin", settings_.cors_origin);
  start(status_line(reply.status), reply.headers, nullptr);
  if (reply.body) return std::move(reply.body);
  return std::make_unique<ChunksBody>(std::move(reply.chunks));
}

}  // namespace vozarerid::webdav
