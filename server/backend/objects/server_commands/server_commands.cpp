/*
 * Keeps a menu of shell commands in two line-based JSON files and serves it through the
 * SSHCommand_* methods. Reads go through read_commands, which lays the custom entries over the
 * built-in ones. Changes go through change_commands, which hands the merged list to a callback
 * under the file lock and then writes back the entries not marked build_in. That flag therefore
 * decides what is stored: an edited built-in entry becomes a custom one by clearing it. Maps from
 * callers and from file lines both pass through SSHCommand::from_map, so the same field checks
 * hold for both.
 */
#include "server/backend/objects/server_commands/server_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/file_lock.hpp"
#include "common/system/unique_fd.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::backend::server_commands {
namespace {

namespace fs = std::filesystem;
using kelm::exceptions::ValueError;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;
using rpc::ObjectValue;

// Writers wait this long for each other; a change takes milliseconds.
constexpr std::chrono::duration<double> kFileLockTimeout{30.0};

kelm::logging::KELMLogger& commands_log() { return kelm::logging::get_logger("vozarerid.backend.ssh_commands"); }

// Never returns, which lets a function such as position_of end with this call instead of a return
// value.
[[noreturn]] void field_error(std::string_view field, std::string_view reason) {
  throw ValueError(fmt::format("SSH command field '{}': {}", field, reason));
}

// A missing key and a null both give no value, while an empty text is kept as a value of its own.
std::optional<std::string> optional_text(const Map& fields, std::string_view field) {
  const Value* value = fields.find(field);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) field_error(field, "must be a text or null");
  return value->as_string();
}

// Missing and null count as false; a number or a text is refused rather than read as a truth
// value.
bool flag(const Map& fields, std::string_view field) {
  const Value* value = fields.find(field);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_bool()) field_error(field, "must be a boolean");
  return value->as_bool();
}

// Accepts 5, 5.0 and " 5 " as 5. A boolean, 5.5, "5x" and an empty text all fall through to the
// error at the end.
std::optional<std::int64_t> position_of(const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_int() && !value.is_bool()) return value.as_int();
  if (value.is_double()) {
    const double number = value.as_double();
    if (std::isfinite(number) && number == std::trunc(number)) return static_cast<std::int64_t>(number);
  } else if (value.is_string()) {
    const std::string_view text = kelm::utils::trim(value.as_string());
    std::int64_t number = 0;
    // from_chars stops at the first character it can't use without reporting an error, so the end
    // must be compared too: for "5x" it yields 5 but stops before the x. A number too large for 64
    // bits comes back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return number;
  }
  field_error("position", "must be a whole number or null");
}

std::vector<std::string> commands_of(const Value& value) {
  // A null or a single text is refused with the same message as an empty list, since neither is a
  // list.
  if (!value.is_list() || value.as_list().empty()) field_error("commands", "'commands' has to be a non empty list");
  std::vector<std::string> commands;
  for (const auto& command : value.as_list()) {
    if (!command.is_string()) field_error("commands", "every command must be a text");
    commands.push_back(command.as_string());
  }
  return commands;
}

// "Restart Services " becomes "restart_services". Trimming comes first, or the trailing blank
// would turn into an underscore. Only the space character is replaced, one for one, and a menu
// text of blanks alone gives an empty id.
std::string command_id(std::string_view menu_text) {
  std::string id = kelm::types::lower_text(kelm::utils::trim(menu_text));
  std::replace(id.begin(), id.end(), ' ', '_');
  return id;
}

std::string fields_text(const SSHCommand& command) { return kelm::types::json_encode(Value(command.full_form())); }

// The merged list: a later entry with a known menu text takes the earlier one's place.
void merge_into(std::vector<SSHCommand>& merged, std::vector<SSHCommand> entries) {
  // Menu texts are compared exactly, with case and outer blanks. An appended entry is found by the
  // ones after it, so of two new entries with the same menu text the later one wins in the place
  // of the earlier. The replacing entry brings its own build_in flag, which is how a custom entry
  // over a built-in one gets written to the custom file.
  for (auto& entry : entries) {
    const auto it = std::find_if(merged.begin(), merged.end(),
                                 [&entry](const SSHCommand& known) { return known.menu_text == entry.menu_text; });
    if (it != merged.end()) {
      *it = std::move(entry);
    } else {
      merged.push_back(std::move(entry));
    }
  }
}

