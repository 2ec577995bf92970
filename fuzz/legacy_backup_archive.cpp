// The backup archive opened from arbitrary bytes (plain, gzip or bzip2 tar): opening, the
// has-operations and verify either succeed or fail with a backup-file error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/exceptions/errors.hpp"
#include "legacy/system/posix/posix.hpp"
#include "legacy/tools/backup_archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = kelm::legacy::tools;

// An empty backend configuration of this process, so that opening reads no files of the machine;
// removed when the process ends.
struct FuzzRoot {
  fs::path root;
  tools::BackupLocations where;
  FuzzRoot() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-backup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    fs::create_directories(root / "backends");
    std::ofstream(root / "dispatch.conf").flush();
    where = {root / "conf", root / "backends", root / "dispatch.conf"};
  }
  ~FuzzRoot() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kelm::legacy::system::System layer("posix", kelm::legacy::system::posix_operations(),
                                                  kelm::legacy::system::posix_hooks());
  const int fd = ::memfd_create("fuzz-backup", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  tools::BackupArchiveOptions options;
  options.fileobj = fd;
  options.mode = "r";
  static const FuzzRoot fuzz_root;
  options.locations = fuzz_root.where;
  try {
    tools::KelmBackupArchive archive(layer, options);
    archive.hasConfiguration();
    archive.hasFileBackend("file");
    archive.hasMySQLBackend();
    archive.verify();
  } catch (const kelm::exceptions::KelmBackupFileError&) {
  }
  ::close(fd);
  return 0;
}
