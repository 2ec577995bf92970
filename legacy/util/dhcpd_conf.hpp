#pragma once
// The DHCP server's configuration file (dhcpd.conf) as a tree of components that keeps the file's
// comments, blank lines and line order, and an editor of its host entries.
//
// Each component remembers the file line it was completed on; a block writes its components line
// by line in file order, then those made by editing (line -1), so an edited file keeps its layout
// except for indentation, which is always one tab per enclosing block. Input the reader cannot
// give a meaning (a lone ";" or "{", an "option" without a name, a host without a name, an
// unmatched "}", a block left open) raises BackendBadValueError naming the line, so a file is
// never silently restructured.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "common/utils/dhcpd_conf_syntax.hpp"
#include "legacy/util/text_file.hpp"

namespace kelm::legacy::util {

class DHCPDConf_Block;

class DHCPDConf_Component {
 public:
  DHCPDConf_Component(int startLine, DHCPDConf_Block* parentBlock);
  virtual ~DHCPDConf_Component() = default;
  DHCPDConf_Component(const DHCPDConf_Component&) = delete;
  DHCPDConf_Component& operator=(const DHCPDConf_Component&) = delete;

  // One tab for every block that encloses the parent block.
  std::string getShifting() const;
  virtual std::string asText() const;
  virtual std::string_view className() const { return "DHCPDConf_Component"; }
  // "<Class(startLine, endLine)>", used in messages.
  std::string displayText() const;

  int startLine;
  int endLine;
  DHCPDConf_Block* parentBlock;
};

// "<key> <value>;" with a text or boolean value.
class DHCPDConf_Parameter : public DHCPDConf_Component {
 public:
  // A text that is yes/true/on or no/false/off in any case becomes a boolean.
  DHCPDConf_Parameter(int startLine, DHCPDConf_Block* parentBlock, std::string key, types::Value value);
  // As read from the file: written back with the file's quoting while the value stays the same
  // (a quoted text stays a text).
  DHCPDConf_Parameter(int startLine, DHCPDConf_Block* parentBlock, std::string key, utils::DhcpdConfValue read);

  std::string asText() const override;
  std::string_view className() const override { return "DHCPDConf_Parameter"; }
  // Writes an unchanged value exactly as read: the file has a quote that pairs with nothing, so
  // added quotes could pair with it.
  void keepFileForm() { keep_file_form_ = true; }
  types::Map asHash() const;

  // What a parameter stores for `value`: booleans for their words, texts otherwise.
  static types::Value normalise(const types::Value& value);

  std::string key;
  types::Value value;

 private:
  std::optional<utils::DhcpdConfValue> read_;
  bool keep_file_form_ = false;
};

// "option <key> <value>, <value>...;".
class DHCPDConf_Option : public DHCPDConf_Component {
 public:
  DHCPDConf_Option(int startLine, DHCPDConf_Block* parentBlock, std::string key, std::vector<std::string> value);
  // As read from the file: `raw` is the values' text there.
  DHCPDConf_Option(int startLine, DHCPDConf_Block* parentBlock, std::string key,
                   std::vector<utils::DhcpdConfValue> read, std::string raw);

  std::string asText() const override;
  std::string_view className() const override { return "DHCPDConf_Option"; }
  // As DHCPDConf_Parameter::keepFileForm.
  void keepFileForm() { keep_file_form_ = true; }
  types::Map asHash() const;

  std::string key;
  std::vector<std::string> value;

 private:
  std::vector<utils::DhcpdConfValue> read_;
  std::string raw_;
  bool keep_file_form_ = false;
};

class DHCPDConf_Comment : public DHCPDConf_Component {
 public:
  DHCPDConf_Comment(int startLine, DHCPDConf_Block* parentBlock, std::string data);

  std::string asText() const override;
  std::string_view className() const override { return "DHCPDConf_Comment"; }

  std::string data;
};

class DHCPDConf_EmptyLine : public DHCPDConf_Component {
 public:
  using DHCPDConf_Component::DHCPDConf_Component;
  std::string_view className() const override { return "DHCPDConf_EmptyLine"; }
};

class DHCPDConf_Block : public DHCPDConf_Component {
 public:
  DHCPDConf_Block(int startLine, DHCPDConf_Block* parentBlock, std::string type, std::vector<std::string> settings);

