// Decoding and encoding of the frequent wire messages: a tagged hub message with its members
// buffered, and a session_stats message.
#include <benchmark/benchmark.h>

#include "protocol/hub_messages.h"
#include "protocol/viewer_messages.h"

namespace kestrovan::protocol {
namespace {

void BM_DecodeSmallTaggedMessage(benchmark::State& state) {
  const std::string text =
      R"({"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","reason":"viewer left",)"
      R"("type":"session_ended"})";
  for (auto _ : state) {
    auto r = de_server_to_streamer(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSmallTaggedMessage);

void BM_DecodeViewerInput(benchmark::State& state) {
  const std::string text =
      R"({"type":"mouse_button","x":0.4213,"y":0.77,"button":"left","down":true})";
  for (auto _ : state) {
    auto r = de_viewer_input(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeViewerInput);

void BM_DecodeSessionRequest(benchmark::State& state) {
  const std::string text =
      R"({"type":"session_request","session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("viewer":"phone","viewer_email":"a@b.c","app":3,"viewport":{"width":1080,"height":2340,)"
      R"("scale_pct":100,"span":true},"ice":{"servers":[{"urls":["stun:stun.example.org:3478"]},)"
      R"({"urls":["turn:turn.example.org:3478?transport=udp"],"username":"u","credential":"c"}],)"
      R"("relay_only":false}})";
  for (auto _ : state) {
    auto r = de_server_to_streamer(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeSessionRequest);

void BM_EncodeSessionStats(benchmark::State& state) {
  SessionStats stats{*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                     NetworkPath::Relay,
                     123456789,
                     98765,
                     3600,
                     Codec::Av1,
                     Resolution::Le1080p,
                     ConnectionKind::RelayTcp,
                     true,
                     {{ConnectionKind::RelayUdp, 90}, {ConnectionKind::RelayTcp, 3510}}};
  StreamerToServer message = to_server::SessionStats{stats};
  for (auto _ : state) {
    auto text = encode_streamer_to_server(message);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeSessionStats);

}  // namespace
}  // namespace kestrovan::protocol
