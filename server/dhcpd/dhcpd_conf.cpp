/*
 * Reads a dhcpd.conf into a tree of components, changes its host declarations there and writes it
 * back with untouched statements in the form the file had. parse_text lets the scanner report to
 * TreeBuilder; the host methods read the file if no tree is held yet and change memory alone,
 * until generate puts the text on disk. Components from the file carry their line numbers, added
 * ones carry -1, and as_text prints by line first and the added ones behind. Methods that hold the
 * mutex call one another, so it has to be recursive.
 */
#include "server/dhcpd/dhcpd_conf.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/config/atomic_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/file_lock.hpp"
#include "common/types/force.hpp"
#include "common/types/ip_address.hpp"
#include "common/utils/network.hpp"

namespace vozarerid::dhcpd {
namespace {

using kelm::types::Map;
using kelm::types::Value;
using kelm::utils::DhcpdConfValue;

kelm::logging::KELMLogger& dhcpd_logger() { return kelm::logging::get_logger("vozarerid.dhcpd"); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Booleans are held typed, so whichever word the file used, a true value is written as "on" and a
// false one as "off".
std::string value_text(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? "on" : "off";
  return kelm::types::forceString(value);
}

// Takes the error number as an argument, so that building the text cannot disturb it. A missing
// file gets its own exception type, which lets callers tell it from other failures.
[[noreturn]] void file_error(int error, const std::string& path) {
  const std::string text = fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path);
  if (error == ENOENT) throw kelm::exceptions::FileNotFoundError(text);
  throw kelm::exceptions::BackendIOError(text);
}

// A descriptor closed when it goes.
class Descriptor {
 public:
  // O_CLOEXEC keeps the descriptor out of programs the daemon starts. When open fails the
  // constructor throws, so the destructor does not run on a negative descriptor.
  Descriptor(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) file_error(errno, path);
  }
  // A copy would close the same descriptor a second time.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Builds the component tree from what the scanner reports.
class TreeBuilder final : public kelm::utils::DhcpdConfBuilder {
 public:
  explicit TreeBuilder(DHCPDConfGlobalBlock& global) : current_(&global) {}

  void empty_line(int line) override { add<DHCPDConfEmptyLine>(line); }
  void comment(int line, std::string text) override { add<DHCPDConfComment>(line, std::move(text)); }
  void parameter(int line, std::string key, DhcpdConfValue value) override {
    add<DHCPDConfParameter>(line, std::move(key), std::move(value));
  }
  void option(int line, std::string key, std::vector<DhcpdConfValue> values, std::string raw) override {
    add<DHCPDConfOption>(line, std::move(key), std::move(values), std::move(raw));
  }
  void open_block(int line, std::vector<std::string> words) override {
    std::string type = words.front();
    if (type == "subnet" && words.size() < 4) {
      throw kelm::exceptions::BackendBadValueError(
          fmt::format("Bad dhcpd.conf line {}: subnet header '{}' without address and netmask", line, join(words, " ")));
    }
    current_ = &add<DHCPDConfBlock>(line, std::move(type), std::move(words));
  }
  // Expects that a block is open, since the global block has no parent to return to. The end line
  // must be set, because as_text prints the numbered components up to it.
  void close_block(int line) override {
    current_->end_line = line;
    current_ = current_->parent_block;
  }
  void unclosed_text(int line, std::string text) override { add<DHCPDConfRawText>(line, std::move(text)); }
  void unpaired_quote(int) override { unpaired_ = true; }

  // After the scan: with a quote that pairs with nothing, unchanged values keep the file's form.
  void finish(DHCPDConfBlock& block) const {
    // The stray quote may be reported after parameters that are in the tree already, so they are
    // marked in a second walk, down through the inner blocks.
    if (!unpaired_) return;
    for (const auto& component : block.get_components()) {
      if (auto* parameter = component_as<DHCPDConfParameter>(component.get())) parameter->keep_file_form();
      if (auto* inner = component_as<DHCPDConfBlock>(component.get())) finish(*inner);
    }
  }

 private:
  template <typename Component, typename... Args>
  Component& add(int line, Args&&... args) {
    auto component = std::make_unique<Component>(line, current_, std::forward<Args>(args)...);
    // add_component returns the very object it was given, so the cast to the concrete type holds.
    // The block owns it from here on.
    return static_cast<Component&>(current_->add_component(std::move(component)));
  }

