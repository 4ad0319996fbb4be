/*
 * Tests the generator core without Redis: Reset sets the current id, Next adds one and returns it,
 * and the low 40 bits decide when a renewal starts and when ids are refused. Tests place the
 * counter just below an interesting value with Reset and step onto it with Next. Renewals run
 * either inline, so their effect is visible when Next returns, or on their own task, where the
 * recording logger is used to wait for the outcome.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>

#include "base/panic.h"
#include "common/uidgen/core/uid_gen.h"
#include "support/temp_dir.h"
#include "uidgen_test_logger.h"

namespace common::uidgen::core {
namespace {

using testing::RecordingLogger;

constexpr uint64_t H = 7ull << 40;  // a high part; only the low 40 bits steer Next

// Runs the renewal inside the call to Next, which lets a test check its effects on the following
// line without waiting.
core::Option Inline() {
  return WithSpawner([](std::function<void()> task) { task(); });
}

// Without a section the high part has 24 bits. A section takes the top 4 of them and leaves 20,
// hence the lower limit 0x0FFFFF. A negative number cast to uint64_t becomes huge and fails the
// upper limit.
TEST(UidGenCore, VerifyH24Limits) {
  struct Case {
    uint8_t section;
    uint64_t h24;
    std::string error;
  } cases[] = {
      {0, 0, "the h24 should not be 0. tag: t"},
      {0, 1, ""},
      {0, 0xFFFFFF, ""},
      {0, 0x1000000, "the h24 should not exceed 0xFFFFFF. tag: t"},
      {0, static_cast<uint64_t>(-5), "the h24 should not exceed 0xFFFFFF. tag: t"},
      {3, 0, "the h24 should not be 0. tag: t"},
      {3, 0x0FFFFF, ""},
      {3, 0x100000, "the h20 should not exceed 0x0FFFFF. tag: t"},
  };
  for (const auto& tc : cases) {
    auto g = NewUidGen("t", nullptr, {WithSection(tc.section)});
    auto st = g->VerifyH24(tc.h24);
    EXPECT_EQ(st ? "" : st.error().Text(), tc.error) << int(tc.section) << " " << tc.h24;
  }
}

TEST(UidGenCore, ResetAndNextKeepTheSectionInTheTopBits) {
  auto plain = NewUidGen("t");
  plain->Reset((0xABCDEFull << 40) | 9);
  EXPECT_EQ(plain->Next(), (0xABCDEFull << 40) | 10);
  EXPECT_EQ(plain->Section(), 0);

  auto g = NewUidGen("t", nullptr, {WithSection(3)});
  g->Reset(5ull << 40);
  EXPECT_EQ(g->Next(), (3ull << 60) + (5ull << 40) + 1);
  g->Reset((0xFull << 60) | (5ull << 40) | 7);  // bits 63 to 60 of n are dropped
  EXPECT_EQ(g->Next(), (3ull << 60) | (5ull << 40) | 8);
}

TEST(UidGenCore, RenewalsStartAtSpacedCounterValuesAboveTheThreshold) {
  auto logger = std::make_shared<RecordingLogger>();
  std::atomic<int> renewals{0};
  auto g = NewUidGen("t", logger, {Inline()});
  ASSERT_TRUE(g->SetRenewOnce([&]() -> base::Status {
    ++renewals;
    return base::Fail("boom");
  }));
  EXPECT_FALSE(g->SetRenewOnce([] { return base::Status(); })) << "the first function stays";

  struct Case {
    uint64_t counter;
    bool renews;
  } cases[] = {
      {876173328384, false},                          // 102 x 2^33, below the threshold
      {0xCCCCCCCCCC, false},                          // the threshold itself is no multiple of 2^33
      {884763262976, true},                           // 103 x 2^33
      {884763262977, false},  {1047972020224, true},  // 122 x 2^33
      {1055531162663, false},                         // the last id issued
  };
  int want = 0;
  for (const auto& tc : cases) {
    // Next adds one before it returns, so starting at counter - 1 makes it issue exactly the
    // tabled value. Of the values tried, only the multiples of 2^33 above 0xCCCCCCCCCC
    // (879609302220) start a renewal.
    g->Reset(H | (tc.counter - 1));
    EXPECT_EQ(g->Next(), H | tc.counter);
    want += tc.renews;
    EXPECT_EQ(renewals.load(), want) << tc.counter;
  }
  // Both renewals failed and both were logged: a failure does not keep the next renewal point from
  // trying again.
  EXPECT_EQ(logger->Lines(), std::vector<std::string>(2,
                                                      "WARN <uidgen> renew failed. tag: t, "
                                                      "reason: boom"));
}

TEST(UidGenCore, RefusesIdsFromTheStopThresholdOn) {
  auto g = NewUidGen("t");
  g->Reset(H | 1055531162662);
  EXPECT_EQ(g->Next(), H | 1055531162663);
  // Asks twice to show that the refusal lasts until a Reset, not just for one call.
  for (int i = 0; i < 2; ++i) {
    try {
      g->Next();
      ADD_FAILURE() << "an id was issued at the stop threshold";
    } catch (const base::Panic& p) {
      EXPECT_STREQ(p.what(), "<uidgen> the low 40 bits are about to run out");
    }
  }
  g->Reset(8ull << 40);  // what a successful renewal does
  EXPECT_EQ(g->Next(), (8ull << 40) + 1);
}

TEST(UidGenCore, RenewalOutcomesAreLogged) {
  struct Case {
    std::function<base::Status()> renew;  // none: no load happened
    std::string line;
  } cases[] = {
      {[] { return base::Status(); }, "INFO <uidgen> renew succeeded. tag: t"},
      {[] { return base::Status(base::Fail("dial failed")); },
       "WARN <uidgen> renew failed. tag: t, reason: dial failed"},
      {[]() -> base::Status { throw base::Panic("kaput"); },
       "WARN <uidgen> panic, renew failed. tag: t, reason: kaput"},
      {nullptr,
       "WARN <uidgen> panic, renew failed. tag: t, reason: <uidgen> no renew function: load a "
       "high part first. tag: t"},
  };
  for (const auto& tc : cases) {
    auto logger = std::make_shared<RecordingLogger>();
    auto g = NewUidGen("t", logger);  // renewals on tasks of their own
    // The nullptr case installs no function, so the renewal itself panics; the panic ends up in
    // the log and does not reach the caller of Next.
    if (tc.renew) g->SetRenewOnce(tc.renew);
    g->Reset(H | (884763262976 - 1));
    g->Next();
    // The renewal runs on another task and may finish after Next has returned, so the test waits
    // for the line.
    EXPECT_EQ(logger->WaitFor(1), std::vector<std::string>{tc.line});
  }
}

TEST(UidGenCore, DefaultLoggerWritesOneLineToStandardError) {
  testsupport::TempDir dir;
  std::string path = dir.File("stderr");
  // Inline matters here: the message has to be written while stderr points to the file, before the
  // descriptor is put back.
  auto g = NewUidGen("t", nullptr, {Inline()});
  g->SetRenewOnce([] { return base::Status(base::Fail("boom")); });
  g->Reset(H | (884763262976 - 1));

  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDERR_FILENO);
  g->Next();
  // Restored before the checks so that their own failure output goes to the real stderr.
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(f);

  std::string out = testsupport::ReadFile(path);
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                       R"(<uidgen> renew failed\. tag: t, reason: boom\n)")))
      << out;
}

}  // namespace
}  // namespace common::uidgen::core
