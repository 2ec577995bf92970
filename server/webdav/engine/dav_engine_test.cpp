/*
 * Drives the engine end to end over a real temporary directory. Tests send requests through the
 * fixture's call(), which builds the environment, runs handle(), drains the body and returns
 * status, headers and text together; the tests then check that answer and often the files on disk.
 * The served directory share has a sibling, outside, that no request may reach. Requests within
 * one test build on each other's files, properties and locks, so their order matters.
 */
#include "server/webdav/engine/dav_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/client/dav_listing.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/webdav/engine/filesystem_provider.hpp"

namespace vozarerid::webdav {
namespace {

namespace fs = std::filesystem;

// A body handed over in pieces of at most `piece` bytes.
class StringInput final : public InputStream {
 public:
  StringInput(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  // The cap at piece_ gives the short reads that InputStream allows. At the end at_ equals the
  // body's length, for which substr returns an empty view instead of throwing. Views point into
  // body_, which never changes.
  std::string_view read(std::size_t size) override {
    const std::string_view rest = std::string_view(body_).substr(at_, std::min(size, piece_));
    at_ += rest.size();
    return rest;
  }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

struct Answer {
  int status = 0;
  HeaderList headers;
  std::string body;

  // Names are compared with their exact case, and the first match wins. A missing field reads as
  // empty, just like a field with an empty value.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
};

// gtest builds a new fixture for each test, so files, dead properties and locks never carry over
// from one test to the next.
class DavEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "share");
    fs::create_directories(root() / "outside");
    std::ofstream(root() / "outside" / "secret.txt") << "secret";
    provider_ = std::make_shared<FilesystemProvider>((root() / "share").string(), false);
    // A block of 7 bytes is smaller than most bodies used here, so contents have to cross block
    // boundaries.
    engine_ = std::make_unique<DavEngine>(EngineSettings{.mount_path = "/share", .block_size = 7}, ProviderMap{{"/", provider_}},
                                          std::make_shared<MemoryLockStore>());
  }

  fs::path root() const { return dir_.path(); }
  fs::path share() const { return root() / "share"; }

  Answer call(const std::string& method, const std::string& path, std::map<std::string, std::string> headers = {},
              std::string body = {}) {
    Environ environ;
    environ.vars["REQUEST_METHOD"] = method;
    // PATH_INFO carries the path inside the mount as one character per byte, while request_path
    // below keeps the mount prefix and the text as given.
    environ.vars["PATH_INFO"] = to_latin1(path);
    environ.vars["HTTP_HOST"] = "localhost:4447";
    environ.request_path = "/share" + path;
    // Assigned after the defaults, so a test can override them or set entries that are not
    // headers, such as QUERY_STRING.
    for (auto& [key, value] : headers) environ.vars[key] = value;
    // Pieces of 5 bytes are shorter than the 7-byte block, so one read never fills a block: the 16
    // bytes of "hello wide world" take at least four reads.
    environ.input = std::make_shared<StringInput>(std::move(body), 5);
    Answer answer;
    auto result = engine_->handle(environ, [&](std::string_view status, const HeaderList& list, std::exception_ptr) {
      // "207 Multi-Status" becomes 207. If the start operation is never called, status stays 0,
      // which matches no expected value.
      answer.status = std::stoi(std::string(status.substr(0, 3)));
      answer.headers = list;
    });
    while (auto chunk = result->next()) answer.body += *chunk;
    result->close();
    return answer;
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Declared first and so destroyed last: the engine and the provider are gone before the
  // directory they work on.
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  std::shared_ptr<FilesystemProvider> provider_;
  std::unique_ptr<DavEngine> engine_;
};

TEST_F(DavEngineTest, PutGetAndRanges) {
  EXPECT_EQ(call("PUT", "/a.txt", {}, "hello wide world").status, 201);
  EXPECT_EQ(read_file(share() / "a.txt"), "hello wide world");
  // The new content is shorter (11 bytes after 16), so leftovers of the old file would show in the
  // GET below. Replacing answers 204, creating 201.
  EXPECT_EQ(call("PUT", "/a.txt", {}, "hello again").status, 204);
  const Answer get = call("GET", "/a.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello again");
  EXPECT_EQ(get.header("Content-Length"), "11");
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "*");

