// Depots and add-ons of the administration interface.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/async/run_blocking.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/transport.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/admin/addon_install.hpp"
#include "server/admin/routes.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/objects/hosts/host_defaults.hpp"
#include "server/check/failed_addons.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"
#include "server/filetransfer/web/multipart_form.hpp"
#include "server/redis/client.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using application::Request;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rest::RestResult;

// The key is used twice: read_depots asks the backend for it and max_slots looks it up in the
// answer, so both have to use this same constant.
inline constexpr std::string_view kSlotConfig = "vozarerid.transfer.slots_kelmclientd_product_sync";
inline constexpr std::int64_t kDefaultMaxSlots = 1000;

kelm::logging::KELMLogger& depot_log() { return kelm::logging::get_logger("vozarerid.admin"); }

// The first value of the slot config per depot, as an integer; 1000 when none or no integer.
std::int64_t max_slots(const Value& values_of_depot) {
  // Anything but a map counts as having no value, including the null Value that read_depots passes
  // for a depot absent from the answer.
  const Value* values = values_of_depot.is_map() ? values_of_depot.as_map().find(kSlotConfig) : nullptr;
  if (values == nullptr || !values->is_list() || values->as_list().empty()) return kDefaultMaxSlots;
  const Value& first = values->as_list().front();
  // An integer is taken as it is; any other type goes through its text form below, so the string
  // "250" also works.
  if (first.is_int()) return first.as_int();
  try {
    // stoll stops at the first character that is no digit, so the consumed length has to match the
    // whole text. "250" uses 3 of 3 characters and gives 250; "250x" uses 3 of 4 and ends at the
    // warning. Text without digits or out of range makes stoll throw, which the empty handler
    // turns into the same warning and default.
    std::size_t used = 0;
    const std::string text = kelm::types::to_text(first);
    const std::int64_t number = std::stoll(text, &used);
    if (used == text.size()) return number;
  } catch (const std::exception&) {
  }
  depot_log().warning("Invalid value for config '{}': {}", kSlotConfig, kelm::types::repr(first));
  return kDefaultMaxSlots;
}

// The depot servers, their slot limits read from the configs.
std::vector<Map> read_depots(const backend::Backend& backend) {
  // Blocking backend call; depot_list therefore runs this function on the thread pool.
  const Value hosts = backend_call(backend, "host_getObjects", {}, Map{{"type", "KelmDepotserver"}});
  std::vector<Map> depots;
  List ids;
  for (const Value& host : hosts.as_list()) {
    const Map& fields = host.as_map();
    // Copies a field of the host, or gives null when the host lacks it, so that each depot map has
    // the same keys whatever the backend returned.
    const auto text = [&fields](std::string_view name) {
      const Value* value = fields.find(name);
      return value != nullptr ? *value : Value();
    };
    const Value* type = fields.find("type");
    // "configserver" is true only for a host whose type is exactly the string "KelmConfigserver";
    // a missing type or one that is no string gives false.
    depots.push_back(Map{{"id", text("id")},
                         {"configserver", type != nullptr && type->is_string() && type->as_string() == "KelmConfigserver"},
                         {"description", text("description")},
                         {"kelmHostKey", text("kelmHostKey")},
                         {"isMasterDepot", text("isMasterDepot")}});
    ids.push_back(text("id"));
  }
  // One call fetches the values for every collected id, instead of one call per depot. The answer
  // is looked up by depot id below.
  const Value values = backend_call(backend, "configState_getValues", {List{Value(std::string(kSlotConfig))}, ids, true});
  for (Map& depot : depots) {
    // The id must be a string here, as it also must be for the slot pattern and the sorting in
    // depot_list.
    const Value* of_depot = values.is_map() ? values.as_map().find(depot.at("id").as_string()) : nullptr;
    depot.insert_or_assign("max_product_sync_transfer_slots", max_slots(of_depot != nullptr ? *of_depot : Value()));
  }
  return depots;
}

