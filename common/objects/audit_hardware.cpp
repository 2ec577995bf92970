/*
 * Holds the configurable attributes of hardware classes and builds audit hardware objects from
 * them. A list of descriptions is checked and turned into a snapshot, which is swapped whole into
 * the atomic slot of its object class; readers load the slot once and work on that snapshot.
 * Construction looks up the object's `hardwareClass` there: a configured class decides which
 * attributes exist and how their values are converted, while for other classes the arguments
 * themselves become the attributes. Such extra attributes are numbered after the fixed fields, so
 * attribute i is field `fields().size() + i`, and layouts, values and ident all depend on this
 * numbering.
 */
#include "common/objects/audit_hardware.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_log.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"

namespace kelm::objects {

using types::List;
using types::Map;
using types::Value;

namespace {

// Decides how `converted` treats a value. Unknown is accepted when the configuration is set and
// fails once an object brings a value for the attribute.
enum class AttributeKind : std::uint8_t { Text, Integer, Double, Unknown };

struct HardwareAttribute {
  std::string name;
  // The type text as configured, kept for `hardware_attributes` and for error messages.
  std::string type;
  AttributeKind kind = AttributeKind::Unknown;
  // None means that texts are not truncated.
  std::optional<std::size_t> max_length;
};

// `attributes` and the names in `layout` must have the same order, since the constructor stores
// the value of attribute i in extra field i.
struct HardwareClassConfig {
  std::string name;
  std::vector<HardwareAttribute> attributes;
  // The attributes as the objects of this class hold them, with their ident.
  std::shared_ptr<const ExtraAttributes> layout;
};

// One snapshot of a hardware class's attribute map; replaced whole, never changed.
struct HardwareConfig {
  // In order of first appearance; `by_name` holds positions in this vector.
  std::vector<HardwareClassConfig> classes;
  std::unordered_map<std::string, std::size_t> by_name;

