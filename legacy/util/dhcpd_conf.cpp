#include "legacy/util/dhcpd_conf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/types/force.hpp"
#include "legacy/util/config_file.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_names.hpp"

namespace kelm::legacy::util {
namespace {

using types::Map;
using types::Value;

bool is_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_ascii_space); }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_ascii_space(text[at])) ++at;
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += separator;
    out += parts[i];
  }
  return out;
}

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

// Two runs of word characters joined by one dot, such as pxelinux.0: the server would read it
// as a host name, so it is quoted.
bool is_dotted_pair(std::string_view value) {
  const std::size_t dot = value.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == value.size()) return false;
  const std::string_view left = value.substr(0, dot);
  const std::string_view right = value.substr(dot + 1);
  return std::all_of(left.begin(), left.end(), is_word_char) && std::all_of(right.begin(), right.end(), is_word_char);
}

bool needs_quotes(std::string_view value) {
  return value.find_first_of("'/\\") != std::string_view::npos || is_dotted_pair(value);
}

constexpr std::array<std::string_view, 19> kQuotedOptionSuffixes = {
    "-name",       "-domain",        "-identifier",   "-search",   "merit-dump",
    "nds-context", "netbios-scope",  "nwip-domain",   "nwip-suboptions", "nis-domain",
    "nisplus-domain", "root-path",   "uap-servers",   "user-class", "vendor-encapsulated-options",
    "circuit-id",  "remote-id",      "fqdn.fqdn",     "ddns-rev-domainname"};

bool quoted_option(std::string_view key) {
  return std::any_of(kQuotedOptionSuffixes.begin(), kQuotedOptionSuffixes.end(),
                     [&](std::string_view suffix) { return key.ends_with(suffix); });
}

// A value read from between quotes may hold what would end or split the statement unquoted;
// quoting it again keeps a file that is read and written the same to the server.
bool breaks_statement(std::string_view value, std::string_view separators) {
  return value.find_first_of(separators) != std::string_view::npos;
}

std::string parameter_value_text(std::string_view key, const Value& value) {
  if (value.is_bool()) return value.as_bool() ? "on" : "off";
  const std::string& text = value.as_string();
  if (key == "filename" || key == "ddns-domainname" || key.ends_with("-name") || needs_quotes(text) ||
      breaks_statement(text, ";#{}")) {
    return fmt::format("\"{}\"", text);
  }
  return text;
}

