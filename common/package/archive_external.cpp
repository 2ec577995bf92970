/*
 * Extracts and creates archives by running tar, cpio and the compression programs as child
 * processes. extract_archive_external and create_archive_external each build a Pipeline of command
 * stages, start it with PipelineRun and feed its first stage through a callback: chunks of the
 * archive when extracting, member names when creating. The thread that feeds the pipeline also
 * drains its outputs, and when creating, a second callback reads tar's checkpoints from the error
 * text to report progress. Exit codes are judged after the streams have closed, and a failed stage
 * becomes an exception carrying the command and its output.
 */
#include "common/package/archive_external.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/package/archive_internal.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/paths.hpp"
#include "common/system/platform.hpp"
#include "common/system/process.hpp"
#include "common/system/unique_fd.hpp"

namespace kelm::package {
namespace fs = std::filesystem;

namespace {

// One limit covers the whole pipeline, from the start of run to the last child's exit; each wait
// gets what is left of it.
constexpr std::chrono::seconds kPipelineTimeout{7200};
constexpr std::size_t kExtractChunk = 524288;
constexpr std::chrono::milliseconds kStderrPollInterval{500};
// Bytes per tar record: 20 blocks of 512.
constexpr std::int64_t kTarRecordSize = 20 * 512;

[[noreturn]] void fail_errno(std::string_view what, int error) {
  throw system::SystemError(fmt::format("{}: {}", what, std::strerror(error)));
}

// UTF-8 text of a program's output with undecodable bytes dropped.
std::string output_text(std::string_view bytes) {
  std::string text = system::utf8_text(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (std::size_t at = text.find(kReplacement); at != std::string::npos; at = text.find(kReplacement, at)) {
    text.erase(at, kReplacement.size());
  }
  return text;
}

// Input for a pipeline's first stage, asked for piece by piece; an empty piece ends the input.
using InputSource = std::function<std::string_view()>;
// Told what the first stage wrote to standard error so far, after each read of it and about
// every 0.5 s.
using ErrorWatcher = std::function<void(const std::string&)>;

struct PipelineOutcome {
  std::vector<int> exit_codes;
  std::string standard_output;
  std::string standard_error;
};

// The children of one pipeline, run to their end on the calling thread.
class PipelineRun {
 public:
  // Starts the stages in order. The first reads a pipe that run fills, each later one reads the
  // pipe of the stage before it, and the last writes to its output_file or, lacking one, to a pipe
  // that run collects.
  PipelineRun(const Pipeline& pipeline, const fs::path& cwd) : text_(pipeline_text(pipeline)) {
    system::UniqueFd stage_input;
    for (std::size_t i = 0; i < pipeline.size(); ++i) {
      const CommandStage& stage = pipeline[i];
      const bool last = i + 1 == pipeline.size();
      system::ProcessOptions options;
      options.args = stage.args;
      options.cwd = cwd.string();
      if (i == 0) {
        options.stdin_mode = system::Stdio::pipe;
      } else {
        options.stdin_mode = system::Stdio::descriptor;
        options.descriptors[0] = stage_input.get();
      }
      system::UniqueFd pipe_read;
      system::UniqueFd pipe_write;
      system::UniqueFd output_file;
      if (!last) {
        int fds[2];
        // Without close-on-exec a child started later could inherit this write end, and the stage
        // reading the pipe would wait for an end of input that never comes.
        if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno("Failed to create pipe", errno);
        pipe_read = system::UniqueFd(fds[0]);
        pipe_write = system::UniqueFd(fds[1]);
        options.stdout_mode = system::Stdio::descriptor;
        options.descriptors[1] = pipe_write.get();
      } else if (stage.output_file) {
        output_file = system::UniqueFd(::open(stage.output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (output_file.get() < 0) fail_errno(fmt::format("Cannot write '{}'", stage.output_file->string()), errno);
        options.stdout_mode = system::Stdio::descriptor;
        options.descriptors[1] = output_file.get();
      } else {
        options.stdout_mode = system::Stdio::pipe;
      }
      options.stderr_mode = stage.discard_errors ? system::Stdio::null : system::Stdio::pipe;
      children_.emplace_back(std::move(options));
      // The children hold their own copies; the parent keeps only the next stage's input.
      stage_input = std::move(pipe_read);
    }
    errors_.resize(children_.size());
    errors_open_.resize(children_.size());
    // A stage whose errors are discarded has no descriptor to read, so it starts out as closed and
    // run leaves it out of poll.
    for (std::size_t i = 0; i < children_.size(); ++i) errors_open_[i] = children_[i].stderr_fd() >= 0;
    output_open_ = children_.back().stdout_fd() >= 0;
  }

  const std::string& text() const { return text_; }

  // One poll loop feeds the first stage and drains the outputs. The input descriptor is made
  // non-blocking because a blocking write of a large piece could deadlock: the child may itself be
  // stuck writing output that this thread is not reading. The loop ends when the input is closed
  // and each output has reached its end; only then are the exit codes collected.
  PipelineOutcome run(const InputSource& input, const ErrorWatcher& watch_errors) {
    const auto deadline = std::chrono::steady_clock::now() + kPipelineTimeout;
    auto next_watch = std::chrono::steady_clock::now() + kStderrPollInterval;
    system::Popen& first = children_.front();
    system::Popen& last = children_.back();
    ::fcntl(first.stdin_fd(), F_SETFL, ::fcntl(first.stdin_fd(), F_GETFL) | O_NONBLOCK);
    std::string_view pending = input();
    if (pending.empty()) first.close_stdin();

    PipelineOutcome outcome;
    for (;;) {
      // Rebuilt each round because closed streams have to drop out; one left in at its end would
      // make poll return at once every time.
      std::vector<pollfd> fds;
      // Which stream each entry is: -2 standard input, -1 the last stage's output, i stage i's errors.
      std::vector<int> streams;
      if (first.stdin_fd() >= 0) {
        fds.push_back({first.stdin_fd(), POLLOUT, 0});
        streams.push_back(-2);
      }
      if (output_open_) {
        fds.push_back({last.stdout_fd(), POLLIN, 0});
        streams.push_back(-1);
      }
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (!errors_open_[i]) continue;
        fds.push_back({children_[i].stderr_fd(), POLLIN, 0});
        streams.push_back(static_cast<int>(i));
      }
      if (fds.empty()) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) time_out();
      // The wait runs to the next watch or the deadline, whichever is nearer. Rounding up turns
      // 0.4 ms into 1 rather than 0, which would spin, and max turns an overdue watch into 0,
      // since poll takes a negative wait as endless.
      auto wait = std::min(deadline, next_watch) - now;
      int wait_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0 && errno != EINTR) fail_errno("Failed to wait for " + text_, errno);
      for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
        // Any event counts, not only the one asked for: a hang-up or an error has to reach the
        // read or write, which then finds the end and closes the stream.
        if (fds[k].revents == 0) continue;
        if (streams[k] == -2) {
          write_input(first, pending, input);
        } else if (streams[k] == -1) {
          output_open_ = read_into(fds[k].fd, outcome.standard_output);
        } else {
          auto i = static_cast<std::size_t>(streams[k]);
          errors_open_[i] = read_into(fds[k].fd, errors_[i]);
          if (i == 0) watch_errors(errors_[0]);
        }
      }
      if (std::chrono::steady_clock::now() >= next_watch) {
        watch_errors(errors_[0]);
        next_watch = std::chrono::steady_clock::now() + kStderrPollInterval;
      }
    }
    // A process can close its streams and still run on, so each wait is given the time left until
    // the shared deadline.
    for (auto& child : children_) {
      auto code = child.wait_for(deadline - std::chrono::steady_clock::now());
      if (!code) time_out();
      outcome.exit_codes.push_back(*code);
    }
    for (const auto& errors : errors_) outcome.standard_error += errors;
    return outcome;
  }