  // The block that receives the next component: an opened block becomes the current one, and its
  // closing brings back the parent.
  DHCPDConfBlock* current_;
  bool unpaired_ = false;
};

// ASCII letter case: host names, addresses and hardware addresses are ASCII.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// A missing key and a boolean value count as different, so a host without the statement is no
// conflict.
bool text_equals_ignoring_case(const Value* value, std::string_view lower) {
  return value != nullptr && value->is_string() && equals_ignoring_case(value->as_string(), lower);
}

// The block's own value of `key` as get_parameters_hash() gives it (the last statement wins),
// without building the map: add_host looks at every host of the file.
const Value* own_parameter(const DHCPDConfBlock& block, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& component : block.get_components()) {
    const auto* parameter = component_as<DHCPDConfParameter>(component.get());
    if (parameter != nullptr && parameter->key == key) found = &parameter->value;
  }
  return found;
}

// Brings given values into the form the tree holds. Without it the text "yes" would differ from
// the true read from a file, and neither the choice of a group nor the leaving out of inherited
// values would work.
Map normalised_parameters(const Map& parameters) {
  Map out;
  for (const auto& [key, value] : parameters) out.insert_or_assign(key, DHCPDConfParameter::normalise(value));
  return out;
}

// Every statement the program adds must read back as itself: a value could otherwise close the
// host block and add statements of its own to the server's configuration.
void check_parameters(const Map& parameters) {
  for (const auto& [key, value] : parameters) {
    // A parameter without parent or line is enough here: written_value looks at key and value, not
    // at the place in the tree.
    kelm::utils::check_single_statement(key, DHCPDConfParameter(-1, nullptr, key, value).written_value());
  }
}

// Parameters as a new host in `parent` needs them: without those the parent already gives.
Map parameters_beyond(const Map& parameters, const DHCPDConfBlock& parent) {
  // "global" lets the lookup climb through all enclosing blocks, so a value set at the top of the
  // file counts as given too.
  const Map inherited = parent.get_parameters_hash("global");
  Map out;
  for (const auto& [key, value] : parameters) {
    const Value* given = inherited.find(key);
    if (given != nullptr && *given == value) continue;
    out.insert_or_assign(key, value);
  }
  return out;
}

// A fixed address is an IP address or a host name; anything else would be written unchecked into
// the server's configuration.
std::string checked_fixed_address(const Value& fixed_address) {
  // Lower case is what equals_ignoring_case expects of its second argument when add_host searches
  // for the same address.
  std::string text = kelm::types::lower_text(kelm::types::forceString(fixed_address));
  if (kelm::types::try_parse_ip_address(text)) return text;
  return kelm::types::forceFqdn(text);
}

}  // namespace

// A component starts out as one line; the builder moves the end line of a block when its closing
// brace is read.
DHCPDConfComponent::DHCPDConfComponent(int start_line_, DHCPDConfBlock* parent_block_)
    : start_line(start_line_), end_line(start_line_), parent_block(parent_block_) {}

std::string DHCPDConfComponent::get_shifting() const {
  std::size_t depth = 0;
  // Counting starts at the parent's parent: a statement directly in the global block gets no tab,
  // one in a subnet gets one, and one in a host within that subnet gets two.
  for (const DHCPDConfBlock* block = parent_block != nullptr ? parent_block->parent_block : nullptr;
       block != nullptr; block = block->parent_block) {
    ++depth;
  }
  return std::string(depth, '\t');
}

std::string DHCPDConfComponent::as_text() const { return get_shifting(); }

std::string DHCPDConfComponent::debug_text() const {
  return fmt::format("<{}({}, {})>", class_name(), start_line, end_line);
}

// Maps the boolean words of the file to one value in any letter case, so that "Yes" and "on"
// compare equal. Other texts keep their letter case.
Value DHCPDConfParameter::normalise(const Value& value) {
  if (value.is_bool()) return value;
  std::string text = kelm::types::forceString(value);
  const std::string lower = kelm::types::lower_text(text);
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  return text;
}

DHCPDConfParameter::DHCPDConfParameter(int start_line_, DHCPDConfBlock* parent_block_, std::string key_, Value value_)
    : DHCPDConfComponent(start_line_, parent_block_), key(std::move(key_)), value(normalise(value_)) {}

