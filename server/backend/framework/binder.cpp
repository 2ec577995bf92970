#include "server/backend/framework/binder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <stdexcept>

#include "common/exceptions/errors.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::exceptions::TypeError;

constexpr std::size_t kMaxParams = 64;

std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

BoundArgs bind_arguments(const MethodSpec& spec, List args, Map kwargs) {
  const std::size_t count = spec.params.size();
  if (args.size() > count && !spec.varargs) {
    throw TypeError(fmt::format("{}() takes {} positional argument{} but {} {} given", spec.name, count,
                                count == 1 ? "" : "s", args.size(), args.size() == 1 ? "was" : "were"));
  }
  BoundArgs bound;
  // Which parameters got a value; check_signature keeps the count within one word.
  std::uint64_t given = args.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << args.size()) - 1;
  if (args.size() > count) {
    bound.varargs.assign(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(count)),
                         std::make_move_iterator(args.end()));
    args.resize(count);
  }
  // The positional values become the parameter list itself.
  bound.params = std::move(args);
  bound.params.resize(count);

  const auto index_of = [&](std::string_view key) {
    std::size_t index = 0;
    while (index < count && spec.params[index].name != key) ++index;
    return index;
  };
  const bool only_extra_keywords = spec.keywords && std::none_of(kwargs.begin(), kwargs.end(), [&](const auto& e) {
                                     return index_of(e.first) < count;
                                   });
  if (only_extra_keywords) {
    // The common case of a filter map: it is handed on as it came.
    bound.keywords = std::move(kwargs);
  } else {
    for (auto& [key, value] : kwargs.entries()) {
      const std::size_t index = index_of(key);
      if (index < count) {
        if ((given >> index) & 1U)
          throw TypeError(fmt::format("{}() got multiple values for argument '{}'", spec.name, key));
        bound.params[index] = std::move(value);
        given |= std::uint64_t{1} << index;
      } else if (spec.keywords) {
        bound.keywords.append_unique(key, std::move(value));
      } else {
        throw TypeError(fmt::format("{}() got an unexpected keyword argument '{}'", spec.name, key));
      }
    }
  }

  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < count; ++i) {
    if ((given >> i) & 1U) continue;
    if (spec.params[i].default_value) {
      bound.params[i] = *spec.params[i].default_value;
    } else {
      missing.push_back(spec.params[i].name);
    }
  }
  if (!missing.empty()) {
    throw TypeError(fmt::format("{}() missing {} required positional argument{}: {}", spec.name, missing.size(),
                                missing.size() == 1 ? "" : "s", quoted_names(missing)));
  }
  return bound;
}

void check_signature(const MethodSpec& spec) {
  if (spec.params.size() > kMaxParams) throw std::logic_error(spec.name + " declares more than 64 parameters");
  std::set<std::string_view> names;
  bool seen_default = false;
  for (const auto& param : spec.params) {
    if (!names.insert(param.name).second)
      throw std::logic_error("Parameter '" + param.name + "' of " + spec.name + " declared twice");
    if (param.default_value) {
      seen_default = true;
    } else if (seen_default) {
      throw std::logic_error("Required parameter '" + param.name + "' of " + spec.name + " follows one with a default");
    }
  }
  for (const auto* extra : {&spec.varargs, &spec.keywords}) {
    if (*extra && !names.insert(**extra).second)
      throw std::logic_error("Parameter '" + **extra + "' of " + spec.name + " declared twice");
  }
}

}  // namespace vozarerid::backend::rpc
