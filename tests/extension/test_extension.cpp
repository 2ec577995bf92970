// A small extension library for the extension loader's tests, built twice with different tags.

#include "server/backend/objects/extensions/extensions.hpp"

namespace rpc = vozarerid::backend::rpc;

// The handlers return the build's tag, so a caller can tell which of the two libraries answered.
extern "C" void register_extension_methods(rpc::ExtensionRegistry& registry, rpc::ExtensionHost& host) {
  // Checked before anything else in host is used: with another ABI version its layout may differ.
  // The library then registers nothing.
  if (host.abi_version != rpc::kExtensionAbiVersion) return;
  // The handler below runs after this function has returned, so it captures this pointer by value.
  // The registry must outlive the handler.
  rpc::MethodRegistry* backend = &host.registry;
  registry.add({.name = "site_tag",
                .handler = [](rpc::BoundArgs&) -> rpc::ObjectValue { return rpc::Value(TEST_EXTENSION_TAG); }});
  registry.add({.name = "host_getObjects",
                .params = {{"attributes", nullptr, "list[str] | None"}},
                .keywords = "filter",
                .handler = [](rpc::BoundArgs&) -> rpc::ObjectValue {
                  // The literals are joined at compile time, so the tag must be a string literal.
                  return rpc::Value("host_getObjects of " TEST_EXTENSION_TAG);
                }});
  registry.add(rpc::deprecated({.name = "site_old", .handler = [](rpc::BoundArgs&) -> rpc::ObjectValue { return {}; }},
                               "site_tag"));
  registry.add({.name = "_site_helper", .handler = [](rpc::BoundArgs&) -> rpc::ObjectValue { return {}; }});
  registry.add({.name = "site_unlisted", .handler = [](rpc::BoundArgs&) -> rpc::ObjectValue { return {}; }});
  // Inner calls go through the backend's registry by name.
  registry.add({.name = "site_inner",
                .handler = [backend](rpc::BoundArgs& args) -> rpc::ObjectValue {
                  return backend->call(args.context(), "site_tag");
                }});
}