// A word in quotes stays a text: a quoted "on" must not become a boolean, which would be written
// back without its quotes. `value` is taken from `read` before that is moved away, so `read_` has
// to stay declared behind `value`.
DHCPDConfParameter::DHCPDConfParameter(int start_line_, DHCPDConfBlock* parent_block_, std::string key_,
                                       DhcpdConfValue read)
    : DHCPDConfComponent(start_line_, parent_block_), key(std::move(key_)),
      value(read.quoted ? Value(read.text) : normalise(read.text)), read_(std::move(read)) {}

// Decides about quotes from the present value on each call, so a changed value loses the file's
// form and is judged like a new one. The order of the cases matters: a text holding a quote mark
// is dealt with before the keys that are otherwise always quoted.
DhcpdConfValue DHCPDConfParameter::written_value() const {
  DhcpdConfValue out{value_text(value), false};
  if (value.is_bool()) return out;
  if (read_ && read_->text == out.text) {
    // A value the program did not change keeps the file's form: quoting it by its text could turn
    // a host name into a text the server refuses. Only the keys that take texts get their quotes.
    out.quoted = read_->quoted || (!keep_file_form_ && kelm::utils::dhcpd_parameter_always_quoted(key) &&
                                   out.text.find('"') == std::string::npos);
  } else if (out.text.find('"') != std::string::npos) {
    // Cannot be put in quotes (check_single_statement refuses it for what the program writes).
    out.quoted = false;
  } else if (kelm::utils::dhcpd_parameter_always_quoted(key)) {
    out.quoted = true;
  } else if (key == "fixed-address" || key == "next-server") {
    // These take addresses or host names, which the server refuses in quotes.
    out.quoted = false;
  } else {
    out.quoted = kelm::utils::dhcpd_value_needs_quotes(out.text);
  }
  return out;
}

std::string DHCPDConfParameter::as_text() const {
  return fmt::format("{}{} {};", get_shifting(), key, kelm::utils::dhcpd_value_text(written_value()));
}

Map DHCPDConfParameter::as_hash() const { return Map{{key, value}}; }

DHCPDConfOption::DHCPDConfOption(int start_line_, DHCPDConfBlock* parent_block_, std::string key_,
                                 std::vector<std::string> value_)
    : DHCPDConfComponent(start_line_, parent_block_), key(std::move(key_)), value(std::move(value_)) {}

// `value` is the list that may be changed, while `read_` and `raw_` keep what the file had;
// as_text compares them to find out whether something changed.
DHCPDConfOption::DHCPDConfOption(int start_line_, DHCPDConfBlock* parent_block_, std::string key_,
                                 std::vector<DhcpdConfValue> read, std::string raw)
    : DHCPDConfComponent(start_line_, parent_block_), key(std::move(key_)), read_(std::move(read)),
      raw_(std::move(raw)) {
  value.reserve(read_.size());
  for (const auto& item : read_) value.push_back(item.text);
}

std::string DHCPDConfOption::as_text() const {
  std::string text = fmt::format("{}option {} ", get_shifting(), key);
  // Values the program did not change are written as the file had them: whether a value stands in
  // quotes is part of its meaning (an address or hex bytes in quotes become a text), and only the
  // server knows each option's type.
  const bool unchanged = value.size() == read_.size() &&
                         std::equal(value.begin(), value.end(), read_.begin(),
                                    [](const std::string& now, const DhcpdConfValue& read) { return now == read.text; });
  if (unchanged) return text + raw_ + ";";
  const bool all_quoted = kelm::utils::dhcpd_option_always_quoted(key);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) text += ", ";
    // Decided position by position: beside a changed value, an untouched one still keeps the
    // quotes it had in the file.
    const bool quoted = i < read_.size() && read_[i].text == value[i]
                            ? read_[i].quoted
                            : all_quoted || kelm::utils::dhcpd_value_needs_quotes(value[i]);
    text += kelm::utils::dhcpd_value_text({value[i], quoted});
  }
  return text + ";";
}

Map DHCPDConfOption::as_hash() const { return Map{{key, Value(kelm::types::List(value.begin(), value.end()))}}; }

