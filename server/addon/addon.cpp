/*
 * Default behaviour for concrete add-ons: the constructor validates the identity and derives the
 * data directory, and the hooks do nothing, so a subclass overrides just those it needs.
 */
#include "server/addon/addon.hpp"

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::addon {

Addon::Addon(std::string id, std::string name, std::string version, std::string path)
    : id_(std::move(id)), name_(std::move(name)), version_(std::move(version)), path_(std::move(path)) {
  // Reads the members, since the parameters have been moved from by now. The order decides the
  // message: with id and version both empty, 'id' is named.
  for (const auto& [attribute, value] : {std::pair<const char*, const std::string*>{"id", &id_},
                                         {"name", &name_},
                                         {"version", &version_}}) {
    if (value->empty()) throw kelm::exceptions::ValueError(fmt::format("Attribute '{}' is not set", attribute));
  }
  data_path_ = path_ + "/data";
}

std::string Addon::router_prefix() const { return "/addons/" + id_; }

void Addon::on_load(application::VozareridApp&) {}
void Addon::on_unload(application::VozareridApp&) {}

boost::asio::awaitable<bool> Addon::handle_request(application::Request&, application::Responder&) {
  co_return false;
}

boost::asio::awaitable<bool> Addon::handle_request_exception(const std::exception_ptr&, application::Request&,
                                                             application::Responder&) {
  co_return false;
}

}  // namespace vozarerid::addon