 private:
  // Asks for the next piece only when the present one is completely written, so a source may reuse
  // its buffer on each call. If the pipe takes 65536 of 524288 bytes, the other 458752 wait for a
  // later round.
  void write_input(system::Popen& first, std::string_view& pending, const InputSource& input) {
    ssize_t n = system::write_without_sigpipe(first.stdin_fd(), pending.data(), pending.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      // A child that closed its input has all it wants; its exit code tells the rest.
      if (errno == EPIPE) {
        first.close_stdin();
        return;
      }
      fail_errno("Failed to write to " + text_, errno);
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
    if (pending.empty()) pending = input();
    if (pending.empty()) first.close_stdin();
  }

  // Reads what is ready; false at the end of the stream.
  bool read_into(int fd, std::string& into) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR && errno != EAGAIN) fail_errno("Failed to read the output of " + text_, errno);
    // An interrupted read gives -1 and so returns true, which keeps the stream open; only 0 means
    // the end.
    return n != 0;
  }

  [[noreturn]] void time_out() {
    for (auto& child : children_) child.stop();
    throw system::CommandTimeoutError(
        fmt::format("Command {} timed out after {} seconds", text_, kPipelineTimeout.count()));
  }

  std::string text_;
  std::vector<system::Popen> children_;
  std::vector<std::string> errors_;
  std::vector<bool> errors_open_;
  bool output_open_ = false;
};

