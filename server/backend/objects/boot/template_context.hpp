#pragma once
// What the boot templates see: the depot, the client, the netboot product with its states on depot
// and client, the host's config values with typed access and password hashes, the boot image's
// kernel command line, GRUB menu entries and the product's GRUB snippet. A context is made for one
// boot request, filled once and used by one thread; the templates are written by administrators
// (products' pxeConfigTemplate, config values) and reach only what the bindings here expose, host
// credentials never. What they print is GRUB script: every value is written into it as data
// (grub_text.hpp); what the operations here make of values is GRUB script already.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"
#include "common/utils/jinja_template.hpp"

namespace vozarerid::utils {
class FileCache;
}

namespace vozarerid::backend::boot {

// One config value as templates see it: its values are texts or booleans.
struct TemplateContextConfigState {
  std::string id;
  kelm::types::List values = {};
  bool exists = true;
  // The value is the client's own, which the client may write itself: data, never template source.
  bool client_set = false;
  // For a client_set state: the values its depot gives (the depot's own or the default).
  kelm::types::List depot_values = {};

  // No value (null) for no values, the first value when it is a boolean, else the texts joined
  // by ",".
  kelm::types::Value value() const;
  // value() as text: "" for none and false, "True" for true.
  std::string str_value() const;
  std::vector<std::string> str_values() const;
  bool bool_value() const;
  // What a template prints and what its conditions see.
  std::string text() const;
  bool truth() const;
  // The hash of value() (none for no value, an empty text or a boolean); a value that already is
  // a hash of the format comes back unchanged. Value errors for unknown names and for a shadow
  // hash of another method.
  std::optional<std::string> password_hash(std::string_view method = "SHA512", std::string_view format = "SHADOW") const;
};

struct TemplateContextProductPropertyState : TemplateContextConfigState {};

// States by id in insertion order. A lookup of an id it does not hold gives a state with that
// id, no values and `exists` false, without adding it.
template <typename State>
class TemplateContextStates {
 public:
  using StateType = State;

  void add(State state) { states_.push_back(std::move(state)); }
  State lookup(std::string_view id) const {
    for (const State& state : states_) {
      if (state.id == id) return state;
    }
    State missing;
    missing.id = std::string(id);
    missing.exists = false;
    return missing;
  }
  const std::vector<State>& states() const { return states_; }
  // The states whose id begins with `prefix`, in order.
  TemplateContextStates get_by_prefix(std::string_view prefix) const {
    TemplateContextStates out;
    for (const State& state : states_) {
      if (state.id.starts_with(prefix)) out.add(state);
    }
    return out;
  }

 private:
  std::vector<State> states_;
};
using TemplateContextConfigStates = TemplateContextStates<TemplateContextConfigState>;
using TemplateContextProductPropertyStates = TemplateContextStates<TemplateContextProductPropertyState>;

// One kernel parameter: the name alone for a leading true, nothing for a leading false, else
// "name=v1,v2" of the non-empty values (each a GRUB word by grub_kernel_word: quoted when it holds
// a space, "," or "$" or another character GRUB reads), nothing when none is left. `values` is one
// value or a list.
std::optional<std::string> cmdline_param_to_string(std::string_view name, const kelm::types::Value& values);

// The states' parameters joined by spaces: those whose id matches one of `patterns` (shell
// wildcards; none: all), named by their id with each of `remove_prefixes` cut off in turn.
template <typename State>
std::string states_cmdline(const TemplateContextStates<State>& states, const std::vector<std::string>& patterns,
                           const std::vector<std::string>& remove_prefixes);

class TemplateContext;

class TemplateContextGRUB {
 public:
  explicit TemplateContextGRUB(const TemplateContext& context) : context_(context) {}
  std::vector<std::string> primary_menu_entries;
  // The primary entries, the default product snippet when it is there and not empty, and the
  // non-empty values of `config_id` (the depot's when the client set its own); each rendered.
  std::vector<std::string> menu_entries(const std::optional<std::string>& config_id = std::nullopt) const;

