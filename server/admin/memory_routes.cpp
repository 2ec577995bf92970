// The memory diagnostics below "/admin/memory". The process has no object heap to walk: the
// figures come from the kernel ("/proc/self/status"), from the allocator (mallinfo2, summed over
// all heaps of the process), from the allocation tracer (common/utils/allocation_trace.hpp) and
// from the live instances of the tracked classes (common/utils/tracked.hpp), whose instance
// numbers are the object ids. What these cannot know (the referrers of an object) is answered
// with status 501.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "common/utils/allocation_trace.hpp"
#include "common/utils/msgpack.hpp"
#include "server/admin/routes.hpp"
#include "server/config/config.hpp"
#include "server/redis/client.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
using application::Request;
using application::Responder;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Summaries kept per node in Redis; older ones are trimmed away with each new one.
inline constexpr std::int64_t kMaxSummaries = 10;

kelm::logging::KELMLogger& memory_log() { return kelm::logging::get_logger("vozarerid.admin.memory"); }

// Wall clock time in seconds since the epoch, with fractions; the summaries cut it to whole
// seconds.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Resident memory in bytes (VmRSS).
std::int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the value in kB. For "VmRSS:     5120 kB" the text after the 6 characters
    // of the label is parsed; stoll skips the blanks and stops before the unit, giving 5120 * 1024
    // = 5242880 bytes.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  // Also the result when the file cannot be opened, as the loop then reads no line.
  return 0;
}

// One row of a summary or an allocation statistic: a source with its bytes and blocks.
struct SourceRow {
  // Sources are matched between two snapshots by this name.
  std::string name;
  // In the change rows of allocation_snapshot the count and the size may be negative.
  std::int64_t count = 0;
  std::int64_t size = 0;
};

// The rows of the process now: the allocator's heaps (mallinfo2 sums every heap), then each
// tracked class with live instances; largest first.
std::vector<SourceRow> current_rows(const AdminSettings& settings) {
  std::vector<SourceRow> rows;
  const struct mallinfo2 info = ::mallinfo2();
  rows.push_back({"malloc heap (in use)", static_cast<std::int64_t>(info.ordblks), static_cast<std::int64_t>(info.uordblks)});
  rows.push_back({"malloc heap (mmapped)", static_cast<std::int64_t>(info.hblks), static_cast<std::int64_t>(info.hblkhd)});
  for (const kelm::utils::TrackedClass* tracked : settings.trackable_classes) {
    // Read once, so the count and the size of the row agree even while other threads create or
    // destroy instances.
    const std::int64_t live = tracked->live.load();
    if (live <= 0) continue;
    // The size is the count times the fixed size of the class: 3 instances of 64 bytes give 192.
    // Memory that the instances own elsewhere is not in this row.
    rows.push_back({fmt::format("{}.{}", tracked->module, tracked->name), live,
                    live * static_cast<std::int64_t>(tracked->size)});
  }
  // Stable, so rows of equal size keep the order in which they were added, the heap rows first.
  std::stable_sort(rows.begin(), rows.end(), [](const SourceRow& a, const SourceRow& b) { return a.size > b.size; });
  return rows;
}

// The state of the tracked classes at one moment. An entry belongs to the class at the same index
// in ClassTracker::classes, so a snapshot taken before a class was added is shorter than that
// list.
struct ClassSnapshot {
  Value description;
  double time = 0;
  // Per tracked class (in tracking order): tracked instances alive and their bytes.
  std::vector<std::pair<std::int64_t, std::int64_t>> classes;
};

// The classes are only appended while the tracker exists, which keeps the indexes of older
// snapshots valid. The pointers are not owned; they come from the settings.
struct ClassTracker {
  std::vector<kelm::utils::TrackedClass*> classes;
  std::vector<ClassSnapshot> snapshots;
};

