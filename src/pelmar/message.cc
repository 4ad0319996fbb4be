/*
 * Recycles messages through one process-wide pool: GetMessage takes an idle one or asks the codec
 * for a new one, and PutMessage resets before giving back, so pooled messages are already empty
 * when taken. A codec is therefore needed only when the pool has nothing to offer.
 */
#include "pelmar/message.h"

#include "base/no_destructor.h"
#include "base/panic.h"
#include "pelmar/slots.h"
#include "pelmar/util/object_pool.h"

namespace pelmar {
namespace {

// Idle messages kept, and the largest body storage a pooled message may keep.
constexpr size_t kMaxIdleMessages = 1024;
constexpr size_t kMaxPooledDataCapacity = 64 * 1024;

util::ObjectPool<std::unique_ptr<Message>>& messagePool() {
  static base::NoDestructor<util::ObjectPool<std::unique_ptr<Message>>> pool(kMaxIdleMessages);
  return *pool;
}

}  // namespace

void Message::Reset() {
  if (Header) Header->Reset();
  Data.clear();
}

std::unique_ptr<Message> GetMessage() {
  std::unique_ptr<Message> m;
  if (messagePool().TryTake(m)) return m;
  const std::shared_ptr<Codec>& codec = GetCodec();
  if (!codec) throw base::Panic("pelmar.GetMessage: codec undefined");
  return codec->NewMessage();
}

void PutMessage(std::unique_ptr<Message> m) {
  if (!m || !m->Header) return;
  m->Reset();
  // Reset keeps the body's storage, so one large body would otherwise stay allocated in the pool;
  // swapping with an empty string frees it.
  if (m->Data.capacity() > kMaxPooledDataCapacity) std::string().swap(m->Data);
  messagePool().Give(std::move(m));
}

std::unique_ptr<Message> CloneMessage(const Message& src) {
  std::unique_ptr<Message> m = GetMessage();
  m->Header = src.Header->Clone();
  return m;
}

}  // namespace pelmar
