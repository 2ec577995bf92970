// Message-bus messages to and from MessagePack: 100 000 mixed messages (events, JSON-RPC requests
// and responses, terminal output with 4 KiB of bytes) are encoded into one frame each and the
// frames decoded back into validated messages, against the codec encoding and decoding the same
// maps as plain values. Aim: the message path costs at most 1.5 times the plain one (ratio >= 0.67).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/messagebus/message.hpp"
#include "common/utils/msgpack.hpp"

namespace {

using kelm::messagebus::Message;
using kelm::messagebus::MessageType;
using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Encodes and decodes the same fixed set of bus messages in two ways, as validated messages and as
// plain MessagePack values, and reports how the two compare. Messages are built from their index
// alone, so every run measures the same mix. They pass once through the codec into a shared
// corpus, which the four benchmarks then only read. The main function builds that corpus before
// anything is timed and pairs each message benchmark with its plain counterpart.
constexpr int kMessages = 100000;

// The index decides everything: i % 4 picks the kind, i % 997 the host, and the default branch
// takes the remainder 3. For i = 31 that gives host client-31, terminal-5 (31 % 13) and 4096 times
// the letter 'f' (31 % 26 = 5).
Message make(int i) {
  const std::string host = "client-" + std::to_string(i % 997) + ".office.example.org";
  Map envelope{{"sender", "host:" + host}, {"channel", "service:depot:config.example.org:jsonrpc"}};
  switch (i % 4) {
    case 0:
      // Replaces the service channel that the envelope started with; the other three kinds keep
      // theirs.
      envelope.insert_or_assign("channel", "event:productOnClient_updated");
      envelope.insert_or_assign(
          "data", Map{{"productId", "firefox"}, {"clientId", host}, {"actionRequest", "setup"}, {"n", i}});
      envelope.insert_or_assign("event", "productOnClient_updated");
      return Message::create(MessageType::EVENT, std::move(envelope));
    case 1:
      envelope.insert_or_assign("method", "productOnClient_getObjects");
      envelope.insert_or_assign("params", List{List{}, Map{{"clientId", host}, {"productType", "LocalbootProduct"}}});
      envelope.insert_or_assign("back_channel", "session:0f8fad5b-d9cb-469f-a165-70867728950e");
      return Message::create(MessageType::JSONRPC_REQUEST, std::move(envelope));
    case 2:
      envelope.insert_or_assign("rpc_id", "0f8fad5b-d9cb-469f-a165-70867728950e");
      envelope.insert_or_assign("result",
                                List{Map{{"productId", "firefox"}, {"installationStatus", "installed"}, {"i", i}},
                                     Map{{"productId", "7zip"}, {"installationStatus", "not_installed"}}});
      envelope.insert_or_assign("ref_id", "0f8fad5b-d9cb-469f-a165-70867728950e");
      return Message::create(MessageType::JSONRPC_RESPONSE, std::move(envelope));
    default:
      envelope.insert_or_assign("terminal_id", "terminal-" + std::to_string(i % 13));
      envelope.insert_or_assign("data", Bytes(std::string(4096, static_cast<char>('a' + i % 26))));
      return Message::create(MessageType::TERMINAL_DATA_READ, std::move(envelope));
  }
}

// The three vectors run in parallel: entry i of each stems from the same frame. `bytes` is the
// summed size of all frames, and the four benchmarks use it as their common amount of work per
// iteration.
struct Corpus {
  std::vector<Message> messages;
  std::vector<Value> maps;
  std::vector<std::string> frames;
  std::size_t bytes = 0;
};

const Corpus& corpus() {
  // A function-local static, so the first call pays for the whole build and later calls only
  // return the reference. Being const, the corpus cannot be changed by one benchmark under the
  // next.
  static const Corpus c = [] {
    Corpus out;
    out.frames.reserve(kMessages);
    out.messages.reserve(kMessages);
    out.maps.reserve(kMessages);
    // Both sides hold what decoding frames gives, as a broker does before it sends a message on.
    for (int i = 0; i < kMessages; ++i) out.frames.push_back(make(i).to_msgpack());
    for (const std::string& frame : out.frames) {
      out.messages.push_back(Message::from_msgpack(frame));
      out.bytes += frame.size();
    }
    // The plain values are decoded from the very frames the messages came from, so both encoders
    // start from the same content.
    for (const std::string& frame : out.frames) out.maps.push_back(kelm::utils::msgpack_decode(frame));
    return out;
  }();
  return c;
}

void messages_encode(benchmark::State& state) {
  const Corpus& c = corpus();
  // The output strings outlive the iterations, and clear() leaves their capacity in place. After
  // the first iteration the loop therefore mostly measures encoding and not the growth of buffers.
  // The plain variant does the same, which keeps the two comparable.
  std::vector<std::string> frames(c.messages.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      frames[i].clear();
      c.messages[i].write_msgpack(frames[i]);
    }
    benchmark::DoNotOptimize(frames.data());
  }
  // Counts the size of the corpus frames, not of what was just written, so that the byte rates of
  // all four benchmarks rest on the same number.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void values_encode(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::string> frames(c.maps.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.maps.size(); ++i) {
      frames[i].clear();
      kelm::utils::msgpack_encode(c.maps[i], frames[i]);
    }
    benchmark::DoNotOptimize(frames.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void messages_decode(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& frame : c.frames) {
      // The message is local to the loop body, so its destruction is timed together with decoding
      // and validation. The plain decode likewise includes destroying its value.
      Message message = Message::from_msgpack(frame);
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

void values_decode(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const std::string& frame : c.frames) {
      Value value = kelm::utils::msgpack_decode(frame);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  (void)corpus();  // build the messages and the class table before timing
  // The names given here are the keys by which the reporter's comparisons below refer to the
  // benchmarks; a rename has to be made in both places.
  benchmark::RegisterBenchmark("messages/encode", messages_encode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("messages/plain_encode", values_encode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("messages/decode", messages_decode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("messages/plain_decode", values_decode)->Unit(benchmark::kMillisecond);
  vozarerid::bench::RatioReporter reporter;
  // The ratio is the plain time over the message time: 100 ms against 140 ms gives 0.71 and meets
  // the aim, 100 ms against 200 ms gives 0.5 and does not.
  reporter.compare("encode vs plain values", "messages/encode", "messages/plain_encode", 0.67);
  reporter.compare("decode vs plain values", "messages/decode", "messages/plain_decode", 0.67);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