// Standard output, then standard error, as one text.
std::string outcome_text(const PipelineOutcome& outcome) {
  return output_text(outcome.standard_output + outcome.standard_error);
}

// The last stage's exit code decides, as in a shell; an earlier stage that failed by itself
// (not by SIGPIPE after its reader ended) fails the pipeline too.
bool pipeline_failed(const PipelineOutcome& outcome) {
  // With SIGPIPE as 13, the codes {-13, 0} pass, as when tar stops reading before the decompressor
  // is done, while {1, 0} and {0, -13} fail.
  for (std::size_t i = 0; i < outcome.exit_codes.size(); ++i) {
    const int code = outcome.exit_codes[i];
    const bool last = i + 1 == outcome.exit_codes.size();
    if (code != 0 && (last || code != -SIGPIPE)) return true;
  }
  return false;
}

void check_program(const CommandArgs& probe, std::string_view failure) {
  try {
    auto output = system::execute(probe, system::AllowedExitCodes::any());
    if (output.exit_code == 0) return;
  } catch (const system::SystemError& error) {
    archive_log().debug("{} failed: {}", system::command_text(probe), error.what());
  }
  throw std::runtime_error(std::string(failure));
}

// For these suffixes extract_archive_external puts a decompressor in front. Each one needs a
// branch in decompress_command, which throws for a suffix it does not know.
const std::vector<std::string>& compression_suffixes() {
  static const std::vector<std::string> suffixes{".zstd", ".gz", ".gzip", ".bz2", ".bzip2"};
  return suffixes;
}

}  // namespace

std::string pipeline_text(const Pipeline& pipeline) {
  std::string text;
  for (const auto& stage : pipeline) {
    if (!text.empty()) text += " | ";
    text += system::command_text(stage.args);
    if (stage.output_file) text += " > " + system::command_text({stage.output_file->string()});
    if (stage.discard_errors) text += " 2>/dev/null";
  }
  return text;
}

// The archive arrives on standard input and the members land in the child's working directory,
// which is the destination. --no-absolute-filenames makes names with a leading slash relative to
// it, and --unconditional replaces newer files too.
const CommandArgs& cpio_extract_command() {
  static const CommandArgs command{"cpio",  "--unconditional",    "--extract",
                                   "--make-directories", "--quiet", "--no-preserve-owner",
                                   "--no-absolute-filenames"};
  return command;
}

