/*
 * Runs a backend's operations by name and describes them to callers, both from one table of rows
 * per class. A call looks its name up in the table that the virtual operations() returns, binds
 * the values to the row's signature and passes them to the row's handler; the root's handlers call
 * back into the backend's methods. The interface description walks the offered rows, drops the
 * hidden ones, sorts the rest and turns each into a map. Later option changes are checked against
 * the current values, while those given to the constructor are written directly.
 */
#include "legacy/backend/backend.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/filter.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using types::List;
using types::Map;
using types::Value;

namespace {

// The documentation with the common indentation of its lines after the first removed, then the
// leading white space of the whole stripped.
std::string dedented_doc(std::string_view doc) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The `<=` gives text ending in a newline its last, empty line: for "a\n" the second round
  // starts at 2, which is the size, and adds an empty view.
  while (start <= doc.size()) {
    std::size_t end = doc.find('\n', start);
    if (end == std::string_view::npos) end = doc.size();
    lines.push_back(doc.substr(start, end - start));
    start = end + 1;
  }
  // npos stands for "no indentation found" and, as the largest value, gives way to the first real
  // one in std::min. Blank lines are passed over, so lines indented by 4 and 6 with an empty one
  // between them give 4.
  std::size_t indent = std::string_view::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t first = lines[i].find_first_not_of(" \t");
    if (first != std::string_view::npos) indent = std::min(indent, first);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i == 0) {
      const std::size_t first = line.find_first_not_of(" \t");
      line = first == std::string_view::npos ? std::string_view() : line.substr(first);
    } else {
      out += '\n';
      // A blank line can be shorter than the common indentation, and substr throws for a start
      // beyond the end, hence the inner std::min. When indent is still npos, the lines after the
      // first are all blank.
      line = indent == std::string_view::npos ? std::string_view() : line.substr(std::min(indent, line.size()));
    }
    out += line;
  }
  const std::size_t first = out.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : out.substr(first);
}

// One pass over the parameters fills the lists, so they share the declared order. Parameters a and
// b, with 5 as the default of b, and the keywords part kw give params "a", "*b", "**kw", args
// "self", "a", "b" and defaults 5.
Map interface_entry(const Operation& op) {
  const types::CallSignature& sig = op.signature;
  List params;
  List args{Value("self")};
  List defaults;
  Map annotations;
  for (const types::Param& param : sig.params) {
    params.emplace_back(param.default_value ? "*" + param.name : param.name);
    args.emplace_back(param.name);
    if (param.default_value) defaults.push_back(*param.default_value);
    if (!param.annotation.empty()) annotations.insert_or_assign(param.name, Value(param.annotation));
  }
  if (sig.varargs) params.emplace_back("*" + *sig.varargs);
  if (sig.keywords) params.emplace_back("**" + *sig.keywords);
  Map entry;
  entry.insert_or_assign("name", Value(sig.name));
  entry.insert_or_assign("params", Value(std::move(params)));
  entry.insert_or_assign("args", Value(std::move(args)));
  if (sig.varargs) entry.insert_or_assign("varargs", Value(*sig.varargs));
  if (sig.keywords) entry.insert_or_assign("keywords", Value(*sig.keywords));
  if (!defaults.empty()) entry.insert_or_assign("defaults", Value(std::move(defaults)));
  entry.insert_or_assign("deprecated", Value(op.deprecated));
  if (op.alternative_method) entry.insert_or_assign("alternative_method", Value(*op.alternative_method));
  // Emptiness is tested after dedenting, so documentation of nothing but white space leaves no
  // "doc" key.
  if (std::string doc = dedented_doc(op.doc); !doc.empty()) entry.insert_or_assign("doc", Value(std::move(doc)));
  entry.insert_or_assign("annotations", Value(std::move(annotations)));
  return entry;
}

