/*
 * Turns objects and database rows into small records whose texts and ids are integers, and builds
 * a full dependency object from a row when one is asked for. Record texts go through intern, which
 * gives equal texts the same id; product and host numbers are then handed out per text id in the
 * order of first mention. Dependencies have side tables parallel to the record list, so they must
 * be added through add_dependency and not pushed into the list directly.
 */
#include "server/backend/ordering/call_records.hpp"

#include "common/objects/object_registry.hpp"

namespace vozarerid::backend::ordering {

namespace {

using kelm::types::Value;

const std::string& text_value(const BaseObject& object, std::string_view field) {
  static const std::string empty;
  const Value& value = object.get(field);
  return value.is_string() ? value.as_string() : empty;
}

template <typename Index>
Index number(std::vector<Index>& numbers, std::vector<TextId>& texts, TextId id) {
  // Slots hold the number plus one, so that zero can mean none yet. In fresh tables id 7 grows
  // `numbers` to 8 slots, its slot becomes 1 and the result is 0. The id has to come from intern:
  // kNullText would ask for 4294967296 slots.
  if (numbers.size() <= id) numbers.resize(static_cast<std::size_t>(id) + 1, 0);
  Index& slot = numbers[id];
  if (slot == 0) {
    texts.push_back(id);
    slot = static_cast<Index>(texts.size());
  }
  return slot - 1;
}

}  // namespace

// Interning the empty text first gives it id 0, which kEmptyText and the fallback in text() rely
// on.
RecordStore::RecordStore() : text_slots_(1024) { (void)intern(""); }

TextId RecordStore::intern(std::string_view text) {
  const std::size_t hash = std::hash<std::string_view>{}(text);
  const std::size_t mask = text_slots_.size() - 1;
  // Linear probing with wrap-around. It ends because at least half of the slots are free, so a
  // text not yet stored meets a free one.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    TextSlot& slot = text_slots_[i];
    if (slot.id == kNullText) {
      slot = {hash, static_cast<TextId>(texts_.size())};
      texts_.emplace_back(text);
      // The 513th text makes 1026 exceed 1024 and doubles the table. The slot reference is dead
      // after that, so the id is taken from `texts_` instead.
      if (texts_.size() * 2 > text_slots_.size()) grow_text_slots();
      return static_cast<TextId>(texts_.size() - 1);
    }
    if (slot.hash == hash && texts_[slot.id] == text) return slot.id;
  }
}

void RecordStore::grow_text_slots() {
  std::vector<TextSlot> slots(text_slots_.size() * 2);
  const std::size_t mask = slots.size() - 1;
  for (const TextSlot& slot : text_slots_) {
    if (slot.id == kNullText) continue;
    std::size_t i = slot.hash & mask;
    while (slots[i].id != kNullText) i = (i + 1) & mask;
    slots[i] = slot;
  }
  text_slots_ = std::move(slots);
}

const std::string& RecordStore::text(TextId id) const { return id == kNullText ? texts_.front() : texts_[id]; }

ProductIndex RecordStore::product_index(TextId id) { return number(product_numbers_, product_texts_, id); }

HostIndex RecordStore::host_index(TextId id) { return number(host_numbers_, host_texts_, id); }

void RecordStore::add_product(const BaseObject& product) {
  ProductRecord record{.id = product_index(text_value(product, "id")),
                       .product_version = intern(text_value(product, "productVersion")),
                       .package_version = intern(text_value(product, "packageVersion")),
                       .type = intern(product.getType())};
  const Value& priority = product.get("priority");
  if (priority.is_int()) record.priority = priority.as_int();
  for (std::size_t i = 0; i < std::size(kScriptActions); ++i) {
    const std::string field = std::string(kScriptActions[i]) + "Script";
    // A product with setup and custom scripts gets 1 + 16 = 17; a null or empty script leaves its
    // bit clear.
    if (product.hasField(field) && !text_value(product, field).empty()) record.scripts |= std::uint8_t(1u << i);
  }
  products.push_back(record);
}

void RecordStore::add_on_depot(const BaseObject& record) {
  const Value& type = record.get("productType");
  on_depots.push_back({.product = product_index(text_value(record, "productId")),
                       .depot = host_index(text_value(record, "depotId")),
                       .product_version = intern(text_value(record, "productVersion")),
                       .package_version = intern(text_value(record, "packageVersion")),
                       .product_type = type.is_string() ? intern(type.as_string()) : kNullText});
}

void RecordStore::add_dependency(const ObjectPtr& dependency) {
  const BaseObject& d = *dependency;
  // A null status becomes kNullText while an empty one is interned as id 0, so the two stay apart.
  const Value& status = d.get("requiredInstallationStatus");
  const std::string& type = text_value(d, "requirementType");
  dependencies.push_back(
      {.product = product_index(text_value(d, "productId")),
       .product_version = intern(text_value(d, "productVersion")),
       .package_version = intern(text_value(d, "packageVersion")),
       .product_action = intern(text_value(d, "productAction")),
       .required = product_index(text_value(d, "requiredProductId")),
       .required_product_version = intern(text_value(d, "requiredProductVersion")),
       .required_package_version = intern(text_value(d, "requiredPackageVersion")),
       .required_action = intern(text_value(d, "requiredAction")),
       .required_status = status.is_null() ? kNullText : intern(kelm::types::to_text(status)),
       .type = type == "before" ? kBefore : (type == "after" ? kAfter : kUnordered)});
  dependency_objects_.resize(dependencies.size());
  dependency_objects_.back() = dependency;
  // The zero is a placeholder: the object is already there, so dependency_object returns before it
  // looks at the start.
  raw_start_.resize(dependencies.size(), 0);
}

void RecordStore::add_dependency(const DependencyRecord& record, const std::vector<TextId>& raw) {
  dependencies.push_back(record);
  dependency_objects_.resize(dependencies.size());
  // `raw` needs one value per column, because dependency_object takes that many from this start.
  // With 10 columns and only rows added, the third dependency starts at 20.
  raw_start_.push_back(static_cast<std::uint32_t>(raw_values_.size()));
  raw_values_.insert(raw_values_.end(), raw.begin(), raw.end());
}

// The reference points into a vector that add_dependency resizes, so copy the pointer if
// dependencies may be added while it is held.
const ObjectPtr& RecordStore::dependency_object(std::size_t index) {
  ObjectPtr& object = dependency_objects_[index];
  if (object) return object;
  // The row as the database gave it, read as the object reads build it.
  kelm::types::Map row;
  row.reserve(dependency_columns_.size());
  for (std::size_t i = 0; i < dependency_columns_.size(); ++i) {
    const TextId value = raw_values_[raw_start_[index] + i];
    row.append_unique(dependency_columns_[i], value == kNullText ? Value() : Value(text(value)));
  }
  kelm::objects::RowReader reader(kelm::objects::get_object_type("ProductDependency"));
  object = std::make_shared<BaseObject>(reader.read(row));
  return object;
}

}  // namespace vozarerid::backend::ordering