// Reads from the descriptor's current offset to the end, so it expects a freshly opened file. A
// read interrupted by a signal is repeated; any other failure throws instead of returning a
// partial text.
std::string read_all(int fd) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// Writes at explicit offsets because read_all has left the descriptor's own offset at the old end
// of the file; a plain write would start there and leave a gap of zero bytes in front. Truncating
// first removes the tail of a longer old text and also makes an empty result an empty file.
void write_all(int fd, std::string_view bytes) {
  if (::ftruncate(fd, 0) != 0) throw std::system_error(errno, std::generic_category(), "truncate");
  off_t offset = 0;
  while (!bytes.empty()) {
    // pwrite may take only part of the bytes, so the loop goes on with the rest at the advanced
    // offset.
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
}

std::string custom_file_text(const std::vector<SSHCommand>& merged) {
  std::string text;
  for (const auto& entry : merged) {
    // Built-in entries are left out, so a built-in entry missing from the merged list leaves no
    // trace here and returns with the next read.
    if (entry.build_in) continue;
    text += command_file_line(entry.file_form());
    text += '\n';
  }
  return text;
}

// Runs `change` on the merged list and rewrites the custom file from it, all under the exclusive
// lock of the custom file; `change` returns false when nothing is to be written.
void change_commands(const CommandFiles& files, const std::function<bool(std::vector<SSHCommand>&)>& change) {
  // O_CREAT makes the file on the first change, even one that then writes nothing; its directory
  // must exist already. O_NOFOLLOW makes the open fail when the last part of the path is a
  // symbolic link.
  const kelm::system::UniqueFd fd(::open(files.custom_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("Failed to open SSH commands file '{}'", files.custom_file.string()));
  }
  // Taken before the read and held until after the write, so no other change can slip in between
  // and be overwritten. Being declared after fd, the lock is released before the descriptor
  // closes.
  const kelm::system::FileLock lock = kelm::system::lock_file(fd.get(), true, kFileLockTimeout);
  std::vector<SSHCommand> merged = read_command_file(files.default_file, true);
  commands_log().debug("Reading SSH commands file '{}'", files.custom_file.string());
  // Reads through the locked descriptor and not with read_command_file, which would open the file
  // again and ask for a lock of its own. That function also turns a failed read into an empty
  // list, and the rewrite would then wipe the custom entries; here read_all throws and the change
  // is dropped. Lines that can't be parsed are missing from the list and so vanish with the next
  // rewrite.
  merge_into(merged, parse_command_lines(files.custom_file, read_all(fd.get()), false));
  // A callback that returns false or throws leaves the file's content as it was, whatever it did
  // to the merged list.
  if (!change(merged)) return;
  write_all(fd.get(), custom_file_text(merged));
}

// One map or a list of maps.
std::vector<Map> map_list(const Value& value, std::string_view name) {
  // An empty list gives no maps and is no error; null is neither a map nor a list and is refused.
  std::vector<Map> maps;
  if (value.is_map()) {
    maps.push_back(value.as_map());
    return maps;
  }
  if (!value.is_list()) throw ValueError(fmt::format("{} must be a map or a list of maps", name));
  for (const auto& item : value.as_list()) {
    if (!item.is_map()) throw ValueError(fmt::format("{} must be a map or a list of maps", name));
    maps.push_back(item.as_map());
  }
  return maps;
}

// Gives the first entry with exactly this menu text, as an iterator so that callers can change or
// erase it in place, or end() when there is none.
std::vector<SSHCommand>::iterator find_entry(std::vector<SSHCommand>& merged, std::string_view menu_text) {
  return std::find_if(merged.begin(), merged.end(),
                      [menu_text](const SSHCommand& entry) { return entry.menu_text == menu_text; });
}

// An entry of the parameters of SSHCommand_createObject and SSHCommand_updateObject.
SSHCommand command_of_params(const BoundArgs& args) {
  // The indexes follow the order of entry_params, so the two must be changed together. buildIn is
  // not among the parameters, which makes the entry a custom one.
  return SSHCommand::from_map(Map{{"menuText", args[0]},
                                  {"commands", args[1]},
                                  {"position", args[2]},
                                  {"needSudo", args[3]},
                                  {"tooltipText", args[4]},
                                  {"parentMenuText", args[5]}});
}

// Wraps the entry in a list so that single and bulk creation share the replacing rule of
// merge_into.
void add_or_replace(std::vector<SSHCommand>& merged, SSHCommand entry) {
  std::vector<SSHCommand> one;
  one.push_back(std::move(entry));
  merge_into(merged, std::move(one));
}

// An omitted argument takes its default here, so SSHCommand_updateObject resets position, needSudo
// and tooltipText when they are left out. parentMenuText defaults to null, which that method takes
// as "keep".
std::vector<rpc::Param> entry_params() {
  return {{"menuText"},
          {"commands"},
          {"position", Value(0)},
          {"needSudo", Value(false)},
          {"tooltipText", Value("")},
          {"parentMenuText", Value()}};
}

// The handlers resolve the paths and read the files anew on each call; no list is kept in memory,
// so changes by other processes show up at once.
void register_ssh_command_methods(rpc::BackendProtocol&, rpc::MethodRegistry& registry) {
  registry.add({.name = "SSHCommand_getObject", .params = {{"menuText"}}, .handler = [](BoundArgs& args) {
                  const std::string menu_text = kelm::types::forceString(args[0]);
                  for (const auto& entry : read_commands(command_files())) {
                    if (entry.menu_text == menu_text) return ObjectValue(Value(entry.full_form()));
                  }
                  // An unknown menu text gives null, not an error.
                  return ObjectValue();
                }});
  registry.add({.name = "SSHCommand_getObjects", .handler = [](BoundArgs&) {
                  List entries;
                  for (const auto& entry : read_commands(command_files())) entries.emplace_back(entry.full_form());
                  return ObjectValue(Value(std::move(entries)));
                }});
  registry.add({.name = "SSHCommand_createObjects", .params = {{"commandList"}}, .handler = [](BoundArgs& args) {
                  std::vector<SSHCommand> entries;
                  // All maps are validated before the file is opened, so one bad entry keeps the
                  // whole list from being stored. An entry given with buildIn true stays marked
                  // so, and custom_file_text leaves it out.
                  for (const auto& fields : map_list(args[0], "commandList")) entries.push_back(SSHCommand::from_map(fields));
                  change_commands(command_files(), [&entries](std::vector<SSHCommand>& merged) {
                    // Moving out of the captured list is fine because change_commands calls its
                    // callback only once.
                    merge_into(merged, std::move(entries));
                    return true;
                  });
                  return ObjectValue();
                }});
  registry.add({.name = "SSHCommand_createObject", .params = entry_params(), .handler = [](BoundArgs& args) {
                  SSHCommand entry = command_of_params(args);
                  // from_map refuses an empty menu text but lets "  " through; that one gives an
                  // empty id and is stopped here.
                  if (entry.id.empty()) {
                    throw ValueError(fmt::format("Missing 'id' in command {}", fields_text(entry)));
                  }
                  // Logged before the change, because the entry is moved away inside the callback.
                  commands_log().notice("Creating SSH command: {}", fields_text(entry));
                  change_commands(command_files(), [&entry](std::vector<SSHCommand>& merged) {
                    add_or_replace(merged, std::move(entry));
                    return true;
                  });
                  return ObjectValue();
                }});
  registry.add({.name = "SSHCommand_updateObject", .params = entry_params(), .handler = [](BoundArgs& args) {
                  // Built before the file is opened, so an empty command list is refused even when
                  // the menu text is unknown.
                  const SSHCommand given = command_of_params(args);
                  change_commands(command_files(), [&given](std::vector<SSHCommand>& merged) {
                    const auto it = find_entry(merged, given.menu_text);
                    // An unknown menu text is passed over silently and the file stays unwritten,
                    // unlike SSHCommand_deleteObject, which throws.
                    if (it == merged.end()) return false;
                    it->commands = given.commands;
                    it->position = given.position;
                    it->need_sudo = given.need_sudo;
                    it->tooltip_text = given.tooltip_text;
                    // With null the old parent stays, so this method can replace a parent but not
                    // remove it.
                    if (given.parent_menu_text) it->parent_menu_text = given.parent_menu_text;
                    // Clearing the flag makes custom_file_text store the entry; left set, the
                    // change to a built-in entry would be lost.
                    it->build_in = false;
                    return true;
                  });
                  return ObjectValue();
                }});
  registry.add({.name = "SSHCommand_updateObjects", .params = {{"commandList"}}, .handler = [](BoundArgs& args) {
                  const std::vector<Map> changes = map_list(args[0], "commandList");
                  // Checked for the whole list up front, before any file is touched.
                  for (const auto& fields : changes) {
                    if (!fields.contains("menuText")) throw ValueError("Key 'menuText' missing");
                  }
                  change_commands(command_files(), [&changes](std::vector<SSHCommand>& merged) {
                    bool changed = false;
                    for (const auto& fields : changes) {
                      const Value& menu_text = fields.at("menuText");
                      // A throw in this loop leaves change_commands before its write, so updates
                      // already made for earlier maps are not stored either.
                      if (!menu_text.is_string()) field_error("menuText", "must be a text");
                      const auto it = find_entry(merged, menu_text.as_string());
                      if (it == merged.end()) continue;
                      // The entry's map with the given non-null values, validated as a whole.
                      Map updated = it->full_form();
                      // Only these five keys are taken over, so a caller can't set id or buildIn.
                      // A null means "keep", and from_map works out the id again from the
                      // unchanged menu text.
                      for (const char* field : {"commands", "position", "needSudo", "tooltipText", "parentMenuText"}) {
                        const Value* value = fields.find(field);
                        if (value != nullptr && !value->is_null()) updated[field] = *value;
                      }
                      *it = SSHCommand::from_map(updated);
                      it->build_in = false;
                      changed = true;
                    }
                    // The file is rewritten only if at least one menu text was found.
                    return changed;
                  });
                  return ObjectValue();
                }});
  registry.add({.name = "SSHCommand_deleteObjects", .params = {{"menuTextList"}}, .handler = [](BoundArgs& args) {
                  std::vector<std::string> menu_texts;
                  // A single menu text is accepted in place of a list.
                  if (args[0].is_list()) {
                    for (const auto& text : args[0].as_list()) menu_texts.push_back(kelm::types::forceString(text));
                  } else {
                    menu_texts.push_back(kelm::types::forceString(args[0]));
                  }
                  change_commands(command_files(), [&menu_texts](std::vector<SSHCommand>& merged) {
                    // Menu texts without an entry are ignored, and the file is rewritten even when
                    // nothing matched. Erasing a built-in entry has no lasting effect, as the next
                    // read takes it from its own file again.
                    std::erase_if(merged, [&menu_texts](const SSHCommand& entry) {
                      return std::find(menu_texts.begin(), menu_texts.end(), entry.menu_text) != menu_texts.end();
                    });
                    return true;
                  });
                  return ObjectValue();
                }});
  registry.add({.name = "SSHCommand_deleteObject", .params = {{"menuText"}}, .handler = [](BoundArgs& args) {
                  const std::string menu_text = kelm::types::forceString(args[0]);
                  commands_log().notice("Deleting SSH command {}", menu_text);
                  change_commands(command_files(), [&menu_text](std::vector<SSHCommand>& merged) {
                    const auto it = find_entry(merged, menu_text);
                    // The throw comes before the write, so the file keeps its content. The notice
                    // above has been logged by then.
                    if (it == merged.end()) throw ValueError(fmt::format("Command menuText={} does not exist", menu_text));
                    merged.erase(it);
                    return true;
                  });
                  return ObjectValue();
                }});
}

}  // namespace