// True when `value` may replace an option whose current value is `current`: the same kind, or a
// boolean where a whole number is expected.
bool option_type_fits(const Value& current, const Value& value) {
  // The kind the option holds now decides. Whole numbers are not widened: an option holding 0.5
  // refuses 2, and one holding null takes only null.
  if (current.is_int()) return value.is_int() || value.is_bool();
  if (current.is_bool()) return value.is_bool();
  if (current.is_double()) return value.is_double();
  if (current.is_string()) return value.is_string();
  if (current.is_list()) return value.is_list();
  if (current.is_map()) return value.is_map();
  if (current.is_bytes()) return value.is_bytes();
  return value.is_null();
}

// Python's names of the kinds, for the log message about a refused option value.
std::string_view type_name(const Value& value) {
  if (value.is_null()) return "NoneType";
  if (value.is_bool()) return "bool";
  if (value.is_int()) return "int";
  if (value.is_double()) return "float";
  if (value.is_string()) return "str";
  if (value.is_bytes()) return "bytes";
  if (value.is_list()) return "list";
  return "dict";
}

}  // namespace

// Takes the row by value and returns it marked, so that markers can be nested around a row inside
// a table's initializer list.
Operation no_export(Operation operation) {
  operation.no_export = true;
  return operation;
}

Operation deprecated(Operation operation, std::optional<std::string> alternative_method) {
  operation.deprecated = true;
  operation.alternative_method = std::move(alternative_method);
  return operation;
}

OperationTable::OperationTable(const OperationTable* parent, std::vector<Operation> own) {
  // The parent's rows are copied, so the new table does not depend on the parent's lifetime.
  if (parent != nullptr) rows_ = parent->rows_;
  for (Operation& op : own) {
    types::check_signature(op.signature);
    // The search covers the rows added so far as well as the parent's, so of two own rows with one
    // name the later stays, in the place of the earlier. Names are thus unique within a table.
    auto same = std::find_if(rows_.begin(), rows_.end(), [&](const Operation& row) { return row.name() == op.name(); });
    if (same != rows_.end()) {
      *same = std::move(op);
    } else {
      rows_.push_back(std::move(op));
    }
  }
}

// The pointer leads into the table's own rows and is valid only as long as the table lives.
const Operation* OperationTable::find(std::string_view name) const {
  for (const Operation& row : rows_) {
    if (row.name() == name) return &row;
  }
  return nullptr;
}

const Map& Backend::backend_option_defaults() {
  static const Map defaults;
  return defaults;
}

const OperationTable& Backend::backend_operations() {
  static const OperationTable table(
      nullptr,
      {
          {{"backend_setOptions", {{"options"}}},
           [](Backend& b, types::BoundValues& a) -> objects::ObjectValue {
             // a[0] exists whenever this runs: `options` has no default, so binding refuses a call
             // without it.
             b.backend_setOptions(a[0]);
             return Value();
           },
           "Changes the backend's options."},
          {{"backend_getOptions"},
           [](Backend& b, types::BoundValues&) -> objects::ObjectValue { return Value(b.backend_getOptions()); },
           "The backend's options."},
          {{"backend_getInterface"},
           [](Backend& b, types::BoundValues&) -> objects::ObjectValue { return Value(b.backend_getInterface()); },
           "The backend's public operations."},
          {{"backend_exit"},
           [](Backend& b, types::BoundValues&) -> objects::ObjectValue {
             // A virtual call: a subclass that overrides backend_exit() is reached through this
             // row and needs none of its own.
             b.backend_exit();
             return Value();
           },
           "Ends the use of the backend."},
      });
  return table;
}

// A virtual call in a constructor would not reach the subclass, so the defaults travel as an
// argument: the root's from here, a subclass's through the protected constructor.
Backend::Backend(const Map& options, BackendLinks links) : Backend(options, std::move(links), backend_option_defaults()) {}

