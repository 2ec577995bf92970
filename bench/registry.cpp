// 1 000 000 calls of a small method through the method registry by name (lookup, binding, access
// check of a user session against an access-control list that admits all, the wrapper) beside
// the same handler called directly with arguments already bound, in the same run. The handler
// takes two positional parameters and a keyword map and returns a map of ten entries built from
// them. Prints both and the ratio (aim: the registry path costs at most twice the direct call).
#include "server/backend/framework/registry.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "server/backend/acl/access_control.hpp"

namespace {

namespace rpc = vozarerid::backend::rpc;
namespace acl = vozarerid::backend::acl;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr std::int64_t kCalls = 1000000;

rpc::ObjectValue summary(rpc::BoundArgs& args) {
  const Value* limit = args.keywords.find("limit");
  Map out;
  out.reserve(10);
  out.append_unique("hostId", args[0]);
  out.append_unique("productId", args[1]);
  out.append_unique("limit", limit != nullptr ? *limit : Value());
  out.append_unique("keywords", Value(static_cast<std::int64_t>(args.keywords.size())));
  out.append_unique("installed", Value(true));
  out.append_unique("actionRequest", Value("setup"));
  out.append_unique("priority", Value(0));
  out.append_unique("packageVersion", Value("1"));
  out.append_unique("productVersion", Value("4.2"));
  out.append_unique("type", Value("ProductOnClient"));
  return Value(std::move(out));
}

struct Setup {
  Setup() {
    auto list = std::make_shared<acl::AccessControlList>();
    const std::vector<std::string> methods = {"productOnClient_summary"};
    list->install(std::make_shared<const acl::AclMap>(acl::parse_acl_text(".* : all\n", "acl.conf", {}), methods));
    registry = std::make_unique<rpc::MethodRegistry>(std::make_shared<acl::ProtectedAccess>(list));
    registry->add({.name = "productOnClient_summary",
                   .params = {{"clientId"}, {"productId"}},
                   .keywords = "filter",
                   .handler = summary});
    acl::Caller caller;
    caller.name = "adminuser";
    caller.groups = {"kelmadmin"};
    context = std::make_unique<acl::CallContext>(acl::CallContext::of(std::move(caller)));
  }
  std::unique_ptr<rpc::MethodRegistry> registry;
  std::unique_ptr<acl::CallContext> context;
};

Setup& setup() {
  static Setup s;
  return s;
}

void registry_call(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    List args{Value("client1.example.org"), Value("firefox")};
    Map kwargs{{"limit", Value(10)}};
    rpc::ObjectValue result = s.registry->call(*s.context, "productOnClient_summary", std::move(args), std::move(kwargs));
    benchmark::DoNotOptimize(result);
  }
}

void direct_call(benchmark::State& state) {
  for (auto _ : state) {
    rpc::BoundArgs args{.params = {Value("client1.example.org"), Value("firefox")},
                        .varargs = {},
                        .keywords = Map{{"limit", Value(10)}}};
    rpc::ObjectValue result = summary(args);
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of both run interleaved, so that a change in the machine's load meets both.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  vozarerid::bench::keep_heap_warm();
  (void)setup();
  benchmark::RegisterBenchmark("registry/by_name", registry_call)->Iterations(kCalls);
  benchmark::RegisterBenchmark("registry/direct", direct_call)->Iterations(kCalls);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("registry vs direct call", "registry/by_name", "registry/direct", 0.5);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