  // The result points into the snapshot, so the caller must hold the snapshot's shared pointer
  // while using it.
  const HardwareClassConfig* find(const std::string& name) const {
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &classes[it->second];
  }
};

using ConfigSlot = std::atomic<std::shared_ptr<const HardwareConfig>>;

// A slot starts out null, which readers treat as no configuration. Another class name throws
// instead of sharing a slot.
ConfigSlot& slot_of(std::string_view class_name) {
  static ConfigSlot audit_hardware;
  static ConfigSlot audit_hardware_on_host;
  if (class_name == "AuditHardware") return audit_hardware;
  if (class_name == "AuditHardwareOnHost") return audit_hardware_on_host;
  throw std::invalid_argument("'" + std::string(class_name) + "' is no hardware class");
}

bool is_on_host(const ObjectClass& cls) { return cls.name() == "AuditHardwareOnHost"; }

// The fixed fields that lead the ident: hostId (on a host) and hardwareClass.
std::vector<std::size_t> fixed_ident_fields(const ObjectClass& cls) {
  std::vector<std::size_t> out;
  // The order of the pushes is the order in the ident. Both fields must exist in the class, as the
  // lookups are dereferenced directly.
  if (is_on_host(cls)) out.push_back(*cls.field_index("hostId"));
  out.push_back(*cls.field_index("hardwareClass"));
  return out;
}

// The names keep their given order as fields, but enter the ident sorted by name, so the ident
// does not depend on the order of the configuration. With 5 fixed fields and the names "vendorId",
// "model", the fields are 5 and 6 and the ident continues with 6, then 5. Without `names_in_ident`
// the ident consists of the fixed fields alone.
std::shared_ptr<const ExtraAttributes> make_layout(const ObjectClass& cls, std::vector<std::string> names,
                                                   bool names_in_ident) {
  auto layout = std::make_shared<ExtraAttributes>();
  layout->ident_fields = fixed_ident_fields(cls);
  for (std::size_t index : layout->ident_fields) layout->ident_attributes.emplace_back(cls.fields()[index].name);
  if (names_in_ident) {
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    for (std::size_t i : order) {
      layout->ident_fields.push_back(cls.fields().size() + i);
      layout->ident_attributes.push_back(names[i]);
    }
  }
  // Moved last, because the sort and the loop above still read `names`.
  layout->names = std::move(names);
  return layout;
}

[[noreturn]] void malformed(const Value& description, std::string_view what) {
  throw exceptions::ValueError("Invalid hardware class description " + types::repr(description) + ": " +
                               std::string(what));
}

// `owner` is the map searched, `description` the whole entry shown in the error. The reference
// points into `owner` and lives no longer than it.
const std::string& text_at(const Value& owner, const Value& description, std::string_view key) {
  const Value* value = owner.is_map() ? owner.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) malformed(description, "no text '" + std::string(key) + "'");
  return value->as_string();
}

// The first match decides: "varchar(100)" is a text of at most 100 characters, "varchar" and
// "varchar()" are texts without limit, "bigint" is an integer because it contains "int", and
// "double" must match exactly. Anything else stays Unknown.
HardwareAttribute make_attribute(std::string name, std::string type) {
  HardwareAttribute attribute{std::move(name), std::move(type), AttributeKind::Unknown, std::nullopt};
  const std::string& t = attribute.type;
  if (t.starts_with("varchar")) {
    attribute.kind = AttributeKind::Text;
    const std::size_t open = t.find('(');
    const std::size_t close = open == std::string::npos ? open : t.find(')', open);
    if (close != std::string::npos && close > open + 1) {
      std::size_t length = 0;
      bool digits = true;
      for (std::size_t i = open + 1; i < close && digits; ++i) {
        // The bound is tested before the multiplication, so the length stays near 10^13 at most
        // and cannot overflow 64 bits. A character that fails the test is still added in, but the
        // loop then ends and the length is not used.
        digits = t[i] >= '0' && t[i] <= '9' && length < (std::size_t{1} << 40);
        length = length * 10 + static_cast<std::size_t>(t[i] - '0');
      }
      if (digits) attribute.max_length = length;
    }
  } else if (t.find("int") != std::string::npos) {
    attribute.kind = AttributeKind::Integer;
  } else if (t == "double") {
    attribute.kind = AttributeKind::Double;
  }
  return attribute;
}

// Throws on the first malformed description, before the caller has stored anything. The order of
// classes and attributes follows the list, with repeated ones keeping their first position.
std::shared_ptr<const HardwareConfig> build_config(const ObjectClass& cls, const List& hardwareConfig) {
  const bool device_only = !is_on_host(cls);
  auto config = std::make_shared<HardwareConfig>();
  for (const Value& description : hardwareConfig) {
    const Value* class_map = description.is_map() ? description.find("Class") : nullptr;
    if (class_map == nullptr) malformed(description, "no 'Class'");
    const std::string& class_name = text_at(*class_map, description, "Kelm");
    const Value* values = description.find("Values");
    if (values == nullptr || !values->is_list()) malformed(description, "no list 'Values'");

    std::vector<HardwareAttribute> attributes;
    for (const Value& value : values->as_list()) {
      const std::string& name = text_at(value, description, "Kelm");
      const std::string& type = text_at(value, description, "Type");
      // `AuditHardware` takes the attributes of scope "g" alone, while the class on a host takes
      // those of any scope and does not read the key.
      if (device_only && text_at(value, description, "Scope") != "g") continue;
      // The fixed fields and the map form's `type` keep their meaning.
      if (name == "type" || cls.field_index(name)) continue;
      // A repeated name takes the later type in the earlier position, so names stay unique within
      // a class.
      auto same = std::find_if(attributes.begin(), attributes.end(),
                               [&name](const HardwareAttribute& a) { return a.name == name; });
      if (same != attributes.end()) {
        *same = make_attribute(name, type);
      } else {
        attributes.push_back(make_attribute(name, type));
      }
    }
    // Collected after repeats are resolved, so that the names line up with `attributes` index by
    // index.
    std::vector<std::string> names;
    names.reserve(attributes.size());
    for (const auto& attribute : attributes) names.push_back(attribute.name);
    HardwareClassConfig entry{class_name, std::move(attributes), make_layout(cls, std::move(names), true)};

    // The position offered is the one the next `push_back` fills. For a repeated class `emplace`
    // changes nothing and returns the old position, whose entry is then replaced whole, not
    // merged.
    const auto [it, fresh] = config->by_name.emplace(class_name, config->classes.size());
    if (fresh) {
      config->classes.push_back(std::move(entry));
    } else {
      config->classes[it->second] = std::move(entry);
    }
  }
  return config;
}

std::string strip(std::string_view text) { return std::string(utils::trim(text)); }

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that start a character, so a two-byte letter counts once.
std::size_t count_characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// The first `count` characters (code points) of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // This byte starts the first character beyond the limit, so the cut never splits a character.
    // With `count` 0 it is the first start byte, and with fewer characters than `count` the loop
    // ends and the whole text is returned.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

Value converted(const HardwareAttribute& attribute, const Value& value, const std::string& class_name) {
  switch (attribute.kind) {
    case AttributeKind::Text: {
      std::string text = strip(types::forceString(value));
      // The limit applies to characters after stripping, so surrounding blanks do not use it up.
      if (attribute.max_length && count_characters(text) > *attribute.max_length) {
        object_log::warning("Truncating value of attribute " + attribute.name + " of hardware class " + class_name +
                            " to length " + std::to_string(*attribute.max_length));
        // The cut can leave a blank at the end: "ab cd" cut to 3 is "ab ", which becomes "ab".
        text = strip(first_characters(text, *attribute.max_length));
      }
      return Value(std::move(text));
    }
    case AttributeKind::Integer:
    case AttributeKind::Double:
      try {
        if (attribute.kind == AttributeKind::Integer) return Value(types::forceInt(value));
        return Value(types::forceFloat(value));
      } catch (const std::invalid_argument& error) {  // ValueError and TypeError of the forcing
        object_log::trace("Attribute " + attribute.name + " of hardware class " + class_name + ": " +
                          error.what() + ", stored as null");
        // An unreadable number does not stop the construction; the attribute is null instead.
        return Value();
      }
    case AttributeKind::Unknown:
      break;
  }
  // Reached for the Unknown kind; the exception ends the construction of the object.
  throw exceptions::BackendConfigurationError("Attribute '" + attribute.name + "' of hardware class '" + class_name +
                                              "' has unknown type '" + attribute.type + "'");
}

void normalise_hardware_ids(BaseObject& object) {
  struct Id {
    const char* name;
    std::string (*force)(const Value&);
  };
  for (const Id id : {Id{"vendorId", types::forceHardwareVendorId}, Id{"subsystemVendorId", types::forceHardwareVendorId},
                      Id{"deviceId", types::forceHardwareDeviceId},
                      Id{"subsystemDeviceId", types::forceHardwareDeviceId}}) {
    // Looked up by name in the object, because the position depends on its layout and a hardware
    // class may lack these attributes.
    const std::optional<std::size_t> field = object.field_index(id.name);
    // Null and empty ids are left as they are and not passed to the forcing function.
    if (field && object.value(*field).truthy()) object.store(*field, Value(id.force(object.value(*field))));
  }
}

// Collects the extra values and their layout first, since the object is created with its layout,
// and then fills the fixed and the extra fields.
BaseObject construct_hardware(const ObjectClass& cls, const Map& arguments) {
  const bool on_host = is_on_host(cls);
  static constexpr std::string_view kOnHostFixed[] = {"hardwareClass", "hostId", "firstseen", "lastseen", "state"};
  // The plain device class uses just the first name of the array, so "hardwareClass" must stay in
  // front.
  const std::size_t fixed_count = on_host ? 5 : 1;
  auto is_fixed = [&](std::string_view name) {
    return std::find(kOnHostFixed, kOnHostFixed + fixed_count, name) != kOnHostFixed + fixed_count;
  };
  for (std::string_view name : {std::string_view("hardwareClass"), std::string_view("hostId")}) {
    if (!on_host && name == "hostId") break;
    // Tests presence alone; a null argument passes here.
    if (arguments.find(name) == nullptr) {
      throw exceptions::TypeError(std::string(cls.name()) + "() missing required argument: '" + std::string(name) + "'");
    }
  }

  // The class name is looked up as the constructor's setter stores it.
  const std::string class_name = types::forceString(arguments.at("hardwareClass"));
  // Loaded once and held to the end of the function, as `configured` points into it and another
  // thread may swap the slot meanwhile.
  const std::shared_ptr<const HardwareConfig> config = slot_of(cls.name()).load();
  const HardwareClassConfig* configured = config ? config->find(class_name) : nullptr;
  // A configured class without attributes is treated like an unknown one and takes its attributes
  // from the arguments.
  if (configured != nullptr && configured->attributes.empty()) configured = nullptr;

  std::vector<std::pair<std::size_t, Value>> extra_values;
  std::shared_ptr<const ExtraAttributes> layout;
  const std::size_t first_extra = cls.fields().size();
  if (configured != nullptr) {
    layout = configured->layout;
    // Goes through the configured attributes, not the arguments, so arguments that are not
    // configured are dropped.
    for (std::size_t i = 0; i < configured->attributes.size(); ++i) {
      const HardwareAttribute& attribute = configured->attributes[i];
      const Value* value = arguments.find(attribute.name);
      if (value == nullptr) {
        const std::string lower = types::lower_text(attribute.name);
        // An exact name wins, otherwise "vendorId" is also found as "vendorid". An exact name with
        // a null value ends the search too.
        if (lower != attribute.name) value = arguments.find(lower);
      }
      if (value != nullptr && !value->is_null()) {
        extra_values.emplace_back(first_extra + i, converted(attribute, *value, class_name));
      }
    }
  } else {
    std::vector<std::string> names;
    for (const auto& [key, value] : arguments) {
      if (is_fixed(key) || key == "type") continue;
      // `names.size()` is the position this key is about to get, so the value must be added before
      // the name.
      extra_values.emplace_back(first_extra + names.size(), value.is_string() ? Value(strip(value.as_string())) : value);
      names.push_back(key);
    }
    layout = make_layout(cls, std::move(names), false);
  }

  BaseObject object(cls, std::move(layout));
  if (on_host) object.set("hostId", arguments.at("hostId"));
  object.set("hardwareClass", arguments.at("hardwareClass"));
  // These values are already converted, and their field numbers fit the layout the object was
  // created with.
  for (auto& [field, value] : extra_values) object.store(field, std::move(value));
  if (on_host) {
    for (std::string_view name : {"firstseen", "lastseen", "state"}) {
      const Value* value = arguments.find(name);
      // A null is treated like a missing argument, and the field keeps what the object was created
      // with.
      if (value != nullptr && !value->is_null()) object.set(name, *value);
    }
  }
  // Runs after the extra values are stored, since the ids are read from the object.
  normalise_hardware_ids(object);
  return object;
}

}  // namespace

