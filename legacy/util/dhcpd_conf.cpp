/*
 * Turns dhcpd.conf lines into a tree of blocks and statements, edits host entries in that tree and
 * writes it back as text. The shared scanner reports what it reads to a builder, which files each
 * component in the block open at that moment; asText later puts components out by their remembered
 * line numbers. The host methods parse the file if no parse has succeeded yet and change only the
 * tree in memory, so generate has to be called for an edit to reach the file. Parameter values are
 * normalised, printed and parsed again before they enter a host entry, and blocks own their
 * components while parent and line references are bare pointers.
 */
#include "legacy/util/dhcpd_conf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/types/force.hpp"
#include "common/types/ip_address.hpp"
#include "legacy/util/config_file.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_names.hpp"

namespace kelm::legacy::util {
namespace {

using types::Map;
using types::Value;

std::string join(const std::vector<std::string>& parts, std::string_view separator, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += separator;
    out += parts[i];
  }
  return out;
}

// Picks the written form for a value that has no usable form from the file. The order of the tests
// matters: address keys return before the quoting test, so they stay bare even when that test
// would ask for quotes.
std::string parameter_value_text(std::string_view key, const Value& value) {
  if (value.is_bool()) return value.as_bool() ? "on" : "off";
  const std::string& text = value.as_string();
  // These take addresses or host names, which the server refuses in quotes.
  if (key == "fixed-address" || key == "next-server") return text;
  // These keys are quoted whatever the text looks like: filename with pxe.0 gives "pxe.0" in
  // quotes. Other keys get quotes only when the text itself needs them.
  if (key == "filename" || key == "ddns-domainname" || key.ends_with("-name") || utils::dhcpd_value_needs_quotes(text)) {
    return fmt::format("\"{}\"", text);
  }
  return text;
}

// Builds the tree from what the shared scanner reports; text that no mark closes is refused, so
// a file is never silently restructured.
class LegacyTreeBuilder final : public utils::DhcpdConfBuilder {
 public:
  // Keeps only a pointer, so the global block must outlive the builder.
  explicit LegacyTreeBuilder(DHCPDConf_GlobalBlock& global) : current_(&global) {}

  void empty_line(int line) override { add<DHCPDConf_EmptyLine>(line); }
  void comment(int line, std::string text) override { add<DHCPDConf_Comment>(line, std::move(text)); }
  void parameter(int line, std::string key, utils::DhcpdConfValue value) override {
    add<DHCPDConf_Parameter>(line, std::move(key), std::move(value));
  }
  void option(int line, std::string key, std::vector<utils::DhcpdConfValue> values, std::string raw) override {
    add<DHCPDConf_Option>(line, std::move(key), std::move(values), std::move(raw));
  }
  // The type is copied from the first word before the words are moved into the block, so the list
  // must not be empty. The add call runs before the assignment, so the new block still gets the
  // enclosing block as its parent and becomes the current one afterwards.
  void open_block(int line, std::vector<std::string> words) override {
    std::string type = words.front();
    current_ = &add<DHCPDConf_Block>(line, std::move(type), std::move(words));
  }
  // The line of the closing brace bounds what asText writes in line order. The global block must
  // not be closed here: its parent is null, and the next component would have no block to go to.
  void close_block(int line) override {
    current_->endLine = line;
    current_ = current_->parentBlock;
  }
  // Never called: the scan refuses such text (keep_unclosed_text is off).
  void unclosed_text(int, std::string) override {}
  // Only noted here, because components read earlier and later are both affected; finish applies
  // it once the tree is complete.
  void unpaired_quote(int) override { unpaired_ = true; }

  // After the scan: with a quote that pairs with nothing, unchanged values keep the file's form.
  void finish(DHCPDConf_Block& block) const {
    if (!unpaired_) return;
    for (const auto& component : block.getComponents()) {
      if (auto* parameter = dynamic_cast<DHCPDConf_Parameter*>(component.get())) parameter->keepFileForm();
      if (auto* option = dynamic_cast<DHCPDConf_Option*>(component.get())) option->keepFileForm();
      if (auto* inner = dynamic_cast<DHCPDConf_Block*>(component.get())) finish(*inner);
    }
  }

