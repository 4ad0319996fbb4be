// Encoding and decoding of the platform schema's largest message, FromHall, by the schema's own
// codec and by protoc's generated code for the same fields.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "ziruvar/protocol/rpcdata.h"
#include "ziruvar/protocol/rpcdata_check.pb.h"

namespace ziruvar::protocol {
namespace {

std::string Data(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + static_cast<size_t>(seed));
  return s;
}

// Every field set: ids of typical size, a session and a GUID, eight props (two negative) and
// client and hall data of a few hundred bytes.
FromHall Ours() {
  FromHall m;
  m.UserID = 123456789;
  m.HallID = 4001;
  m.Version = 30102;
  m.Session = "3f2b9c7e-41d0-4a55-9e6b-0c1d2e3f4a5b";
  m.AppID = 263;
  m.ChannelID = 31;
  m.Region = 86;
  m.OpType = 7;
  m.GUID = Data(16, 1);
  m.IP = Data(4, 2);
  for (int32_t k = 0; k < 8; ++k) m.HallOperatedProps[15 + k * 137] = k % 3 == 0 ? -k : k * 1000;
  m.FromClientData = Data(256, 3);
  m.FromHallData = Data(64, 4);
  return m;
}

rpcdatacheck::FromHall Theirs() {
  rpcdatacheck::FromHall m;
  if (!m.ParseFromString(Ours().Marshal().value())) throw std::runtime_error("no FromHall");
  return m;
}

void BM_EncodeOurs(benchmark::State& state) {
  const FromHall m = Ours();
  for (auto _ : state) {
    base::Result<std::string> out = m.Marshal();
    benchmark::DoNotOptimize(out->data());
  }
}

void BM_EncodeRuntime(benchmark::State& state) {
  const rpcdatacheck::FromHall m = Theirs();
  for (auto _ : state) {
    std::string out = m.SerializeAsString();
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DecodeOurs(benchmark::State& state) {
  const std::string bytes = Ours().Marshal().value();
  FromHall m;
  for (auto _ : state) {
    m.Reset();
    if (!m.Unmarshal(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m.UserID);
  }
}

void BM_DecodeRuntime(benchmark::State& state) {
  const std::string bytes = Ours().Marshal().value();
  rpcdatacheck::FromHall m;
  for (auto _ : state) {
    if (!m.ParseFromString(bytes)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m.userid());
  }
}

BENCHMARK(BM_EncodeOurs);
BENCHMARK(BM_EncodeRuntime);
BENCHMARK(BM_DecodeOurs);
BENCHMARK(BM_DecodeRuntime);

}  // namespace
}  // namespace ziruvar::protocol

BENCHMARK_MAIN();