// The menu text is kept as given, outer blanks included, because it is the key by which entries
// are found. An "id" in the map is ignored and derived again, so the two can't drift apart. A
// missing position stays unset here; the default of 0 belongs to the method parameters.
SSHCommand SSHCommand::from_map(const Map& fields) {
  SSHCommand command;
  const Value* menu_text = fields.find("menuText");
  if (menu_text == nullptr || menu_text->is_null()) field_error("menuText", "field required");
  if (!menu_text->is_string()) field_error("menuText", "must be a text");
  if (menu_text->as_string().empty()) field_error("menuText", "menuText must not be empty");
  command.menu_text = menu_text->as_string();
  const Value* commands = fields.find("commands");
  if (commands == nullptr) field_error("commands", "field required");
  command.commands = commands_of(*commands);
  if (const Value* position = fields.find("position")) command.position = position_of(*position);
  command.need_sudo = flag(fields, "needSudo");
  command.tooltip_text = optional_text(fields, "tooltipText");
  command.parent_menu_text = optional_text(fields, "parentMenuText");
  command.build_in = flag(fields, "buildIn");
  command.id = command_id(command.menu_text);
  return command;
}

// The order of the keys is the order in which they appear in the file and in answers. Unset
// optional fields are written as null, so the key set is the same for each entry.
Map SSHCommand::file_form() const {
  List command_list;
  for (const auto& command : commands) command_list.emplace_back(command);
  const auto text = [](const std::optional<std::string>& value) { return value ? Value(*value) : Value(); };
  return Map{{"menuText", menu_text},
             {"commands", std::move(command_list)},
             {"id", id},
             {"position", position ? Value(*position) : Value()},
             {"needSudo", need_sudo},
             {"tooltipText", text(tooltip_text)},
             {"parentMenuText", text(parent_menu_text)}};
}