 private:
  // The component is built with the same block as parent that then takes ownership of it. The cast
  // is valid because addComponent returns a reference to the very object passed in.
  template <typename Component, typename... Args>
  Component& add(int line, Args&&... args) {
    return static_cast<Component&>(
        current_->addComponent(std::make_unique<Component>(line, current_, std::forward<Args>(args)...)));
  }

  DHCPDConf_Block* current_;
  bool unpaired_ = false;
};

// The second argument must already be in lower case; a boolean value does not match any text.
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
  // Without a parent there is no indentation. The constructor normalises the value, so the
  // comparison below uses parameter.value and not the argument: "yes" becomes true, is written as
  // on and reads back as true.
  const DHCPDConf_Parameter parameter(-1, nullptr, key, value);
  bool same = false;
  if (!escapes_quotes(parameter.value)) {
    try {
      // The parser expects each line with its line end, hence the added newline.
      const auto back = parse_dhcpd_conf({parameter.asText() + "\n"});
      const auto& components = back->getComponents();
      const auto* read =
          components.size() == 1 ? dynamic_cast<const DHCPDConf_Parameter*>(components[0].get()) : nullptr;
      same = read != nullptr && read->key == parameter.key && read->value == parameter.value;
    } catch (const BackendBadValueError&) {
    }
  }
  // A parse that raised BackendBadValueError leaves the flag false, so unreadable text and text
  // that reads back differently end in the same error.
  if (!same) {
    const std::string shown = parameter.value.is_bool() ? (parameter.value.as_bool() ? "on" : "off")
                                                        : parameter.value.as_string();
    throw BackendBadValueError(
        fmt::format("Parameter '{}' with value '{}' does not form a single statement", key, shown));
  }
}

// Brings given values into the form the tree stores. Without it "yes" would not equal an inherited
// true, and params_to_add would repeat a parameter that the enclosing block already gives.
Map normalised_parameters(const Map& parameters) {
  Map out;
  for (const auto& [key, value] : parameters) out.insert_or_assign(key, DHCPDConf_Parameter::normalise(value));
  return out;
}

}  // namespace

std::unique_ptr<DHCPDConf_GlobalBlock> parse_dhcpd_conf(const std::vector<std::string>& lines) {
  auto global = std::make_unique<DHCPDConf_GlobalBlock>();
  LegacyTreeBuilder builder(*global);
  // The views point into the caller's lines, which stay alive during the scan. The result becomes
  // the last line of the global block, up to which asText writes components in line order.
  global->endLine = utils::scan_dhcpd_conf_lines(std::vector<std::string_view>(lines.begin(), lines.end()), builder,
                                                 {.keep_unclosed_text = false});
  // Has to follow the scan, since an unpaired quote may be reported after the statements it
  // concerns have been added.
  builder.finish(*global);
  return global;
}

// A component starts out as one line long; close_block and parse_dhcpd_conf extend blocks. A block
// made by editing keeps -1 for both ends, which asText relies on.
DHCPDConf_Component::DHCPDConf_Component(int startLine_, DHCPDConf_Block* parentBlock_)
    : startLine(startLine_), endLine(startLine_), parentBlock(parentBlock_) {}

std::string DHCPDConf_Component::getShifting() const {
  std::size_t depth = 0;
  // Counting starts one level above the parent, so statements directly in the global block get no
  // tab. A parameter in a host in a subnet passes the subnet and the global block and gets two.
  for (const DHCPDConf_Block* block = parentBlock != nullptr ? parentBlock->parentBlock : nullptr; block != nullptr;
       block = block->parentBlock) {
    ++depth;
  }
  return std::string(depth, '\t');
}

// Blank lines use this as it stands, so inside nested blocks they are written as indentation only.
std::string DHCPDConf_Component::asText() const { return getShifting(); }

std::string DHCPDConf_Component::displayText() const {
  return fmt::format("<{}({}, {})>", className(), startLine, endLine);
}