// The values of an option statement: commas outside quoted runs separate them; the quotes of a
// run are dropped, a quote of the other kind inside a run is kept.
std::vector<std::string> split_option_values(std::string_view text) {
  std::vector<std::string> values;
  std::string current;
  bool in_double = false;
  bool in_single = false;
  for (char c : text) {
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == ',' && !in_double && !in_single) {
      values.emplace_back(strip_ascii_space(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) values.emplace_back(strip_ascii_space(current));
  return values;
}

[[noreturn]] void bad_line(int line, std::string_view detail) {
  throw BackendBadValueError(fmt::format("Bad dhcpd.conf line {}: {}", line, detail));
}

// Builds the tree statement by statement. A token (# ; { }) counts only outside quotes; the quote
// counts of the text scanned so far are kept, so a statement running over many lines is scanned
// once.
class Reader {
 public:
  explicit Reader(const std::vector<std::string>& lines) : lines_(lines) {}

  std::unique_ptr<DHCPDConf_GlobalBlock> read() {
    auto global = std::make_unique<DHCPDConf_GlobalBlock>();
    global->endLine = static_cast<int>(lines_.size());
    current_ = global.get();
    for (;;) {
      if (is_blank(buffer_)) {
        if (!take_line()) break;
        if (is_blank(buffer_)) {
          current_->addComponent(std::make_unique<DHCPDConf_EmptyLine>(line_, current_));
          if (!buffer_.empty()) buffer_.pop_back();
        }
        continue;
      }
      const std::size_t at = find_token();
      if (at == std::string::npos) {
        if (!take_line()) break;
        continue;
      }
      const char token = buffer_[at];
      const std::string before = buffer_.substr(0, at);
      std::string after = buffer_.substr(at + 1);
      if (token == '#') {
        current_->addComponent(
            std::make_unique<DHCPDConf_Comment>(line_, current_, std::string(rstrip_blanks(after))));
        buffer_ = before;
      } else if (token == ';') {
        statement(before);
        buffer_ = std::move(after);
      } else if (token == '}') {
        if (current_ == global.get()) bad_line(line_, "'}' without an open block");
        current_->endLine = line_;
        current_ = current_->parentBlock;
        buffer_ = std::move(after);
      } else {
        open_block(before);
        buffer_ = std::move(after);
      }
      reset_scan();
    }
    if (current_ != global.get()) bad_line(current_->startLine, "block not closed");
    return global;
  }

 private:
  static std::string_view rstrip_blanks(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
  }

  bool take_line() {
    if (next_ >= lines_.size()) return false;
    buffer_ += lines_[next_++];
    ++line_;
    return true;
  }

  void reset_scan() {
    scanned_ = 0;
    singles_ = 0;
    doubles_ = 0;
  }

  std::size_t find_token() {
    for (; scanned_ < buffer_.size(); ++scanned_) {
      const char c = buffer_[scanned_];
      if (c == '"') {
        ++doubles_;
      } else if (c == '\'') {
        ++singles_;
      } else if ((c == '#' || c == ';' || c == '{' || c == '}') && singles_ % 2 == 0 && doubles_ % 2 == 0) {
        return scanned_;
      }
    }
    return std::string::npos;
  }

  void statement(std::string_view text) {
    std::vector<std::string> words = split_words(text);
    if (words.empty()) bad_line(line_, "';' without a statement");
    if (words[0] == "option") {
      if (words.size() < 2) bad_line(line_, "option without a name");
      current_->addComponent(std::make_unique<DHCPDConf_Option>(line_, current_, words[1],
                                                                split_option_values(join(words, " ", 2))));
      return;
    }
    std::string value = join(words, " ", 1);
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    current_->addComponent(std::make_unique<DHCPDConf_Parameter>(line_, current_, words[0], Value(std::move(value))));
  }

  void open_block(std::string_view header) {
    std::vector<std::string> words = split_words(header);
    if (words.empty()) bad_line(line_, "'{' without a block header");
    if (words[0] == "host" && words.size() < 2) bad_line(line_, "host without a name");
    std::string type = words[0];
    auto& block = current_->addComponent(
        std::make_unique<DHCPDConf_Block>(line_, current_, std::move(type), std::move(words)));
    current_ = static_cast<DHCPDConf_Block*>(&block);
  }

  const std::vector<std::string>& lines_;
  std::size_t next_ = 0;
  int line_ = 0;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t singles_ = 0;
  std::size_t doubles_ = 0;
  DHCPDConf_Block* current_ = nullptr;
};

bool text_equals_ignoring_case(const Value& value, const std::string& lower) {
  return value.is_string() && types::lower_text(value.as_string()) == lower;
}

// A host's statements go into the file as the writer writes them; each must read back as the one
// statement it was, or a value could open blocks or add statements to the server's configuration.
// The server's reader also takes a backslash as escaping the next character, so a double quote
// or a trailing backslash in a value could end its quoted string elsewhere than ours.
bool escapes_quotes(const Value& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.as_string();
  const std::size_t last = text.find_last_not_of('\\');
  const std::size_t trailing = last == std::string::npos ? text.size() : text.size() - last - 1;
  return text.find('"') != std::string::npos || trailing % 2 == 1;
}

void check_single_statement(const std::string& key, const Value& value) {
  const DHCPDConf_Parameter parameter(-1, nullptr, key, value);
  bool same = false;
  if (!escapes_quotes(parameter.value)) {
    try {
      const auto back = parse_dhcpd_conf({parameter.asText() + "\n"});
      const auto& components = back->getComponents();
      const auto* read =
          components.size() == 1 ? dynamic_cast<const DHCPDConf_Parameter*>(components[0].get()) : nullptr;
      same = read != nullptr && read->key == parameter.key && read->value == parameter.value;
    } catch (const BackendBadValueError&) {
    }
  }
  if (!same) {
    const std::string shown = parameter.value.is_bool() ? (parameter.value.as_bool() ? "on" : "off")
                                                        : parameter.value.as_string();
    throw BackendBadValueError(
        fmt::format("Parameter '{}' with value '{}' does not form a single statement", key, shown));
  }
}

Map normalised_parameters(const Map& parameters) {
  Map out;
  for (const auto& [key, value] : parameters) out.insert_or_assign(key, DHCPDConf_Parameter::normalise(value));
  return out;
}

}  // namespace

std::unique_ptr<DHCPDConf_GlobalBlock> parse_dhcpd_conf(const std::vector<std::string>& lines) {
  return Reader(lines).read();
}

DHCPDConf_Component::DHCPDConf_Component(int startLine_, DHCPDConf_Block* parentBlock_)
    : startLine(startLine_), endLine(startLine_), parentBlock(parentBlock_) {}

std::string DHCPDConf_Component::getShifting() const {
  std::size_t depth = 0;
  for (const DHCPDConf_Block* block = parentBlock != nullptr ? parentBlock->parentBlock : nullptr; block != nullptr;
       block = block->parentBlock) {
    ++depth;
  }
  return std::string(depth, '\t');
}

std::string DHCPDConf_Component::asText() const { return getShifting(); }

std::string DHCPDConf_Component::displayText() const {
  return fmt::format("<{}({}, {})>", className(), startLine, endLine);
}

Value DHCPDConf_Parameter::normalise(const Value& value) {
  if (value.is_bool()) return value;
  std::string text = types::forceString(value);
  const std::string lower = types::lower_text(text);
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  return text;
}

DHCPDConf_Parameter::DHCPDConf_Parameter(int startLine_, DHCPDConf_Block* parentBlock_, std::string key_, Value value_)
    : DHCPDConf_Component(startLine_, parentBlock_), key(std::move(key_)), value(normalise(value_)) {}

std::string DHCPDConf_Parameter::asText() const {
  return fmt::format("{}{} {};", getShifting(), key, parameter_value_text(key, value));
}

Map DHCPDConf_Parameter::asHash() const { return Map{{key, value}}; }

DHCPDConf_Option::DHCPDConf_Option(int startLine_, DHCPDConf_Block* parentBlock_, std::string key_,
                                   std::vector<std::string> value_)
    : DHCPDConf_Component(startLine_, parentBlock_), key(std::move(key_)), value(std::move(value_)) {}

std::string DHCPDConf_Option::asText() const {
  const bool quote_all = quoted_option(key);
  std::string text = fmt::format("{}option {} ", getShifting(), key);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) text += ", ";
    if (quote_all || needs_quotes(value[i]) || breaks_statement(value[i], ";#{},")) {
      text += fmt::format("\"{}\"", value[i]);
    } else {
      text += value[i];
    }
  }
  return text + ";";
}