Map SSHCommand::full_form() const {
  Map fields = file_form();
  // The key is new to the map and so comes last, after the seven of the file form.
  fields.insert_or_assign("buildIn", Value(build_in));
  return fields;
}

CommandFiles command_files() {
  return {.default_file = kelm::utils::fixed_path(config::SSH_COMMANDS_DEFAULT_FILE),
          .custom_file = kelm::utils::fixed_path(config::SSH_COMMANDS_CUSTOM_FILE)};
}

// Failures to open, lock or read end in a log message and an empty list, so one bad file doesn't
// stop the other from being served. A missing file is only a notice, since the custom file doesn't
// exist before the first change.
std::vector<SSHCommand> read_command_file(const fs::path& path, bool build_in) {
  commands_log().debug("Reading SSH commands file '{}'", path.string());
  const kelm::system::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      commands_log().notice("SSH commands file '{}' not found", path.string());
    } else {
      commands_log().error("Failed to read SSH commands file '{}': {}", path.string(), std::strerror(errno));
    }
    return {};
  }
  try {
    std::string content;
    {
      // The built-in file is never written by the daemon; the custom file only under its lock.
      std::optional<kelm::system::FileLock> lock;
      // A flock lock belongs to the open file, not to the process, so it also works between
      // threads that each open the file themselves. The inner block ends the lock before parsing
      // starts, which keeps writers waiting for the read alone.
      if (!build_in) lock.emplace(fd.get(), false, kFileLockTimeout, kelm::system::LockMethod::flock);
      content = read_all(fd.get());
    }
    return parse_command_lines(path, content, build_in);
  } catch (const std::exception& error) {
    commands_log().error("Failed to read SSH commands file '{}': {}", path.string(), error.what());
    return {};
  }
}