DHCPDConfComment::DHCPDConfComment(int start_line_, DHCPDConfBlock* parent_block_, std::string data)
    : DHCPDConfComponent(start_line_, parent_block_), data_(std::move(data)) {}

std::string DHCPDConfComment::as_text() const { return get_shifting() + "#" + data_; }

DHCPDConfRawText::DHCPDConfRawText(int start_line_, DHCPDConfBlock* parent_block_, std::string text)
    : DHCPDConfComponent(start_line_, parent_block_), text_(std::move(text)) {}

std::string DHCPDConfRawText::as_text() const { return get_shifting() + text_; }

DHCPDConfBlock::DHCPDConfBlock(int start_line_, DHCPDConfBlock* parent_block_, std::string type_,
                               std::vector<std::string> settings_)
    : DHCPDConfComponent(start_line_, parent_block_), type(std::move(type_)), settings(std::move(settings_)) {}

std::string DHCPDConfBlock::debug_text() const {
  return fmt::format("<{}({}, {}) {}>", class_name(), start_line, end_line, type);
}

// Each component is entered twice: components_ owns it and keeps the order of adding, line_refs_
// finds it by start line for as_text. Whatever changes one must change the other. The returned
// reference stays good when the vector grows, since the object itself does not move. The component
// must have been made with this block as its parent, which is not set here.
DHCPDConfComponent& DHCPDConfBlock::add_component(std::unique_ptr<DHCPDConfComponent> component) {
  DHCPDConfComponent& added = *component;
  line_refs_[added.start_line].push_back(&added);
  components_.push_back(std::move(component));
  return added;
}

void DHCPDConfBlock::remove_component(const DHCPDConfComponent& component) {
  // Searched by address, as two components can have the same text and line.
  const auto found =
      std::find_if(components_.begin(), components_.end(), [&](const auto& held) { return held.get() == &component; });
  if (found == components_.end()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Component '{}' not found", component.debug_text()));
  }
  // Several components may start on one line, so one pointer is taken out and the entry goes only
  // when it is empty. A pointer left behind would make as_text follow a destroyed component.
  if (auto refs = line_refs_.find(component.start_line); refs != line_refs_.end()) {
    std::erase(refs->second, &component);
    if (refs->second.empty()) line_refs_.erase(refs);
  }
  // Comes last, because `component` refers to the object that this destroys.
  components_.erase(found);
}

void DHCPDConfBlock::remove_components() {
  std::vector<std::string> names;
  names.reserve(components_.size());
  // The names are gathered before the clearing, while the components still exist.
  for (const auto& component : components_) names.push_back(component->debug_text());
  dhcpd_logger().debug("Removing components: [{}]", join(names, ", "));
  components_.clear();
  line_refs_.clear();
}

// Says whether a lookup goes on in the parent. It ends at the block whose type is `inherit`, whose
// own values still count, or at the global block; without a value for `inherit` it does not climb
// at all.
bool DHCPDConfBlock::inherits(const std::optional<std::string>& inherit) const {
  return inherit && type != *inherit && parent_block != nullptr;
}

Map DHCPDConfBlock::get_parameters_hash(const std::optional<std::string>& inherit) const {
  Map out;
  for (const auto& component : components_) {
    if (const auto* parameter = component_as<DHCPDConfParameter>(component.get())) {
      // Replacing makes the last statement of a key win within the block.
      out.insert_or_assign(parameter->key, parameter->value);
    }
  }
  if (inherits(inherit)) {
    // The inner block has priority: the parent's answer, itself filled from further out, supplies
    // just the keys that are still missing.
    for (auto& [key, value] : parent_block->get_parameters_hash(inherit)) {
      if (!out.contains(key)) out.insert_or_assign(key, value);
    }
  }
  return out;
}

Map DHCPDConfBlock::get_options_hash(const std::optional<std::string>& inherit) const {
  Map out;
  for (const auto& component : components_) {
    if (const auto* option = component_as<DHCPDConfOption>(component.get())) {
      // The value is a list even for an option with one value, and a repeated option replaces the
      // earlier one.
      out.insert_or_assign(option->key, Value(kelm::types::List(option->value.begin(), option->value.end())));
    }
  }
  if (inherits(inherit)) {
    for (auto& [key, value] : parent_block->get_options_hash(inherit)) {
      if (!out.contains(key)) out.insert_or_assign(key, value);
    }
  }
  return out;
}