Map DHCPDConf_Option::asHash() const {
  types::List values(value.begin(), value.end());
  return Map{{key, Value(std::move(values))}};
}

DHCPDConf_Comment::DHCPDConf_Comment(int startLine_, DHCPDConf_Block* parentBlock_, std::string data_)
    : DHCPDConf_Component(startLine_, parentBlock_), data(std::move(data_)) {}

std::string DHCPDConf_Comment::asText() const { return fmt::format("{}#{}", getShifting(), data); }

DHCPDConf_Block::DHCPDConf_Block(int startLine_, DHCPDConf_Block* parentBlock_, std::string type_,
                                 std::vector<std::string> settings_)
    : DHCPDConf_Component(startLine_, parentBlock_), type(std::move(type_)), settings(std::move(settings_)) {}

DHCPDConf_Component& DHCPDConf_Block::addComponent(std::unique_ptr<DHCPDConf_Component> component) {
  DHCPDConf_Component& added = *component;
  lineRefs_[added.startLine].push_back(&added);
  components_.push_back(std::move(component));
  return added;
}

void DHCPDConf_Block::removeComponent(const DHCPDConf_Component& component) {
  const auto found = std::find_if(components_.begin(), components_.end(),
                                  [&](const auto& held) { return held.get() == &component; });
  if (found == components_.end()) {
    throw BackendMissingDataError(fmt::format("Component '{}' not found", component.displayText()));
  }
  auto refs = lineRefs_.find(component.startLine);
  if (refs != lineRefs_.end()) {
    std::erase(refs->second, &component);
    if (refs->second.empty()) lineRefs_.erase(refs);
  }
  components_.erase(found);
}