const CommandArgs& tar_extract_command() {
  static const CommandArgs command{"tar", "--wildcards", "--no-same-owner", "--extract", "--file", "-"};
  return command;
}

// --file has to stay last: create_archive_external appends its value, "-" or the archive path, as
// the next argument.
const CommandArgs& tar_create_command() {
  static const CommandArgs command{"tar", "--owner=nobody", "--group=nogroup", "--create", "--file"};
  return command;
}

// The name is asked before the content. "x.tar.gz" counts as tar through its suffixes, while its
// bytes would show only gzip, so a compressed archive without .tar or .cpio among its last two
// suffixes ends in TypeError.
CommandArgs extract_command(const fs::path& archive, const std::optional<std::string>& file_pattern) {
  CommandArgs command;
  if (in_last_two_suffixes(archive, ".cpio")) {
    command = cpio_extract_command();
  } else if (in_last_two_suffixes(archive, ".tar")) {
    command = tar_extract_command();
  } else {
    const std::string type = get_file_type(archive);
    if (type == kTypeTar) {
      command = tar_extract_command();
    } else if (type == kTypeCpio) {
      command = cpio_extract_command();
    } else {
      throw exceptions::TypeError("Archive to extract must be 'tar' or 'cpio', found: " + type);
    }
  }
  if (file_pattern) {
    // "--" keeps a pattern that begins with "-" from being read as an option.
    command.push_back("--");
    command.push_back(*file_pattern);
  }
  return command;
}

CommandArgs decompress_command(const fs::path& archive) {
  const std::string suffix = last_suffix(archive);
  if (suffix == ".gzip" || suffix == ".gz") {
    return {use_pigz() ? "pigz" : "gunzip", "--stdout", "--quiet", "--decompress"};
  }
  if (suffix == ".bzip2" || suffix == ".bz2") return {"bunzip2", "--stdout", "--quiet", "--decompress"};
  if (suffix == ".zstd") {
    check_program({"zstdcat", "--version"}, "Zstdcat not available.");
    return {"zstd", "--stdout", "--quiet", "--decompress"};
  }
  throw std::runtime_error(fmt::format("Unknown compression of file '{}'", archive.string()));
}

// A " v" counts only if digits or dots follow, so " verbose v1.4.8," skips the first hit and gives
// "1.4.8". The fallback "0" ranks below 1.3.8, which makes compress_command leave out --rsyncable.
std::string zstd_version_in(std::string_view output) {
  for (std::size_t at = output.find(" v"); at != std::string_view::npos; at = output.find(" v", at + 1)) {
    std::size_t end = output.find_first_not_of("0123456789.", at + 2);
    if (end == std::string_view::npos) end = output.size();
    if (end > at + 2) return std::string(output.substr(at + 2, end - at - 2));
  }
  return "0";
}

// gzip, pigz and bzip2 write to standard output, which PipelineRun connects to output_file; zstd
// opens the file itself through -o. With its errors discarded, a failing zstd shows only in its
// exit code.
CommandStage compress_command(const fs::path& archive, const std::string& compression) {
  CommandStage stage;
  if (compression == "gzip" || compression == "gz") {
    stage.args = {use_pigz() ? "pigz" : "gzip", "--rsyncable", "--quiet", "-"};
    stage.output_file = archive;
  } else if (compression == "bzip2" || compression == "bz2") {
    stage.args = {"bzip2", "--quiet", "-"};
    stage.output_file = archive;
  } else if (compression == "zstd") {
    std::string version;
    try {
      auto output = system::execute({"zstd", "--version"}, system::AllowedExitCodes::any());
      if (output.exit_code != 0) throw std::runtime_error("Zstd not available.");
      version = zstd_version_in(output.standard_output);
    } catch (const system::SystemError&) {
      throw std::runtime_error("Zstd not available.");
    }
    stage.args = {"zstd", "-"};
    if (release_version_at_least(version, "1.3.8")) stage.args.push_back("--rsyncable");
    stage.args.push_back("-o");
    stage.args.push_back(archive.string());
    stage.discard_errors = true;
  } else {
    throw std::runtime_error(fmt::format("Unknown compression '{}'", compression));
  }
  return stage;
}