// Unlike the map, this keeps repeated options: the block's own come first, then those of the outer
// blocks, so an overridden option stands behind the nearer one. The pointers belong to the tree
// and end with their components.
std::vector<const DHCPDConfOption*> DHCPDConfBlock::get_options(const std::optional<std::string>& inherit) const {
  std::vector<const DHCPDConfOption*> out;
  for (const auto& component : components_) {
    if (const auto* option = component_as<DHCPDConfOption>(component.get())) out.push_back(option);
  }
  if (inherits(inherit)) {
    for (const DHCPDConfOption* option : parent_block->get_options(inherit)) out.push_back(option);
  }
  return out;
}

// Lists a block before the blocks inside it. The removal loops walk the result backwards and
// depend on this order. An empty `wanted` takes blocks of any type, and the search also descends
// into blocks that do not match.
void DHCPDConfBlock::collect_blocks(std::string_view wanted, bool recursive, std::vector<DHCPDConfBlock*>& out) const {
  for (const auto& component : components_) {
    auto* block = component_as<DHCPDConfBlock>(component.get());
    if (block == nullptr) continue;
    if (wanted.empty() || block->type == wanted) out.push_back(block);
    if (recursive) block->collect_blocks(wanted, true, out);
  }
}

std::vector<DHCPDConfBlock*> DHCPDConfBlock::get_blocks(std::string_view wanted, bool recursive) const {
  std::vector<DHCPDConfBlock*> out;
  collect_blocks(wanted, recursive, out);
  return out;
}

// Prints in two passes: first the components whose start line lies within this block, grouped by
// line, then the remaining ones, which are those added with -1. Lines that lost their components
// leave no gap, since just the entries of the line map are visited.
std::string DHCPDConfBlock::as_text() const {
  const bool global = parent_block == nullptr;
  const std::string shifting = get_shifting();
  std::string text;
  if (!global) text = fmt::format("{}{} {{\n", shifting, join(settings, " "));
  // An added block has -1 as start and end, so the first pass begins at 1, finds nothing up to -1
  // and leaves its whole content to the second pass.
  const int first = std::max(start_line, 1);
  // What was printed last on the present output line; null means that a new line begins.
  const DHCPDConfComponent* previous = nullptr;
  for (auto refs = line_refs_.lower_bound(first); refs != line_refs_.end() && refs->first <= end_line; ++refs) {
    // What follows a block's "}" on its line stays there.
    const auto* block = component_as<DHCPDConfBlock>(previous);
    if (block != nullptr && block->end_line == refs->first) {
      text.pop_back();
    } else {
      previous = nullptr;
    }
    for (const DHCPDConfComponent* component : refs->second) {
      const bool comment = component_as<DHCPDConfComment>(component) != nullptr;
      if (previous == nullptr) {
        text += component->as_text();
      } else if (comment) {
        text += ' ';
        // as_text begins with the tabs of a new line; behind other text they are cut off and one
        // blank takes their place.
        text += std::string_view(component->as_text()).substr(component->get_shifting().size());
      } else if (component_as<DHCPDConfComment>(previous) != nullptr ||
                 component_as<DHCPDConfBlock>(previous) != nullptr ||
                 component_as<DHCPDConfRawText>(component) != nullptr) {
        // Behind a comment on the same line a statement would become part of the comment; behind
        // a block it would move to the block's last line when the file is read again, as would
        // unclosed text, which is read at the line of the mark that ends it.
        text += '\n';
        text += component->as_text();
      } else {
        // The semicolon of the statement before already separates the two, so they can share the
        // line.
        text += component->as_text();
      }
      previous = component;
    }
    text += '\n';
  }
  for (const auto& component : components_) {
    // The same bounds as in the first pass, so that a component is printed in one of the two and
    // not in both.
    if (component->start_line >= first && component->start_line <= end_line) continue;
    text += component->as_text();
    text += '\n';
  }
  // No line break here: the caller adds it, or puts a trailing comment behind the brace first.
  if (!global) text += shifting + "}";
  return text;
}

// The missing parent is what marks this block as the global one: as_text then prints no header and
// no brace, and lookups stop climbing. Its end line is set once the text has been scanned.
DHCPDConfGlobalBlock::DHCPDConfGlobalBlock() : DHCPDConfBlock(1, nullptr, "global", {}) {}