// The diagnostics state of this worker; one request at a time uses it.
struct MemoryState {
  // Guards the members below. The helpers that take a MemoryState do not lock, so the route has to
  // hold the mutex while calling them.
  std::mutex mutex;
  bool summary_tracker = false;
  // Empty until the first class snapshot or summary request, and again after the DELETE route.
  std::optional<ClassTracker> class_tracker;
  // The rows of the latest allocation snapshot, which the next one is compared with; empty until
  // the first request.
  std::optional<std::vector<SourceRow>> previous_allocations;
  // Set once, together with the first allocation rows, and kept as the base of
  // "memory_info_rss_diff_start".
  std::int64_t start_rss = 0;
  // Zero before the first allocation snapshot, so that snapshot reports the whole RSS as its
  // difference to the previous one.
  std::int64_t previous_rss = 0;
  // The last object snapshot, the RSS when it was taken, and the object tracker's mark: instance
  // numbers below it were reported (none before the tracker's first query).
  std::optional<Map> last_object_snapshot;
  std::int64_t last_object_rss = 0;
  std::optional<std::uint64_t> objects_reported_below;
};

// Forms "module.name", which is the key of a type in "new_ids" and the name shown in messages.
std::string object_type(const kelm::utils::TrackedClass& tracked) {
  return fmt::format("{}.{}", tracked.module, tracked.name);
}

// The tracked class with a live instance of the id; none when no live instance has it.
const kelm::utils::TrackedClass* live_object(const AdminSettings& settings, std::int64_t id) {
  // Has to come before the cast below, which would turn -1 into a huge unsigned number.
  if (id <= 0) return nullptr;
  for (const kelm::utils::TrackedClass* tracked : settings.trackable_classes) {
    if (tracked->is_live(static_cast<std::uint64_t>(id))) return tracked;
  }
  return nullptr;
}