// Joins two sources: the depots and their limits come from the backend on a pool thread, then the
// used slots are read from Redis, one depot after the other, in the coroutine itself.
asio::awaitable<List> depot_list(std::shared_ptr<const AdminSettings> settings, std::shared_ptr<backend::Backend> backend) {
  // The job holds its own shared pointer, so the backend stays alive until the pool has finished
  // with it.
  auto read = [backend] { return read_depots(*backend); };
  std::vector<Map> depots = co_await kelm::async::run_blocking(settings->pool, read);
  // Held slots of every type, counted inside Redis with one step of SCAN.
  static const redis::Script count_slots("return #redis.call('SCAN', 0, 'MATCH', ARGV[1], 'COUNT', 1000000)[2]");
  // One client serves the whole loop; each script call is awaited before the next begins.
  auto client = co_await settings->redis.async_client();
  for (Map& depot : depots) {
    // Named: g++ 12 miscompiles braced lists inside a co_await expression.
    std::vector<std::string> keys;
    // The pattern ends in ":*" right after the id, so "depot1" does not also match the slots of
    // "depot10".
    std::vector<std::string> args{settings->redis.key("slot:") + depot.at("id").as_string() + ":*"};
    // The script returns the length of the key list in the SCAN reply, which arrives as an integer
    // reply; the key names themselves are not sent back.
    const redis::Reply used = co_await client.run_script(count_slots, std::move(keys), std::move(args));
    depot.insert_or_assign("used_product_sync_transfer_slots", used.integer);
  }
  // Gives the answer a fixed order by id. It has to come before the loop below, which moves the
  // maps out of the vector.
  std::sort(depots.begin(), depots.end(),
            [](const Map& a, const Map& b) { return a.at("id").as_string() < b.at("id").as_string(); });
  List list;
  for (auto& depot : depots) list.emplace_back(std::move(depot));
  co_return list;
}

// Checks the input, then creates the depot through the backend. The calls block, so the route runs
// it on the thread pool.
void create_depot(const backend::Backend& backend, const Map& body) {
  const auto id = text_field(body, "id");
  if (!id) fail(422, "Depot ID missing");
  // The lookup comes before the creation, so an id that already belongs to any host is answered
  // with 422 and that host is left as it is.
  if (!backend_call(backend, "host_getIdents", {}, Map{{"id", *id}}).as_list().empty()) fail(422, "Depot already exists");
  // A missing or null "master" means a master depot; otherwise the truth value decides, so false
  // gives false.
  const Value* master = body.find("master");
  Map fields{{"type", "KelmDepotserver"},
             {"id", *id},
             {"description", text_field(body, "description").value_or("")},
             {"isMasterDepot", master == nullptr || master->is_null() ? true : master->truthy()}};
  // The plain map becomes a typed object because the URL filling works on the object; it is
  // serialized again for the backend call.
  kelm::objects::ObjectValue depot = kelm::objects::deserialize(Value(std::move(fields)));
  // Must run before the object is serialized, or the filled fields would not reach the backend.
  backend::rpc::auto_fill_depotserver_urls(*depot.object());
  (void)backend_call(backend, "host_createObjects", {kelm::objects::serialize(*depot.object())});
}

List addon_list(const AdminSettings& settings) {
  // The callback is optional; without one the list is empty rather than an error.
  std::vector<AddonFacts> addons = settings.addons ? settings.addons() : std::vector<AddonFacts>{};
  std::sort(addons.begin(), addons.end(), [](const AddonFacts& a, const AddonFacts& b) { return a.id < b.id; });
  List list;
  for (auto& addon : addons) {
    list.emplace_back(Map{{"id", addon.id},
                          {"name", addon.name},
                          {"version", addon.version},
                          {"install_path", addon.install_path},
                          {"path", addon.path}});
  }
  return list;
}