  struct Case {
    std::string range;
    int status;
    std::string body;
  };
  // The file holds offsets 0 to 10. "bytes=-3" asks for the last three bytes, offsets 8 to 10, and
  // an end of 100 is cut to 10. A start of 20 lies past the end and gives 416. Several ranges or
  // an unknown unit are ignored, and the whole file comes back with 200.
  for (const Case& c : std::vector<Case>{{"bytes=0-4", 206, "hello"},
                                         {"bytes=6-", 206, "again"},
                                         {"bytes=-3", 206, "ain"},
                                         {"bytes=6-100", 206, "again"},
                                         {"bytes=20-30", 416, "Requested range not satisfiable"},
                                         {"bytes=0-1,3-4", 200, "hello again"},
                                         {"items=0-1", 200, "hello again"}}) {
    const Answer answer = call("GET", "/a.txt", {{"HTTP_RANGE", c.range}});
    EXPECT_EQ(answer.status, c.status) << c.range;
    EXPECT_EQ(answer.body, c.body) << c.range;
  }
  // Both offsets are inclusive: 6-10 is five bytes out of 11.
  EXPECT_EQ(call("GET", "/a.txt", {{"HTTP_RANGE", "bytes=6-"}}).header("Content-Range"), "bytes 6-10/11");
  EXPECT_EQ(call("GET", "/missing").status, 404);
  EXPECT_EQ(call("PUT", "/no/parent.txt", {}, "x").status, 409);
}

TEST_F(DavEngineTest, CollectionsCopyMoveDelete) {
  EXPECT_EQ(call("MKCOL", "/dir").status, 201);
  EXPECT_EQ(call("MKCOL", "/dir").status, 405);
  EXPECT_EQ(call("MKCOL", "/x/y").status, 409);
  EXPECT_EQ(call("MKCOL", "/withbody", {}, "<x/>").status, 415);
  EXPECT_EQ(call("PUT", "/dir/f.txt", {}, "content").status, 201);

  // An absolute destination is accepted when its host equals HTTP_HOST; without the mount prefix
  // /share it names /copy in the engine.
  const std::map<std::string, std::string> to_copy{{"HTTP_DESTINATION", "https://localhost:4447/share/copy"}};
  EXPECT_EQ(call("COPY", "/dir", to_copy).status, 201);
  EXPECT_EQ(read_file(share() / "copy" / "f.txt"), "content");
  // The target exists from the copy above. Overwrite "F" therefore fails with 412, while leaving
  // the header out means overwriting, answered with 204 because something was replaced.
  EXPECT_EQ(call("COPY", "/dir", {{"HTTP_DESTINATION", "/share/copy"}, {"HTTP_OVERWRITE", "F"}}).status, 412);
  EXPECT_EQ(call("COPY", "/dir", {{"HTTP_DESTINATION", "/share/copy"}}).status, 204);
  // The next three targets are refused for different reasons: inside the source itself (409), on
  // another host (502), and the source itself (403).
  EXPECT_EQ(call("COPY", "/dir", {{"HTTP_DESTINATION", "/share/dir/inner"}}).status, 409);
  EXPECT_EQ(call("COPY", "/dir", {{"HTTP_DESTINATION", "https://elsewhere.example/share/c"}}).status, 502);
  EXPECT_EQ(call("COPY", "/dir", {{"HTTP_DESTINATION", "/share/dir"}}).status, 403);

  EXPECT_EQ(call("MOVE", "/copy", {{"HTTP_DESTINATION", "/share/moved"}}).status, 201);
  EXPECT_FALSE(fs::exists(share() / "copy"));
  EXPECT_EQ(read_file(share() / "moved" / "f.txt"), "content");
  // COPY left /dir/f.txt in place, so this move replaces a file and answers 204 rather than 201.
  EXPECT_EQ(call("MOVE", "/moved/f.txt", {{"HTTP_DESTINATION", "/share/dir/f.txt"}, {"HTTP_OVERWRITE", "T"}}).status,
            204);

  // The collection still holds f.txt, and a provider removes only a file or an empty collection,
  // so the engine has to delete the members first.
  EXPECT_EQ(call("DELETE", "/dir").status, 204);
  EXPECT_FALSE(fs::exists(share() / "dir"));
  EXPECT_EQ(call("DELETE", "/dir").status, 404);
  EXPECT_EQ(call("DELETE", "/").status, 403);
}

TEST_F(DavEngineTest, PropfindIsReadByTheServiceClientsReader) {
  fs::create_directories(share() / "sub");
  std::ofstream(share() / "sub" / "b.bin") << "12345";
  std::ofstream(share() / "ä file.txt") << "1";
  const Answer answer = call("PROPFIND", "/", {{"HTTP_DEPTH", "1"}});
  ASSERT_EQ(answer.status, 207) << answer.body;
  auto infos = kelm::client::get_file_infos_from_dav_xml(answer.body);
  // Members come in directory order, which is not fixed. Sorted by bytes, "sub" precedes "ä
  // file.txt", since 0x73 is less than 0xC3.
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // Depth 1 gives the collection itself and its two direct members; sub/b.bin lies one level
  // deeper.
  ASSERT_EQ(infos.size(), 3U) << answer.body;
  EXPECT_EQ(infos[0].path, "/share");
  EXPECT_EQ(infos[1].path, "/share/sub");
  EXPECT_EQ(infos[1].type, "dir");
  EXPECT_EQ(infos[2].path, "/share/ä file.txt");
  EXPECT_EQ(infos[2].size, 1U);

  const Answer deep = call("PROPFIND", "/", {{"HTTP_DEPTH", "infinity"}});
  EXPECT_NE(deep.body.find("/share/sub/b.bin"), std::string::npos);
  // Asks for one known and one unknown property. The answer as a whole stays 207, and the unknown
  // one is reported inside it with its own 404.
  const Answer zero = call("PROPFIND", "/sub", {{"HTTP_DEPTH", "0"}},
                           R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/><x:nope xmlns:x="urn:x"/></D:prop></D:propfind>)");
  EXPECT_EQ(zero.status, 207);
  EXPECT_NE(zero.body.find("<D:collection/>"), std::string::npos) << zero.body;
  EXPECT_NE(zero.body.find("404 Not Found"), std::string::npos) << zero.body;
  EXPECT_EQ(zero.body.find("b.bin"), std::string::npos);
  EXPECT_EQ(call("PROPFIND", "/", {}, "<not xml").status, 400);
  // Well-formed apart from the undeclared-use question, this body is refused for its document type
  // declaration, which could define entities.
  EXPECT_EQ(call("PROPFIND", "/", {}, R"(<!DOCTYPE x [<!ENTITY e "e">]><D:propfind xmlns:D="DAV:"/>)").status, 400);
}

TEST_F(DavEngineTest, DeadPropertiesFollowTheirResource) {
  call("PUT", "/p.txt", {}, "x");
  const std::string set = R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop><Z:colour>blue &amp; green</Z:colour></D:prop></D:set></D:propertyupdate>)";
  const Answer patched = call("PROPPATCH", "/p.txt", {}, set);
  EXPECT_EQ(patched.status, 207);
  EXPECT_NE(patched.body.find("200 OK"), std::string::npos);
  // Uses the prefix Q where the property was set with Z: a property is identified by its namespace
  // and local name, not its prefix. The value must also come back escaped as XML.
  const std::string ask = R"(<D:propfind xmlns:D="DAV:"><D:prop><Q:colour xmlns:Q="urn:z"/></D:prop></D:propfind>)";
  EXPECT_NE(call("PROPFIND", "/p.txt", {{"HTTP_DEPTH", "0"}}, ask).body.find("blue &amp; green"), std::string::npos);