// A new object snapshot: the tracked instances made since the tracker's previous query, by type,
// most new instances first; the tracker's first query (at the second snapshot) reports every
// live instance.
Map object_snapshot(const AdminSettings& settings, MemoryState& state, std::int64_t max_types, std::int64_t max_objects) {
  // Measured before the snapshot is built, so the memory it needs itself is not in the figure.
  const std::int64_t rss = resident_bytes();
  // The first snapshot has nothing to compare with: its difference is the whole RSS and "new_ids"
  // stays empty.
  Map data{{"time", now_seconds()},
           {"memory_info_rss", rss},
           {"memory_info_rss_diff", rss - (state.last_object_snapshot ? state.last_object_rss : 0)},
           {"new_ids", Map{}}};
  // The mark moves from the second snapshot on. If the next number is 120 at the second snapshot,
  // the live instances below 120 are reported and 120 is stored; if it is 150 at the third, those
  // from 120 to 149 are reported.
  if (state.last_object_snapshot) {
    const std::uint64_t from = state.objects_reported_below.value_or(0);
    // Read before the classes are walked. Instances made during the walk get this number or a
    // higher one, are filtered out below, and are left for the next snapshot instead of being
    // reported twice.
    const std::uint64_t below = kelm::utils::next_tracked_number().load();
    state.objects_reported_below = below;
    std::vector<std::pair<const kelm::utils::TrackedClass*, std::vector<std::uint64_t>>> types;
    for (const kelm::utils::TrackedClass* tracked : settings.trackable_classes) {
      std::vector<std::uint64_t> ids = tracked->live_since(from);
      std::erase_if(ids, [below](std::uint64_t id) { return id >= below; });
      // Types without new instances are left out, so they do not use up the max_types limit.
      if (!ids.empty()) types.emplace_back(tracked, std::move(ids));
    }
    std::stable_sort(types.begin(), types.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    Map new_ids;
    // The limits only cut the output. The mark has already moved past every number, so what is cut
    // here does not appear as new in a later snapshot. A limit of zero or less gives no types.
    for (const auto& [tracked, ids] : types) {
      if (static_cast<std::int64_t>(new_ids.size()) >= max_types) break;
      const std::string type = object_type(*tracked);
      memory_log().debug("obj_type: {}", type);
      Map objects;
      // Only the listed objects are limited: with 80 ids and a limit of 50, "objects" has 50
      // entries while "count" below is still 80.
      for (std::size_t i = 0; i < ids.size() && static_cast<std::int64_t>(i) < max_objects; ++i) {
        // The key is the instance number in decimal; object_snapshot_update parses it back to ask
        // whether the instance still lives.
        objects.insert_or_assign(std::to_string(ids[i]),
                                 Map{{"size", static_cast<std::int64_t>(tracked->size)},
                                     {"repr", fmt::format("<{} object #{}>", type, ids[i])}});
      }
      new_ids.insert_or_assign(type, Map{{"count", static_cast<std::int64_t>(ids.size())}, {"objects", std::move(objects)}});
    }
    data["new_ids"] = std::move(new_ids);
  }
  // A copy is kept, because object_snapshot_update later edits the stored snapshot in place.
  state.last_object_snapshot = data;
  state.last_object_rss = rss;
  return data;
}

// The last object snapshot without the objects that no longer live; types stay.
Map object_snapshot_update(const AdminSettings& settings, MemoryState& state) {
  // Without a stored snapshot the first one is made here, with the same limits that the snapshot
  // route uses by default.
  if (!state.last_object_snapshot) return object_snapshot(settings, state, 25, 50);
  // Works on the stored snapshot itself, so an object removed now is also missing from the next
  // update. The time and RSS figures stay those of the snapshot.
  for (auto& [type, entry] : state.last_object_snapshot->at("new_ids").as_map().entries()) {
    Map& fields = entry.as_map();
    Map& objects = fields.at("objects").as_map();
    // The dead ids are collected first and erased afterwards, so the map is not changed while it
    // is being iterated.
    std::vector<std::string> gone;
    for (const auto& [id, object] : objects.entries()) {
      if (live_object(settings, std::stoll(id)) == nullptr) gone.push_back(id);
    }
    for (const std::string& id : gone) {
      memory_log().info("Removing id: {}", id);
      objects.erase(id);
      // The count falls by one per removed entry: 80 with 2 listed objects gone becomes 78.
      // Instances that the limit kept out of the list are not checked, so their end does not lower
      // it.
      fields["count"] = fields.at("count").as_int() - 1;
    }
  }
  return *state.last_object_snapshot;
}

// Wraps the data of a successful answer; not_known builds the same three keys for its failure.
Map answer_map(Value data) { return Map{{"status", 200}, {"error", Value()}, {"data", std::move(data)}}; }

application::Response json_response(int status, const Map& body) {
  application::Response response{status, {}, kelm::types::json_encode(Value(body))};
  response.headers.set("Content-Type", "application/json");
  return response;
}

// An answer for figures this process cannot supply: the body repeats the status 501 and carries
// null data.
application::Response not_known(std::string what) {
  return json_response(501, Map{{"status", 501}, {"error", std::move(what)}, {"data", Value()}});
}

// An integer query parameter; a value that is no integer fails the request validation (422).
std::int64_t int_param(const Request& request, std::string_view name, std::optional<std::int64_t> fallback) {
  // An absent parameter takes the fallback; passing no fallback makes the parameter mandatory.
  const auto text = query_value(request, name);
  if (!text) {
    if (!fallback) throw rest::RequestValidationError(fmt::format("query parameter '{}' is required", name));
    return *fallback;
  }
  // The number has to fill the whole text: "25" uses 2 of 2 characters and is returned, "25x" uses
  // 2 of 3 and is refused. Empty text and values beyond 64 bits make stoll throw, which leads to
  // the same validation error at the end.
  std::size_t used = 0;
  try {
    const std::int64_t value = std::stoll(*text, &used);
    if (used == text->size()) return value;
  } catch (const std::exception&) {
  }
  throw rest::RequestValidationError(fmt::format("query parameter '{}' must be an integer", name));
}

std::string stat_line(const SourceRow& row) {
  // A source without blocks, as in the rows for vanished sources, gets the average 0 instead of a
  // division by zero.
  const double average = row.count > 0 ? static_cast<double>(row.size) / static_cast<double>(row.count) : 0;
  return fmt::format("{}: size={}, count={}, average={}", row.name, convert_bytes(static_cast<double>(row.size)),
                     row.count, convert_bytes(average));
}

// The traced blocks alive now, per source, largest first.
std::vector<SourceRow> allocation_rows() {
  // The rows keep the order of the tracer's snapshot and are not sorted here; allocation_snapshot
  // relies on that order when it takes the first rows for "start".
  std::vector<SourceRow> rows;
  for (auto& statistic : kelm::utils::allocation_trace::snapshot()) {
    rows.push_back({std::move(statistic.source), statistic.count, statistic.size});
  }
  return rows;
}

// Compares the traced blocks with those of the previous call and then makes the current rows the
// new base. The caller must hold the state's mutex.
Map allocation_snapshot(MemoryState& state, std::int64_t num_stats) {
  const std::int64_t rss = resident_bytes();
  // The tracer has to run before allocation_rows is called below; the first request starts it if
  // nothing else did.
  if (!kelm::utils::allocation_trace::running()) kelm::utils::allocation_trace::start();
  // On the first call the base is taken immediately before the current rows, so the differences
  // show only what changed between the two.
  if (!state.previous_allocations) {
    state.previous_allocations = allocation_rows();
    state.start_rss = rss;
  }
  const std::vector<SourceRow> current = allocation_rows();
  // Indexed by source name for the comparison. Entries are erased as they are matched, which
  // leaves the vanished sources for the second loop.
  std::map<std::string, SourceRow> previous;
  for (const auto& row : *state.previous_allocations) previous[row.name] = row;
  std::vector<std::pair<SourceRow, SourceRow>> differences;  // current, change
  std::int64_t start_size = 0;
  std::int64_t prev_size = 0;
  for (const auto& row : current) {
    start_size += row.size;
    const auto before = previous.find(row.name);
    // A source unknown to the previous snapshot is compared with zeros, so its whole size counts
    // as growth.
    const SourceRow old = before != previous.end() ? before->second : SourceRow{};
    // A source that went from 1000 bytes in 10 blocks to 1500 bytes in 12 gets the change +500 and
    // +2.
    differences.push_back({row, SourceRow{row.name, row.count - old.count, row.size - old.size}});
    prev_size += row.size - old.size;
    if (before != previous.end()) previous.erase(before);
  }
  // Sources whose blocks are all gone since the previous snapshot.
  for (const auto& [name, old] : previous) {
    // A source that had 300 bytes in 3 blocks appears as 0 bytes now with the change -300 and -3,
    // so shrinking to nothing is visible too.
    differences.push_back({SourceRow{name, 0, 0}, SourceRow{name, -old.count, -old.size}});
    prev_size -= old.size;
  }
  // Ordered by the amount of change regardless of its sign: -800 comes before +500.
  std::stable_sort(differences.begin(), differences.end(), [](const auto& a, const auto& b) {
    return std::llabs(a.second.size) > std::llabs(b.second.size);
  });
  // A negative num_stats becomes 0 and gives empty lists; cast directly it would become a huge
  // limit. The totals above are not affected by the limit.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(num_stats, 0));
  List start_lines;
  for (std::size_t i = 0; i < current.size() && i < limit; ++i) start_lines.emplace_back(stat_line(current[i]));
  List prev_lines;
  for (std::size_t i = 0; i < differences.size() && i < limit; ++i) {
    const auto& [row, change] = differences[i];
    // The "+" in the format prints the sign of growth as well, so a change reads as (+500) or
    // (-300).
    prev_lines.emplace_back(fmt::format("{} ({:+}), count={} ({:+})", stat_line(row), change.size, row.count, change.count));
  }
  Map data{{"time", now_seconds()},
           {"memory_info_rss", rss},
           {"memory_info_rss_diff_prev", rss - state.previous_rss},
           {"memory_info_rss_diff_start", rss - state.start_rss},
           {"start", Map{{"size", start_size}, {"stats", std::move(start_lines)}}},
           {"prev", Map{{"size", prev_size}, {"stats", std::move(prev_lines)}}}};
  // Replaced only after the comparison is finished, since the differences above need the old rows.
  state.previous_allocations = current;
  state.previous_rss = rss;
  return data;
}

// Saving, deleting and comparing summaries all go through this key. It contains the node name, so
// each node has its own list, which processes with the same node name share.
std::string summary_key(const AdminSettings& settings) {
  return settings.redis.key("stats:memory:summary:") + settings.config.get_string("node_name");
}

// A stored summary's rows by type name.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> summary_rows(const std::string& stored) {
  const Value decoded = kelm::utils::msgpack_decode(stored);
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> rows;
  // Throws when the stored entry lacks the "memory_summary" key.
  for (const Value& row : decoded.as_map().at("memory_summary").as_list()) {
    const List& fields = row.as_list();
    // The fields are name, count and size, in the order in which the POST route for "/snapshot"
    // writes them.
    rows[kelm::types::to_text(fields.at(0))] = {fields.at(1).as_int(), fields.at(2).as_int()};
  }
  return rows;
}

