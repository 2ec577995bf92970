#pragma once
// The methods that put the ordering engine to use.
//
// Action sequences (registered with the product-on-client methods):
//   productOnClient_generateSequence(productOnClients)      the given records in execution order
//   productOnClient_addDependencies(productOnClients)       ... with the records dependencies add
//   productOnClient_updateObjectsWithDependencies(productOnClients)   ... and writes them
//   productOnClient_getObjectsWithSequence(attributes, **filter)      stored requests in order
//   productOnClient_getActionGroups(clientId)               a client's groups of requested actions
// Product ordering (registered with the dependency methods):
//   getProductOrdering(depotId, sortAlgorithm)   a depot's localboot products in dependency order,
//     served from the "product_ordering" result cache only to callers whose entries for the
//     engine's reads restrict nothing (no "self", no attribute lists): an answer computed under
//     restricted entries is neither stored nor served from the cache.
//
// Every read takes the caller's entries of its own name (backend_reads.hpp).

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"

namespace vozarerid::backend::ordering {

void register_action_sequence_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);
void register_product_ordering_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry);

// The dependency records with the product ordering that follows them, and the client records with
// the action sequences made of them.
extern const rpc::MethodGroup kProductDependencyGroup;
extern const rpc::MethodGroup kProductOnClientGroup;

}  // namespace vozarerid::backend::ordering