// Collects the file of the form field "addonfile"; anything else in the form is skipped.
class AddonFileForm : public filetransfer::FormHandler {
 public:
  // Decides for the whole part whether part_data keeps its bytes. found_ and is_file_ outlast the
  // part, since the route reads them once the form is finished; a second "addonfile" part would
  // append to the same bytes.
  void part_begin(filetransfer::FormPart part) override {
    current_ = part.name == "addonfile";
    if (!current_) return;
    found_ = true;
    is_file_ = part.filename.has_value();
  }
  void part_data(std::string_view data) override {
    if (!current_) return;
    // Checked before appending, so the buffer never grows past the limit; a file of exactly
    // kMaxAddonArchiveBytes is still accepted.
    if (bytes_.size() + data.size() > kMaxAddonArchiveBytes) fail(413, "Addon file too large");
    bytes_.append(data);
  }
  void part_end() override { current_ = false; }

  bool found() const { return found_; }
  bool is_file() const { return is_file_; }
  // Returns a mutable reference so that the install route can move the archive out instead of
  // copying it.
  std::string& bytes() { return bytes_; }

 private:
  // True only between the begin and the end of an "addonfile" part.
  bool current_ = false;
  bool found_ = false;
  // Whether the part carried a filename; a plain text field of the same name does not, and the
  // route refuses it.
  bool is_file_ = false;
  std::string bytes_;
};

}  // namespace

void add_depot_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings,
                      const AdminBackends& backends) {
  const auto unprotected = backends.unprotected;
  add.rest("/depots", {"GET"}, "get_depot_list",
           [settings, unprotected](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             co_return Value(co_await depot_list(settings, unprotected));
           });
  add.rest("/depot-create", {"POST"}, "create_depot",
           [settings, unprotected](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             // The body is parsed before the job is made, and the job owns the result, so the pool
             // thread does not touch the request.
             auto create = [unprotected, body = json_body_map(request)] { create_depot(*unprotected, body); };
             co_await kelm::async::run_blocking(settings->pool, create);
             co_return Value("ok");
           });
  add.rest("/addons", {"GET"}, "get_addon_list", [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
    co_return Value(addon_list(*settings));
  });
  add.rest("/addons/failed", {"GET"}, "get_failed_addons",
           [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto read = [settings] { return check::get_failed_addons(settings->redis); };
             co_return Value(co_await kelm::async::run_blocking(settings->pool, read));
           });
  add.rest(
      "/addons/install", {"POST"}, "install_addon",
      [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
        // A missing header is treated like an empty one; when no boundary comes out of it, the
        // request is refused before the body is read.
        const auto content_type = request.headers.get("Content-Type");
        const auto boundary = filetransfer::form_boundary(content_type.value_or(""));
        if (!boundary) fail(500, "Invalid addon", "The request is no multipart form");
        AddonFileForm form;
        filetransfer::MultipartFormReader reader(*boundary);
        // The whole body is already in memory and is fed in one call. The checks on the form
        // follow finish(), when its parts have been delivered.
        reader.feed(request.body, form);
        reader.finish();
        if (!form.found()) fail(500, "Invalid addon", "The form has no field 'addonfile'");
        if (!form.is_file()) fail(500, "Invalid addon");
        // Moves the archive into the job, so the form's buffer must not be used after this line.
        auto install = [settings, bytes = std::move(form.bytes())] {
          const std::vector<std::string> dirs = settings->config.get_string_list("addon_dirs");
          const std::string target = kelm::utils::fixed_path(config::VAR_ADDON_DIR);
          // The configuration may name the directory either by the constant or by the path that
          // fixed_path makes of it; either spelling counts.
          const bool configured = std::any_of(dirs.begin(), dirs.end(), [&target](const std::string& dir) {
            return dir == config::VAR_ADDON_DIR || dir == target;
          });
          // Thrown before the archive is unpacked, so nothing is written when addon_dirs does not
          // name the target.
          if (!configured) throw std::runtime_error("Addon dir configuration error");
          install_addon_archive(bytes, target, settings->addon_code_entry);
        };
        co_await kelm::async::run_blocking(settings->pool, install);
        // Reached only when the installation did not throw. The callback is optional and its
        // result is ignored.
        if (settings->reload_manager) (void)settings->reload_manager();
        co_return Value("Addon installed");
      },
      500);
}

}  // namespace vozarerid::admin