DHCPDConfFile::DHCPDConfFile(std::string file_path, double lock_timeout)
    : file_path_(std::move(file_path)), lock_timeout_(lock_timeout), global_block_(std::make_unique<DHCPDConfGlobalBlock>()) {}

void DHCPDConfFile::parse() {
  std::lock_guard lock(mutex_);
  std::string content;
  {
    Descriptor file(file_path_, O_RDONLY);
    // Declared after the descriptor, so it is let go before the file closes. The scope ends both
    // before the parsing, which needs just the copied content.
    auto file_lock = kelm::system::lock_file(file.get(), false, std::chrono::duration<double>(lock_timeout_));
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
      if (got < 0) {
        // A signal can interrupt the read before a byte arrived; that is no failure and the read
        // is repeated.
        if (errno == EINTR) continue;
        file_error(errno, file_path_);
      }
      if (got == 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
    }
  }
  parse_text(content);
}

void DHCPDConfFile::parse_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Cleared first: if the scanner or the builder throws, the old tree stays in place but counts as
  // unread, and the next host method reads the file again.
  parsed_ = false;
  auto global = std::make_unique<DHCPDConfGlobalBlock>();
  TreeBuilder builder(*global);
  global->end_line = kelm::utils::scan_dhcpd_conf(text, builder);
  builder.finish(*global);
  // The new tree is built aside and put in place when complete. Block and option pointers taken
  // from the old tree are invalid from here on.
  global_block_ = std::move(global);
  parsed_ = true;
}

std::string DHCPDConfFile::text() {
  std::lock_guard lock(mutex_);
  return global_block_->as_text();
}

// Writes the tree as it stands in memory and does not read the file first, so a caller has to
// parse beforehand; otherwise an empty tree would replace the file's content.
void DHCPDConfFile::generate() {
  std::lock_guard lock(mutex_);
  const std::string content = global_block_->as_text();
  // Opened first, so that a missing file is reported and never created. The new text goes to a
  // file beside it that replaces it only when complete: the DHCP server never reads a cut file,
  // whether the disk is full or the process dies while writing.
  Descriptor file(file_path_, O_RDWR);
  auto file_lock = kelm::system::lock_file(file.get(), true, std::chrono::duration<double>(lock_timeout_));
  try {
    kelm::config::write_file_atomically(file_path_, content);
  } catch (const kelm::config::FileWriteRefused& error) {
    const int code = error.code().value();
    throw kelm::exceptions::BackendIOError(fmt::format("[Errno {}] {}: '{}': {}; the file is left as it was", code,
                                                       std::strerror(code), file_path_, error.reason()));
  } catch (const std::filesystem::filesystem_error& error) {
    file_error(error.code().value(), file_path_);
  }
}

// Does not trigger the reading of the file. The reference holds until the next parse puts another
// tree in place.
DHCPDConfGlobalBlock& DHCPDConfFile::get_global_block() { return *global_block_; }

// Keeps a tree that is already there, so several changes can be made before generate. In return,
// changes made to the file by others are not seen until parse is called. To be called with the
// mutex held.
void DHCPDConfFile::requires_parsing() {
  if (!parsed_) parse();
}