Backend::Backend(const Map& options, BackendLinks links, const Map& option_defaults)
    : context_(links.context),
      options_(links.option_store_function
                   ? BackendOptions(option_defaults, std::move(links.option_store_function))
                   : BackendOptions(option_defaults, std::move(links.option_store))) {
  // Keys that differ only in case mean the same option; the one that comes later in the map's
  // order wins.
  for (const auto& [key, value] : options) {
    const std::string option = types::lower_text(key);
    if (option == "name") {
      name_ = types::forceString(value);
    } else if (option == "username") {
      username_ = types::forceString(value);
    } else if (option == "password") {
      password_ = types::forceString(value);
    } else if ((option == "option_store" || option == "optionstore") && value.is_map()) {
      // Goes straight to the options, without the name and type checks of backend_setOptions().
      for (const auto& [name, changed] : value.as_map()) options_.set(name, changed);
    }
  }
  // Calls into the context, which must therefore be fully constructed before it is passed here.
  if (context_ != nullptr) util::general_logger().info("Backend context was set to {}", context_->text());
}

Backend::~Backend() = default;

const OperationTable& Backend::operations() const { return backend_operations(); }

objects::ObjectValue Backend::call(std::string_view name, List positional, Map keywords) {
  // The underscore test comes before the lookup, so a table may hold such rows without offering
  // them to callers. The no_export marker is not tested: those rows can still be called by name.
  const Operation* op = name.starts_with("_") ? nullptr : operations().find(name);
  if (op == nullptr) throw exceptions::BackendMissingDataError(fmt::format("Invalid method '{}'", name));
  // Throws before the handler is reached, so no operation starts with values that do not fit its
  // signature.
  types::BoundValues bound = types::bind_arguments(op->signature, std::move(positional), std::move(keywords));
  return op->handler(*this, bound);
}

const Operation* Backend::find_operation(std::string_view name) const { return operations().find(name); }

std::vector<const Operation*> Backend::offered_operations() const {
  std::vector<const Operation*> out;
  out.reserve(operations().rows().size());
  // Points into the rows of the class's table, so nothing is copied and the list must not outlive
  // that table.
  for (const Operation& op : operations().rows()) out.push_back(&op);
  return out;
}

void Backend::backend_setOptions(const Value& options) {
  const Map changes = types::forceDict(options);
  // Each change stands alone: a skipped name or type does not undo or stop the others.
  for (const auto& [name, value] : changes) {
    if (!options_.contains(name)) continue;
    const Value& current = options_.get(name);
    if (!option_type_fits(current, value)) {
      util::general_logger().debug("Wrong type {} for option {}, expecting type {}", type_name(value), name,
                                   type_name(current));
      continue;
    }
    options_.set(name, value);
  }
}

List Backend::backend_getInterface() const { return describe_interface(*this); }

bool Backend::objectHashMatches(const Map& object_hash, const Map& filter) {
  return object_hash_matches(object_hash, filter);
}

std::string Backend::text() const {
  if (name_) return fmt::format("<{}(name='{}')>", class_name(), *name_);
  return fmt::format("<{}()>", class_name());
}

BackendScope::~BackendScope() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process,
  // even where the scope ends normally. The failure is logged instead.
  try {
    backend_.backend_exit();
  } catch (const std::exception& error) {
    util::general_logger().error("Failed to end the use of {}: {}", backend_.text(), error.what());
  }
}

List describe_interface(const Backend& backend) {
  std::vector<const Operation*> offered;
  // Asks the object rather than its class table, so a subclass that offers other operations has
  // them described too.
  for (const Operation* op : backend.offered_operations()) {
    if (op->no_export || op->name().starts_with("_")) continue;
    offered.push_back(op);
  }
  std::sort(offered.begin(), offered.end(), [](const Operation* a, const Operation* b) { return a->name() < b->name(); });
  auto& log = util::general_logger();
  List entries;
  entries.reserve(offered.size());
  for (const Operation* op : offered) {
    Map entry = interface_entry(*op);
    // Tested first, so that the parameter text is not built for each entry when tracing is off.
    if (log.is_enabled_for(logging::TRACE)) {
      log.trace("{} interface method: name {}, params {}", backend.class_name(), types::quote(op->name()),
                types::repr(*entry.find("params")));
    }
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

}  // namespace kelm::legacy::backend