std::vector<SSHCommand> parse_command_lines(const fs::path& path, std::string_view content, bool build_in) {
  std::vector<SSHCommand> entries;
  std::size_t line_number = 0;
  for (const auto line : kelm::utils::split_lines(content)) {
    // Blank lines are counted too, so that a logged number matches the line in the file.
    ++line_number;
    const std::string_view text = kelm::utils::trim(line);
    if (text.empty()) continue;
    // The try block covers one line, so a broken entry costs only itself and the loop goes on.
    try {
      const Value parsed = kelm::types::json_decode(text);
      if (!parsed.is_map()) throw ValueError("not a JSON object");
      SSHCommand entry = SSHCommand::from_map(parsed.as_map());
      // Overrides any buildIn in the line: the file an entry comes from decides, not its text.
      entry.build_in = build_in;
      entries.push_back(std::move(entry));
    } catch (const std::exception& error) {
      commands_log().error("Failed to read entry on line number {} in SSH commands file '{}': {}", line_number,
                           path.string(), error.what());
    }
  }
  return entries;
}

// The built-in list is the base and the custom one is laid over it; the other way round, built-in
// entries would replace the changed ones.
std::vector<SSHCommand> read_commands(const CommandFiles& files) {
  std::vector<SSHCommand> merged = read_command_file(files.default_file, true);
  merge_into(merged, read_command_file(files.custom_file, false));
  return merged;
}

std::string command_file_line(const Map& file_form) {
  std::string line = "{";
  bool first = true;
  for (const auto& [key, value] : file_form) {
    if (!first) line += ", ";
    first = false;
    kelm::types::write_json_string_ascii(key, line);
    line += ": ";
    if (value.is_string()) {
      kelm::types::write_json_string_ascii(value.as_string(), line);
    } else if (value.is_list()) {
      line += '[';
      bool first_item = true;
      for (const auto& item : value.as_list()) {
        if (!first_item) line += ", ";
        first_item = false;
        kelm::types::write_json_string_ascii(item.as_string(), line);
      }
      line += ']';
    } else {
      // Null, booleans and whole numbers hold no separators or characters to escape, so the plain
      // encoder serves for them.
      kelm::types::json_encode(value, line);
    }
  }
  line += '}';
  return line;
}

// constinit has the group set up at compile time, so code that runs during static initialization
// elsewhere can read it already.
constinit const rpc::MethodGroup kSshCommandsGroup{.name = "RPCExtSSHCommandsMixin",
                                                  .register_methods = &register_ssh_command_methods};

}  // namespace vozarerid::backend::server_commands