void DHCPDConf_Block::removeComponents() {
  std::vector<std::string> names;
  names.reserve(components_.size());
  for (const auto& component : components_) names.push_back(component->displayText());
  general_logger().debug("Removing components: [{}]", join(names, ", "));
  components_.clear();
  lineRefs_.clear();
}

bool DHCPDConf_Block::inherits_from_parent(const std::optional<std::string>& inherit) const {
  return inherit && type != *inherit && parentBlock != nullptr;
}

Map DHCPDConf_Block::getOptions_hash(const std::optional<std::string>& inherit) const {
  Map out;
  for (const DHCPDConf_Option* option : getOptions()) {
    out.insert_or_assign(option->key, Value(types::List(option->value.begin(), option->value.end())));
  }
  if (inherits_from_parent(inherit)) {
    for (auto& [key, value] : parentBlock->getOptions_hash(inherit)) {
      if (!out.contains(key)) out.insert_or_assign(key, value);
    }
  }
  return out;
}

std::vector<const DHCPDConf_Option*> DHCPDConf_Block::getOptions(const std::optional<std::string>& inherit) const {
  std::vector<const DHCPDConf_Option*> out;
  for (const auto& component : components_) {
    if (const auto* option = dynamic_cast<const DHCPDConf_Option*>(component.get())) out.push_back(option);
  }
  if (inherits_from_parent(inherit)) {
    for (const DHCPDConf_Option* option : parentBlock->getOptions(inherit)) out.push_back(option);
  }
  return out;
}

Map DHCPDConf_Block::getParameters_hash(const std::optional<std::string>& inherit) const {
  Map out;
  for (const DHCPDConf_Parameter* parameter : getParameters()) out.insert_or_assign(parameter->key, parameter->value);
  if (inherits_from_parent(inherit)) {
    for (auto& [key, value] : parentBlock->getParameters_hash(inherit)) {
      if (!out.contains(key)) out.insert_or_assign(key, value);
    }
  }
  return out;
}

std::vector<const DHCPDConf_Parameter*> DHCPDConf_Block::getParameters(
    const std::optional<std::string>& inherit) const {
  std::vector<const DHCPDConf_Parameter*> out;
  for (const auto& component : components_) {
    if (const auto* parameter = dynamic_cast<const DHCPDConf_Parameter*>(component.get())) out.push_back(parameter);
  }
  if (inherits_from_parent(inherit)) {
    for (const DHCPDConf_Parameter* parameter : parentBlock->getParameters(inherit)) out.push_back(parameter);
  }
  return out;
}

void DHCPDConf_Block::collect_blocks(std::string_view wanted, bool recursive,
                                     std::vector<DHCPDConf_Block*>& out) const {
  for (const auto& component : components_) {
    auto* block = dynamic_cast<DHCPDConf_Block*>(component.get());
    if (block == nullptr) continue;
    if (block->type == wanted) out.push_back(block);
    if (recursive) block->collect_blocks(wanted, true, out);
  }
}

std::vector<DHCPDConf_Block*> DHCPDConf_Block::getBlocks(std::string_view wanted, bool recursive) const {
  std::vector<DHCPDConf_Block*> out;
  collect_blocks(wanted, recursive, out);
  return out;
}

std::string DHCPDConf_Block::asText() const {
  const bool global = parentBlock == nullptr && type == "global";
  const std::string shifting = getShifting();
  std::string text;
  if (!global) text = fmt::format("{}{} {{\n", shifting, join(settings, " "));
  const int first = std::max(startLine, 1);
  for (auto refs = lineRefs_.lower_bound(first); refs != lineRefs_.end() && refs->first <= endLine; ++refs) {
    bool first_on_line = true;
    for (const DHCPDConf_Component* component : refs->second) {
      if (!first_on_line && dynamic_cast<const DHCPDConf_Comment*>(component) != nullptr) {
        text += ' ';
        text += std::string_view(component->asText()).substr(component->getShifting().size());
      } else {
        text += component->asText();
      }
      first_on_line = false;
    }
    text += '\n';
  }
  for (const auto& component : components_) {
    if (component->startLine >= first && component->startLine <= endLine) continue;
    text += component->asText();
    text += '\n';
  }
  if (!global) text += shifting + "}";
  return text;
}

