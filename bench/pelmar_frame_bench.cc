// Encoding and decoding one RPC request frame carrying a payment confirmation, the way the
// server and the client do it: pooled message and buffer, header by its own codec, body by the
// Protocol Buffers runtime.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "paysdk/protocol/pay.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/slots.h"
#include "pelmar/util/bufferpool/bufferpool.h"

namespace {

paysdk::protocol::VerifyOrder Confirmation() {
  paysdk::protocol::VerifyOrder v;
  v.set_status(0);
  v.set_msg("success");
  v.set_orderno("2403051234567890");
  v.set_transactionid("4200002024030512345678901234");
  v.set_price(600);
  v.set_openid("100234567");
  return v;
}

// Sets the header fields only. Both callers encode the body into Data themselves, so a message is
// not ready for EncodeMessage until that second step is done.
void FillRequest(pelmar::Message& m, uint64_t seq) {
  m.SetService("pmpay");
  m.SetMethod("Callback");
  m.SetMeta("app", "payservice");
  m.SetMeta("appkey", "0123456789abcdef");
  m.SetSeq(seq);
  m.SetType(pelmar::MessageTypeRequest);
}

// Reads the same bytes again after each Rewind, without copying them.
class ViewReader final : public pelmar::Reader {
 public:
  // Only a view is kept, so the string behind data must outlive the reader and stay unchanged
  // while it is in use.
  explicit ViewReader(std::string_view data) : data_(data) {}
  void Rewind() { pos_ = 0; }
  // Gives what is left when buf asks for more: with 100 bytes and pos_ at 90, a 64-byte buf gets
  // 10, and the next call reports ErrEOF. Once the end is reached it fails on every call until
  // Rewind.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF());
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

void BM_EncodeRequestFrame(benchmark::State& state) {
  // Both Init calls come before the slots are read, because the loop works through references to
  // what GetCodec and GetProtocol return.
  pelmar::codec::proto::Init();
  pelmar::protocol::tcp::Init();
  const std::shared_ptr<pelmar::Codec>& codec = pelmar::GetCodec();
  const std::shared_ptr<pelmar::Protocol>& protocol = pelmar::GetProtocol();
  const paysdk::protocol::VerifyOrder body = Confirmation();
  uint64_t seq = 0;
  for (auto _ : state) {
    std::unique_ptr<pelmar::Message> m = pelmar::GetMessage();
    // The first request carries seq 1 and each later one the next number, so the header changes
    // from frame to frame.
    FillRequest(*m, ++seq);
    m->Data = *codec->Encode(body);
    std::string buf = pelmar::util::bufferpool::Get();
    if (!protocol->EncodeMessage(*m, buf)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
    // The buffer and then the message go back to their pools inside the loop, so the timing covers
    // the pooled cycle of taking, filling and returning them.
    pelmar::util::bufferpool::Put(std::move(buf));
    pelmar::PutMessage(std::move(m));
  }
}
BENCHMARK(BM_EncodeRequestFrame);

void BM_DecodeRequestFrame(benchmark::State& state) {
  pelmar::codec::proto::Init();
  pelmar::protocol::tcp::Init();
  const std::shared_ptr<pelmar::Codec>& codec = pelmar::GetCodec();
  const std::shared_ptr<pelmar::Protocol>& protocol = pelmar::GetProtocol();
  // The frame is built once, ahead of the loop, which leaves its encoding out of the decode
  // timing.
  std::unique_ptr<pelmar::Message> request = pelmar::GetMessage();
  FillRequest(*request, 1);
  request->Data = *codec->Encode(Confirmation());
  std::string frame;
  if (!protocol->EncodeMessage(*request, frame)) state.SkipWithError("encode failed");
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  // The view takes the address and length of frame as they are now, so the reader is made only
  // after EncodeMessage has filled it.
  ViewReader reader(frame);
  paysdk::protocol::VerifyOrder body;
  for (auto _ : state) {
    // Without this the second pass would start at the end of the frame and get ErrEOF at once.
    reader.Rewind();
    base::Result<std::unique_ptr<pelmar::Message>> m = protocol->DecodeMessage(reader);
    if (!m || !codec->Decode((*m)->Data, body)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(body.price());
    // The message is given back only after Decode has read the body out of its Data.
    pelmar::PutMessage(std::move(*m));
  }
}
BENCHMARK(BM_DecodeRequestFrame);

}  // namespace

BENCHMARK_MAIN();