// A malformed list throws while the new snapshot is built, so the slot keeps its old one.
void setHardwareConfig(const ObjectClass& cls, const List& hardwareConfig) {
  ConfigSlot& slot = slot_of(cls.name());
  slot.store(build_config(cls, hardwareConfig));
}

void set_hardware_config(const List& hardwareConfig) {
  // Both snapshots are built before either is swapped in, so a malformed list changes neither.
  const ObjectClass& device = get_object_type("AuditHardware");
  const ObjectClass& on_host = get_object_type("AuditHardwareOnHost");
  auto device_config = build_config(device, hardwareConfig);
  auto on_host_config = build_config(on_host, hardwareConfig);
  slot_of(device.name()).store(std::move(device_config));
  slot_of(on_host.name()).store(std::move(on_host_config));
}

// Empty while no configuration is set. Attributes skipped when the snapshot was built, such as
// those named like a fixed field, do not appear.
Map hardware_attributes(const ObjectClass& cls) {
  Map out;
  const std::shared_ptr<const HardwareConfig> config = slot_of(cls.name()).load();
  if (!config) return out;
  for (const HardwareClassConfig& entry : config->classes) {
    Map attributes;
    // Names cannot repeat here, since `build_config` replaces repeated classes and attributes.
    for (const HardwareAttribute& attribute : entry.attributes) attributes.append_unique(attribute.name, attribute.type);
    out.append_unique(entry.name, Value(std::move(attributes)));
  }
  return out;
}

// Carries over the hardware class and the attributes configured for `AuditHardware`; host, times
// and state are left out, as are attributes of other scopes. Without a configuration for the class
// only the hardware class remains.
BaseObject toAuditHardware(const BaseObject& auditHardwareOnHost) {
  const ObjectClass& device = get_object_type("AuditHardware");
  const Value& hardware_class = auditHardwareOnHost.get("hardwareClass");
  Map hash{{"type", "AuditHardware"}, {"hardwareClass", hardware_class}};
  const std::shared_ptr<const HardwareConfig> config = slot_of(device.name()).load();
  const HardwareClassConfig* entry = config ? config->find(types::to_text(hardware_class)) : nullptr;
  if (entry != nullptr) {
    for (const HardwareAttribute& attribute : entry->attributes) {
      // The object may have been built from its arguments or under another configuration, and so
      // lack the attribute.
      if (auditHardwareOnHost.hasField(attribute.name)) {
        hash.append_unique(attribute.name, auditHardwareOnHost.get(attribute.name));
      }
    }
  }
  return device.fromHash(hash);
}

BaseObject construct_hardware_object(const ObjectClass& cls, const Map& arguments) {
  return construct_hardware(cls, arguments);
}

}  // namespace kelm::objects
