#pragma once
// The DHCP server's configuration file as a tree of components that keeps what the program does
// not touch: comments, empty lines, statement order, nesting, and the quoting of every value read.
//
// Each component remembers the file line on which it was completed; a block writes its components
// line by line in file order, then those the program made (line -1), so a rewritten file keeps its
// layout except for indentation, which is one tab per enclosing block. Text that no ";" closes
// (before a "}" or at the end of the file) is kept as it was and written back unchanged.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/types/value.hpp"
#include "common/utils/dhcpd_conf_syntax.hpp"

namespace vozarerid::dhcpd {

class DHCPDConfBlock;

class DHCPDConfComponent {
 public:
  // The class of a component, so that walks over large files need no dynamic_cast.
  enum class Kind { component, parameter, option, comment, empty_line, raw_text, block };

  DHCPDConfComponent(int start_line, DHCPDConfBlock* parent_block);
  virtual ~DHCPDConfComponent() = default;
  DHCPDConfComponent(const DHCPDConfComponent&) = delete;
  DHCPDConfComponent& operator=(const DHCPDConfComponent&) = delete;

  // One tab for every ancestor of the parent block.
  std::string get_shifting() const;
  virtual std::string as_text() const;
  virtual std::string_view class_name() const { return "DHCPDConfComponent"; }
  virtual Kind kind() const { return Kind::component; }
  // "<Class(start, end)>" for log lines; a block adds its type.
  virtual std::string debug_text() const;

  int start_line;
  int end_line;
  DHCPDConfBlock* parent_block;
};

// "<key> <value>;", the value a text or a boolean (yes/true/on and no/false/off become booleans).
class DHCPDConfParameter : public DHCPDConfComponent {
 public:
  DHCPDConfParameter(int start_line, DHCPDConfBlock* parent_block, std::string key, kelm::types::Value value);
  // As read from the file: written back with the file's quoting while its value stays the same.
  DHCPDConfParameter(int start_line, DHCPDConfBlock* parent_block, std::string key, kelm::utils::DhcpdConfValue read);

  std::string as_text() const override;
  std::string_view class_name() const override { return "DHCPDConfParameter"; }
  static constexpr Kind kKind = Kind::parameter;
  Kind kind() const override { return kKind; }
  kelm::types::Map as_hash() const;
  // The value and whether it is written in double quotes.
  kelm::utils::DhcpdConfValue written_value() const;
  // Writes an unchanged value exactly as read: the file has a quote that pairs with nothing, so
  // added quotes could pair with it.
  void keep_file_form() { keep_file_form_ = true; }

  static kelm::types::Value normalise(const kelm::types::Value& value);

  std::string key;
  kelm::types::Value value;

 private:
  std::optional<kelm::utils::DhcpdConfValue> read_;
  bool keep_file_form_ = false;
};

// "option <key> <value>, <value>...;".
class DHCPDConfOption : public DHCPDConfComponent {
 public:
  DHCPDConfOption(int start_line, DHCPDConfBlock* parent_block, std::string key, std::vector<std::string> value);
  // As read from the file: `raw` is the values' text in the file.
  DHCPDConfOption(int start_line, DHCPDConfBlock* parent_block, std::string key,
                  std::vector<kelm::utils::DhcpdConfValue> read, std::string raw);

  std::string as_text() const override;
  std::string_view class_name() const override { return "DHCPDConfOption"; }
  static constexpr Kind kKind = Kind::option;
  Kind kind() const override { return kKind; }
  kelm::types::Map as_hash() const;

  std::string key;
  std::vector<std::string> value;

 private:
  std::vector<kelm::utils::DhcpdConfValue> read_;
  std::string raw_;
};

class DHCPDConfComment : public DHCPDConfComponent {
 public:
  DHCPDConfComment(int start_line, DHCPDConfBlock* parent_block, std::string data);
  std::string as_text() const override;
  std::string_view class_name() const override { return "DHCPDConfComment"; }
  static constexpr Kind kKind = Kind::comment;
  Kind kind() const override { return kKind; }

 private:
  std::string data_;
};

class DHCPDConfEmptyLine : public DHCPDConfComponent {
 public:
  using DHCPDConfComponent::DHCPDConfComponent;
  std::string_view class_name() const override { return "DHCPDConfEmptyLine"; }
  static constexpr Kind kKind = Kind::empty_line;
  Kind kind() const override { return kKind; }
};

// Text that no ";" closed, written back as it was read.
class DHCPDConfRawText : public DHCPDConfComponent {
 public:
  DHCPDConfRawText(int start_line, DHCPDConfBlock* parent_block, std::string text);
  std::string as_text() const override;
  std::string_view class_name() const override { return "DHCPDConfRawText"; }
  static constexpr Kind kKind = Kind::raw_text;
  Kind kind() const override { return kKind; }

