// The `standins` command as a newcomer meets it: its help, the command lines it refuses and the
// lines it prints for what it serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "standins/nacos/nacos.h"
#include "support/program.h"

namespace standins {
namespace {

using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// The limit for each program run, line read, connection attempt and wait for exit below, so that a
// hung process ends in a failure.
constexpr std::chrono::seconds kLimit{10};

// Puts the program's path in front of the arguments. The vector is taken by value, so the insert
// leaves the caller's list alone, which matters for the const test cases.
std::vector<std::string> Command(std::vector<std::string> args) {
  args.insert(args.begin(), PAY_STANDINS_PROGRAM);
  return args;
}

TEST(StandInsCommand, HelpListsEveryStandInAndItsOptions) {
  for (const char* flag : {"--help", "-h"}) {
    ProgramResult r = RunProgram(Command({flag}), kLimit);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(
        r.out.starts_with("usage: standins NAME[:PORT]... [--NAME-OPTION VALUE]... [--report]\n"))
        << r.out;
    for (const char* line :
         {"  apollo[:PORT]", "--apollo-publish APP/CLUSTER/NAMESPACE=FILE", "  prop[:PORT]",
          "--prop-items USER:ID=AMOUNT[,ID=AMOUNT...]", "--prop-code CODE", "  nacos[:PORT]",
          "--nacos-instance SERVICE=IP:PORT", "  vantu[:PORT]", "--vantu-key APPID=AUTHKEY",
          "--vantu-player ID=FILE", "--vantu-token TOKEN=ID", "  payplatform[:PORT]",
          "--payplatform-nacos HOST:PORT", "--payplatform-namespace NS", "--payplatform-status N",
          "--payplatform-msg TEXT", "--payplatform-ext KEY=VALUE", "--payplatform-ext2 KEY=VALUE",
          "--payplatform-error TEXT", "--report prints"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << flag << ": " << line;
    }
  }
}

TEST(StandInsCommand, RefusesWrongCommandLines) {
  // A port must be plain digits: empty, signed and trailing-letter forms are refused, and 65536 is
  // one above the highest. With "apollo:" the message shows two colons, one from the argument and
  // one from the message. The price 6.5 is refused with the same text as a missing price, because
  // a price is a whole number of fen.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line on standard error
  } cases[] = {
      {{"apollo:abc"}, "standins: apollo:abc: the port must be a number from 0 to 65535"},
      {{"apollo:"}, "standins: apollo:: the port must be a number from 0 to 65535"},
      {{"apollo:80x"}, "standins: apollo:80x: the port must be a number from 0 to 65535"},
      {{"apollo:+80"}, "standins: apollo:+80: the port must be a number from 0 to 65535"},
      {{"apollo:-1"}, "standins: apollo:-1: the port must be a number from 0 to 65535"},
      {{"apollo:65536"}, "standins: apollo:65536: the port must be a number from 0 to 65535"},
      {{"mysql"}, "standins: no stand-in is named mysql"},
      {{}, "standins: name at least one stand-in"},
      {{"apollo", "--apollo-publish"}, "standins: --apollo-publish wants a value"},
      {{"apollo", "--prop-code", "1"}, "standins: --prop-code names no started stand-in"},
      {{"prop", "--prop-code", "x"},
       "standins: --prop-code wants a number from -128 to 127, got x"},
      {{"confirm", "game-pay", "2612210001"},
       "standins: confirm wants SERVICE ORDER_NO PRICE (fen)"},
      {{"confirm", "game-pay", "2612210001", "6.5"},
       "standins: confirm wants SERVICE ORDER_NO PRICE (fen)"},
      {{"confirm", "game-pay", "2612210001", "600", "--price", "1"},
       "standins: unknown option --price of confirm"},
  };
  for (const Case& c : cases) {
    ProgramResult r = RunProgram(Command(c.args), kLimit);
    // Status 2 stands for a refused command line; a confirmation that was understood but failed
    // ends with 1.
    EXPECT_EQ(r.status, 2) << c.error;
    // Compares the first line alone, because the pointer to --help comes with it in the same
    // stream. Without a newline, find gives npos and substr takes the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error);
    EXPECT_NE(r.err.find("standins --help"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.error;
  }
}

// One "NAME ADDRESS [WHAT]" line; false when the line has another shape.
bool Split(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  size_t at = 0;
  while (at <= line.size()) {
    size_t space = line.find(' ', at);
    if (space == std::string::npos) space = line.size();
    words.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return words.size() == 2 || words.size() == 3;
}

// A confirmation for a service the naming server does not know reports it and fails; the
// confirmation itself is exercised end to end against the service.
TEST(StandInsCommand, ConfirmReportsAServiceNotFound) {
  // Started with no instance registered, so the lookup reaches a working server and finds an empty
  // list.
  Nacos nacos;
  ASSERT_TRUE(nacos.Start());
  ProgramResult r = RunProgram(
      Command({"confirm", "game-pay", "2612210001", "600", "--nacos", nacos.Address()}), kLimit);
  EXPECT_EQ(r.status, 1);
  // This failure is reported on standard output, unlike the refusals above, which leave it empty.
  EXPECT_EQ(r.out, "error: service list is empty\n");
}

TEST(StandInsCommand, PrintsEveryAddressServedAndStopsOnTheSignal) {
  Program p(Command({"apollo", "payplatform"}));
  std::vector<std::vector<std::string>> lines;
  // One line for apollo and two for payplatform, which serves two names. ReadLine waits for each,
  // so the program needs no fixed time to start.
  for (int i = 0; i < 3; ++i) {
    std::string line;
    ASSERT_TRUE(p.ReadLine(line, kLimit)) << p.Err();
    std::vector<std::string> words;
    ASSERT_TRUE(Split(line, words)) << line;
    lines.push_back(words);
  }
  // These sizes are asserted because the third word is read below; Split itself promises no more
  // than two.
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0], "apollo");
  ASSERT_EQ(lines[1].size(), 3u);
  ASSERT_EQ(lines[2].size(), 3u);
  EXPECT_EQ(lines[1][0], "payplatform");
  EXPECT_EQ(lines[1][2], "payservice");
  EXPECT_EQ(lines[2][0], "payplatform");
  EXPECT_EQ(lines[2][2], "pay-service");
  EXPECT_NE(lines[1][1], lines[2][1]);
  for (const auto& words : lines) {
    EXPECT_TRUE(words[1].starts_with("127.0.0.1:")) << words[1];
    // A printed address must already accept connections, since a script may use it as soon as it
    // reads the line.
    auto conn = platform::net::Dial("tcp", words[1], kLimit);
    EXPECT_TRUE(conn) << words[0] << " at " << words[1] << ": "
                      << (conn ? "" : conn.error().Text());
  }
  // The signal must lead to an orderly exit: a process killed by SIGTERM would not report status
  // 0.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kLimit), 0) << p.Err();
  // The three lines were taken by ReadLine, so anything left here would be an unexpected fourth.
  EXPECT_EQ(p.Out(), "");
}

}  // namespace
}  // namespace standins
