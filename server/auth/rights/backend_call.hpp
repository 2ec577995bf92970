#pragma once
// How the login code reaches the backend: a blocking call of a method of the process's
// unprotected backend (no access checks) by name, with the result in transport form (objects as
// their hash maps). The daemon's composition root hands it to the session layer; tests hand in a
// registry over a scratch database. Calls block: run them in the thread pool.

#include <functional>
#include <string_view>

#include "common/types/value.hpp"

namespace vozarerid::auth {

using BackendCall =
    std::function<kelm::types::Value(std::string_view method, kelm::types::List args, kelm::types::Map kwargs)>;

}  // namespace vozarerid::auth
