/*
 * Serves the ordering engine's reads from public lists that a test fills beforehand, with no
 * backend involved. Each read first appends its name to the shared call log and then filters one
 * list, so a test can check the result as well as which reads were made and in which order.
 * Matching is by exact text, with no folding of case and no wildcards.
 */
#pragma once
// For tests of the ordering engine: reads served from lists in memory, filtered as the object
// methods filter them, each read noted in `calls`.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/objects/object_registry.hpp"
#include "server/backend/ordering/ordering_reads.hpp"

namespace vozarerid::backend::ordering::testing {

using kelm::objects::BaseObject;
using kelm::objects::ObjectPtr;
using kelm::types::Map;
using kelm::types::Value;

inline ObjectPtr make_object(std::string_view type, const Map& fields) {
  return std::make_shared<BaseObject>(kelm::objects::get_object_type(type).construct(fields));
}

class FakeReads : public OrderingReads {
 public:
  std::vector<ClientDepot> client_depots(const StringList& client_ids) override {
    calls.push_back("client_depots");
    std::vector<ClientDepot> out;
    // Follows the order of the assignments, not that of the ids asked for; a client with no
    // assignment is left out without an error.
    for (const auto& assignment : assignments) {
      if (listed(client_ids, assignment.client_id)) out.push_back(assignment);
    }
    return out;
  }
  ObjectList products(const StringList& ids) override {
    calls.push_back("products");
    // An empty id list selects nothing rather than everything.
    return select(product_list, [&](const BaseObject& o) { return listed(ids, text(o, "id")); });
  }
  ObjectList product(const std::string& id, const std::string& product_version,
                     const std::string& package_version) override {
    // The single read adds the id to its name, so the log tells it from the bulk read, which is
    // plain "products". The versions are not noted.
    calls.push_back(fmt::format("product {}", id));
    return select(product_list, [&](const BaseObject& o) {
      return text(o, "id") == id && text(o, "productVersion") == product_version &&
             text(o, "packageVersion") == package_version;
    });
  }
  ObjectList products_on_depots(const StringList& product_ids, const StringList& depot_ids) override {
    calls.push_back("products_on_depots");
    return select(on_depots, [&](const BaseObject& o) {
      return listed(product_ids, text(o, "productId")) && listed(depot_ids, text(o, "depotId"));
    });
  }
  ObjectList product_on_depot(const std::string& product_id, const std::string& depot_id) override {
    calls.push_back(fmt::format("product_on_depot {} {}", product_id, depot_id));
    return select(on_depots,
                  [&](const BaseObject& o) { return text(o, "productId") == product_id && text(o, "depotId") == depot_id; });
  }
  ObjectList dependencies(const StringList& product_ids) override {
    calls.push_back("dependencies");
    return select(dependency_list, [&](const BaseObject& o) { return listed(product_ids, text(o, "productId")); });
  }
  ObjectList dependencies(const std::string& product_id, const std::string& product_version,
                          const std::string& package_version) override {
    calls.push_back(fmt::format("dependencies {}", product_id));
    return select(dependency_list, [&](const BaseObject& o) {
      return text(o, "productId") == product_id && text(o, "productVersion") == product_version &&
             text(o, "packageVersion") == package_version;
    });
  }
  ObjectList product_on_client(const std::string& product_id, const std::string& client_id) override {
    // Notes the product but not the client, so reads of one product for two clients leave equal
    // lines.
    calls.push_back(fmt::format("product_on_client {}", product_id));
    return select(client_records,
                  [&](const BaseObject& o) { return text(o, "productId") == product_id && text(o, "clientId") == client_id; });
  }

  std::vector<ClientDepot> assignments;
  ObjectList product_list;
  ObjectList on_depots;
  ObjectList dependency_list;
  ObjectList client_records;
  // Not cleared by the reads, so a test that looks at one step has to empty it before that step.
  std::vector<std::string> calls;

 private:
  static std::string text(const BaseObject& object, std::string_view field) {
    // A null or other non-string field counts as the empty text, so a record without a version
    // matches a request for the empty version.
    const Value& value = object.get(field);
    return value.is_string() ? value.as_string() : std::string();
  }
  static bool listed(const StringList& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  }
  template <typename Predicate>
  static ObjectList select(const ObjectList& objects, Predicate&& keep) {
    ObjectList out;
    // Keeps the order of the list and hands out the same objects, not copies: a change to a
    // returned object shows in the next read.
    for (const auto& object : objects) {
      if (keep(*object)) out.push_back(object);
    }
    return out;
  }
};

}  // namespace vozarerid::backend::ordering::testing