  call("MOVE", "/p.txt", {{"HTTP_DESTINATION", "/share/q.txt"}});
  EXPECT_NE(call("PROPFIND", "/q.txt", {{"HTTP_DEPTH", "0"}}, ask).body.find("blue &amp; green"), std::string::npos);

  // getetag is computed by the server and cannot be set, which gives 403. A PROPPATCH applies
  // completely or not at all, so the otherwise acceptable Z:a fails along with it as 424.
  const std::string live = R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:getetag>x</D:getetag><Z:a xmlns:Z="urn:z">1</Z:a></D:prop></D:set></D:propertyupdate>)";
  const Answer refused = call("PROPPATCH", "/q.txt", {}, live);
  EXPECT_NE(refused.body.find("403 Forbidden"), std::string::npos);
  EXPECT_NE(refused.body.find("424 Failed Dependency"), std::string::npos);
  const std::string remove = R"(<D:propertyupdate xmlns:D="DAV:"><D:remove><D:prop><Z:colour xmlns:Z="urn:z"/></D:prop></D:remove></D:propertyupdate>)";
  EXPECT_EQ(call("PROPPATCH", "/q.txt", {}, remove).status, 207);
  EXPECT_NE(call("PROPFIND", "/q.txt", {{"HTTP_DEPTH", "0"}}, ask).body.find("404 Not Found"), std::string::npos);
}

