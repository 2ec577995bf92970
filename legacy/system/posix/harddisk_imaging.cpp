/*
 * Mounts, formats, resizes, wipes, images and restores the partitions of a disk by running
 * external tools. Each operation first lets the pre hooks replace its arguments, works with what
 * they return, and then runs the post hooks, or the error hooks before rethrowing. Partition
 * nodes, sizes and file systems come from the records behind getPartition, so the partition table
 * has to be read before a partition is worked on. The long jobs start their tool with an open
 * handle and turn its text output into a percentage and messages on the optional progress subject.
 * Saving and restoring share one reading loop and differ in the line handler they give it;
 * restoring an NTFS image ends by correcting and resizing the file system.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/system/process.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/text.hpp"
#include "common/utils/text_encoding.hpp"
#include "legacy/system/posix/harddisk.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/subjects.hpp"

namespace kelm::legacy::system {
namespace {

using types::Map;
using types::Value;
using util::general_logger;

void imaging_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Runs `work` between the pre hooks and the post hooks, or the error hooks when it fails.
template <class Pre, class Work, class Post, class Error>
void around_hooks(const HookList& hooks, Pre&& pre, Work&& work, Post&& post, Error&& error) {
  // The pre hooks run outside the try block: when one throws, neither the work nor the error hooks
  // run and the caller gets the exception directly.
  for (const auto& hook : hooks.snapshot()) pre(*hook);
  try {
    work();
  } catch (const std::exception& failure) {
    // The bare rethrow keeps the failure's real type for the caller. An error hook that throws
    // replaces the original failure, and an exception not derived from std::exception passes
    // without error hooks.
    for (const auto& hook : hooks.snapshot()) error(*hook, failure);
    throw;
  }
  // A post hook that throws does not lead to the error hooks, because the work itself has already
  // succeeded.
  for (const auto& hook : hooks.snapshot()) post(*hook);
}

// The complete lines of a stream read in chunks: LF, CR and CR LF end a line.
class LineAssembler {
 public:
  // Text after the last line end stays in pending_ for the next call. Feeding "ab\rcd" returns
  // "ab"; feeding "ef\n" next returns "cdef". Blank lines come back as empty strings.
  std::vector<std::string> feed(std::string_view chunk) {
    std::vector<std::string> lines;
    for (char c : chunk) {
      // This LF belongs to a line that its CR has already ended, so it must not produce an empty
      // line. The flag is a member because a CR LF pair can be split between two chunks.
      if (c == '\n' && last_was_cr_) {
        last_was_cr_ = false;
        continue;
      }
      last_was_cr_ = c == '\r';
      if (c == '\n' || c == '\r') {
        lines.push_back(std::move(pending_));
        // A moved-from string has an unspecified value, so it is cleared before the next line is
        // collected.
        pending_.clear();
      } else {
        pending_ += c;
      }
    }
    return lines;
  }

 private:
  std::string pending_;
  bool last_was_cr_ = false;
};

// Latin-1 gives each byte a character of its own, so tool output in another encoding, or a
// multi-byte character cut at a chunk border, cannot make the decoding fail.
std::string latin1(std::string_view bytes) { return utils::decode_latin1(bytes); }

// In the default rounding mode nearbyint takes halves to the even neighbour, so 2.5 gives 2 and
// 3.5 gives 4. The value is whole by then, and lround merely converts it.
long rounded(double value) { return std::lround(std::nearbyint(value)); }

// A number as its shortest decimal text with at least one digit after the point ("2048.0").
std::string decimal_text(double value) {
  std::string text = fmt::format("{}", value);
  // The "e" and "n" keep the suffix off exponent forms such as "1e+30" and off "nan" and "inf"; a
  // plain 2048 is formatted without a point and gets one here.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string Harddisk::partition_device(std::int64_t number) const {
  const Map& record = getPartition(number);
  const Value* node = record.find("device");
  // The node named in the record wins. The fallback joins disk path and number, so "/dev/sda" and
  // 2 give "/dev/sda2"; it serves only records without a textual "device", since an unknown number
  // has already thrown in getPartition.
  return node != nullptr && node->is_string() ? node->as_string() : device + std::to_string(number);
}

void Harddisk::mountPartition(std::int64_t partition, const std::string& mountpoint, const Map& options) {
  MountPartitionArguments args{partition, mountpoint, options};
  // The hooks form a chain: each receives the arguments that the one before it returned, and the
  // last result is what gets mounted and what the later hooks see.
  for (const auto& hook : system_->hooks().snapshot()) args = hook->pre_Harddisk_mountPartition(*this, std::move(args));
  try {
    // The node is looked up inside the try block, so an unknown partition number also reaches the
    // error hooks.
    system_->mount(partition_device(args.partition), types::forceFilename(Value(args.mountpoint)), args.options);
  } catch (const std::exception& failure) {
    for (const auto& hook : system_->hooks().snapshot()) hook->error_Harddisk_mountPartition(*this, args, failure);
    throw;
  }
  for (const auto& hook : system_->hooks().snapshot()) hook->post_Harddisk_mountPartition(*this, args);
}

void Harddisk::umountPartition(std::int64_t partition) {
  // Overwriting the parameter makes the unmount and the later hooks use the number that the pre
  // hooks settled on.
  for (const auto& hook : system_->hooks().snapshot()) partition = hook->pre_Harddisk_umountPartition(*this, partition);
  try {
    system_->umount(partition_device(partition));
  } catch (const std::exception& failure) {
    for (const auto& hook : system_->hooks().snapshot()) hook->error_Harddisk_umountPartition(*this, partition, failure);
    throw;
  }
  for (const auto& hook : system_->hooks().snapshot()) hook->post_Harddisk_umountPartition(*this, partition);
}

void Harddisk::createFilesystem(std::int64_t partition, const std::optional<std::string>& fs) {
  FilesystemArguments args{partition, fs};
  around_hooks(
      system_->hooks(), [&](SystemSpecificHook& h) { args = h.pre_Harddisk_createFilesystem(*this, std::move(args)); },
      [&] {
        const Map& record = getPartition(args.partition);
        // An explicit file system wins over the one in the partition record. With neither, the
        // name stays empty and is rejected below as unsupported.
        std::string name = args.fs ? *args.fs : (record.contains("fs") ? types::forceString(record.at("fs")) : "");
        name = utils::to_lower(name);
        static const std::vector<std::string> kKnown = {"fat32", "ntfs", "linux-swap", "ext2", "ext3",
                                                        "ext4",  "reiserfs", "reiser4", "xfs"};
        // This check comes before a tool is started, and it also limits what can be appended to
        // "mkfs." further down.
        if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) {
          throw exceptions::ValueError("Creation of filesystem '" + name + "' not supported!");
        }
        const std::string node = partition_device(args.partition);
        // The device node of a new partition can appear late. Up to six checks are made with 2 s
        // after each miss, about 12 s in total, and the second miss, some 4 s in, forces a re-read
        // of the partition table. If the node never shows up the command is still run and left to
        // report the problem. The error_code overload counts a failed check as a miss instead of
        // throwing.
        for (int test = 1; test <= 6; ++test) {
          std::error_code error;
          if (std::filesystem::exists(node, error)) break;
          imaging_sleep(2);
          if (test == 2) _forceReReadPartionTable();
        }
        std::vector<std::string> command;
        // The same letter means different things to these tools: for mkfs.vfat "-F 32" selects the
        // FAT size, while for the ext and NTFS tools "-F" forces the run; xfs and the reiser tools
        // spell force "-f". The NTFS "-Q" asks for a quick format.
        if (name == "fat32") {
          command = {"mkfs.vfat", "-F", "32", node};
        } else if (name == "linux-swap") {
          command = {"mkswap", node};
        } else if (name == "ntfs") {
          command = {"mkfs." + name, "-F", "-Q", node};
        } else if (name == "xfs" || name == "reiserfs" || name == "reiser4") {
          command = {"mkfs." + name, "-f", node};
        } else {
          command = {"mkfs." + name, "-F", node};
        }
        ExecuteOptions options;
        options.shell = false;
        if (ldPreload) options.env["LD_PRELOAD"] = *ldPreload;
        system_->execute(command, options);
        // The records still describe the partition as it was before formatting, so the table is
        // read again. A failure here counts as a failure of the whole operation, although the file
        // system has been made.
        readPartitionTable();
      },
      [&](SystemSpecificHook& h) { h.post_Harddisk_createFilesystem(*this, args); },
      [&](SystemSpecificHook& h, const std::exception& e) { h.error_Harddisk_createFilesystem(*this, args, e); });
}

void Harddisk::resizeFilesystem(std::int64_t partition, std::int64_t size_bytes, const std::optional<std::string>& fs) {
  ResizeFilesystemArguments args{partition, size_bytes, fs};
  around_hooks(
      system_->hooks(), [&](SystemSpecificHook& h) { args = h.pre_Harddisk_resizeFilesystem(*this, std::move(args)); },
      [&] {
        const Map& record = getPartition(args.partition);
        const std::string name = utils::to_lower(
            args.fs ? *args.fs : (record.contains("fs") ? types::forceString(record.at("fs")) : std::string()));
        // NTFS is the one type accepted, because ntfsresize is the tool used below.
        if (name != "ntfs") throw exceptions::ValueError("Resizing of filesystem '" + name + "' not supported!");
        std::int64_t new_size = args.size;
        if (new_size <= 0) {
          // A missing or non-integer entry counts as 0, which ends in the size error below rather
          // than in a resize to a wrong value.
          const auto number = [&](const char* key) {
            const Value* v = record.find(key);
            return v != nullptr && v->is_int() ? v->as_int() : 0;
          };
          // Without an explicit size, block alignment uses the full sector count: 2048000 sectors
          // of 512 bytes give 1048576000. Otherwise 10 MiB are left free at the end, so 1073741824
          // becomes 1063256064. In that second case a partition of 10 MiB or less yields zero or a
          // negative number and is refused next.
          new_size = blockAlignment && bytesPerSector > 0 ? number("secSize") * bytesPerSector
                                                          : number("size") - 10485760;
        }
        if (new_size <= 0) {
          throw kelm::system::SystemError(
              fmt::format("New filesystem size of {:.2f} MB is not possible!", static_cast<double>(new_size) / 1048576));
        }
        ExecuteOptions options;
        options.shell = false;
        // Answers the confirmation question of ntfsresize, which would otherwise wait for input.
        options.stdin_data = "y\n";
        if (ldPreload) options.env["LD_PRELOAD"] = *ldPreload;
        // The size is passed in bytes. ntfsresize changes the file system alone; the partition
        // table entry keeps its size.
        system_->execute(std::vector<std::string>{system_->which("ntfsresize"), "--force", "--size",
                                                  std::to_string(new_size), partition_device(args.partition)},
                         options);
      },
      [&](SystemSpecificHook& h) { h.post_Harddisk_resizeFilesystem(*this, args); },
      [&](SystemSpecificHook& h, const std::exception& e) { h.error_Harddisk_resizeFilesystem(*this, args, e); });
}

void Harddisk::shred(std::int64_t partition, std::int64_t iterations, util::ProgressSubject* progressSubject) {
  ShredArguments args{partition, iterations, progressSubject};
  around_hooks(
      system_->hooks(), [&](SystemSpecificHook& h) { args = h.pre_Harddisk_shred(*this, std::move(args)); },
      [&] {
        const std::string target = args.partition == 0 ? device : partition_device(args.partition);
        if (args.progressSubject) args.progressSubject->setEnd(100);
        const std::vector<std::string> command = {system_->which("shred"), "-v", "-n", std::to_string(args.iterations),
                                                  target};
        ExecuteOptions options;
        options.shell = false;
        options.getHandle = true;
        // The handle is moved out of the temporary result, which is gone at the end of this
        // statement, so that the process can be read and waited for below.
        auto handle = std::move(*system_->execute(command, options).handle);
        // For "shred: /dev/sda1: pass 3/25 (random)...1.2GiB/9.3GiB 12%" the first pattern yields
        // "3", "25", "(random)" and the rest; the second splits that rest into "1.2GiB", "9.3GiB"
        // and "12".
        static const types::Pattern kPass(R"(^.*?\s(\d+)/(\d+)\s(\(.*?\))\.\.\.(.*)$)");
        static const types::Pattern kPosition(R"(^([^/]*)/(\S+)\s+(\d+)%)");
        std::string error_text;
        std::string buffer;
        char chunk[4096];
        bool done = false;
        while (!done) {
          const ssize_t n = ::read(handle.stdout_fd(), chunk, sizeof chunk);
          // An interrupted read is tried again; end of output or another read error leaves the
          // loop, and the exit status then decides.
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          buffer.append(chunk, static_cast<std::size_t>(n));
          // Several lines can arrive in one chunk, and a line can be spread over several. What
          // follows the last LF waits in the buffer for the next read.
          for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            const std::string line(utils::trim(buffer.substr(0, end)));
            buffer.erase(0, end + 1);
            if (line.empty()) {
              // The break leaves just the inner loop, so the flag is needed to stop the outer one
              // as well.
              done = true;
              break;
            }
            types::MatchGroups pass;
            types::MatchGroups position;
            if (kPass.match(line, pass)) {
              const std::string rest(utils::trim(pass[4]));
              // A line that announces a pass without a position has nothing to show and is passed
              // over.
              if (kPosition.match(rest, position) && args.progressSubject) {
                const std::int64_t percent = std::stoll(std::string(position[3]));
                // The percentage belongs to the current pass, so the state starts again from a low
                // value with the next pass; the message tells which pass it is.
                if (percent != args.progressSubject->getState()) {
                  args.progressSubject->setState(percent);
                  args.progressSubject->setMessage(fmt::format("Pass {}/{} {}, position: {}/{}", pass[1],
                                                               args.iterations, pass[3], position[1], position[2]));
                }
              }
            } else {
              // Text that is not a pass line may be an error report. The latest one is kept for
              // the exception below.
              error_text = line;
            }
          }
        }
        if (handle.wait() != 0) {
          std::string line;
          for (const auto& part : command) line += (line.empty() ? "" : " ") + part;
          throw kelm::system::SystemError(fmt::format("Command '{}' failed: {}", line, error_text));
        }
      },
      [&](SystemSpecificHook& h) { h.post_Harddisk_shred(*this, args); },
      [&](SystemSpecificHook& h, const std::exception& e) { h.error_Harddisk_shred(*this, args, e); });
}

void Harddisk::fill(std::int64_t partition, const std::string& infile, util::ProgressSubject* progressSubject) {
  FillArguments args{partition, infile, progressSubject};
  around_hooks(
      system_->hooks(), [&](SystemSpecificHook& h) { args = h.pre_Harddisk_fill(*this, std::move(args)); },
      [&] {
        if (args.infile.empty()) throw exceptions::ValueError("No input file given");
        std::string target = device;
        double bytes = static_cast<double>(size);
        if (args.partition != 0) {
          target = partition_device(args.partition);
          const Value* part_size = getPartition(args.partition).find("size");
          bytes = part_size != nullptr && part_size->is_int() ? static_cast<double>(part_size->as_int()) : 0;
        }
        // The limit is in KiB, so 1073741824 bytes give "1048576k". It is what ends the copy for
        // sources such as /dev/zero and /dev/urandom, which never run dry.
        const long limit = rounded(bytes / 1024);
        if (args.progressSubject) args.progressSubject->setEnd(100);
        ExecuteOptions options;
        options.shell = false;
        options.getHandle = true;
        auto handle = std::move(*system_->execute(std::vector<std::string>{system_->which("dd_rescue"), "-m",
                                                                             std::to_string(limit) + "k", args.infile,
                                                                             target},
                                                    options)
                                    .handle);
        // From "avg.rate: 51200kB/s" the first pattern takes "51200"; from "ipos: 2048.0k" the
        // second takes "2048" and drops the fraction.
        static const types::Pattern kRate(R"(^.*?avg\.rate:\s+(\d+)kB/s)");
        static const types::Pattern kPosition(R"(^.*?ipos:\s+(\d+)\.\d+k)");
        std::string rate = "0";
        int empty_reads = 0;
        long chunks = 0;
        bool last = false;
        char buffer[1024];
        while (!last) {
          const ssize_t n = ::read(handle.stdout_fd(), buffer, sizeof buffer);
          // Ten empty or failed reads in a row are tolerated and the eleventh throws, so output
          // that ends before the summary is reported as a failure. A read that delivers data
          // resets the count.
          if (n <= 0) {
            if (empty_reads == 10) throw kelm::system::SystemError("Failed (timed out)");
            ++empty_reads;
            continue;
          }
          empty_reads = 0;
          ++chunks;
          const std::string text = latin1(std::string_view(buffer, static_cast<std::size_t>(n)));
          // The summary that dd_rescue prints at its end makes this the last chunk.
          last = text.find("Summary") != std::string::npos;
          // Nine of ten chunks are dropped after a short pause, so progress is sampled instead of
          // parsed from each chunk.
          if (chunks % 10 != 0) {
            imaging_sleep(0.1);
            continue;
          }
          types::MatchGroups groups;
          if (!args.progressSubject) continue;
          // A chunk without a rate keeps the rate found earlier, or "0" at the start.
          if (kRate.match(text, groups)) rate = std::string(groups[1]);
          if (kPosition.match(text, groups)) {
            const double position = std::stod(std::string(groups[1]));
            // Position and limit are both in KiB: 524288 of 1048576 gives 50 percent and 512 MB in
            // the message. A limit of 0 gives 0 percent and avoids the division.
            const auto percent = static_cast<std::int64_t>(limit > 0 ? position * 100 / static_cast<double>(limit) : 0);
            if (percent != args.progressSubject->getState()) args.progressSubject->setState(percent);
            args.progressSubject->setMessage(
                fmt::format("Pos: {} MB, average transfer rate: {} kB/s", rounded(position / 1024), rate));
          }
        }
        // The sampling can miss the last position, so the end value is set explicitly.
        if (args.progressSubject) args.progressSubject->setState(100);
        imaging_sleep(3);
      },
      [&](SystemSpecificHook& h) { h.post_Harddisk_fill(*this, args); },
      [&](SystemSpecificHook& h, const std::exception& e) { h.error_Harddisk_fill(*this, args, e); });
}

namespace {

// Reads a streamed imaging tool in 128-byte chunks and hands each complete line to `handle`,
// which answers true for the success marker. Fails with "Failed: <last message>" when the
// output ends first; after the marker the chunk is finished and 3 s pass before the stream is
// closed.
template <class Handle>
void read_imaging_tool(kelm::system::Popen& tool, util::ProgressSubject* subject, Handle&& handle) {
  LineAssembler assembler;
  std::string last_message;
  int empty_reads = 0;
  char buffer[128];
  while (true) {
    const ssize_t n = ::read(tool.stdout_fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // One hundred empty or failed reads in a row are allowed and the next one fails; interrupted
      // reads do not count. A last line without a line end is not part of the message.
      if (empty_reads == 100) {
        if (subject) subject->setMessage("Failed: " + last_message);
        throw kelm::system::SystemError("Failed: " + last_message);
      }
      ++empty_reads;
      continue;
    }
    empty_reads = 0;
    const auto lines = assembler.feed(latin1(std::string_view(buffer, static_cast<std::size_t>(n))));
    bool success = false;
    // The handler stands before the "||" so that it still runs for the lines after the success
    // marker; the other order would skip them, and with them a summary in the same chunk. It gets
    // the whole chunk too, so that it can quote neighbouring lines, and it may throw to end the
    // reading.
    for (const auto& line : lines) success = handle(line, lines) || success;
    if (!lines.empty()) last_message = lines.back();
    if (success) {
      imaging_sleep(3);
      return;
    }
  }
}

// A header line "key: value" of partclone or ntfsclone: exactly one ":" and no "http:".
std::optional<std::pair<std::string, std::string>> header_line(const std::string& line) {
  // "File system:  NTFS" gives "File system" and "NTFS". A line with times such as "00:01:10" has
  // more colons and is not taken for a header.
  if (std::count(line.begin(), line.end(), ':') != 1 || line.find("http:") != std::string::npos) return std::nullopt;
  const auto colon = line.find(':');
  return std::pair{std::string(utils::trim(line.substr(0, colon))), std::string(utils::trim(line.substr(colon + 1)))};
}

// The key that ends partclone's header: "used" as the summary names it, or "in use" as newer
// versions print ("Space in use").
bool ends_header(const std::string& key) {
  const std::string lower = utils::to_lower(key);
  return lower.find("used") != std::string::npos || lower.find("in use") != std::string::npos;
}

// The percentage of a partclone "Completed: 12.34%" line.
std::optional<std::int64_t> completed_percent(const std::string& line) {
  static const types::Pattern kCompleted(R"(^.*?Completed:\s*([\d.]+)%)");
  types::MatchGroups groups;
  if (!kCompleted.match(line, groups)) return std::nullopt;
  try {
    // "12.34" gives 12 and "99.6" gives 100. The pattern also lets through text such as "..", for
    // which stod throws; such a line simply has no percentage.
    return rounded(std::stod(std::string(groups[1])));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The processes whose parent is `parent`, from the running system's own "/proc" (these are live
// processes to be ended, never a table below another root).
std::vector<pid_t> live_children(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  // The numeric entries are the processes. With the error_code overload a "/proc" that cannot be
  // opened gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A process can end between the listing and this open; the loop then reads no line and the
    // process is left out.
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) != 0) continue;
      // Just direct children match: "PPid:" followed by a tab and 1234 is compared as 1234, and
      // grandchildren carry another parent.
      if (std::stol(std::string(utils::trim(line.substr(5)))) == parent) children.push_back(std::stoi(name));
      break;
    }
  }
  return children;
}

void set_state(util::ProgressSubject* subject, std::int64_t percent) {
  // A null subject means that no progress is wanted, and an unchanged percentage is not set again.
  if (subject && percent != subject->getState()) subject->setState(percent);
}

void set_message(util::ProgressSubject* subject, const std::string& message) {
  if (subject) subject->setMessage(message);
}

}  // namespace

Map Harddisk::saveImage(std::int64_t partition, const std::string& imageFile, util::ProgressSubject* progressSubject) {
  ImageArguments args{partition, imageFile, progressSubject};
  // The line handler below replaces this map when the summary line appears; without that line the
  // "n/a" values are returned.
  Map result{{"TotalTime", "n/a"}, {"AveRate", "n/a"}, {"AveUnit", "n/a"}};
  around_hooks(
      system_->hooks(), [&](SystemSpecificHook& h) { args = h.pre_Harddisk_saveImage(*this, std::move(args)); },
      [&] {
        const Map& record = getPartition(args.partition);
        const std::string node = partition_device(args.partition);
        const std::string fs = record.contains("fs") ? types::forceString(record.at("fs")) : std::string();
        const bool pipe = !args.imageFile.empty() && args.imageFile[0] == '|';
        general_logger().info("Saving partition '{}' to partclone image '{}'", node, args.imageFile);
        // The file system in the record selects the program, for example "partclone.ext4". When
        // piping, the target "-" sends the image to standard output.
        const std::vector<std::string> command = {system_->which("partclone." + fs), "--rescue", "--clone", "--force",
                                                  "--source", node, "--overwrite", pipe ? "-" : args.imageFile};
        ExecuteOptions options;
        options.getHandle = true;
        options.shell = pipe;
        if (ldPreload) options.env["LD_PRELOAD"] = *ldPreload;
        if (args.progressSubject) args.progressSubject->setEnd(100);
        // The argument keeps its leading "|", so "|gzip > a.img" appended to the command text
        // forms a complete shell pipeline. A plain file name needs no shell, and the argument
        // vector is used as it is.
        const Command run = pipe ? Command(kelm::system::command_text(command) + " " + args.imageFile) : Command(command);
        auto tool = std::move(*system_->execute(run, options).handle);
        // "Total Time: 00:01:10, Ave. Rate: 2.00GB/min" yields "00:01:10", "2.00" and "GB/min".
        static const types::Pattern kTotal(
            R"(^.*?Total\sTime:\s(\d+:\d+:\d+),\sAve.\sRate:\s*(\d+.\d+)([GgMm]B/min))");
        bool data_phase = false;
        read_imaging_tool(tool, args.progressSubject, [&](const std::string& line, const std::vector<std::string>& chunk) {
          if (line.find("Partclone fail") != std::string::npos) {
            // The reason for the failure can stand on other lines of the same chunk, so they are
            // joined into the message.
            std::string joined;
            for (const auto& l : chunk) joined += (joined.empty() ? "" : "\n") + l;
            throw kelm::system::SystemError("Failed: " + joined);
          }
          if (line.find("Partclone successfully") != std::string::npos) return true;
          types::MatchGroups groups;
          if (line.find("Total Time") != std::string::npos && kTotal.match(line, groups)) {
            std::string rate(groups[2]);
            std::string unit(groups[3]);
            // Rates in GB are converted, so 2.00 GB/min becomes "2048.0" with "MB/min"; a rate in
            // MB keeps the text that the tool printed.
            if (unit[0] == 'G' || unit[0] == 'g') {
              rate = decimal_text(std::stod(rate) * 1024);
              unit = "MB/min";
            }
            result = Map{{"TotalTime", std::string(groups[1])}, {"AveRate", rate}, {"AveUnit", unit}};
          }
          // Until the header has ended, lines are shown as messages and a percentage among them
          // does not move the progress. The used-space line switches to the data phase, where only
          // percentages count.
          if (!data_phase) {
            if (line.find("Calculating bitmap") != std::string::npos) {
              set_message(args.progressSubject, "Scanning filesystem");
            } else if (auto header = header_line(line)) {
              set_message(args.progressSubject, header->first + ":" + header->second);
              if (ends_header(header->first)) {
                set_message(args.progressSubject, "Creating image");
                data_phase = true;
              }
            }
          } else if (auto percent = completed_percent(line)) {
            set_state(args.progressSubject, *percent);
          }
          return false;
        });
      },
      [&](SystemSpecificHook& h) { h.post_Harddisk_saveImage(*this, args); },
      [&](SystemSpecificHook& h, const std::exception& e) { h.error_Harddisk_saveImage(*this, args, e); });
  return result;
}

void Harddisk::restoreImage(std::int64_t partition, const std::string& imageFile, util::ProgressSubject* progressSubject) {
  ImageArguments args{partition, imageFile, progressSubject};
  around_hooks(
      system_->hooks(), [&](SystemSpecificHook& h) { args = h.pre_Harddisk_restoreImage(*this, std::move(args)); },
      [&] {
        // An unknown partition fails here, before the image is opened or its command started.
        const std::string node = partition_device(args.partition);
        const bool pipe = !args.imageFile.empty() && args.imageFile.back() == '|';
        const std::string source = pipe ? args.imageFile.substr(0, args.imageFile.size() - 1) : args.imageFile;
        std::string head;
        if (pipe) {
          // Identify the image from the first bytes of the command's output, then end the command
          // and everything it started.
          kelm::system::ProcessOptions identify;
          // The command is started here just to look at its first bytes and again from the
          // beginning for the restore, so it has to deliver the same image twice.
          identify.args = {"/bin/sh", "-c", source};
          identify.stdout_mode = kelm::system::Stdio::pipe;
          identify.stderr_mode = kelm::system::Stdio::null;
          identify.stdin_mode = kelm::system::Stdio::null;
          kelm::system::Popen shell(std::move(identify));
          char buffer[128];
          // A pipe may hand over less than was asked for, so reading goes on until 128 bytes are
          // there or the output ends.
          while (head.size() < sizeof buffer) {
            const ssize_t n = ::read(shell.stdout_fd(), buffer, sizeof buffer - head.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
          }
          shell.close_stdin();
          while (!shell.poll()) {
            // The children are killed before the shell: once the shell is dead they get another
            // parent and could no longer be found through its pid. The round is repeated each
            // second until the shell has ended.
            for (pid_t child : live_children(shell.pid())) {
              general_logger().info("Killing process {}", child);
              ::kill(child, SIGKILL);
            }
            general_logger().info("Killing process {}", shell.pid());
            shell.kill();
            imaging_sleep(1);
          }
        } else {
          std::ifstream in(source, std::ios::binary);
          char buffer[128];
          in.read(buffer, sizeof buffer);
          // gcount limits the copy to what was read. A short file gives a short head, and one that
          // cannot be opened gives an empty head, which ends as an unknown image type.
          head.assign(buffer, static_cast<std::size_t>(in.gcount()));
        }
        std::string fs;
        std::vector<std::string> command;
        const std::string image_name = pipe ? "-" : source;
        // The tool follows from the marker in the image head. An ntfsclone image is NTFS by
        // definition, while for a partclone image the file system is learned later from the tool's
        // header.
        const bool ntfsclone = head.find("ntfsclone-image") != std::string::npos;
        if (ntfsclone) {
          fs = "ntfs";
          general_logger().info("Restoring ntfsclone-image '{}' to '{}'", args.imageFile, node);
          command = {system_->which("ntfsclone"), "--restore-image", "--overwrite", node, image_name};
          if (args.progressSubject) args.progressSubject->setEnd(100);
          set_message(args.progressSubject, "Restoring image");
        } else if (head.find("partclone-image") != std::string::npos) {
          general_logger().info("Restoring partclone image '{}' to '{}'", args.imageFile, node);
          command = {system_->which("partclone.restore"), "--source", image_name, "--overwrite", node};
          if (args.progressSubject) args.progressSubject->setEnd(100);
          set_message(args.progressSubject, "Scanning image");
        } else {
          // Thrown before a restoring tool is started, so the partition is still untouched.
          throw kelm::system::SystemError("Unknown image type.");
        }
        ExecuteOptions options;
        options.getHandle = true;
        options.shell = pipe;
        if (ldPreload) options.env["LD_PRELOAD"] = *ldPreload;
        // With the closing "|" cut off, "zcat a.gz |" becomes "zcat a.gz" piped into the restoring
        // tool, which reads standard input through "-".
        const Command run = pipe ? Command(source + " | " + kelm::system::command_text(command)) : Command(command);
        auto tool = std::move(*system_->execute(run, options).handle);
        // "12.34 percent" and "12,34 percent" both give 12; the fraction is cut off, not rounded.
        static const types::Pattern kNtfsPercent(R"(^(?:.*?\s)?(\d+)[.,]\d\d\spercent)");
        bool data_phase = false;
        read_imaging_tool(tool, args.progressSubject, [&](const std::string& line, const std::vector<std::string>& chunk) {
          if (ntfsclone) {
            // ntfsclone syncs after it has written the data, so this line serves as its success
            // marker.
            if (line.find("Syncing") != std::string::npos) {
              set_message(args.progressSubject, "Syncing");
              return true;
            }
            types::MatchGroups groups;
            if (kNtfsPercent.match(line, groups)) set_state(args.progressSubject, std::stoll(std::string(groups[1])));
            return false;
          }
          if (line.find("Partclone fail") != std::string::npos) {
            std::string joined;
            for (const auto& l : chunk) joined += (joined.empty() ? "" : "\n") + l;
            throw kelm::system::SystemError("Failed: " + joined);
          }
          if (line.find("Partclone successfully") != std::string::npos) return true;
          if (!data_phase) {
            if (auto header = header_line(line)) {
              set_message(args.progressSubject, header->first + ": " + header->second);
              // "File system: NTFS" sets fs to "ntfs", which decides about the steps after the
              // restore.
              if (utils::to_lower(header->first).find("file system") != std::string::npos) {
                fs = utils::to_lower(header->second);
              } else if (ends_header(header->first)) {
                set_message(args.progressSubject, "Restoring image");
                data_phase = true;
              }
            }
          } else if (auto percent = completed_percent(line)) {
            set_state(args.progressSubject, *percent);
          }
          return false;
        });
        // An NTFS boot sector records where its partition starts, and the restored one still
        // carries the value of the source, so it is corrected before the resize. Size 0 makes
        // resizeFilesystem derive the size from the partition record. It runs its own hooks inside
        // this operation, and its failure makes the restore fail even though the data has been
        // written.
        if (fs == "ntfs") {
          setNTFSPartitionStartSector(args.partition);
          set_message(args.progressSubject, "Resizing filesystem to partition size");
          resizeFilesystem(args.partition, 0, std::string("ntfs"));
        }
      },
      [&](SystemSpecificHook& h) { h.post_Harddisk_restoreImage(*this, args); },
      [&](SystemSpecificHook& h, const std::exception& e) { h.error_Harddisk_restoreImage(*this, args, e); });
}

}  // namespace kelm::legacy::system