// Goes in the order check, choose the place, remove the old declaration, add the new one. The
// refusals come before the first change, so an exception from them leaves the tree as it was.
void DHCPDConfFile::add_host(const Value& hostname_, const Value& hardware_address_, const Value& ip_address_,
                             const Value& fixed_address_, const Value& parameters_) {
  std::lock_guard lock(mutex_);
  const std::string hostname = kelm::types::forceHostname(hostname_);
  const std::string hardware_address = kelm::types::forceHardwareAddress(hardware_address_);
  const std::string ip_address = kelm::types::forceIPAddress(ip_address_);
  const std::string fixed_address = checked_fixed_address(fixed_address_);
  const Map parameters = normalised_parameters(kelm::types::forceDict(parameters_));
  // The file's "hardware ethernet <address>" is a parameter "hardware" whose value begins with
  // "ethernet", so the text is built in that form for the comparison and for the new statement.
  const std::string hardware = "ethernet " + hardware_address;
  check_parameters(Map{{"fixed-address", fixed_address}, {"hardware", hardware}});
  check_parameters(parameters);

  requires_parsing();
  bool exists = false;
  for (DHCPDConfBlock* host : global_block_->get_blocks("host", true)) {
    // An earlier declaration of the same host may hold the same addresses, as it is going to be
    // replaced; the two checks below concern other hosts.
    if (equals_ignoring_case(host->name(), hostname)) {
      exists = true;
      continue;
    }
    if (text_equals_ignoring_case(own_parameter(*host, "fixed-address"), fixed_address)) {
      throw kelm::exceptions::ValueError(fmt::format("Host '{}' uses the same fixed address", host->name()));
    }
    if (text_equals_ignoring_case(own_parameter(*host, "hardware"), hardware)) {
      throw kelm::exceptions::ValueError(
          fmt::format("Host '{}' uses the same hardware ethernet address", host->name()));
    }
  }

  DHCPDConfBlock* parent = global_block_.get();
  for (DHCPDConfBlock* subnet : global_block_->get_blocks("subnet", true)) {
    // A subnet header of fewer than four words is refused when the file is read.
    if (kelm::utils::ip_address_in_network(ip_address, subnet->settings[1] + "/" + subnet->settings[3])) {
      parent = subnet;
    }
  }

  if (exists) {
    dhcpd_logger().info("Host '{}' already exists in config file '{}', deleting first", hostname, file_path_);
    delete_host(hostname);
    // A declaration whose name differs only in letter case is the same host; it goes too.
    const auto hosts = global_block_->get_blocks("host", true);
    // The list was fetched after delete_host, since that call destroyed blocks an earlier list
    // would still point to.
    for (auto host = hosts.rbegin(); host != hosts.rend(); ++host) {
      if (equals_ignoring_case((*host)->name(), hostname)) (*host)->parent_block->remove_component(**host);
    }
  }
  dhcpd_logger().notice(
      "Creating host '{}', hardware_address '{}', ip_address '{}', fixed_address '{}', parameters '{}' in dhcpd "
      "config file '{}'",
      hostname, hardware_address, ip_address, fixed_address, kelm::types::repr(Value(parameters)), file_path_);
  if (parent != global_block_.get()) {
    dhcpd_logger().info("Choosing subnet {}/{} for host {}", parent->settings[1], parent->settings[3], hostname);
  }

  DHCPDConfBlock* best_group = nullptr;
  int best_count = 0;
  // Just the groups directly in the chosen subnet or global block are considered.
  for (DHCPDConfBlock* group : parent->get_blocks("group")) {
    int count = 0;
    for (const auto& [key, value] : group->get_parameters_hash("global")) {
      // A value that the host wants too counts plus one, a differing one minus one, and a key the
      // host does not name nothing. A group that gives the wanted next-server but another filename
      // ends at 1 - 1 = 0.
      if (const Value* mine = parameters.find(key)) count += *mine == value ? 1 : -1;
    }
    dhcpd_logger().debug("Group {}, match count {}", group->debug_text(), count);
    // A negative score rules a group out. Zero is enough while no group has been chosen, so even a
    // group that shares no parameter can take the host; on a tie the earlier group stays.
    if (count >= 0 && (best_group == nullptr || count > best_count)) {
      best_group = group;
      best_count = count;
    }
  }
  if (best_group != nullptr) parent = best_group;

  // Has to wait for the choice of the group, because the group's values count as inherited and
  // need no line in the host.
  const Map remaining = parameters_beyond(parameters, *parent);
  dhcpd_logger().info("Adding client to {} to group {}", hostname, parent->debug_text());
  // The line number -1 makes as_text print the host behind the numbered content of its parent. The
  // two words become the header "host <name>".
  auto host = std::make_unique<DHCPDConfBlock>(-1, parent, "host", std::vector<std::string>{"host", hostname});
  host->add_component(std::make_unique<DHCPDConfParameter>(-1, host.get(), "fixed-address", fixed_address));
  host->add_component(std::make_unique<DHCPDConfParameter>(-1, host.get(), "hardware", hardware));
  for (const auto& [key, value] : remaining) {
    host->add_component(std::make_unique<DHCPDConfParameter>(-1, host.get(), key, value));
  }
  // Just the owning pointer moves, not the block, so the parent pointers its parameters were given
  // stay right.
  parent->add_component(std::move(host));
}

