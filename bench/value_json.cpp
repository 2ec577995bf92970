// JSON text to Value and back against Boost.JSON's own document model, on one 20 MB document of
// 100 000 small objects. Aims: parsing at least 0.7 times, writing at least as fast as Boost.JSON.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <string>

#include "bench/ratio_reporter.hpp"
#include "common/types/json.hpp"

namespace {

// Objects shaped like those the service passes around: short keys, texts with some escapes and
// non-ASCII characters, integers, floats, booleans, null and a short list.
const std::string& document() {
  // Built on the first call and kept for the whole run. The benchmarks call document() before
  // their timed loops, so building the text is not measured.
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < 100000; ++i) {
      // The comma goes before every object but the first, as JSON allows none after the last
      // element.
      if (i != 0) out += ',';
      const std::string n = std::to_string(i);
      out += R"({"id":)" + n + R"(,"hostId":"client-)" + n + R"(.example.org",)";
      // In the raw strings a backslash stays a backslash, so the text holds the JSON escapes \"
      // and \n for the parser to resolve, not a bare quote or line break.
      out += R"("description":"Büro \"Nord\" Raum )" + n + R"(\n","ipAddress":"10.1.)" +
             std::to_string(i % 256) + "." + std::to_string(i % 200) + R"(",)";
      out += R"("lastSeen":"2024-03-0)" + std::to_string(i % 9 + 1) + R"( 12:34:56","score":)" +
             std::to_string(i) + ".25" + R"(,"enabled":)" + (i % 3 == 0 ? "true" : "false") +
             R"(,"notes":null,"groups":["clients","floor)" + std::to_string(i % 7) + R"("]})";
    }
    out += "]";
    return out;
  }();
  return text;
}

void parse_value(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The value is local to the loop body, so the time includes freeing the tree as well as
    // building it; parse_boost does the same.
    kelm::types::Value v = kelm::types::json_decode(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_boost(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_value(benchmark::State& state) {
  // Decoded before the loop, so only the encoding is timed.
  const kelm::types::Value v = kelm::types::json_decode(document());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = kelm::types::json_encode(v);
    // Each writer's byte rate counts the length of its own output, not that of the source text.
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void write_boost(benchmark::State& state) {
  const boost::json::value v = boost::json::parse(document());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  benchmark::RegisterBenchmark("json_parse/Value", parse_value)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("json_parse/boost_json", parse_boost)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("json_write/Value", write_value)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("json_write/boost_json", write_boost)->Unit(benchmark::kMillisecond);
  vozarerid::bench::RatioReporter reporter;
  // The names repeat those registered above, so a renamed benchmark has to be changed here too.
  reporter.compare("json parse", "json_parse/Value", "json_parse/boost_json", 0.7);
  reporter.compare("json write", "json_write/Value", "json_write/boost_json", 1.0);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
