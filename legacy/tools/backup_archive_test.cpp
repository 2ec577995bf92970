/*
 * Exercises the backup archive end to end inside a throwaway installation: settings files and data
 * trees are written, packed, then changed or damaged, and the restore is compared with what was
 * there before. GNU tar, sha1sum and the MySQL clients act as independent judges of the stored
 * format, while hand-packed archives supply members for the refusal cases. The fixture points the
 * configuration, dispatch and temporary paths into one temporary directory, so tests arrange files
 * first and open an archive afterwards. A written archive has to be closed before it is opened
 * again for reading, which is why writers sit in their own blocks.
 */
#include "legacy/tools/backup_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <boost/url/parse.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/system/process.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/file_hash.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/tools/mysql_defaults_file.hpp"

namespace kelm::legacy::tools {
namespace {

namespace fs = std::filesystem;
using kelm::testing::error_of;
using kelm::testing::read_file;
using kelm::testing::write_file;

// Runs a program to its end; returns its exit code and output (error output mixed in).
std::pair<int, std::string> run(std::vector<std::string> args, std::string_view input = {}) {
  // Error output shares the pipe of standard output, so a failing tool's message ends up in the
  // returned text and can be shown by the assertion. The wait is given a limit of 120 seconds.
  kelm::system::ProcessOptions options;
  options.args = std::move(args);
  options.stdin_mode = kelm::system::Stdio::pipe;
  options.stdout_mode = kelm::system::Stdio::pipe;
  options.stderr_mode = kelm::system::Stdio::to_stdout;
  kelm::system::Popen process(std::move(options));
  const auto output = process.communicate(input, kelm::system::Seconds(120));
  return {output.exit_code, output.standard_output};
}

// Gives the digest as 40 hex digits, the form in which "CONTROL/checksums" records it.
std::string sha1_of(std::string_view text) {
  utils::Sha1Digest digest;
  digest.update(text);
  return digest.hexdigest();
}

// A member of a hand-made archive: a file with its content, a directory ("/" as content) or a
// link (content "-> target").
struct CraftedMember {
  // Names starting with "CONTENT" get a checksum line if they are regular files; other names go
  // into the archive unrecorded.
  std::string name;
  // The text alone selects the member type, so a regular file holding exactly "/" or starting with
  // "-> " cannot be expressed.
  std::string content;
};

// Writes a plain tar archive of the members and the control members describing them.
void craft_archive(const fs::path& path, const std::vector<CraftedMember>& members) {
  // Names are written as given, including ".." parts and absolute paths, and the checksums are
  // computed from the real contents. A refusal of such an archive therefore comes from the
  // member's path and not from a wrong digest.
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  // Collects one "<digest> <name>" line per recorded file while the members are added; it is
  // complete only after the loop over the members.
  std::string checksums;
  auto add = [&](const std::string& name, const std::string& content) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (content == "/") {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (content.starts_with("-> ")) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      // Drops the three characters "-> ", so "-> /dev" gives the link target "/dev".
      archive_entry_set_symlink(entry, content.substr(3).c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // A tar header precedes the data and carries its length, so the size has to be set before
      // the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
      if (name.starts_with("CONTENT")) checksums += sha1_of(content) + " " + name + "\n";
    }
    archive_write_header(a, entry);
    // For directories and links the content is only a marker or a target, so no data follows their
    // headers.
    if (archive_entry_filetype(entry) == AE_IFREG) archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  };
  for (const auto& member : members) add(member.name, member.content);
  // The list is passed by reference to a lambda that also appends to it. That works because the
  // name starts with "CONTROL", so nothing is appended while the list is being stored.
  add("CONTROL/checksums", checksums);
  add("CONTROL/sysinfo", "hostname: crafted\n");
  archive_write_close(a);
  archive_write_free(a);
}

// What the backup errors say, with the text of their kind before the message.
std::string file_error(std::string_view text) { return fmt::format("Kelm backup file error: {}", text); }
std::string not_found(std::string_view text) { return fmt::format("Kelm backup file not found: {}", text); }
std::string backend_not_found(std::string_view text) { return fmt::format("Kelm backend not found in backup: {}", text); }

// Together with group_name this forms the "user/group" column that `tar -tv` prints for files
// created by this process.
std::string user_name() { return ::getpwuid(::getuid())->pw_name; }
std::string group_name() { return ::getgrgid(::getgid())->gr_name; }

// Members are initialised in the order they are declared, and later ones depend on earlier ones:
// `conf` and `tmp` need `dir`, and `where` needs `conf`. The host id is set before the layer is
// built and stays set for the whole test.
class BackupArchiveTest : public ::testing::Test {
 protected:
  // Makes only the directories. The dispatch file itself is left out, so a test that does not
  // write one runs with an unreadable dispatch configuration and with backends that count as not
  // dispatched.
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(where.backend_config_dir);
    fs::create_directories(where.dispatch_file.parent_path());
  }

  // Either argument may be absent, which lets tests reach the generated name and the refusal of a
  // name without a mode. The descriptor and the tar options keep their defaults.
  BackupArchiveOptions options(std::optional<std::string> name, std::optional<std::string> mode) const {
    BackupArchiveOptions o;
    o.name = std::move(name);
    o.mode = std::move(mode);
    o.tempdir = tmp;
    o.locations = where;
    return o;
  }