 private:
  std::string text_;
};

class DHCPDConfBlock : public DHCPDConfComponent {
 public:
  DHCPDConfBlock(int start_line, DHCPDConfBlock* parent_block, std::string type, std::vector<std::string> settings);

  std::string as_text() const override;
  std::string_view class_name() const override { return "DHCPDConfBlock"; }
  static constexpr Kind kKind = Kind::block;
  Kind kind() const override { return kKind; }
  std::string debug_text() const override;

  // Takes the component, files it under its start line and returns it.
  DHCPDConfComponent& add_component(std::unique_ptr<DHCPDConfComponent> component);
  // BackendMissingDataError "Component '<debug text>' not found" when the block does not hold it.
  void remove_component(const DHCPDConfComponent& component);
  void remove_components();
  const std::vector<std::unique_ptr<DHCPDConfComponent>>& get_components() const { return components_; }

  // Directly contained blocks of the type (any type for an empty text); with `recursive` each is
  // followed by the matching blocks inside it, depth first.
  std::vector<DHCPDConfBlock*> get_blocks(std::string_view type = {}, bool recursive = false) const;
  // Key -> value of the block's own parameters (a later statement wins). With `inherit` and a block
  // type other than it, the enclosing blocks add keys not yet present, the nearest one winning.
  kelm::types::Map get_parameters_hash(const std::optional<std::string>& inherit = std::nullopt) const;
  kelm::types::Map get_options_hash(const std::optional<std::string>& inherit = std::nullopt) const;
  std::vector<const DHCPDConfOption*> get_options(const std::optional<std::string>& inherit = std::nullopt) const;

  // The second header word: a host's name, a subnet's address.
  std::string name() const { return settings.size() > 1 ? settings[1] : std::string(); }

  std::string type;
  std::vector<std::string> settings;

 private:
  bool inherits(const std::optional<std::string>& inherit) const;
  void collect_blocks(std::string_view type, bool recursive, std::vector<DHCPDConfBlock*>& out) const;

  std::vector<std::unique_ptr<DHCPDConfComponent>> components_;
  std::map<int, std::vector<DHCPDConfComponent*>> line_refs_;
};

// The component as `Component` (a block also for the global block), or null when it is of
// another class.
template <typename Component, typename From>
auto component_as(From* component) {
  using Result = std::conditional_t<std::is_const_v<From>, const Component*, Component*>;
  return component != nullptr && component->kind() == Component::kKind ? static_cast<Result>(component) : nullptr;
}

class DHCPDConfGlobalBlock : public DHCPDConfBlock {
 public:
  DHCPDConfGlobalBlock();
  std::string_view class_name() const override { return "DHCPDConfGlobalBlock"; }
};

// The configuration file. Reading takes a shared, writing an exclusive lock on the file itself;
// callers that read, change and write hold the DHCP lock around the whole sequence.
class DHCPDConfFile {
 public:
  explicit DHCPDConfFile(std::string file_path, double lock_timeout = 2.0);

  const std::string& file_path() const { return file_path_; }
  double lock_timeout() const { return lock_timeout_; }

  // Reads the file and builds the tree anew. FileNotFoundError when the file is missing,
  // BackendBadValueError naming the line for text without meaning as a statement.
  void parse();
  // Builds the tree from `text` as parse() does from the file's content.
  void parse_text(std::string_view text);
  // Replaces the file by the tree's text: written beside it, synced and renamed over it, its owner
  // and mode kept; a failed write leaves the file as it was. The file is never created here.
  void generate();
  // The tree's text as generate() writes it.
  std::string text();

  DHCPDConfGlobalBlock& get_global_block();

  // Adds a host declaration in the subnet holding `ip_address` and there in the group matching
  // `parameters` best, replacing a declaration of the same name (in any letter case).
  void add_host(const kelm::types::Value& hostname, const kelm::types::Value& hardware_address,
                const kelm::types::Value& ip_address, const kelm::types::Value& fixed_address,
                const kelm::types::Value& parameters = {});
  std::optional<kelm::types::Map> get_host(const kelm::types::Value& hostname,
                                           const std::optional<std::string>& inherit = std::nullopt);
  void delete_host(const kelm::types::Value& hostname);
  void modify_host(const kelm::types::Value& hostname, const kelm::types::Value& parameters);

 private:
  void requires_parsing();
  std::vector<DHCPDConfBlock*> host_blocks_named(const std::string& hostname) const;

  std::string file_path_;
  double lock_timeout_;
  std::recursive_mutex mutex_;
  std::unique_ptr<DHCPDConfGlobalBlock> global_block_;
  bool parsed_ = false;
};

}  // namespace vozarerid::dhcpd