 private:
  const TemplateContext& context_;
};

class TemplateContextKelmLinuxBootimage {
 public:
  explicit TemplateContextKelmLinuxBootimage(const TemplateContext& context) : context_(context) {}
  // Parameter name → a text, a list of texts, a boolean or a list of booleans.
  std::vector<std::pair<std::string, kelm::types::Value>> additional_cmdline_params;
  // "quiet" 1, "splash" 2, "loglevel" 3, every other name 99.
  static int cmdline_param_position(std::string_view name);
  // The boot image's kernel command line (service, host, product, the config states under
  // `config_id_prefix`, the additional parameters, then `additional_params`).
  std::string cmdline(const std::optional<kelm::types::Map>& additional_params = std::nullopt,
                      std::string_view config_id_prefix = "netboot.linux-bootimage.cmdline") const;

 private:
  const TemplateContext& context_;
};

class TemplateContextProduct {
 public:
  TemplateContextProduct(const TemplateContext& context, kelm::objects::ObjectPtr product)
      : context_(context), product_(std::move(product)) {}
  const kelm::objects::ObjectPtr& product() const { return product_; }
  // The product's GRUB snippet rendered; the default snippet for an empty pxeConfigTemplate or
  // one of "install3264" and "install-x64". Fails on re-entry from its own snippet.
  std::string grub_cfg() const;

 private:
  const TemplateContext& context_;
  kelm::objects::ObjectPtr product_;
  mutable bool rendering_ = false;
};

class TemplateContext {
 public:
  // `files` reads the default product snippet; it outlives the context.
  TemplateContext(utils::FileCache& files, kelm::objects::ObjectPtr depot, kelm::objects::ObjectPtr client = nullptr,
                  kelm::objects::ObjectPtr product_on_depot = nullptr,
                  kelm::objects::ObjectPtr product_on_client = nullptr, kelm::objects::ObjectPtr product = nullptr);
  TemplateContext(const TemplateContext&) = delete;
  TemplateContext& operator=(const TemplateContext&) = delete;

  kelm::objects::ObjectPtr depot;
  kelm::objects::ObjectPtr client;
  std::optional<TemplateContextProduct> product;
  kelm::objects::ObjectPtr product_on_depot;
  kelm::objects::ObjectPtr product_on_client;
  TemplateContextProductPropertyStates product_property_states;
  TemplateContextConfigStates config_states;
  TemplateContextGRUB grub;
  TemplateContextKelmLinuxBootimage kelm_linux_bootimage;

  // The nine variables of every template rendered here, by their field names. They refer into
  // this context: render while it lives.
  kelm::utils::TemplateVariables context_args() const;
  // `text` rendered with context_args(), each printed value written into the GRUB script as data.
  std::string render(std::string_view text) const;
  // The same for a template parsed before (a template file).
  std::string render(const kelm::utils::ParsedTemplate& parsed) const;
  // The default product snippet (DEFAULT_PRODUCT_GRUB_CFG_TEMPLATE) parsed, through the file
  // cache; null when the file is missing.
  std::shared_ptr<const kelm::utils::ParsedTemplate> default_product_snippet() const;
  // Where the default product snippet is read: empty for DEFAULT_PRODUCT_GRUB_CFG_TEMPLATE, which
  // is then looked up when the snippet is needed (a boot names the file itself); tests point it
  // elsewhere.
  std::filesystem::path default_product_snippet_path;
  // default_product_snippet_path, or the system's file when it is empty.
  std::filesystem::path product_snippet_path() const;

 private:
  utils::FileCache& files_;
};

// The result of boot_getConfig; travels as a map of exactly these six keys (absent: null).
struct BootConfig {
  std::string depot_id;
  std::optional<std::string> client_id;
  std::optional<std::string> product_id;
  std::optional<std::string> pxe_boot_server;
  std::optional<std::string> pxe_boot_filename;
  std::optional<std::string> grub_config;

  kelm::types::Map to_map() const;
};

}  // namespace vozarerid::backend::boot