DHCPDConf_GlobalBlock::DHCPDConf_GlobalBlock() : DHCPDConf_Block(1, nullptr, "global", {}) {}

DHCPDConfFile::DHCPDConfFile(const Value& filename, const Value& lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {
  general_logger().debug("Parsing dhcpd conf file '{}'", filename_);
}

void DHCPDConfFile::parse(const std::vector<std::string>& lines) {
  parsed_ = false;
  if (lines.empty()) {
    readlines();
  } else {
    lines_ = lines;
  }
  global_block_ = parse_dhcpd_conf(lines_);
  parsed_ = true;
}

void DHCPDConfFile::generate() {
  if (!global_block_) throw ValueError("Got no data to write");
  const std::string text = global_block_->asText();
  open("w");
  try {
    write(text);
  } catch (...) {
    close();
    throw;
  }
  close();
}

Map DHCPDConfFile::params_to_add(const Map& parameters, const DHCPDConf_Block& parent) {
  const Map inherited = parent.getParameters_hash("global");
  Map out;
  for (const auto& [key, value] : parameters) {
    const Value* given = inherited.find(key);
    if (given != nullptr && *given == value) continue;
    out.insert_or_assign(key, value);
  }
  return out;
}

void DHCPDConfFile::addHost(const Value& hostname_, const Value& hardwareAddress_, const Value& ipAddress_,
                            const Value& fixedAddress_, const Value& parameters_) {
  const std::string hostname = types::forceHostname(hostname_);
  const std::string hardwareAddress = types::forceHardwareAddress(hardwareAddress_);
  const std::string ipAddress = types::forceIPAddress(ipAddress_);
  const std::string fixedAddress = types::lower_text(types::forceString(fixedAddress_));
  const Map parameters = normalised_parameters(types::forceDict(parameters_));
  const std::string hardware = "ethernet " + hardwareAddress;
  check_single_statement("fixed-address", fixedAddress);
  check_single_statement("hardware", hardware);
  for (const auto& [key, value] : parameters) check_single_statement(key, value);

  requires_parsing();
  bool exists = false;
  for (DHCPDConf_Block* host : global_block_->getBlocks("host", true)) {
    if (types::lower_text(host->name()) == hostname) {
      exists = true;
      continue;
    }
    const Map own = host->getParameters_hash();
    if (const Value* fixed = own.find("fixed-address"); fixed != nullptr && text_equals_ignoring_case(*fixed, fixedAddress)) {
      throw BackendBadValueError(fmt::format("Host '{}' uses the same fixed address", host->name()));
    }
    if (const Value* hw = own.find("hardware"); hw != nullptr && text_equals_ignoring_case(*hw, hardware)) {
      throw BackendBadValueError(fmt::format("Host '{}' uses the same hardware ethernet address", host->name()));
    }
  }
  if (exists) {
    general_logger().info("Host '{}' already exists in config file '{}', deleting first", hostname, filename_);
    deleteHost(hostname);
    // An entry whose name differs only in case is the same host too; it must not stay beside
    // the new one.
    const auto hosts = global_block_->getBlocks("host", true);
    for (auto host = hosts.rbegin(); host != hosts.rend(); ++host) {
      if (types::lower_text((*host)->name()) == hostname) (*host)->parentBlock->removeComponent(**host);
    }
  }
  general_logger().notice(
      "Creating host '{}', hardwareAddress '{}', ipAddress '{}', fixedAddress '{}', parameters '{}' in dhcpd config "
      "file '{}'",
      hostname, hardwareAddress, ipAddress, fixedAddress, types::repr(Value(parameters)), filename_);

  DHCPDConf_Block* parent = global_block_.get();
  for (DHCPDConf_Block* subnet : global_block_->getBlocks("subnet", true)) {
    if (subnet->settings.size() < 4) {
      throw BackendBadValueError(fmt::format("Bad subnet header '{}'", join(subnet->settings, " ")));
    }
    if (ipAddressInNetwork(ipAddress, subnet->settings[1] + "/" + subnet->settings[3])) {
      general_logger().debug("Choosing subnet {}/{} for host {}", subnet->settings[1], subnet->settings[3], hostname);
      parent = subnet;
    }
  }
  DHCPDConf_Block* best_group = nullptr;
  int best_count = 0;
  for (DHCPDConf_Block* group : parent->getBlocks("group")) {
    int count = 0;
    for (const auto& [key, value] : group->getParameters_hash("global")) {
      if (const Value* mine = parameters.find(key)) count += *mine == value ? 1 : -1;
    }
    if (count >= 0 && (best_group == nullptr || count > best_count)) {
      best_group = group;
      best_count = count;
    }
  }
  if (best_group != nullptr) parent = best_group;

  const Map remaining = params_to_add(parameters, *parent);
  auto host = std::make_unique<DHCPDConf_Block>(-1, parent, "host", std::vector<std::string>{"host", hostname});
  host->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, host.get(), "fixed-address", fixedAddress));
  host->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, host.get(), "hardware", hardware));
  for (const auto& [key, value] : remaining) {
    host->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, host.get(), key, value));
  }
  parent->addComponent(std::move(host));
}