// Builds the answer and a text table for the log in one pass, reading each snapshot's entries by
// the index of the class.
Value class_summary(ClassTracker& tracker) {
  List summary;
  // Pads the title with dashes to the 79 characters of the closing line.
  std::string log = fmt::format("{:-<79}\n", "---- SUMMARY ");
  for (const auto& snapshot : tracker.snapshots) {
    log += fmt::format("{:<35} {:>11} {:>12} {:>12}\n",
                       snapshot.description.is_null() ? std::string() : kelm::types::to_text(snapshot.description),
                       "active", "sum", "average");
    List classes;
    for (std::size_t i = 0; i < tracker.classes.size(); ++i) {
      // A class added after this snapshot has no entry in it and is shown with zeros: if the
      // second class joins at the third snapshot, the first two hold one entry each and index 1
      // falls back to 0.
      const auto [active, sum] = i < snapshot.classes.size() ? snapshot.classes[i] : std::pair<std::int64_t, std::int64_t>{0, 0};
      const std::string sum_text = convert_bytes(static_cast<double>(sum));
      // With no active instance the average is 0, which avoids dividing by zero.
      const std::string avg_text = convert_bytes(active > 0 ? static_cast<double>(sum) / static_cast<double>(active) : 0);
      log += fmt::format("  {:<33} {:>11} {:>12} {:>12}\n", tracker.classes[i]->name, active, sum_text, avg_text);
      classes.emplace_back(Map{{"class", std::string(tracker.classes[i]->name)},
                               {"active", active},
                               {"sum", sum_text},
                               {"avg", avg_text}});
    }
    summary.emplace_back(Map{{"description", snapshot.description}, {"classes", std::move(classes)}});
  }
  log += std::string(79, '-');
  // Written as one message, so that lines from other requests cannot split the table.
  memory_log().essential("{}", log);
  return summary;
}

}  // namespace