// An empty optional means that no such host is declared, while an empty map is a host without
// parameters. With `inherit` set, values of the enclosing blocks fill in what the host does not
// state itself.
std::optional<Map> DHCPDConfFile::get_host(const Value& hostname_, const std::optional<std::string>& inherit) {
  std::lock_guard lock(mutex_);
  const std::string hostname = kelm::types::forceHostname(hostname_);
  requires_parsing();
  for (DHCPDConfBlock* host : global_block_->get_blocks("host", true)) {
    if (host->name() == hostname) return host->get_parameters_hash(inherit);
  }
  return std::nullopt;
}

// A host declared under another name is found as well if its own fixed-address is this name, so
// the result may hold several blocks. They come with outer blocks before inner ones.
std::vector<DHCPDConfBlock*> DHCPDConfFile::host_blocks_named(const std::string& hostname) const {
  std::vector<DHCPDConfBlock*> found;
  const Value name(hostname);
  for (DHCPDConfBlock* host : global_block_->get_blocks("host", true)) {
    const Value* fixed = own_parameter(*host, "fixed-address");
    if (host->name() == hostname || (fixed != nullptr && *fixed == name)) found.push_back(host);
  }
  return found;
}

void DHCPDConfFile::delete_host(const Value& hostname_) {
  std::lock_guard lock(mutex_);
  const std::string hostname = kelm::types::forceHostname(hostname_);
  dhcpd_logger().notice("Deleting host '{}' from dhcpd config file '{}'", hostname, file_path_);
  requires_parsing();
  const auto hosts = host_blocks_named(hostname);
  // An unknown host is logged and otherwise ignored, so deleting twice does no harm.
  if (hosts.empty()) {
    dhcpd_logger().warning("Failed to remove host '{}': not found", hostname);
    return;
  }
  // Inner blocks first, so that no block is removed after the block that holds it.
  for (auto host = hosts.rbegin(); host != hosts.rend(); ++host) (*host)->parent_block->remove_component(**host);
}

// Replaces the whole content of the host block, while its name and its place in the file stay.
// Options, comments and parameters that are not passed in are gone, so a caller who wants to keep
// fixed-address or hardware must pass them again. The refusals come before the first change.
void DHCPDConfFile::modify_host(const Value& hostname_, const Value& parameters_) {
  std::lock_guard lock(mutex_);
  const std::string hostname = kelm::types::forceHostname(hostname_);
  const Map given = kelm::types::forceDict(parameters_);
  dhcpd_logger().notice("Modifying host '{}' in dhcpd config file '{}'", hostname, file_path_);
  requires_parsing();
  const Value* hardware = given.find("hardware");
  std::vector<DHCPDConfBlock*> found;
  for (DHCPDConfBlock* host : global_block_->get_blocks("host", true)) {
    const Value* fixed = own_parameter(*host, "fixed-address");
    if (host->name() == hostname || (fixed != nullptr && *fixed == Value(hostname))) {
      found.push_back(host);
      // The host itself is left out of the hardware check, so it can be given the address it
      // already has.
      continue;
    }
    if (hardware != nullptr && hardware->is_string() &&
        text_equals_ignoring_case(own_parameter(*host, "hardware"), hardware->as_string())) {
      throw kelm::exceptions::ValueError(
          fmt::format("Host '{}' uses the same hardware ethernet address", host->name()));
    }
  }
  // Two matches arise when one host bears the name and another has it as fixed-address. Changing
  // one of them would be a guess, so this is refused like an unknown host.
  if (found.size() != 1) {
    throw kelm::exceptions::ValueError(fmt::format("Host '{}' found {} times", hostname, found.size()));
  }
  const Map parameters = normalised_parameters(given);
  check_parameters(parameters);
  DHCPDConfBlock& host = *found.front();
  // Values the surrounding group or subnet already gives are dropped here as for a new host.
  const Map remaining = parameters_beyond(parameters, *host.parent_block);
  // The block itself stays in its parent, so `host` remains valid. The new parameters have -1 as
  // line and are printed between the old header and its closing brace.
  host.remove_components();
  for (const auto& [key, value] : remaining) {
    host.add_component(std::make_unique<DHCPDConfParameter>(-1, &host, key, value));
  }
}

}  // namespace vozarerid::dhcpd