  // A backend settings file; `config` is the literal of its settings.
  void write_backend(const std::string& name, const std::string& module, const std::string& config) const {
    // The module is quoted here but the settings are inserted as they are, so callers can also
    // pass a broken literal. For example ("file", "File", "{}") gives "module = 'File'" and
    // "config = {}" in "file.conf".
    write_file(where.backend_config_dir / (name + ".conf"), fmt::format("module = '{}'\nconfig = {}\n", module, config));
  }

  const kelm::testing::ScopedEnv host_id{"KELM_HOST_ID", "server.example.org"};
  kelm::testing::TempDir dir;
  const system::System layer{"posix", system::posix_operations(), system::posix_hooks()};
  const fs::path conf = dir / "etc/kelm";
  const BackupLocations where{conf, conf / "backends", conf / "backendManager/dispatch.conf"};
  const fs::path tmp = dir / "tmp";
};

// The names GNU tar lists, without the trailing "/" of directories.
std::vector<std::string> gnu_tar_names(const std::string& listing) {
  std::vector<std::string> names;
  for (const auto& line : utils::split(listing, '\n')) {
    if (line.empty()) continue;
    // GNU tar prints directories with a trailing "/", which the archive's own member names in the
    // expected lists do not have.
    std::string name = line;
    while (name.ends_with('/')) name.pop_back();
    names.push_back(name);
  }
  return names;
}

// Runs the full cycle once per compression on the same installation: back up, inspect with GNU
// tar, change the files, restore, compare. Each round has to leave the trees as it found them,
// because the next round expects the same member list.
TEST_F(BackupArchiveTest, WrittenArchivesAreReadByGnuTarAndRestored) {
  const fs::path base = dir / "depot/config";
  const fs::path base2 = dir / "second";
  const fs::path outside = dir / "outside";
  // The narrow mode is deliberate: the permissions are compared after the restore, which has to
  // bring back 0600.
  write_file(conf / "kelm.conf", "[global]\nid = server\n", 0600);
  write_file(conf / "sub/a.txt", "a\n");
  fs::create_symlink("kelm.conf", conf / "link");
  write_backend("file", "File",
                fmt::format("{{'baseDir': '{}', 'hostKeyFile': '{}'}}", base.string(), (dir / "keys/pckeys").string()));
  // The host-key file of this backend lies inside its base directory, so it is stored once, as
  // part of the tree. The key file of the backend "file" lies outside its tree and gets a member
  // of its own below "FILE_HOSTKEYS".
  write_backend("file2", "File",
                fmt::format("{{'baseDir': '{}', 'hostKeyFile': '{}'}}", base2.string(), (base2 / "pckeys").string()));
  write_backend("dhcpd", "DHCPD", fmt::format("{{'dhcpdConfigFile': '{}'}}", (dir / "dhcp/dhcpd.conf").string()));
  write_file(where.dispatch_file, ".* : file, file2, dhcpd\n");
  write_file(base / "clients/client.example.org.ini", "[info]\n");
  write_file(outside / "shared.txt", "shared\n");
  // A link to a directory outside the tree is stored as a link and also followed, so
  // "depot/shared.txt" appears in the expected members next to "depot".
  fs::create_symlink(outside, base / "depot");
  // A link back up the tree: stored as a link, not descended into.
  fs::create_symlink(base, base / "clients/loop");
  write_file(dir / "keys/pckeys", "client.example.org:0123\n", 0600);
  write_file(base2 / "pckeys", "other:4567\n");
  write_file(dir / "dhcp/dhcpd.conf", "subnet 10.0.0.0 netmask 255.0.0.0 {}\n");
  // Taken before the first backup, because the file is overwritten in each round and only the
  // restore can bring the old time back.
  const auto mtime = fs::last_write_time(base / "clients/client.example.org.ini");

  // "CONTENT" and "CONTENT/BACKENDS" are absent because the archive holds no members for these
  // upper directories. The parent check below therefore looks only at parents that are in this
  // set.
  const std::set<std::string> expected = {
      "CONTENT/CONF",
      "CONTENT/CONF/kelm.conf",
      "CONTENT/CONF/sub",
      "CONTENT/CONF/sub/a.txt",
      "CONTENT/CONF/link",
      "CONTENT/CONF/backends",
      "CONTENT/CONF/backends/file.conf",
      "CONTENT/CONF/backends/file2.conf",
      "CONTENT/CONF/backends/dhcpd.conf",
      "CONTENT/CONF/backendManager",
      "CONTENT/CONF/backendManager/dispatch.conf",
      "CONTENT/BACKENDS/FILE/file",
      "CONTENT/BACKENDS/FILE/file/clients",
      "CONTENT/BACKENDS/FILE/file/clients/client.example.org.ini",
      "CONTENT/BACKENDS/FILE/file/clients/loop",
      "CONTENT/BACKENDS/FILE/file/depot",
      "CONTENT/BACKENDS/FILE/file/depot/shared.txt",
      "CONTENT/BACKENDS/FILE_HOSTKEYS/file/pckeys",
      "CONTENT/BACKENDS/FILE/file2",
      "CONTENT/BACKENDS/FILE/file2/pckeys",
      "CONTENT/BACKENDS/DHCP/dhcpd/dhcpd.conf",
      "CONTROL/checksums",
      "CONTROL/sysinfo",
  };
  // Read once before the rounds, so a change introduced by one restore would still be noticed in
  // the next.
  const std::string conf_text = read_file(conf / "kelm.conf");
  for (const std::string compression : {"", "gz", "bz2"}) {
    SCOPED_TRACE(compression);
    const std::string path = (dir / ("backup.tar" + (compression.empty() ? "" : "." + compression))).string();
    {
      KelmBackupArchive archive(layer, options(path, compression.empty() ? "w" : "w:" + compression));
      archive.backupConfiguration();
      archive.backupFileBackend();
      // While writing, the question is answered from what has been added so far. The DHCP backend
      // is thus still reported as absent here, although it is configured, until its own backup has
      // run.
      EXPECT_TRUE(archive.hasFileBackend("file2"));
      EXPECT_FALSE(archive.hasDHCPBackend());
      archive.backupDHCPBackend();
      archive.close();
    }
    // Naming the compression makes tar fail if the file is not really in that format.
    const std::string flag = compression == "gz" ? "z" : compression == "bz2" ? "j" : "";
    const auto [code, listing] = run({"tar", "-t" + flag + "f", path});
    ASSERT_EQ(code, 0) << listing;
    const std::vector<std::string> names = gnu_tar_names(listing);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // The set comparison hides repeated names; the equal count rules out a member stored twice. It
    // also guarantees that the indexing from the end below stays in range.
    ASSERT_EQ(names.size(), expected.size());
    EXPECT_EQ(names.front(), "CONTENT/CONF");
    EXPECT_EQ(names[names.size() - 2], "CONTROL/checksums");
    EXPECT_EQ(names.back(), "CONTROL/sysinfo");
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A directory comes before what it holds.
      const std::string parent = fs::path(names[i]).parent_path().string();
      if (expected.contains(parent)) {
        // The search covers only the names before position i and returns the end of that range
        // when nothing is found, so inequality means that the parent was listed earlier.
        EXPECT_NE(std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), parent),
                  names.begin() + static_cast<std::ptrdiff_t>(i))
            << names[i];
      }
    }
    const auto [verbose_code, verbose] = run({"tar", "-tv" + flag + "f", path});
    EXPECT_NE(verbose.find(" " + user_name() + "/" + group_name() + " "), std::string::npos) << verbose;

    // Every stored file, extracted by GNU tar, has the digest of "CONTROL/checksums". (Extracted one
    // by one: GNU tar defers absolute links and then cannot extract the files stored below them.)
    const auto [checksums_code, checksums] = run({"tar", "-xOf", path, "CONTROL/checksums"});
    ASSERT_EQ(checksums_code, 0) << checksums;
    // The shell takes the archive path as $0, and "for m" walks the remaining arguments, which are
    // the member names appended below. Each turn prints "<member> <digest>  -", since sha1sum
    // reads its input from a pipe.
    std::vector<std::string> sha1sum = {"sh", "-c", "for m; do printf '%s ' \"$m\"; tar -xOf \"$0\" \"$m\" | sha1sum; done",
                                        path};
    std::map<std::string, std::string> recorded;
    for (const auto& line : utils::split(checksums, '\n')) {
      if (line.empty()) continue;
      // A line is 40 hex digits, one blank and the name, so the digest is characters 0 to 39 and
      // the name starts at 41.
      recorded[line.substr(41)] = line.substr(0, 40);
      sha1sum.push_back(line.substr(41));
    }
    // Directories and links have no digest. The regular files are six of the configuration, two in
    // the tree of "file", one separate host-key file, one in the tree of "file2" and one DHCP
    // configuration: 11.
    EXPECT_EQ(recorded.size(), 11u);
    const auto [sum_code, sums] = run(sha1sum);
    ASSERT_EQ(sum_code, 0) << sums;
    std::size_t summed = 0;
    for (const auto& line : utils::split(sums, '\n')) {
      if (line.empty()) continue;
      const std::size_t blank = line.find(' ');
      // The output has the name first, so the digest is the 40 characters after the first blank. A
      // name missing from the map would yield an empty digest and fail the comparison.
      EXPECT_EQ(line.substr(blank + 1, 40), recorded[line.substr(0, blank)]) << line;
      ++summed;
    }
    // Guards against output lines going missing, which the comparison inside the loop could not
    // notice.
    EXPECT_EQ(summed, recorded.size());

    // Restored after the installation changed.
    fs::remove(conf / "sub/a.txt");
    // Extra files are added on both sides to show the difference between the restores: the
    // configuration directory is replaced, so "added.conf" has to vanish, while a file backend
    // keeps files the archive does not know, such as "kept.ini".
    write_file(conf / "added.conf", "x\n");
    write_file(base / "clients/client.example.org.ini", "[changed]\n");
    write_file(base / "clients/kept.ini", "kept\n");
    fs::remove(dir / "dhcp/dhcpd.conf");
    write_file(dir / "keys/pckeys", "changed\n");

    KelmBackupArchive archive(layer, options(path, "r"));
    EXPECT_TRUE(archive.verify());
    EXPECT_TRUE(archive.hasConfiguration());
    EXPECT_TRUE(archive.hasFileBackend());
    EXPECT_TRUE(archive.hasFileBackend("file2"));
    // "fil" is a prefix of both file backends' names; the name has to match as a whole path part.
    EXPECT_FALSE(archive.hasFileBackend("fil"));
    EXPECT_TRUE(archive.hasDHCPBackend("dhcpd"));
    EXPECT_FALSE(archive.hasMySQLBackend());
    EXPECT_EQ(archive.sysinfo().back().first, "kelmVersion");
    archive.restoreConfiguration();
    archive.restoreFileBackend();
    archive.restoreDHCPBackend();
    EXPECT_EQ(read_file(conf / "kelm.conf"), conf_text);
    EXPECT_EQ(fs::status(conf / "kelm.conf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(conf / "sub/a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(conf / "added.conf"));
    EXPECT_EQ(fs::read_symlink(conf / "link"), "kelm.conf");
    EXPECT_EQ(read_file(base / "clients/client.example.org.ini"), "[info]\n");
    // The restored time has whole seconds, so the remembered time is rounded down before
    // comparing. From the second round on, the archived file already carries the rounded time and
    // the same expectation holds.
    EXPECT_EQ(fs::last_write_time(base / "clients/client.example.org.ini"),
              std::chrono::floor<std::chrono::seconds>(mtime));
    EXPECT_EQ(read_file(base / "clients/kept.ini"), "kept\n");
    // The restore leaves this file in place, so it has to go by hand; otherwise the next round
    // would back it up and find a member that is not expected.
    fs::remove(base / "clients/kept.ini");
    EXPECT_EQ(fs::read_symlink(base / "depot"), outside);
    EXPECT_EQ(read_file(dir / "keys/pckeys"), "client.example.org:0123\n");
    EXPECT_EQ(read_file(base2 / "pckeys"), "other:4567\n");
    EXPECT_EQ(read_file(dir / "dhcp/dhcpd.conf"), "subnet 10.0.0.0 netmask 255.0.0.0 {}\n");
  }
}