void add_memory_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings) {
  // One state shared by the handlers below. Each that needs it holds the shared pointer, so it
  // outlives this function and keeps its content between requests.
  auto state = std::make_shared<MemoryState>();
  add.endpoint("/allocation-snapshot-new", {"GET"}, "memory_allocation_snapshot_new",
               [state](Request& request, Responder& responder) -> asio::awaitable<void> {
                 // Parsed before the lock is taken, so a bad parameter is refused without starting
                 // the tracer or changing the state.
                 const std::int64_t num_stats = int_param(request, "num_stats", 25);
                 Map data;
                 {
                   // The block ends before the co_await below. A lock held across it would block
                   // other requests during the send, and the coroutine might resume on a thread
                   // other than the one that locked the mutex.
                   const std::lock_guard lock(state->mutex);
                   data = allocation_snapshot(*state, num_stats);
                 }
                 application::Response answer = json_response(200, answer_map(std::move(data)));
                 co_await responder.send(std::move(answer));
               });
  add.endpoint("/object-snapshot-new", {"GET"}, "memory_object_snapshot_new",
               [settings, state](Request& request, Responder& responder) -> asio::awaitable<void> {
                 const std::int64_t max_types = int_param(request, "max_obj_types", 25);
                 const std::int64_t max_objects = int_param(request, "max_obj", 50);
                 Map data;
                 {
                   const std::lock_guard lock(state->mutex);
                   // The mark for new instances belongs to the worker and not to the caller, so a
                   // query by one client also decides what the next client sees as new.
                   data = object_snapshot(*settings, *state, max_types, max_objects);
                 }
                 application::Response answer = json_response(200, answer_map(std::move(data)));
                 co_await responder.send(std::move(answer));
               });
  add.endpoint("/object-snapshot-update", {"GET"}, "memory_object_snapshot_update",
               [settings, state](Request&, Responder& responder) -> asio::awaitable<void> {
                 Map data;
                 {
                   const std::lock_guard lock(state->mutex);
                   data = object_snapshot_update(*settings, *state);
                 }
                 application::Response answer = json_response(200, answer_map(std::move(data)));
                 co_await responder.send(std::move(answer));
               });
  add.endpoint("/object-show-backrefs", {"GET"}, "memory_object_show_backrefs",
               [settings](Request& request, Responder& responder) -> asio::awaitable<void> {
                 const std::int64_t id = int_param(request, "obj_id", std::nullopt);
                 const std::string format = query_value(request, "output_format").value_or("png");
                 // The format is checked first, so an invalid one is an error even for an id that
                 // does not exist.
                 if (format != "png" && format != "dot") throw std::runtime_error(fmt::format("Invalid output format '{}'", format));
                 // Ids are instance numbers of tracked classes, never addresses.
                 if (const kelm::utils::TrackedClass* tracked = live_object(*settings, id)) {
                   // A live object gets 501, because it exists but its referrers cannot be told;
                   // an id without a live instance goes on to the 404 below.
                   application::Response answer = not_known(fmt::format(
                       "The referrers of {} object {} are not known to this server: it keeps no graph of references",
                       object_type(*tracked), id));
                   co_await responder.send(std::move(answer));
                   co_return;
                 }
                 // This answer is plain text and not the JSON wrapper of the other routes.
                 std::string body = fmt::format("Object at address {} not found", id);
                 application::Response response{404, {}, std::move(body)};
                 response.headers.set("Content-Type", "text/plain");
                 response.headers.set("Content-Length", std::to_string(response.body.size()));
                 co_await responder.send(std::move(response));
               });
  add.endpoint("/snapshot", {"POST"}, "memory_info", [settings, state](Request&, Responder& responder) -> asio::awaitable<void> {
    std::vector<SourceRow> rows;
    {
      const std::lock_guard lock(state->mutex);
      state->summary_tracker = true;
      // Collected once and used twice: with raw numbers for Redis, so that a later diff can
      // calculate with them, and with readable sizes for the answer.
      rows = current_rows(*settings);
    }
    List stored_rows;
    // summary_rows reads these fields by position, so their order must change in both places
    // together.
    for (const auto& row : rows) stored_rows.emplace_back(List{Value(row.name), Value(row.count), Value(row.size)});
    const auto timestamp = static_cast<std::int64_t>(now_seconds());
    const std::string entry =
        kelm::utils::msgpack_encode(Value(Map{{"memory_summary", std::move(stored_rows)}, {"timestamp", timestamp}}));
    auto client = co_await settings->redis.async_client();
    // Push and trim go into one transaction, so other clients do not see the list between the two.
    auto transaction = client.pipeline(true);
    const std::string key = summary_key(*settings);
    transaction.command("LPUSH", key, entry);
    // LPUSH puts the new entry at index 0, and LTRIM includes both ends, so 0 to 9 keeps the ten
    // newest summaries.
    transaction.command("LTRIM", key, 0, kMaxSummaries - 1);
    const std::vector<redis::Reply> result = co_await transaction.execute();
    memory_log().debug("redis lpush memory summary: {}", result.size());
    std::int64_t count = 0;
    std::int64_t total = 0;
    std::int64_t objects = 0;
    List shown;
    for (const auto& row : rows) {
      count += row.count;
      total += row.size;
      shown.emplace_back(List{Value(row.name), Value(row.count), Value(convert_bytes(static_cast<double>(row.size)))});
    }
    // Counts the live tracked instances. "objs_size" below is this count times the size of a
    // pointer, 8000 bytes for 1000 instances with 8-byte pointers, and not the size of the
    // instances.
    for (const kelm::utils::TrackedClass* tracked : settings->trackable_classes) objects += std::max<std::int64_t>(tracked->live.load(), 0);
    Map data{{"objs_size", convert_bytes(static_cast<double>(objects) * sizeof(void*))},
             {"count", count},
             {"total_size", convert_bytes(static_cast<double>(total))},
             {"memory_summary", std::move(shown)}};
    application::Response answer = json_response(200, answer_map(std::move(data)));
    co_await responder.send(std::move(answer));
  });
  add.endpoint("/snapshot", {"DELETE"}, "delte_memory_snapshot",
               [settings, state](Request&, Responder& responder) -> asio::awaitable<void> {
                 auto client = co_await settings->redis.async_client();
                 (void)co_await client.command("DEL", summary_key(*settings));
                 {
                   const std::lock_guard lock(state->mutex);
                   state->summary_tracker = false;
                 }
                 application::Response answer = json_response(200, answer_map(Map{{"msg", "Deleted all memory snapshots."}}));
                 co_await responder.send(std::move(answer));
               });
  add.endpoint("/diff", {"GET"}, "get_memory_diff", [settings, state](Request& request, Responder& responder) -> asio::awaitable<void> {
    // By default the oldest stored summary is compared with the newest.
    const std::int64_t first = int_param(request, "snapshot1", 1);
    const std::int64_t second = int_param(request, "snapshot2", -1);
    {
      const std::lock_guard lock(state->mutex);
      state->summary_tracker = true;
    }
    auto client = co_await settings->redis.async_client();
    const std::string key = summary_key(*settings);
    const std::int64_t length = (co_await client.command("LLEN", key)).integer;
    // Snapshots are numbered from 1 for the oldest, and negative numbers count back from the
    // newest, while the Redis list has the newest at index 0. With 5 entries, 1 gives index 4, 5
    // gives 0, -1 gives 0 and -5 gives 4. The number 0 gives 5, which is past the end.
    const auto index = [length](std::int64_t s) { return s < 0 ? -s - 1 : length - s; };
    const redis::Reply a = co_await client.command("LINDEX", key, index(first));
    const redis::Reply b = co_await client.command("LINDEX", key, index(second));
    // The replies alone do not suffice, because LINDEX accepts negative indexes and counts them
    // from the tail. With 5 entries, snapshot 6 gives index -1, for which Redis would return the
    // oldest entry; the range check refuses it.
    if (!a.is_string() || !b.is_string() || index(first) < 0 || index(second) < 0 || index(first) >= length ||
        index(second) >= length) {
      throw std::runtime_error("Memory snapshot not found");
    }
    const auto rows_a = summary_rows(a.str);
    const auto rows_b = summary_rows(b.str);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> diff;
    // Starts from the second summary and subtracts the first: 10 blocks of 1000 bytes in total
    // against 12 of 1500 gives 2 and 500. A name found only in the first is created with zeros by
    // the subscript and ends up negative.
    for (const auto& [name, row] : rows_b) diff[name] = row;
    for (const auto& [name, row] : rows_a) {
      diff[name].first -= row.first;
      diff[name].second -= row.second;
    }
    std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> rows(diff.begin(), diff.end());
    // Ordered by the signed size, so the largest growth comes first and shrinking rows come last,
    // unlike the allocation snapshot, which ignores the sign.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.second.second > y.second.second; });
    std::int64_t count = 0;
    std::int64_t total = 0;
    List shown;
    for (const auto& [name, row] : rows) {
      count += row.first;
      total += row.second;
      shown.emplace_back(List{Value(name), Value(row.first), Value(convert_bytes(static_cast<double>(row.second)))});
    }
    application::Response answer = json_response(
        200, answer_map(Map{{"count", count}, {"total_size", convert_bytes(static_cast<double>(total))}, {"memory_diff", std::move(shown)}}));
    co_await responder.send(std::move(answer));
  });
  add.endpoint("/classtracker", {"POST"}, "classtracker_snapshot",
               [settings, state](Request& request, Responder& responder) -> asio::awaitable<void> {
                 const Map body = json_body_map(request);
                 const std::string class_name = text_field(body, "class").value_or("");
                 const std::string module = text_field(body, "module").value_or("");
                 const Value* given_description = body.find("description");
                 const Value description = given_description != nullptr ? *given_description : Value();
                 // Module and name must both match, and only classes listed in the settings can be
                 // found.
                 const auto found = std::find_if(settings->trackable_classes.begin(), settings->trackable_classes.end(),
                                                 [&](const kelm::utils::TrackedClass* tracked) {
                                                   return tracked->module == module && tracked->name == class_name;
                                                 });
                 // Thrown before the lock, so a request for an unknown class neither creates a
                 // tracker nor adds a snapshot.
                 if (found == settings->trackable_classes.end()) {
                   throw std::runtime_error(fmt::format("Class '{}' of module '{}' cannot be tracked", class_name, module));
                 }
                 memory_log().debug("class: {}, module: {}, description: {}", class_name, module,
                                    kelm::types::to_text(description));
                 {
                   const std::lock_guard lock(state->mutex);
                   if (!state->class_tracker) state->class_tracker.emplace();
                   ClassTracker& tracker = *state->class_tracker;
                   // A class that is already tracked is not started again, but the request still
                   // takes a snapshot. A new class is added before the snapshot is built, so it
                   // has an entry in it.
                   if (std::find(tracker.classes.begin(), tracker.classes.end(), *found) == tracker.classes.end()) {
                     tracker.classes.push_back(*found);
                     (*found)->start_tracking();
                   }
                   ClassSnapshot snapshot{description, now_seconds(), {}};
                   // The snapshot covers each class tracked so far and not just the requested one,
                   // in the order of the list that class_summary uses to match them.
                   for (const auto* tracked : tracker.classes) {
                     // Counts the instances known to the tracking, unlike current_rows, which uses
                     // the count of all live ones.
                     const std::int64_t active = std::max<std::int64_t>(tracked->tracked_live(), 0);
                     snapshot.classes.emplace_back(active, active * static_cast<std::int64_t>(tracked->size));
                   }
                   tracker.snapshots.push_back(std::move(snapshot));
                 }
                 application::Response answer = json_response(200, answer_map(Map{{"msg", "class snapshot created."},
                                                                           {"class", class_name},
                                                                           {"description", description},
                                                                           {"module", module}}));
                 co_await responder.send(std::move(answer));
               });
  add.endpoint("/classtracker/summary", {"GET"}, "classtracker_summary",
               [state](Request&, Responder& responder) -> asio::awaitable<void> {
                 Value summary;
                 {
                   const std::lock_guard lock(state->mutex);
                   // Without a tracker an empty one is made, so the answer is an empty list and
                   // not an error.
                   if (!state->class_tracker) state->class_tracker.emplace();
                   summary = class_summary(*state->class_tracker);
                 }
                 application::Response answer =
                     json_response(200, answer_map(Map{{"msg", "Class Tracker Summary."}, {"summary", std::move(summary)}}));
                 co_await responder.send(std::move(answer));
               });
  add.endpoint("/classtracker", {"DELETE"}, "delte_class_tracker", [state](Request&, Responder& responder) -> asio::awaitable<void> {
    {
      const std::lock_guard lock(state->mutex);
      if (state->class_tracker) {
        // Must come before the reset, because the tracker's list is the record of which classes
        // were started. Afterwards a new POST starts with no classes and no snapshots.
        for (auto* tracked : state->class_tracker->classes) tracked->stop_tracking();
        state->class_tracker.reset();
      }
    }
    application::Response answer = json_response(200, answer_map(Map{{"msg", "Deleted class tracker."}}));
    co_await responder.send(std::move(answer));
  });
}

}  // namespace vozarerid::admin
