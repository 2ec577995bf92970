/*
 * Gives a finished group its two outward forms, a plain map for transport and lines in the log.
 * Both only read the group.
 */
#include "server/backend/ordering/product_action_group.hpp"

#include "common/logging/logger.hpp"
#include "common/objects/transport.hpp"

namespace vozarerid::backend::ordering {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

Map ProductActionGroup::serialize() const {
  Map dependency_map;
  // A product listed twice in the pairs keeps only its last list here, since a later entry
  // overwrites the earlier one.
  for (const auto& [product, list] : dependencies) dependency_map.insert_or_assign(product, kelm::objects::serialize(list));
  return Map{{"priority", priority},
             {"product_on_clients", kelm::objects::serialize(product_on_clients)},
             {"priorities", priorities},
             {"dependencies", std::move(dependency_map)},
             {"sort_log", List(sort_log.begin(), sort_log.end())}};
}

void ProductActionGroup::log(int level) const {
  auto& logger = kelm::logging::get_logger("vozarerid.backend.ordering");
  // Leaving early spares the walk over the records and the text conversions when the level is off.
  if (!logger.is_enabled_for(level)) return;
  logger.log(level, "=> Product action group (prio {})", priority);
  for (const auto& record : product_on_clients) {
    const Value& product = record->get("productId");
    // An id that is not text is looked up as the empty string, and a product without a stored
    // priority is logged with 0.
    const Value* action_priority = priorities.find(product.is_string() ? product.as_string() : std::string());
    logger.log(level, "   -> {} ({}): {}", kelm::types::to_text(product),
               action_priority == nullptr ? std::int64_t{0} : action_priority->as_int(),
               kelm::types::to_text(record->get("actionRequest")));
  }
}

}  // namespace vozarerid::backend::ordering
