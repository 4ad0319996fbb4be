// Throughput of prop body packing and unpacking, and of whole-message framing with splitting and
// reassembly, for small and large bodies.
#include <benchmark/benchmark.h>

#include <string>

#include "ziruvar/prop/codec.h"
#include "ziruvar/prop/pack.h"

namespace ziruvar::prop {
namespace {

// Makes a repeatable pattern that is not one short cycle. The factor 131 is odd, so 256 bytes in a
// row within a 512-byte block all differ, and i >> 9 shifts the values by one per block: byte 0 is
// 0, while byte 512 is 1.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

void BM_PackBody(benchmark::State& state) {
  const std::string original = Body(static_cast<size_t>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    // PackBody rewrites the body and header it is given, so each pass starts from fresh ones; the
    // copy is part of the measured time.
    body = original;
    MsgHeader h = NewDefaultMsgHeader(4001);
    PackBody(body, &h);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_UnpackBody(benchmark::State& state) {
  std::string packed = Body(static_cast<size_t>(state.range(0)));
  MsgHeader packed_header = NewDefaultMsgHeader(4001);
  PackBody(packed, &packed_header);
  std::string body;
  for (auto _ : state) {
    body = packed;
    MsgHeader h = packed_header;
    benchmark::DoNotOptimize(detail::UnpackBytes(&h, body, body.size(), kDefaultMaxMessageSize));
  }
  // Counts the size before packing, as BM_PackBody does, so the two rates can be compared.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EncodeDecode(benchmark::State& state) {
  const std::string original = Body(static_cast<size_t>(state.range(0)));
  // Shared by all passes, so each Decode must complete its message.
  subMsgBuffer reassembly;
  std::string buf;
  for (auto _ : state) {
    Message msg = NewMessage(4001);
    msg.SetBody(original);
    buf.clear();
    Encode(msg, buf);
    StringStreamReader r(buf);
    base::Result<std::optional<Message>> got = Decode(r, reassembly);
    // Fails on an error, on a message still incomplete, or on a different length; the bytes
    // themselves are not compared.
    if (!got || !*got || (*got)->GetBody().size() != original.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PackBody)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_UnpackBody)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_EncodeDecode)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace
}  // namespace ziruvar::prop

BENCHMARK_MAIN();