// Lower case serves only the comparison: "TRUE" becomes true, while "Boot.IMG" keeps its capitals.
// The word itself is not kept for booleans, which are written as on or off.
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

// Members are initialised in the order of their declaration, so the value is taken from the
// argument before read_ moves it away. A quoted "on" skips normalisation and stays a text, while a
// bare on becomes true.
DHCPDConf_Parameter::DHCPDConf_Parameter(int startLine_, DHCPDConf_Block* parentBlock_, std::string key_,
                                         utils::DhcpdConfValue read)
    : DHCPDConf_Component(startLine_, parentBlock_), key(std::move(key_)),
      value(read.quoted ? Value(read.text) : normalise(read.text)), read_(std::move(read)) {}

std::string DHCPDConf_Parameter::asText() const {
  // A value the program did not change keeps the file's form: quoting it anew would turn host
  // names into texts that the server refuses.
  if (read_ && value.is_string() && value.as_string() == read_->text) {
    const bool text_key = key == "filename" || key == "ddns-domainname" || key.ends_with("-name");
    // A bare text under one of these keys gains quotes, so filename pxe.0; is written with "pxe.0"
    // in quotes. That is left out when the text holds a double quote or the file has an unpaired
    // one, as the new quotes could pair with those.
    const bool quoted =
        read_->quoted || (!keep_file_form_ && text_key && read_->text.find('"') == std::string::npos);
    return fmt::format("{}{} {};", getShifting(), key, utils::dhcpd_value_text({read_->text, quoted}));
  }
  // Reached by booleans, by values changed since reading and by parameters made by editing.
  return fmt::format("{}{} {};", getShifting(), key, parameter_value_text(key, value));
}

Map DHCPDConf_Parameter::asHash() const { return Map{{key, value}}; }

DHCPDConf_Option::DHCPDConf_Option(int startLine_, DHCPDConf_Block* parentBlock_, std::string key_,
                                   std::vector<std::string> value_)
    : DHCPDConf_Component(startLine_, parentBlock_), key(std::move(key_)), value(std::move(value_)) {}

// The argument is already moved into read_ when the body runs, so the texts are copied from read_.
// The two lists start out equal, item by item, and asText detects changes by comparing them.
DHCPDConf_Option::DHCPDConf_Option(int startLine_, DHCPDConf_Block* parentBlock_, std::string key_,
                                   std::vector<utils::DhcpdConfValue> read, std::string raw)
    : DHCPDConf_Component(startLine_, parentBlock_), key(std::move(key_)), read_(std::move(read)),
      raw_(std::move(raw)) {
  value.reserve(read_.size());
  for (const auto& item : read_) value.push_back(item.text);
}

std::string DHCPDConf_Option::asText() const {
  std::string text = fmt::format("{}option {} ", getShifting(), key);
  // The raw text covers the whole list, so it may stand in only if neither the number of values
  // nor any single one has changed.
  const bool unchanged = value.size() == read_.size() &&
                         std::equal(value.begin(), value.end(), read_.begin(),
                                    [](const std::string& now, const utils::DhcpdConfValue& was) { return now == was.text; });
  // Values whose quotes were part of their text (or behind a key holding one) cannot be quoted
  // again without pairing quotes differently: written as the file had them.
  if (unchanged && (keep_file_form_ || key.find_first_of("\"'") != std::string::npos ||
                    std::any_of(value.begin(), value.end(), [](const std::string& item) {
                      return item.find_first_of("\"'") != std::string::npos;
                    }))) {
    return text + raw_ + ";";
  }
  const bool quote_all = utils::dhcpd_option_always_quoted(key);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) text += ", ";
    // Decided for each position: if a quoted a and a bare b were read and b is now c, a keeps its
    // quotes and only c is judged anew. A value moved to another position counts as new unless the
    // same text was read there.
    const bool quoted = i < read_.size() && read_[i].text == value[i]
                            ? read_[i].quoted || quote_all
                            : quote_all || utils::dhcpd_value_needs_quotes(value[i]);
    text += utils::dhcpd_value_text({value[i], quoted});
  }
  return text + ";";
}

