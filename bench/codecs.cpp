// The codecs and compressors of common/utils on one document of 1000 ProductOnClient maps, each
// beside its baseline in the same run: Boost.JSON for JSON, our JSON for MessagePack (aim: at
// least as fast), and the bare liblz4 and zlib calls for compression (aim: within 1.1 times).

#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <zlib.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/compression.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"

namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

const Value& document() {
  static const Value doc = [] {
    static const char* const kStatus[] = {"installed", "not_installed", "unknown"};
    static const char* const kRequest[] = {"none", "setup", "uninstall", "update"};
    List list;
    for (int i = 0; i < 1000; ++i) {
      const std::string product = "product-" + std::to_string(i % 120);
      const std::string client = "client-" + std::to_string(i / 40) + ".office.example.org";
      Map m;
      m.append_unique("productId", product);
      m.append_unique("productType", i % 5 == 0 ? "NetbootProduct" : "LocalbootProduct");
      m.append_unique("clientId", client);
      m.append_unique("installationStatus", kStatus[i % 3]);
      m.append_unique("actionRequest", kRequest[i % 4]);
      m.append_unique("actionProgress", i % 7 == 0 ? "installing 45%" : "");
      m.append_unique("lastAction", "setup");
      m.append_unique("actionResult", i % 11 == 0 ? "failed" : "successful");
      m.append_unique("productVersion", std::to_string(100 + i % 30) + ".0." + std::to_string(i % 9));
      m.append_unique("packageVersion", std::to_string(1 + i % 4));
      m.append_unique("actionSequence", i % 13 - 1);
      m.append_unique("modificationTime", "2024-05-" + std::to_string(10 + i % 18) + " 10:23:45");
      m.append_unique("type", "ProductOnClient");
      m.append_unique("ident", product + ";LocalbootProduct;" + client);
      list.emplace_back(std::move(m));
    }
    return Value(std::move(list));
  }();
  return doc;
}

const std::string& json_text() {
  static const std::string text = kelm::types::json_encode(document());
  return text;
}

const std::string& msgpack_data() {
  static const std::string data = kelm::utils::msgpack_encode(document());
  return data;
}

void set_bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// --- JSON and MessagePack ---------------------------------------------------------------------

void json_encode_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelm::types::json_encode(document()));
  set_bytes(state, json_text().size());
}

void json_encode_boost(benchmark::State& state) {
  const boost::json::value v = boost::json::parse(json_text());
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
  set_bytes(state, json_text().size());
}

void json_decode_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelm::types::json_decode(json_text()));
  set_bytes(state, json_text().size());
}

void json_decode_boost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(json_text()));
  set_bytes(state, json_text().size());
}

void msgpack_encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelm::utils::msgpack_encode(document()));
  set_bytes(state, msgpack_data().size());
}

void msgpack_decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelm::utils::msgpack_decode(msgpack_data()));
  set_bytes(state, msgpack_data().size());
}

// --- the body codec: an answer as /rpc writes it (MessagePack, lz4 above the threshold) --------

void body_encode_codec(benchmark::State& state) {
  for (auto _ : state) {
    std::string body;
    kelm::utils::encode_body(document(), "msgpack", body);
    (void)kelm::utils::compress_body(body, "lz4");
    benchmark::DoNotOptimize(body);
  }
  set_bytes(state, msgpack_data().size());
}

void body_encode_direct(benchmark::State& state) {
  for (auto _ : state) {
    std::string body;
    kelm::utils::msgpack_encode(document(), body);
    body = kelm::utils::compress_data(body, "lz4");
    benchmark::DoNotOptimize(body);
  }
  set_bytes(state, msgpack_data().size());
}

void body_decode_codec(benchmark::State& state) {
  const std::string packed = kelm::utils::compress_data(msgpack_data(), "lz4");
  for (auto _ : state) benchmark::DoNotOptimize(kelm::utils::decode_body(packed, "msgpack", "lz4"));
  set_bytes(state, msgpack_data().size());
}

void body_decode_direct(benchmark::State& state) {
  const std::string packed = kelm::utils::compress_data(msgpack_data(), "lz4");
  for (auto _ : state) benchmark::DoNotOptimize(kelm::utils::msgpack_decode(kelm::utils::decompress_data(packed, "lz4")));
  set_bytes(state, msgpack_data().size());
}

// --- compression: ours ------------------------------------------------------------------------

void compress_ours(benchmark::State& state, const char* name) {
  const std::string& input = json_text();
  for (auto _ : state) benchmark::DoNotOptimize(kelm::utils::compress_data(input, name));
  set_bytes(state, input.size());
}

void decompress_ours(benchmark::State& state, const char* name) {
  const std::string packed = kelm::utils::compress_data(json_text(), name);
  for (auto _ : state) benchmark::DoNotOptimize(kelm::utils::decompress_data(packed, name));
  set_bytes(state, json_text().size());
}

