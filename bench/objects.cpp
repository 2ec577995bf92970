// Transport maps to objects and back: a JSON text of 100 000 ProductOnClient transport maps is
// turned into objects (every field through its forcing) and written back as JSON text, against
// the plain JSON parse and write of the same text into Value. Aim: the object path costs at most
// 2.5 times the plain one (ratio >= 0.4).

#include "common/objects/objects.hpp"

#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio_reporter.hpp"
#include "common/types/json.hpp"

namespace {

constexpr int kObjects = 100000;

const std::string& document() {
  static const std::string text = [] {
    static const char* const kStatuses[] = {"installed", "not_installed", "unknown"};
    static const char* const kActions[] = {"none", "setup", "uninstall", "update", "once"};
    static const char* const kResults[] = {"successful", "failed", "none"};
    kelm::types::List list;
    list.reserve(kObjects);
    for (int i = 0; i < kObjects; ++i) {
      const std::string product = "product-" + std::to_string(i % 500);
      const std::string type = i % 4 == 0 ? "NetbootProduct" : "LocalbootProduct";
      const std::string client = "client-" + std::to_string(i / 50) + ".site" + std::to_string(i % 7) + ".example.org";
      list.emplace_back(kelm::types::Map{
          {"productId", product},
          {"productType", type},
          {"clientId", client},
          {"targetConfiguration", i % 3 == 0 ? "installed" : "undefined"},
          {"installationStatus", kStatuses[i % 3]},
          {"actionRequest", kActions[i % 5]},
          {"lastAction", kActions[(i + 1) % 5]},
          {"actionProgress", i % 10 == 0 ? "Installing (step 3 of 7)" : ""},
          {"actionResult", kResults[i % 3]},
          {"productVersion", std::to_string(i % 30) + ".0." + std::to_string(i % 9)},
          {"packageVersion", std::to_string(i % 12 + 1)},
          {"modificationTime", "2024-03-" + std::to_string(i % 9 + 10) + " 12:34:" + std::to_string(i % 50 + 10)},
          {"actionSequence", i % 5 == 0 ? -1 : i % 40},
          {"type", "ProductOnClient"},
          {"ident", product + ";" + type + ";" + client},
      });
    }
    return kelm::types::json_encode(kelm::types::Value(std::move(list)));
  }();
  return text;
}

void objects_round_trip(benchmark::State& state) {
  const std::string& text = document();
  std::size_t size = 0;
  for (auto _ : state) {
    const kelm::objects::ObjectValue objects = kelm::objects::from_json(text);
    std::string out = kelm::objects::to_json(objects);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() + size)));
}

void json_round_trip(benchmark::State& state) {
  const std::string& text = document();
  std::size_t size = 0;
  for (auto _ : state) {
    const kelm::types::Value value = kelm::types::json_decode(text);
    std::string out = kelm::types::json_encode(value);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() + size)));
}

}  // namespace

int main(int argc, char** argv) {
  // Build the document and the class table before timing.
  (void)kelm::objects::from_json(document());
  benchmark::RegisterBenchmark("product_on_client/objects", objects_round_trip)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("product_on_client/plain_json", json_round_trip)->Unit(benchmark::kMillisecond);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("objects vs plain JSON", "product_on_client/objects", "product_on_client/plain_json", 0.4);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