// The value is a list even for an option with a single value.
Map DHCPDConf_Option::asHash() const {
  types::List values(value.begin(), value.end());
  return Map{{key, Value(std::move(values))}};
}

DHCPDConf_Comment::DHCPDConf_Comment(int startLine_, DHCPDConf_Block* parentBlock_, std::string data_)
    : DHCPDConf_Component(startLine_, parentBlock_), data(std::move(data_)) {}

// Nothing is put between the mark and the text, so a leading blank has to be part of data.
std::string DHCPDConf_Comment::asText() const { return fmt::format("{}#{}", getShifting(), data); }

DHCPDConf_Block::DHCPDConf_Block(int startLine_, DHCPDConf_Block* parentBlock_, std::string type_,
                                 std::vector<std::string> settings_)
    : DHCPDConf_Component(startLine_, parentBlock_), type(std::move(type_)), settings(std::move(settings_)) {}

// The component must have been built with this block as its parent, as that is not set here. Its
// start line must not change afterwards, because removeComponent uses it to find the line
// reference. Components of one line keep the order in which they were added.
DHCPDConf_Component& DHCPDConf_Block::addComponent(std::unique_ptr<DHCPDConf_Component> component) {
  DHCPDConf_Component& added = *component;
  lineRefs_[added.startLine].push_back(&added);
  components_.push_back(std::move(component));
  return added;
}

// Looks for the object itself, not for an equal one, and throws before anything is changed.
void DHCPDConf_Block::removeComponent(const DHCPDConf_Component& component) {
  const auto found = std::find_if(components_.begin(), components_.end(),
                                  [&](const auto& held) { return held.get() == &component; });
  if (found == components_.end()) {
    throw BackendMissingDataError(fmt::format("Component '{}' not found", component.displayText()));
  }
  // The bare pointer has to go before the owner is erased. The argument usually refers to the held
  // object, so it must not be used after the last statement.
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
  // The line references point to the components destroyed here, so both containers are emptied
  // together. The block itself keeps its header and its place in the file.
  components_.clear();
  lineRefs_.clear();
}

// The walk ends at the block whose type is named, after that block's entries were taken. With
// "subnet", a host in a group takes from the group and the subnet but not from the global block;
// without a type nothing is inherited.
bool DHCPDConf_Block::inherits_from_parent(const std::optional<std::string>& inherit) const {
  return inherit && type != *inherit && parentBlock != nullptr;
}

// When a key occurs twice in one block, the later statement wins; inherited entries are added only
// for keys still missing.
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

// Unlike the hash form this keeps repeated keys: the block's own options come first in the order
// they were added, then those of the enclosing blocks. The pointers are valid only while the
// components stay in the tree.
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

// The value nearest to the block wins: with default-lease-time 300 in a host and 600 in its
// subnet, the result holds 300.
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

