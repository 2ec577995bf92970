/*
 * Binds a call's positional values and keyword map to a declared parameter list, and checks the
 * declaration itself. The binder works on one set of values: positional ones settle first,
 * keywords then fill gaps or pass into the keyword map, and defaults come last. A 64-bit mask
 * carries between these stages which parameters are filled. The mask is only sound for signatures
 * that passed check_signature, so that check has to run before the first bind.
 */
#include "common/types/call_signature.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <stdexcept>

#include "common/exceptions/errors.hpp"

namespace kelm::types {

namespace {

// Equals the number of bits in the std::uint64_t mask of bind_arguments; raising it alone would
// make the shifts there undefined.
constexpr std::size_t kMaxParams = 64;

// Joins names for the error text: one gives 'a', two give 'a' and 'b', three give 'a', 'b', and
// 'c'.
std::string quoted_param_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

BoundValues bind_arguments(std::string_view name, const std::vector<Param>& params, bool takes_varargs,
                           bool takes_keywords, List args, Map kwargs) {
  using kelm::exceptions::TypeError;
  const std::size_t count = params.size();
  // Runs before anything is moved out of args, because the message still needs its size.
  if (args.size() > count && !takes_varargs) {
    throw TypeError(fmt::format("{}() takes {} positional argument{} but {} {} given", name, count,
                                count == 1 ? "" : "s", args.size(), args.size() == 1 ? "was" : "were"));
  }
  BoundValues bound;
  // Which parameters got a value; check_signature keeps the count within one word.
  std::uint64_t given = args.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << args.size()) - 1;
  if (args.size() > count) {
    // The surplus has to move out before the resize below destroys it. With two parameters and
    // five values, the last three land in varargs.
    bound.varargs.assign(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(count)),
                         std::make_move_iterator(args.end()));
    args.resize(count);
  }
  // The positional values become the parameter list itself.
  bound.params = std::move(args);
  // Grows the list when fewer values came than parameters, so every index below count can be
  // assigned; the placeholders are replaced by keywords or defaults, or the call fails.
  bound.params.resize(count);

  // Returns count when no parameter has that name, so callers test the result against count.
  const auto index_of = [&](std::string_view key) {
    std::size_t index = 0;
    while (index < count && params[index].name != key) ++index;
    return index;
  };
  const bool only_extra_keywords = takes_keywords && std::none_of(kwargs.begin(), kwargs.end(), [&](const auto& e) {
                                     return index_of(e.first) < count;
                                   });
  if (only_extra_keywords) {
    // The common case of a filter map: it is handed on as it came.
    bound.keywords = std::move(kwargs);
  } else {
    for (auto& [key, value] : kwargs.entries()) {
      const std::size_t index = index_of(key);
      if (index < count) {
        // Catches a parameter already filled by position. Bits above count may be set when surplus
        // values came, but index stays below count, so they are never read.
        if ((given >> index) & 1U) throw TypeError(fmt::format("{}() got multiple values for argument '{}'", name, key));
        bound.params[index] = std::move(value);
        given |= std::uint64_t{1} << index;
      } else if (takes_keywords) {
        bound.keywords.append_unique(key, std::move(value));
      } else {
        throw TypeError(fmt::format("{}() got an unexpected keyword argument '{}'", name, key));
      }
    }
  }

  // Collects every gap before failing, so one error names them all. For parameters a, b, c with
  // one positional value and keyword c, the mask is 101 in binary: only b is looked at, and it
  // takes its default or is reported.
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < count; ++i) {
    if ((given >> i) & 1U) continue;
    if (params[i].default_value) {
      bound.params[i] = *params[i].default_value;
    } else {
      missing.push_back(params[i].name);
    }
  }
  if (!missing.empty()) {
    throw TypeError(fmt::format("{}() missing {} required positional argument{}: {}", name, missing.size(),
                                missing.size() == 1 ? "" : "s", quoted_param_names(missing)));
  }
  return bound;
}

BoundValues bind_arguments(const CallSignature& signature, List args, Map kwargs) {
  return bind_arguments(signature.name, signature.params, signature.varargs.has_value(), signature.keywords.has_value(),
                        std::move(args), std::move(kwargs));
}

void check_signature(std::string_view name, const std::vector<Param>& params, const std::optional<std::string>& varargs,
                     const std::optional<std::string>& keywords) {
  const std::string owner(name);
  if (params.size() > kMaxParams) throw std::logic_error(owner + " declares more than 64 parameters");
  // Holds views into the caller's strings, which outlive this call. The varargs and keywords names
  // join the same set, so they may clash neither with a parameter nor with each other.
  std::set<std::string_view> names;
  bool seen_default = false;
  for (const auto& param : params) {
    if (!names.insert(param.name).second)
      throw std::logic_error("Parameter '" + param.name + "' of " + owner + " declared twice");
    if (param.default_value) {
      seen_default = true;
    } else if (seen_default) {
      throw std::logic_error("Required parameter '" + param.name + "' of " + owner + " follows one with a default");
    }
  }
  for (const auto* extra : {&varargs, &keywords}) {
    if (*extra && !names.insert(**extra).second)
      throw std::logic_error("Parameter '" + **extra + "' of " + owner + " declared twice");
  }
}

void check_signature(const CallSignature& signature) {
  check_signature(signature.name, signature.params, signature.varargs, signature.keywords);
}

}  // namespace kelm::types