TEST_F(DavEngineTest, LocksGuardWrites) {
  call("PUT", "/l.txt", {}, "x");
  const std::string exclusive = R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>)";
  const Answer locked = call("LOCK", "/l.txt", {{"HTTP_TIMEOUT", "Second-60"}}, exclusive);
  ASSERT_EQ(locked.status, 200) << locked.body;
  // The header value includes the angle brackets, so the token can go into If lists and the
  // Lock-Token header as it stands.
  const std::string token = locked.header("Lock-Token");
  ASSERT_TRUE(token.starts_with("<opaquelocktoken:")) << token;
  EXPECT_NE(locked.body.find("Second-60"), std::string::npos);

  EXPECT_EQ(call("PUT", "/l.txt", {}, "y").status, 423);
  EXPECT_EQ(call("DELETE", "/l.txt").status, 423);
  EXPECT_EQ(call("LOCK", "/l.txt", {}, exclusive).status, 423);
  // A token that matches no lock makes the If condition false, which is 412; sending no token at
  // all is 423.
  EXPECT_EQ(call("PUT", "/l.txt", {{"HTTP_IF", "(<opaquelocktoken:wrong>)"}}, "y").status, 412);
  EXPECT_EQ(call("PUT", "/l.txt", {{"HTTP_IF", "(" + token + ")"}}, "y").status, 204);
  // A tagged list names the resource its condition applies to; the untagged form above applies to
  // the requested one.
  EXPECT_EQ(call("PUT", "/l.txt", {{"HTTP_IF", "</share/l.txt> (" + token + ")"}}, "z").status, 204);
  // The token does match the lock, so its negation is false and the write is refused even though
  // the right token was sent.
  EXPECT_EQ(call("PUT", "/l.txt", {{"HTTP_IF", "(Not " + token + ")"}}, "y").status, 412);
  // A LOCK without a body refreshes the lock named in the If header instead of creating one.
  EXPECT_EQ(call("LOCK", "/l.txt", {{"HTTP_IF", "(" + token + ")"}, {"HTTP_TIMEOUT", "Second-100"}}).status, 200);
  EXPECT_NE(call("PROPFIND", "/l.txt", {{"HTTP_DEPTH", "0"}}).body.find("opaquelocktoken:"), std::string::npos);

  EXPECT_EQ(call("UNLOCK", "/l.txt", {{"HTTP_LOCK_TOKEN", "<opaquelocktoken:wrong>"}}).status, 409);
  EXPECT_EQ(call("UNLOCK", "/l.txt", {{"HTTP_LOCK_TOKEN", token}}).status, 204);
  EXPECT_EQ(call("PUT", "/l.txt", {}, "free").status, 204);

  // A lock on an unmapped name creates an empty file; a collection lock covers new members.
  EXPECT_EQ(call("LOCK", "/new.txt", {}, exclusive).status, 201);
  EXPECT_TRUE(fs::exists(share() / "new.txt"));
  call("MKCOL", "/c");
  const Answer deep = call("LOCK", "/c", {{"HTTP_DEPTH", "infinity"}}, exclusive);
  EXPECT_EQ(call("PUT", "/c/inner.txt", {}, "x").status, 423);
  // The token belongs to the lock on /c but also opens its members. The answer is 201, so the
  // refused PUT before it left no file behind.
  EXPECT_EQ(call("PUT", "/c/inner.txt", {{"HTTP_IF", "(" + deep.header("Lock-Token") + ")"}}, "x").status, 201);
}