// A block is listed before the blocks inside it. The deleting methods depend on this when they go
// through the result backwards, and addHost when it lets a later subnet replace an earlier one.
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
  // Keeps out line -1, so components made by editing are left to the second loop. The block's own
  // first line is included, since a block written on one line has its statements there.
  const int first = std::max(startLine, 1);
  for (auto refs = lineRefs_.lower_bound(first); refs != lineRefs_.end() && refs->first <= endLine; ++refs) {
    bool first_on_line = true;
    for (const DHCPDConf_Component* component : refs->second) {
      // A comment behind a statement stays on its line, set off by one space, so its indentation
      // is cut off. The view refers to a temporary text, which lives until the append has copied
      // from it.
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
  // Writes what the line range did not cover, in the order it was added. For a host made by
  // addHost the range is 1 to -1, thus empty, and all its statements are written here.
  for (const auto& component : components_) {
    if (component->startLine >= first && component->startLine <= endLine) continue;
    text += component->asText();
    text += '\n';
  }
  if (!global) text += shifting + "}";
  return text;
}

// The null parent and the type together tell asText to write neither header nor closing brace. The
// type is also the name at which lookups with "global" stop.
DHCPDConf_GlobalBlock::DHCPDConf_GlobalBlock() : DHCPDConf_Block(1, nullptr, "global", {}) {}

DHCPDConfFile::DHCPDConfFile(const Value& filename, const Value& lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {
  general_logger().debug("Parsing dhcpd conf file '{}'", filename_);
}

// An empty list means the file is read. The flag is cleared first and the tree replaced only on
// success, so after an error the old tree remains but the next host method parses the file again.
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
  // The text is complete before the file is opened for writing, which empties it; an error while
  // building the text leaves the file as it was.
  const std::string text = global_block_->asText();
  open("w");
  try {
    write(text);
  } catch (...) {
    // Closes the file on a failed write too, then passes the error on.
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
  // An address or a host name; anything else would go into the server's file unchecked.
  if (!types::try_parse_ip_address(fixedAddress)) (void)types::forceFqdn(fixedAddress);
  check_single_statement("hardware", hardware);
  for (const auto& [key, value] : parameters) check_single_statement(key, value);

  requires_parsing();
  bool exists = false;
  // Runs before any deletion, so a clash with another host leaves the tree unchanged. Entries of
  // the same name are skipped, because they are replaced and may hold the same addresses.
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
    // The list was fetched anew, since deleteHost has destroyed blocks that the earlier one
    // pointed to. Going backwards removes inner blocks before those around them.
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
    // Tests ipAddress because fixedAddress may be a host name. The last match stays, so a nested
    // subnet wins over the one around it; without a match the host goes to the global block.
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
      // An equal value counts 1, a differing one -1, and a key the host does not give counts
      // nothing. A group with one match and one conflict scores 0 and still qualifies; a negative
      // score rules it out, and on a tie the first group stays.
      if (const Value* mine = parameters.find(key)) count += *mine == value ? 1 : -1;
    }
    if (count >= 0 && (best_group == nullptr || count > best_count)) {
      best_group = group;
      best_count = count;
    }
  }
  if (best_group != nullptr) parent = best_group;

  // Has to wait until the parent is settled, since what may be left out depends on the block
  // chosen.
  const Map remaining = params_to_add(parameters, *parent);
  // Line -1 makes the host appear after the components read from the file. Its statements take its
  // address as their parent, which stays valid because moving the owner does not move the block.
  auto host = std::make_unique<DHCPDConf_Block>(-1, parent, "host", std::vector<std::string>{"host", hostname});
  host->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, host.get(), "fixed-address", fixedAddress));
  host->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, host.get(), "hardware", hardware));
  for (const auto& [key, value] : remaining) {
    host->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, host.get(), key, value));
  }
  parent->addComponent(std::move(host));
}

// Returns the first match in file order, without inherited parameters, or nullopt if there is
// none.
std::optional<Map> DHCPDConfFile::getHost(const Value& hostname_) {
  const std::string hostname = types::forceHostname(hostname_);
  requires_parsing();
  for (DHCPDConf_Block* host : global_block_->getBlocks("host", true)) {
    if (host->name() == hostname) return host->getParameters_hash();
  }
  return std::nullopt;
}

// An entry also matches through its address statement: host a with fixed-address pc1 is found when
// pc1 is asked for.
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
  // A missing host is logged and not treated as an error, so deleting twice does no harm.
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
    // The named host is not tested for a clash, so it may be given the hardware address it already
    // has.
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
  // Neither a missing nor an ambiguous entry is changed; the error comes before the tree is
  // touched.
  if (found.size() != 1) throw BackendBadValueError(fmt::format("Host '{}' found {} times", hostname, found.size()));
  const Map parameters = normalised_parameters(given);
  // All values are checked before the old statements are removed, so a refused one leaves the
  // entry complete.
  for (const auto& [key, value] : parameters) check_single_statement(key, value);

  DHCPDConf_Block& host = *found.front();
  const Map remaining = params_to_add(parameters, *host.parentBlock);
  // Drops options, comments and nested blocks as well. The address statements do not survive by
  // themselves: what the caller leaves out is gone from the entry.
  host.removeComponents();
  for (const auto& [key, value] : remaining) {
    host.addComponent(std::make_unique<DHCPDConf_Parameter>(-1, &host, key, value));
  }
}

}  // namespace kelm::legacy::util