void extract_archive_external(const fs::path& archive_in, const fs::path& destination_in,
                              const ExtractOptions& options) {
  const fs::path archive = fs::absolute(archive_in);
  const fs::path destination = fs::absolute(destination_in);
  archive_log().info("Extracting archive {} to destination {}", archive.string(), destination.string());
  // The children get the destination as their working directory, so it has to exist before
  // PipelineRun starts them.
  fs::create_directories(destination);

  Pipeline pipeline;
  const std::string suffix = last_suffix(archive);
  const auto& compressed = compression_suffixes();
  if (std::find(compressed.begin(), compressed.end(), suffix) != compressed.end()) {
    pipeline.push_back(CommandStage{.args = decompress_command(archive)});
  }
  pipeline.push_back(CommandStage{.args = extract_command(archive, options.file_pattern)});
  // This stands before the start of any child, so if the check throws, no member has been written.
  check_archive_members(archive);

  const auto archive_size = static_cast<std::int64_t>(fs::file_size(archive));
  std::unique_ptr<ArchiveProgress> progress;
  if (options.progress_listener != nullptr) {
    progress = std::make_unique<ArchiveProgress>(archive_size);
    progress->register_progress_listener(options.progress_listener);
  }
  std::ifstream in(archive, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot open archive", archive, std::make_error_code(std::errc::io_error));
  std::vector<char> chunk(kExtractChunk);
  std::size_t chunk_size = 0;
  // Hands out views into one reused buffer. Progress moves by the previous chunk when the next is
  // asked for: an archive of 1,200,000 bytes advances by 524288, 524288 and 151424, the last on
  // the call that returns the empty piece.
  auto next_chunk = [&]() -> std::string_view {
    // The chunk handed out before is written completely by now.
    if (progress && chunk_size > 0) progress->advance(static_cast<std::int64_t>(chunk_size));
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk_size = static_cast<std::size_t>(in.gcount());
    if (chunk_size == 0 && in.bad()) throw fs::filesystem_error("Cannot read archive", archive, std::make_error_code(std::errc::io_error));
    return {chunk.data(), chunk_size};
  };

  PipelineRun run(pipeline, destination);
  PipelineOutcome outcome = run.run(next_chunk, [](const std::string&) {});
  const std::string output = outcome_text(outcome);
  archive_log().debug("{} output: {}", run.text(), output);
  if (pipeline_failed(outcome)) throw std::runtime_error(fmt::format("Command {} failed: {}", run.text(), output));
  // A child may close its input before taking the last chunk, and then the callback does not count
  // the rest; this brings the progress to the full size.
  if (progress) progress->set_completed(archive_size);
}

void create_archive_external(const fs::path& archive_in, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options) {
  if (!system::is_linux()) throw std::runtime_error("External archiving is only available on linux");
  if (files.empty()) throw exceptions::ValueError("No files to archive");
  const fs::path archive = fs::absolute(archive_in);
  archive_log().info("Creating archive '{}'", archive.string());

  std::optional<fs::path> base_dir;
  std::string names;
  for (const auto& file : files) {
    fs::path base = file.path;
    // Strips as many components from the local path as the archive path has: "/srv/p/docs/a"
    // stored as "/docs/a" has depth 1 + 1 = 2 and gives the base "/srv/p". An entry without a
    // member name is the base directory itself and has depth 0.
    for (std::size_t depth = file.member_name().empty() ? 0 : 1 + std::count(file.archive_path.begin() + 1, file.archive_path.end(), '/');
         depth > 0; --depth) {
      base = base.parent_path();
    }
    // tar runs in a single working directory and opens the names relative to it, so all entries
    // have to share one base.
    if (!base_dir) {
      base_dir = base;
    } else if (base != *base_dir) {
      throw exceptions::ValueError(fmt::format("Files must be in the same base directory, found: {} and {}",
                                               base_dir->string(), base.string()));
    }
    const std::string name = file.member_name().empty() ? "." : file.member_name();
    // tar splits the list on its input at newlines, so a name containing one would be read as two.
    if (name.find('\n') != std::string::npos) throw exceptions::ValueError(fmt::format("Invalid filename '{}'", name));
    names += name;
    names += '\n';
  }

  if (options.compression == "bz2") archive_log().warning("Creating unsyncable package (no zsync or rsync support)");
  // zstd is run without --force and would refuse to replace an existing file.
  fs::remove(archive);

  CommandStage tar{.args = tar_create_command()};
  tar.args.push_back(options.compression ? "-" : archive.string());
  if (options.dereference) tar.args.push_back("--dereference");
  // --verbatim-files-from has to come first because it applies to the --files-from options after
  // it; it keeps a name beginning with "-" from being taken as an option. Every 100 records tar
  // echoes the checkpoint number between bars to standard error, where read_checkpoint looks for
  // it.
  for (const char* arg : {"--verbatim-files-from", "--files-from=-", "--checkpoint=100", "--checkpoint-action=echo=|%u|"}) {
    tar.args.push_back(arg);
  }
  Pipeline pipeline{tar};
  if (options.compression) pipeline.push_back(compress_command(archive, *options.compression));

  std::int64_t total = 0;
  for (const auto& file : files) total += file.size;
  archive_log().info("Adding {} files with a total size of {}", files.size(), total);
  std::unique_ptr<ArchiveProgress> progress;
  if (options.progress_listener != nullptr) {
    progress = std::make_unique<ArchiveProgress>(total);
    progress->register_progress_listener(options.progress_listener);
  }

  // Names go out one line at a time, so tar's checkpoints can be read between them.
  std::size_t offset = 0;
  auto next_name = [&]() -> std::string_view {
    if (offset >= names.size()) {
      if (offset == names.size()) archive_log().debug("All filenames sent, closing stdin");
      offset = names.size() + 1;
      return {};
    }
    std::size_t end = names.find('\n', offset) + 1;
    std::string_view line(names.data() + offset, end - offset);
    offset = end;
    return line;
  };
  // Gets all error text so far but uses just its last line: "tar: |100|" followed by "tar: |200|"
  // gives 200 * 10240 = 2048000 bytes. A line cut off at "tar: |30" has a single bar and is
  // ignored. The number is a running total, so seeing the same text twice adds nothing.
  auto read_checkpoint = [&](const std::string& errors) {
    if (!progress) return;
    std::string_view text(errors);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    std::string_view line = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
    std::size_t close = line.rfind('|');
    // A bar at position 0 has to return here, since close - 1 would wrap around and the next
    // search would cover the whole line again.
    if (close == std::string_view::npos || close == 0) return;
    std::size_t open = line.rfind('|', close - 1);
    if (open == std::string_view::npos || close == open + 1) return;
    std::string_view digits = line.substr(open + 1, close - open - 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 15) return;
    progress->set_completed(std::stoll(std::string(digits)) * kTarRecordSize);
  };

  PipelineRun run(pipeline, *base_dir);
  PipelineOutcome outcome = run.run(next_name, read_checkpoint);
  // Checkpoints include tar's headers and padding and come only every 100 records, so they rarely
  // meet the sum of the file sizes; this sets the final figure.
  if (progress) progress->set_completed(total);
  const std::string output = outcome_text(outcome);
  archive_log().debug("{} output: {}", run.text(), output);
  if (pipeline_failed(outcome) || output.find("Exiting with failure status") != std::string::npos) {
    throw std::runtime_error(fmt::format("Command {} failed: {}", run.text(), output));
  }
}

}  // namespace kelm::package