// Uses an uncompressed archive so that the stored file content can be found and altered directly
// in the archive's bytes.
TEST_F(BackupArchiveTest, DamagedMemberFailsVerifyAndRestoresNothing) {
  const std::string marker = "id = server-0123456789";
  write_file(conf / "kelm.conf", "[global]\n" + marker + "\n");
  const std::string path = (dir / "backup.tar").string();
  {
    KelmBackupArchive archive(layer, options(path, "w"));
    archive.backupConfiguration();
    archive.close();
  }
  std::string bytes = read_file(path);
  const std::size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Replaces the final "9" of the marker by "X". The length stays the same, so the tar structure
  // remains readable and only the digest of this one member no longer fits.
  bytes[at + marker.size() - 1] = 'X';
  fs::remove(path);
  write_file(path, bytes);
  // Differs from both the archived and the damaged text, so any write by the refused restore would
  // show.
  write_file(conf / "kelm.conf", "current\n");

  KelmBackupArchive archive(layer, options(path, "r"));
  EXPECT_EQ(error_of<exceptions::KelmBackupFileError>([&] { archive.verify(); }),
            file_error("Backup Archive is not valid: File CONTENT/CONF/kelm.conf is corrupted"));
  EXPECT_EQ(error_of<exceptions::KelmBackupFileError>([&] { archive.restoreConfiguration(); }),
            file_error("Error restoring file CONTENT/CONF/kelm.conf: checksum missmatch."));
  EXPECT_EQ(read_file(conf / "kelm.conf"), "current\n");
  // A configuration restore replaces the directory's contents, so the surviving subdirectory shows
  // that the digests were checked before anything was removed.
  EXPECT_TRUE(fs::exists(where.backend_config_dir));
}