  std::string_view className() const override { return "DHCPDConf_Block"; }
  std::string asText() const override;

  const std::vector<std::unique_ptr<DHCPDConf_Component>>& getComponents() const { return components_; }
  // Takes the component and files it under its start line; returns it.
  DHCPDConf_Component& addComponent(std::unique_ptr<DHCPDConf_Component> component);
  // BackendMissingDataError "Component '<display text>' not found" when the block does not hold it.
  void removeComponent(const DHCPDConf_Component& component);
  void removeComponents();

  // With `inherit`, entries of enclosing blocks up to the first of that type fill keys not yet
  // present (the nearest block wins).
  types::Map getOptions_hash(const std::optional<std::string>& inherit = std::nullopt) const;
  std::vector<const DHCPDConf_Option*> getOptions(const std::optional<std::string>& inherit = std::nullopt) const;
  types::Map getParameters_hash(const std::optional<std::string>& inherit = std::nullopt) const;
  std::vector<const DHCPDConf_Parameter*> getParameters(const std::optional<std::string>& inherit = std::nullopt) const;
  // Child blocks of the type; with `recursive` a pre-order walk of the whole subtree.
  std::vector<DHCPDConf_Block*> getBlocks(std::string_view type, bool recursive = false) const;

  // The second header word ("host <name>", "subnet <network> netmask <mask>").
  std::string name() const { return settings.size() > 1 ? settings[1] : std::string(); }

  std::string type;
  std::vector<std::string> settings;

 private:
  bool inherits_from_parent(const std::optional<std::string>& inherit) const;
  void collect_blocks(std::string_view type, bool recursive, std::vector<DHCPDConf_Block*>& out) const;

  std::vector<std::unique_ptr<DHCPDConf_Component>> components_;
  std::map<int, std::vector<DHCPDConf_Component*>> lineRefs_;
};

class DHCPDConf_GlobalBlock : public DHCPDConf_Block {
 public:
  DHCPDConf_GlobalBlock();
  std::string_view className() const override { return "DHCPDConf_GlobalBlock"; }
};

class DHCPDConfFile : public TextFile {
 public:
  explicit DHCPDConfFile(const types::Value& filename, const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  // Null before the first parse.
  DHCPDConf_GlobalBlock* getGlobalBlock() { return global_block_.get(); }
  bool parsed() const { return parsed_; }

  // Builds the tree from the lines (each with its line end) or, when none are given, the file.
  void parse(const std::vector<std::string>& lines = {});
  // Writes the tree to the file; ValueError "Got no data to write" before any parse.
  void generate();

  // Places the host in the subnet holding its address and there in the group fitting its
  // parameters best; parameters the place already gives are left out. An entry of the same name
  // is replaced.
  void addHost(const types::Value& hostname, const types::Value& hardwareAddress, const types::Value& ipAddress,
               const types::Value& fixedAddress, const types::Value& parameters = {});
  // The entry's own parameters.
  std::optional<types::Map> getHost(const types::Value& hostname);
  void deleteHost(const types::Value& hostname);
  // Replaces the entry's statements by the parameters.
  void modifyHost(const types::Value& hostname, const types::Value& parameters);

 private:
  void requires_parsing() {
    if (!parsed_) parse();
  }
  std::vector<DHCPDConf_Block*> host_blocks_named(const std::string& hostname) const;
  // Parameters as stored, without those `parent` gives with inheritance up to the global block.
  static types::Map params_to_add(const types::Map& parameters, const DHCPDConf_Block& parent);

  std::unique_ptr<DHCPDConf_GlobalBlock> global_block_;
  bool parsed_ = false;
};

// The lines (each with its line end) read into a fresh global block, as DHCPDConfFile::parse reads.
std::unique_ptr<DHCPDConf_GlobalBlock> parse_dhcpd_conf(const std::vector<std::string>& lines);

}  // namespace kelm::legacy::util
