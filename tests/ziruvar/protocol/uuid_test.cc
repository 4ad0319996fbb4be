/*
 * Checks the UUID type's text forms, its parsing from hex and raw bytes, its variant and version
 * readers, and the generator. The parsing cases share one known value with bytes 0 to 15, and a
 * failed parse is expected to give the all-zero UUID. The generator is checked by format and by
 * collecting texts in sets, where a duplicate shows as a smaller size. The last case draws from
 * several threads, then forks and compares the child's values, sent over a pipe, with ones the
 * parent draws later.
 */
#include "ziruvar/protocol/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ziruvar::protocol {
namespace {

UUID Counting() {
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return UUID(b);
}

TEST(UUID, TextForms) {
  EXPECT_EQ(Counting().Str(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(Counting().String(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, StringToUUIDNeedsExactly16HexBytes) {
  struct Case {
    std::string text;
    bool decodes;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true},
      {"000102030405060708090A0B0C0D0E0F", true},
      {"000102030405060708090a0b0c0d0e0fz", true},  // decoding stops at the first non-digit
      {"000102030405060708090a0b0c0d0e0f1", true},  // a lone last digit is ignored
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", false},
      {"000102030405060708090a0b0c0d0e0f10", false},
      {"000102030405060708090a0b0c0d0e", false},
      {"", false},
  };
  // A rejected text must equal a default UUID, so the two dashed or wrong-length outcomes need no
  // separate error check.
  for (const Case& c : cases) {
    EXPECT_EQ(StringToUUID(c.text), c.decodes ? Counting() : UUID()) << c.text;
  }
  // The explicit length 16 is needed because the first byte is zero: built from the bare pointer,
  // the string would end there and be empty.
  EXPECT_EQ(BytesToUUID(std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
                                    "\x0e\x0f",
                                    16)),
            Counting());
  EXPECT_EQ(BytesToUUID("short"), UUID());
}

TEST(UUID, VariantAndVersion) {
  struct Case {
    uint8_t byte8;
    uint8_t variant;
  } cases[] = {{0xC0, 0x80}, {0x80, 0x80}, {0x7F, 0x40}, {0x40, 0x40},
               {0x3F, 0x20}, {0x20, 0x20}, {0x1F, 0}};
  // The expected value is the highest set bit among the top three of byte 8: 0x7F gives 0x40, and
  // 0x1F, with none of them set, gives 0.
  for (const Case& c : cases) {
    UUID u;
    u.MutableBytes()[8] = c.byte8;
    EXPECT_EQ(u.Variant(), c.variant) << int(c.byte8);
  }
  UUID u;
  u.MutableBytes()[6] = 0x5A;
  EXPECT_EQ(u.Version(), 5u);
}

TEST(UUID, GeneratedCarryVersion4AndVariantBits01) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto [u, status] = GenerateUUID();
    ASSERT_TRUE(status);
    std::string s = u.Str();
    // Two digits stand for one byte, so digit 12 is the high half of byte 6 and digit 16 that of
    // byte 8. Digits 4 to 7 there are the patterns 01xx.
    EXPECT_EQ(s[12], '4') << s;
    EXPECT_NE(std::string("4567").find(s[16]), std::string::npos) << s;
    EXPECT_EQ(u.Version(), 4u);
    EXPECT_EQ(u.Variant(), 0x40);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_NE(GetUUID(), GetUUID());
}

// Each thread hands out bytes of its own block: threads never give the same UUID, and a process
// made by fork never gives one its parent gives after it.
TEST(UUID, DistinctAcrossThreadsAndForks) {
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      // Each thread appends only to its own, already allocated inner vector, so no lock is needed.
      for (int i = 0; i < kEach; ++i) made[t].push_back(GetUUID().Str());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : made) seen.insert(list.begin(), list.end());
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});

  (void)GetUUID();  // this thread's block is drawn and partly used when the child is made
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string out;
    for (int i = 0; i < 8; ++i) out += GetUUID().Str();
    const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
    // inherited from the test process.
    _exit(written ? 0 : 1);
  }
  // While the parent keeps its write end open, read never reports end of file and the loop below
  // would hang.
  close(fds[1]);
  std::string fromChild;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) fromChild.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(fromChild.size(), 8u * 32);
  std::set<std::string> parent;
  // These are drawn after the fork, so a child still using its inherited copy of the block would
  // repeat them.
  for (int i = 0; i < 8; ++i) parent.insert(GetUUID().Str());
  for (size_t at = 0; at < fromChild.size(); at += 32) {
    EXPECT_FALSE(parent.contains(fromChild.substr(at, 32))) << fromChild.substr(at, 32);
  }
}

}  // namespace
}  // namespace ziruvar::protocol