// First come archives whose restore has to be refused as a whole, then one whose link member is
// acceptable and whose restore has to succeed.
TEST_F(BackupArchiveTest, MembersLeadingOutsideOrThroughLinksAreRefused) {
  const fs::path base = dir / "base";
  const fs::path outside = dir / "outside";
  write_backend("file", "File", fmt::format("{{'baseDir': '{}'}}", base.string()));
  write_file(conf / "kelm.conf", "kept\n");
  write_file(outside / "target", "untouched\n");
  fs::create_directories(base);
  // Both links exist on disk before the restore: one to a directory, which a member path would
  // pass through, and one to a file, which a member would overwrite.
  fs::create_symlink(outside, base / "linked");
  fs::create_symlink(outside / "target", base / "file-link");

  // In the last case a valid link member precedes the bad one. The link must not appear either,
  // because the paths of the members are checked before the first of them is created.
  const struct {
    std::vector<CraftedMember> members;
    bool configuration;
    std::string error;
  } cases[] = {
      {{{"CONTENT/CONF", "/"}, {"CONTENT/CONF/../escape", "planted\n"}},
       true,
       "Refused archive member CONTENT/CONF/../escape: it leads outside the destination"},
      {{{"CONTENT/BACKENDS/FILE/file/linked/planted", "planted\n"}},
       false,
       "Refused archive member CONTENT/BACKENDS/FILE/file/linked/planted: its path passes through a link or a file"},
      {{{"CONTENT/BACKENDS/FILE/file/file-link", "planted\n"}},
       false,
       fmt::format("Refused archive member CONTENT/BACKENDS/FILE/file/file-link: {} is a link",
                   (base / "file-link").string())},
      {{{"CONTENT/BACKENDS/FILE/file/dev", "-> /dev"}, {"CONTENT/BACKENDS/FILE/file/x/../../../outside/p", "p\n"}},
       false,
       "Refused archive member CONTENT/BACKENDS/FILE/file/x/../../../outside/p: it leads outside the destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const fs::path path = dir / "crafted.tar";
    fs::remove(path);
    craft_archive(path, c.members);
    KelmBackupArchive archive(layer, options(path.string(), "r"));
    EXPECT_EQ(error_of<exceptions::KelmBackupFileError>([&] {
                c.configuration ? archive.restoreConfiguration() : archive.restoreFileBackend();
              }),
              file_error(c.error));
    EXPECT_EQ(read_file(conf / "kelm.conf"), "kept\n");
    EXPECT_EQ(read_file(outside / "target"), "untouched\n");
    EXPECT_FALSE(fs::exists(outside / "planted"));
    // "CONTENT/CONF/../escape" relative to the configuration directory "etc/kelm" would land at
    // "etc/escape", so that is the place to look.
    EXPECT_FALSE(fs::exists(dir / "etc/escape"));
    EXPECT_FALSE(fs::exists(base / "dev"));
  }

  // A link member is created as a link; what the archive holds below it is never written through it,
  // and an absolute name is no configuration member.
  const fs::path path = dir / "links.tar";
  // The link comes before the member below it, so writing in archive order would go through the
  // fresh link. The absolute name has no checksum and lies outside "CONTENT", which is why
  // verifying still succeeds.
  craft_archive(path, {{"CONTENT/CONF", "/"},
                       {"CONTENT/CONF/out", "-> " + outside.string()},
                       {"CONTENT/CONF/out/planted", "planted\n"},
                       {"/" + (dir / "absolute").relative_path().string(), "planted\n"},
                       {"CONTENT/CONF/kelm.conf", "restored\n"}});
  KelmBackupArchive archive(layer, options(path.string(), "r"));
  EXPECT_TRUE(archive.verify());
  archive.restoreConfiguration();
  EXPECT_EQ(fs::read_symlink(conf / "out"), outside);
  EXPECT_FALSE(fs::exists(outside / "planted"));
  EXPECT_FALSE(fs::exists(dir / "absolute"));
  // The ordinary member comes last and is restored, so skipping the two members before it did not
  // stop the restore.
  EXPECT_EQ(read_file(conf / "kelm.conf"), "restored\n");
}

// Covers archives packed by other tools: sha1sum puts two characters between digest and name where
// the hand-made lists have one blank, and GNU tar adds entries for the directories.
TEST_F(BackupArchiveTest, ArchiveOfGnuTarWithSha1sumChecksumsVerifiesAndRestores) {
  const fs::path src = dir / "src";
  write_file(src / "CONTENT/CONF/kelm.conf", "[global]\n");
  write_file(src / "CONTENT/CONF/depot/depot.conf", "x = 1\n");
  // The last fact has ": " in its value as well; only the first one separates key and value,
  // giving "note" and "a: b".
  write_file(src / "CONTROL/sysinfo", "hostname: other\nsysVersion: (12,)\nnote: a: b\n");
  ASSERT_EQ(run({"sh", "-c",
                 "cd \"$0\" && sha1sum CONTENT/CONF/kelm.conf CONTENT/CONF/depot/depot.conf > CONTROL/checksums && "
                 "tar -czf ../gnu.tar.gz CONTENT CONTROL",
                 src.string()})
                .first,
            0);
  KelmBackupArchive archive(layer, options((dir / "gnu.tar.gz").string(), "r"));
  EXPECT_EQ(archive.sysinfo(), (SystemFacts{{"hostname", "other"}, {"sysVersion", "(12,)"}, {"note", "a: b"}}));
  EXPECT_TRUE(archive.verify());
  archive.restoreConfiguration();
  EXPECT_EQ(read_file(conf / "kelm.conf"), "[global]\n");
  EXPECT_EQ(read_file(conf / "depot/depot.conf"), "x = 1\n");
  // The fixture created this directory but the archive does not hold it, so replacing the
  // configuration removes it.
  EXPECT_FALSE(fs::exists(where.backend_config_dir));
}

// Goes through the reasons for which opening fails, then through generated names and an unreadable
// backend table.
TEST_F(BackupArchiveTest, OpeningRefusals) {
  const std::string missing = (dir / "missing.tar").string();
  EXPECT_EQ(error_of<exceptions::KelmBackupFileNotFound>([&] { KelmBackupArchive opened(layer, options(missing, "r")); }),
            not_found("Cannot read from nonexisting file."));
  // An existing file is enough for the refusal, even an empty one.
  write_file(dir / "exists.tar", "");
  EXPECT_EQ(error_of<exceptions::KelmBackupFileError>(
                [&] { KelmBackupArchive opened(layer, options((dir / "exists.tar").string(), "w:gz")); }),
            file_error("Backup files are immutable."));
  // The file does not exist, yet the expected error is the one for the mode, so the mode is judged
  // before the file is looked for. "r:" is refused because a colon has to be followed by a
  // compression.
  for (const std::string mode : {"a", "w:xz", "r:", "rw"}) {
    EXPECT_THROW(KelmBackupArchive opened(layer, options(missing, mode)), exceptions::ValueError) << mode;
  }
  EXPECT_THROW(KelmBackupArchive opened(layer, options(missing, std::nullopt)), exceptions::ValueError);

  // A tar archive without the control members is no backup archive.
  ASSERT_EQ(run({"tar", "-cf", (dir / "plain.tar").string(), "-C", dir.path().string(), "etc"}).first, 0);
  EXPECT_EQ(error_of<exceptions::KelmBackupFileError>(
                [&] { KelmBackupArchive opened(layer, options((dir / "plain.tar").string(), "r")); }),
            file_error("Backup archive has no member CONTROL/sysinfo"));

  // New archives are named after the system and the moment, to the microsecond.
  std::string first;
  {
    KelmBackupArchive a(layer, options(std::nullopt, "w:gz"));
    KelmBackupArchive b(layer, options(std::nullopt, std::nullopt));
    EXPECT_NE(a.name(), b.name());
    // Verifying needs the finished checksum list, which an archive that is still being written
    // does not have yet.
    EXPECT_EQ(error_of<exceptions::KelmBackupFileError>([&] { a.verify(); }), file_error("Backup archive is not finalized."));
    // The fraction of a second is optional in the pattern, as it is in the documented form of the
    // name.
    const std::regex pattern(R"(.+_4\.3\.11\.0_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(\.\d{6})?\.tar(\.gz)?)");
    EXPECT_TRUE(std::regex_match(fs::path(a.name()).filename().string(), pattern)) << a.name();
    EXPECT_TRUE(a.name().ends_with(".tar.gz"));
    EXPECT_EQ(fs::path(b.name()).parent_path(), tmp);
    // Archives can hold host keys and database contents, so a new one is readable and writable by
    // its owner only.
    EXPECT_EQ(fs::status(a.name()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // Five microseconds become ".000005", padded to six digits. The expected date goes through the
  // local time as well, since the text for time zero depends on the time zone.
  EXPECT_EQ(backup_archive_file_name({{"hostname", "server"}, {"kelmVersion", "4.3.11.0"}}, "bz2",
                                     std::chrono::system_clock::from_time_t(0) + std::chrono::microseconds(5)),
            fmt::format("server_4.3.11.0_{:%Y-%m-%d_%H-%M-%S}.000005.tar.bz2", fmt::localtime(std::time_t{0})));

  // The backend table must be readable to write; reading only notes that it is not.
  write_backend("file", "File", "{}");
  // The backend name ends at the first "." and is lower-cased, so "File.old.conf" becomes "file"
  // and collides with "file.conf".
  write_backend("File.old", "File", "{}");
  EXPECT_EQ(error_of<exceptions::KelmBackupFileError>(
                [&] { KelmBackupArchive opened(layer, options((dir / "dup.tar").string(), "w")); }),
            file_error("Multiple backends with the same name are not supported."));
  fs::remove_all(where.backend_config_dir);
  EXPECT_EQ(error_of<exceptions::KelmBackupFileError>(
                [&] { KelmBackupArchive opened(layer, options((dir / "new.tar").string(), "w")); }),
            file_error(fmt::format("Could not read backend configuration: Missing directory \"{}\"",
                                   where.backend_config_dir.string())));
  // A refused opening must not leave a file behind; a leftover would make a second attempt fail,
  // as existing archives are never overwritten.
  EXPECT_FALSE(fs::exists(dir / "new.tar"));
  EXPECT_FALSE(fs::exists(dir / "dup.tar"));
  craft_archive(dir / "crafted.tar", {{"CONTENT/CONF/kelm.conf", "x\n"}});
  KelmBackupArchive archive(layer, options((dir / "crafted.tar").string(), "r"));
  // The backend directory is still missing here. Opening and verifying work without the backend
  // table, and the failure surfaces only when the table is asked for.
  EXPECT_TRUE(archive.verify());
  EXPECT_THROW(archive.backends(), exceptions::KelmBackupFileError);
}

// No dispatch file exists here, so the one readable backend counts as not in use: it is skipped
// when only dispatched backends are wanted and stored with a warning otherwise.
TEST_F(BackupArchiveTest, DispatchDecidesWhichBackendsAreStored) {
  write_backend("dhcpd", "DHCPD", fmt::format("{{'dhcpdConfigFile': '{}'}}", (dir / "dhcpd.conf").string()));
  // The unclosed literal makes this settings file unreadable. It is logged and left out, so the
  // table has one entry and the remaining backend can still be backed up.
  write_backend("broken", "File", "{'unclosed'");
  write_file(dir / "dhcpd.conf", "option domain-name \"example.org\";\n");
  // Has to exist before the archive is opened, because the warnings about unreadable settings are
  // looked for in its records.
  const kelm::testing::LogCapture log;
  const std::string path = (dir / "backup.tar").string();
  {
    KelmBackupArchive archive(layer, options(path, "w"));
    ASSERT_EQ(archive.backends().size(), 1u);
    EXPECT_FALSE(archive.backends().front().dispatch);
    archive.backupDHCPBackend(true);
    // No checksum entry means that no file was added, which is a stricter check than the absence
    // of an error.
    EXPECT_TRUE(archive.checksums().empty());
    archive.backupDHCPBackend(false);
    EXPECT_EQ(archive.checksums().size(), 1u);
    archive.close();
  }
  EXPECT_TRUE(log.contains(logging::WARNING, "Backing up backend dhcpd although it's currently not in use."));
  bool broken_logged = false;
  bool dispatch_logged = false;
  for (const auto& record : log.records()) {
    // Only the beginning is compared, as the rest of the message carries the text of the
    // underlying error.
    broken_logged |= record.message.starts_with("Failed to read backend config \"broken.conf\": ");
    dispatch_logged |= record.message.starts_with("Could not read dispatch configuration: ");
  }
  EXPECT_TRUE(broken_logged);
  EXPECT_TRUE(dispatch_logged);

  // A DHCP backend the archive holds nothing of is left as it is.
  write_backend("other", "DHCPD", fmt::format("{{'dhcpdConfigFile': '{}'}}", (dir / "other.conf").string()));
  write_file(dir / "other.conf", "other\n");
  write_file(dir / "dhcpd.conf", "changed\n");
  KelmBackupArchive archive(layer, options(path, "r"));
  archive.restoreDHCPBackend();
  EXPECT_EQ(read_file(dir / "dhcpd.conf"), "option domain-name \"example.org\";\n");
  EXPECT_EQ(read_file(dir / "other.conf"), "other\n");
  EXPECT_TRUE(log.contains(logging::WARNING, "Backup archive holds no configuration of DHCP backend other: left as it is"));
  // Asking for a kind of backend that is entirely absent from the archive is an error, unlike a
  // single absent backend of a kind that is present, which only causes a warning.
  EXPECT_EQ(error_of<exceptions::KelmBackupBackendNotFound>([&] { archive.restoreMySQLBackend(); }),
            backend_not_found("No MySQL Backend found in backup archive"));
  EXPECT_EQ(error_of<exceptions::KelmBackupBackendNotFound>([&] { archive.restoreFileBackend(); }),
            backend_not_found("No File Backend found in backup archive"));
}

// Puts a script in place of "mysqldump", so no server is needed, and checks that a failed dump
// leaves neither a member in the archive nor temporary files.
TEST_F(BackupArchiveTest, FailedDumpsStoreNothing) {
  // Separate from the archive's own temporary directory, so leftover dumps and leftover defaults
  // files, which hold the password, are each detected in their own place.
  const kelm::testing::TempDir defaults_dir;
  const kelm::testing::ScopedEnv tmpdir("TMPDIR", defaults_dir.path().string());
  const char* old_path = std::getenv("PATH");
  // The directory with the script comes first and so wins the lookup, while the old entries stay
  // so that the shell and its tools are still found.
  const kelm::testing::ScopedEnv path_env("PATH", (dir / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  write_backend("mysql", "MySQL", "{'address': 'localhost', 'database': 'kelm', 'username': 'kelm', 'password': 'x'}");
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      // Repeats one failure for ever.
      {"while :; do echo 'mysqldump: Got error: 2013: Lost connection' >&2; done",
       "MySQL dump failed for backend mysql: stopped after the same error 10 times: "
       "mysqldump: Got error: 2013: Lost connection"},
      {"echo 'CREATE TABLE x;'; echo 'mysqldump: Got error: 1045: Access denied' >&2; echo 'second' >&2; exit 2",
       "MySQL dump failed for backend mysql: mysqldump: Got error: 1045: Access denied\nsecond"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    kelm::testing::write_program(dir / "bin/mysqldump", c.program);
    const std::string path = (dir / "backup.tar").string();
    // The second case uses the same path, and an existing archive would be refused.
    fs::remove(path);
    {
      KelmBackupArchive archive(layer, options(path, "w"));
      EXPECT_EQ(error_of<exceptions::KelmBackupFileError>([&] { archive.backupMySQLBackend(); }), file_error(c.error));
      // A failed backup leaves the archive usable: it can still be finished and then opened for
      // reading.
      archive.close();
    }
    KelmBackupArchive archive(layer, options(path, "r"));
    EXPECT_FALSE(archive.hasMySQLBackend());
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(fs::is_empty(defaults_dir.path()));
  }
  // Removed so that the backend with the line break is the only one left and the error can come
  // from nowhere else.
  fs::remove(where.backend_config_dir / "mysql.conf");
  // The settings file receives a backslash followed by "n", which its literal turns into a real
  // line break. A defaults file holds one option per line, so such a password cannot be written
  // into it.
  write_backend("linebreak", "MySQL", "{'database': 'kelm', 'username': 'kelm', 'password': 'two\\nlines'}");
  KelmBackupArchive archive(layer, options((dir / "refused.tar").string(), "w"));
  EXPECT_EQ(error_of<exceptions::ValueError>([&] { archive.backupMySQLBackend(); }),
            "Line breaks not allowed in password");
}

// The server of the tests, as the clients reach it.
struct MySQLServer {
  // Kept as text because it goes straight to the clients' command lines and into the environment.
  std::string port;
  // Path of a defaults file with the administrator's login, which keeps the password off the
  // command line. The object owns the file and removes it at the end of its life.
  std::string admin_defaults;
  ~MySQLServer() {
    if (!admin_defaults.empty()) fs::remove(admin_defaults);
  }
  std::pair<int, std::string> sql(const std::string& statements) const {
    // The defaults file has to be the first option, as the MySQL clients require. The statements
    // go in through standard input, and without column names a query that finds nothing prints
    // nothing.
    return run({"mysql", "--defaults-file=" + admin_defaults, "--protocol=tcp", "-h", "127.0.0.1", "-P", port,
                "--skip-column-names"},
               statements);
  }
  std::string dump(const std::string& database) const {
    // Leaving out the dump date makes two dumps of the same data identical text, so they can be
    // compared directly.
    const auto [code, output] = run({"mysqldump", "--defaults-file=" + admin_defaults, "--protocol=tcp", "-h",
                                     "127.0.0.1", "-P", port, "--skip-dump-date", database});
    EXPECT_EQ(code, 0) << output;
    return output;
  }
};

// Needs a real server, named by an environment variable, and is skipped without one. Success means
// that a dump taken after the restore equals the one taken before the backup.
TEST_F(BackupArchiveTest, MySQLDatabaseRoundTrip) {
  const char* url_text = std::getenv("VOZARERID_MYSQL_INTERNAL_URL");
  if (url_text == nullptr || *url_text == '\0') GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set";
  const auto url = boost::urls::parse_uri(url_text);
  ASSERT_TRUE(url.has_value());
  // User and password come from the URL in decoded form. Only the port is taken from it besides
  // these; connections go to 127.0.0.1.
  MySQLServer server{std::string(url->port()), createMySQLDefaultsFile("client", url->user(), url->password())};
  // The backend settings have no port, so the clients started by the archive learn it from this
  // variable, which the MySQL programs read by themselves.
  const kelm::testing::ScopedEnv port("MYSQL_TCP_PORT", server.port);

  // The process id keeps databases and accounts of simultaneous runs apart.
  const std::string name = fmt::format("kelm_backup_{}", ::getpid());
  const std::string account = fmt::format("'{}'@'127.0.0.1'", name);
  // As the server stores it: a backslash, a hash mark and a single quote.
  const std::string password = "pa\\ss#'1";
  // The password passes through two levels of escaping: the C++ literal yields 'pa\\ss#\'1' in the
  // statement, which the server reads as pa\ss#'1. The row with a backslash, quotes and a NULL
  // checks that such values survive the dump and its import.
  auto [setup_code, setup] = server.sql(fmt::format(
      "DROP DATABASE IF EXISTS {0}; DROP DATABASE IF EXISTS {0}_other; CREATE DATABASE {0}; DROP USER IF EXISTS {1};"
      "CREATE USER {1} IDENTIFIED BY 'pa\\\\ss#\\'1'; GRANT ALL PRIVILEGES ON `{0}%`.* TO {1};"
      "CREATE TABLE {0}.host (id VARCHAR(255) PRIMARY KEY, notes TEXT);"
      "INSERT INTO {0}.host VALUES ('client.example.org', 'back\\\\slash \\'quoted\\''), ('b.example.org', NULL);",
      name, account));
  ASSERT_EQ(setup_code, 0) << setup;
  // Declared after `server`, so it is destroyed first and its statements run while the
  // administrator's defaults file still exists. It also runs when a later assertion ends the test
  // early.
  struct Cleanup {
    const MySQLServer& server;
    std::string statements;
    ~Cleanup() { server.sql(statements); }
  } cleanup{server, fmt::format("DROP DATABASE IF EXISTS {0}; DROP USER IF EXISTS {1};", name, account)};
  const std::string before = server.dump(name);

  // The settings file's literal: the backslash escaped.
  write_backend("mysql", "MySQL",
                fmt::format("{{'address': '127.0.0.1', 'database': '{}', 'username': '{}', 'password': 'pa\\\\ss#\\'1'}}",
                            name, name));
  // The backend is named in the dispatch rules because the backup below asks for dispatched
  // backends only.
  write_file(where.dispatch_file, "backend_.* : mysql\n.* : mysql\n");
  const std::string path = (dir / "mysql.tar.bz2").string();
  {
    KelmBackupArchive archive(layer, options(path, "w:bz2"));
    // Confirms that the escaped literal was read back as the plain password, so a failed login
    // later cannot stem from the settings file.
    ASSERT_EQ(archive.backends().front().config.at("password").as_string(), password);
    archive.backupMySQLBackend(false, true);
    archive.close();
  }
  EXPECT_TRUE(fs::is_empty(tmp));
  // One table is dropped and a new one is added. The restore therefore has to bring back the first
  // and also get rid of the second, or the dumps would differ.
  ASSERT_EQ(server.sql(fmt::format("DROP TABLE {0}.host; CREATE TABLE {0}.extra (id INT);", name)).first, 0);

  // A configured backend the archive holds nothing of keeps its database.
  write_backend("other", "MySQL",
                fmt::format("{{'address': '127.0.0.1', 'database': '{}_other', 'username': '{}', 'password': 'x'}}",
                            name, name));
  KelmBackupArchive archive(layer, options(path, "r"));
  EXPECT_TRUE(archive.hasMySQLBackend("mysql"));
  EXPECT_TRUE(archive.verify());
  const kelm::testing::LogCapture log;
  archive.restoreMySQLBackend();
  EXPECT_EQ(server.dump(name), before);
  EXPECT_TRUE(log.contains(logging::WARNING, "Backup archive holds no database of MySQL backend other: left as it is"));
  // An empty result shows that the restore did not create a database for the backend it skipped.
  EXPECT_EQ(server.sql(fmt::format("SHOW DATABASES LIKE '{}_other'", name)).second, "");
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace kelm::legacy::tools
