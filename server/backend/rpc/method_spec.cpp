/*
 * Marks a method spec as deprecated; without a given alternative, the spec keeps its own.
 */
#include "server/backend/rpc/method_spec.hpp"

namespace vozarerid::backend::rpc {

MethodSpec deprecated(MethodSpec spec, std::optional<std::string> alternative_method) {
  spec.deprecated = true;
  if (alternative_method) spec.alternative_method = std::move(alternative_method);
  return spec;
}

}  // namespace vozarerid::backend::rpc