TEST_F(DavEngineTest, PathsNeverLeaveTheRoot) {
  fs::create_symlink(root() / "outside", share() / "out");
  fs::create_symlink(root() / "outside" / "secret.txt", share() / "secret-link");
  fs::create_directories(share() / "in");
  std::ofstream(share() / "in" / "ok.txt") << "ok";
  // Links are judged by where they lead: an absolute target is fine as long as it lies within the
  // share.
  fs::create_symlink(share() / "in", share() / "absolute-in");
  fs::create_symlink("in/ok.txt", share() / "relative-ok");

  for (const std::string path : {"/out/secret.txt", "/secret-link", "/../outside/secret.txt", "/in/../../outside"}) {
    for (const std::string method : {"GET", "PUT", "DELETE", "PROPFIND", "MKCOL"}) {
      const Answer answer = call(method, path, {}, method == "PUT" ? "overwritten" : "");
      EXPECT_EQ(answer.status, 403) << method << " " << path << " " << answer.body;
      // The text names the path as requested, mount prefix included, and not the place on disk it
      // resolves to.
      EXPECT_EQ(answer.body, "Access to '/share" + path + "' denied") << method << " " << path;
    }
  }
  EXPECT_EQ(read_file(root() / "outside" / "secret.txt"), "secret");
  // DELETE on the link was refused too, so the link itself must still be there, not just its
  // target.
  EXPECT_TRUE(fs::exists(share() / "secret-link"));
  EXPECT_EQ(call("GET", "/absolute-in/ok.txt").body, "ok");
  EXPECT_EQ(call("GET", "/relative-ok").body, "ok");
  // A listing leaves out members that point out of the share.
  const Answer listing = call("PROPFIND", "/", {{"HTTP_DEPTH", "1"}});
  EXPECT_EQ(listing.body.find("secret"), std::string::npos);
  EXPECT_NE(listing.body.find("relative-ok"), std::string::npos);
}

TEST_F(DavEngineTest, OptionsCorsAndBrowser) {
  const Answer options = call("OPTIONS", "/", {{"HTTP_ORIGIN", "https://x"}, {"HTTP_ACCESS_CONTROL_REQUEST_METHOD", "PUT"}});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("DAV"), "1, 2");
  EXPECT_NE(options.header("Access-Control-Allow-Methods").find("PROPFIND"), std::string::npos);
  // A name with markup characters must appear escaped on the listing page.
  std::ofstream(share() / "<b>.txt") << "x";
  const Answer page = call("GET", "/");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("&lt;b&gt;.txt"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("?davmount"), std::string::npos);
  // The mount document's URL is put together from the scheme given here, HTTP_HOST and the mount
  // path with a closing slash.
  const Answer mount = call("GET", "/", {{"QUERY_STRING", "davmount"}, {"wsgi.url_scheme", "https"}});
  EXPECT_EQ(mount.header("Content-Type"), "application/davmount+xml");
  EXPECT_NE(mount.body.find("<dm:url>https://localhost:4447/share/</dm:url>"), std::string::npos) << mount.body;
  EXPECT_EQ(call("BREW", "/").status, 405);
}

TEST_F(DavEngineTest, ReadOnlyProviderRefusesWrites) {
  // Written straight to disk, because the engine set up below refuses to create it.
  std::ofstream(share() / "r.txt") << "r";
  // Replaces the fixture's engine, so call() now reaches a provider opened as read-only over the
  // same directory.
  engine_ = std::make_unique<DavEngine>(EngineSettings{.mount_path = "/share"},
                                        ProviderMap{{"/", std::make_shared<FilesystemProvider>(share().string(), true)}},
                                        std::make_shared<MemoryLockStore>());
  EXPECT_EQ(call("PUT", "/n.txt", {}, "x").status, 403);
  EXPECT_EQ(call("MKCOL", "/n").status, 403);
  EXPECT_EQ(call("DELETE", "/r.txt").status, 403);
  EXPECT_EQ(call("GET", "/r.txt").body, "r");
  EXPECT_FALSE(fs::exists(share() / "n.txt"));
}

}  // namespace
}  // namespace vozarerid::webdav