std::optional<Map> DHCPDConfFile::getHost(const Value& hostname_) {
  const std::string hostname = types::forceHostname(hostname_);
  requires_parsing();
  for (DHCPDConf_Block* host : global_block_->getBlocks("host", true)) {
    if (host->name() == hostname) return host->getParameters_hash();
  }
  return std::nullopt;
}

std::vector<DHCPDConf_Block*> DHCPDConfFile::host_blocks_named(const std::string& hostname) const {
  std::vector<DHCPDConf_Block*> found;
  for (DHCPDConf_Block* host : global_block_->getBlocks("host", true)) {
    const Map own = host->getParameters_hash();
    const Value* fixed = own.find("fixed-address");
    if (host->name() == hostname || (fixed != nullptr && *fixed == Value(hostname))) found.push_back(host);
  }
  return found;
}

void DHCPDConfFile::deleteHost(const Value& hostname_) {
  const std::string hostname = types::forceHostname(hostname_);
  general_logger().notice("Deleting host '{}' from dhcpd config file '{}'", hostname, filename_);
  requires_parsing();
  const auto hosts = host_blocks_named(hostname);
  if (hosts.empty()) {
    general_logger().warning("Failed to remove host '{}': not found", hostname);
    return;
  }
  // Inner blocks first, so no block is removed after its enclosing one.
  for (auto host = hosts.rbegin(); host != hosts.rend(); ++host) (*host)->parentBlock->removeComponent(**host);
}

void DHCPDConfFile::modifyHost(const Value& hostname_, const Value& parameters_) {
  const std::string hostname = types::forceHostname(hostname_);
  const Map given = types::forceDict(parameters_);
  general_logger().notice("Modifying host '{}' in dhcpd config file '{}'", hostname, filename_);
  requires_parsing();
  const Value* hardware = given.find("hardware");
  std::vector<DHCPDConf_Block*> found;
  for (DHCPDConf_Block* host : global_block_->getBlocks("host", true)) {
    if (host->name() == hostname) {
      found.push_back(host);
      continue;
    }
    const Map own = host->getParameters_hash();
    if (const Value* hw = own.find("hardware");
        hw != nullptr && hardware != nullptr && hw->is_string() && Value(types::lower_text(hw->as_string())) == *hardware) {
      throw BackendBadValueError(fmt::format("Host '{}' uses the same hardware ethernet address", host->name()));
    }
    if (const Value* fixed = own.find("fixed-address"); fixed != nullptr && *fixed == Value(hostname)) {
      found.push_back(host);
    }
  }
  if (found.size() != 1) throw BackendBadValueError(fmt::format("Host '{}' found {} times", hostname, found.size()));
  const Map parameters = normalised_parameters(given);
  for (const auto& [key, value] : parameters) check_single_statement(key, value);

  DHCPDConf_Block& host = *found.front();
  const Map remaining = params_to_add(parameters, *host.parentBlock);
  host.removeComponents();
  for (const auto& [key, value] : remaining) {
    host.addComponent(std::make_unique<DHCPDConf_Parameter>(-1, &host, key, value));
  }
}

}  // namespace kelm::legacy::util