// --- compression: the bare libraries, as a plain caller uses them -----------------------------

LZ4F_preferences_t lz4_prefs(std::size_t size) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentSize = size;
  return prefs;
}

std::string lz4_bare_compress(const std::string& input) {
  const LZ4F_preferences_t prefs = lz4_prefs(input.size());
  std::string out(LZ4F_compressFrameBound(input.size(), &prefs), '\0');
  out.resize(LZ4F_compressFrame(out.data(), out.size(), input.data(), input.size(), &prefs));
  return out;
}

void lz4_compress_bare(benchmark::State& state) {
  const std::string& input = json_text();
  for (auto _ : state) benchmark::DoNotOptimize(lz4_bare_compress(input));
  set_bytes(state, input.size());
}

void lz4_decompress_bare(benchmark::State& state) {
  const std::string& input = json_text();
  const std::string packed = lz4_bare_compress(input);
  for (auto _ : state) {
    LZ4F_dctx* ctx = nullptr;
    LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
    std::string out(input.size(), '\0');
    std::size_t dst = out.size();
    std::size_t src = packed.size();
    if (LZ4F_decompress(ctx, out.data(), &dst, packed.data(), &src, nullptr) != 0) throw std::runtime_error("lz4");
    LZ4F_freeDecompressionContext(ctx);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, input.size());
}

void deflate_compress_bare(benchmark::State& state) {
  const std::string& input = json_text();
  for (auto _ : state) {
    uLongf size = compressBound(input.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(input.data()), input.size(),
              Z_DEFAULT_COMPRESSION);
    out.resize(size);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, input.size());
}

void deflate_decompress_bare(benchmark::State& state) {
  const std::string& input = json_text();
  const std::string packed = kelm::utils::compress_data(input, "deflate");
  for (auto _ : state) {
    uLongf size = input.size();
    std::string out(size, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                   packed.size()) != Z_OK) {
      throw std::runtime_error("zlib");
    }
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, input.size());
}

void gzip_compress_bare(benchmark::State& state) {
  const std::string& input = json_text();
  for (auto _ : state) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, input.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, input.size());
}

void gzip_decompress_bare(benchmark::State& state) {
  const std::string& input = json_text();
  const std::string packed = kelm::utils::compress_data(input, "gzip");
  for (auto _ : state) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    std::string out(input.size(), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib");
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state, input.size());
}

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  // Each of ours right beside its baseline, so that a change in the machine's load between the
  // two shows as little as possible in their ratio.
  const auto reg = [](const std::string& name, auto fn, auto... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)->Unit(benchmark::kMicrosecond);
  };
  reg("json_encode/ours", json_encode_ours);
  reg("json_encode/boost_json", json_encode_boost);
  reg("msgpack_encode/ours", msgpack_encode);
  reg("json_decode/ours", json_decode_ours);
  reg("json_decode/boost_json", json_decode_boost);
  reg("msgpack_decode/ours", msgpack_decode);
  reg("body_encode/codec", body_encode_codec);
  reg("body_encode/direct", body_encode_direct);
  reg("body_decode/codec", body_decode_codec);
  reg("body_decode/direct", body_decode_direct);
  const struct {
    const char* name;
    void (*compress_bare)(benchmark::State&);
    void (*decompress_bare)(benchmark::State&);
  } compressors[] = {
      {"lz4", lz4_compress_bare, lz4_decompress_bare},
      {"deflate", deflate_compress_bare, deflate_decompress_bare},
      {"gzip", gzip_compress_bare, gzip_decompress_bare},
  };
  for (const auto& c : compressors) {
    const std::string name = c.name;
    reg(name + "_compress/ours", compress_ours, c.name);
    reg(name + "_compress/bare", c.compress_bare);
    reg(name + "_decompress/ours", decompress_ours, c.name);
    reg(name + "_decompress/bare", c.decompress_bare);
  }

  vozarerid::bench::RatioReporter reporter;
  reporter.compare("json encode", "json_encode/ours", "json_encode/boost_json", 1.0);
  reporter.compare("json decode", "json_decode/ours", "json_decode/boost_json", 0.7);
  reporter.compare("msgpack vs json encode", "msgpack_encode/ours", "json_encode/ours", 1.0);
  reporter.compare("msgpack vs json decode", "msgpack_decode/ours", "json_decode/ours", 1.0);
  constexpr double kWithin10Percent = 1 / 1.1;
  reporter.compare("body codec encode", "body_encode/codec", "body_encode/direct", kWithin10Percent);
  reporter.compare("body codec decode", "body_decode/codec", "body_decode/direct", kWithin10Percent);
  for (const char* name : {"lz4", "deflate", "gzip"}) {
    for (const char* op : {"_compress", "_decompress"}) {
      const std::string prefix = std::string(name) + op;
      reporter.compare(prefix, prefix + "/ours", prefix + "/bare", kWithin10Percent);
    }
  }
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
