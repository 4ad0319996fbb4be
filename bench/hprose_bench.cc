// Encoding and decoding of a typical Vantu call and reply: a player record as a map of its 48
// fields, and the JSON text of one.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/hprose/envelope.h"

namespace {

using platform::hprose::List;
using platform::hprose::Map;
using platform::hprose::Reply;
using platform::hprose::Value;

// Builds a new map at each call, with small integers, 64-bit ones, empty and UTF-8 strings and one
// default-constructed Value. The benches that use it call it before their timed loops, so building
// the map never counts towards the coding time.
Value UserRecord() {
  return Map{
      {"result", 0},
      {"msg", "ok"},
      {"brandid", 3},
      {"id", uint64_t{100234567}},
      {"username", "player_100234567"},
      {"nick", "\xE5\xB0\x8F\xE9\xB1\xBC\xE5\x84\xBF"},
      {"hasbankpass", 1},
      {"money", int64_t{1250000}},
      {"bankmoney", int64_t{98000000000}},
      {"xzmoney", 0},
      {"lottery", 35},
      {"prestige", 120},
      {"cloth", 2},
      {"gender", 1},
      {"usertype", 0},
      {"avatar", 17},
      {"userstate", 0},
      {"lastloginip", "10.23.45.67"},
      {"lastloginouttime", "2024-05-06 21:13:45"},
      {"bindmac", ""},
      {"from", 2},
      {"customface", "https://img.example.com/face/100234567.png"},
      {"devicecode", "a4f3b2c10d9e4f8ab7c65e4d3c2b1a09"},
      {"is_dorun", 0},
      {"regplatform", "android"},
      {"reggame", "fish"},
      {"closure_cause", ""},
      {"closure_time", ""},
      {"closure_expire", ""},
      {"db_brand_id", 3},
      {"appid", 1005},
      {"channelid", 31},
      {"aliid", ""},
      {"alitype", 0},
      {"regdate", "2023-11-02"},
      {"regip", "10.1.2.3"},
      {"idcard", "110101199001011234"},
      {"mobilephone", "13800138000"},
      {"realname", "\xE5\xBC\xA0\xE4\xB8\x89"},
      {"firstmobilephone", "13800138000"},
      {"source", "store"},
      {"vipvalue", 15800},
      {"vipendtime", "2025-01-01 00:00:00"},
      {"city", 110100},
      {"lockroomid", 0},
      {"joinroomcount", 12},
      {"ping", 35},
      {"LoginData", Value()},
  };
}

// Carries the 47 fields of UserRecord other than LoginData, with nick and realname in plain ASCII,
// so its size is not that of the encoded map. The compiler joins the adjacent raw literals with
// nothing between them; each piece but the last must therefore end in a comma for the whole to
// stay one JSON object.
std::string UserJSON() {
  return R"({"result":0,"msg":"ok","brandid":3,"id":100234567,"username":"player_100234567",)"
         R"("nick":"xiaoyu","hasbankpass":1,"money":1250000,"bankmoney":98000000000,"xzmoney":0,)"
         R"("lottery":35,"prestige":120,"cloth":2,"gender":1,"usertype":0,"avatar":17,)"
         R"("userstate":0,"lastloginip":"10.23.45.67","lastloginouttime":"2024-05-06 21:13:45",)"
         R"("bindmac":"","from":2,"customface":"https://img.example.com/face/100234567.png",)"
         R"("devicecode":"a4f3b2c10d9e4f8ab7c65e4d3c2b1a09","is_dorun":0,"regplatform":"android",)"
         R"("reggame":"fish","closure_cause":"","closure_time":"","closure_expire":"",)"
         R"("db_brand_id":3,"appid":1005,"channelid":31,"aliid":"","alitype":0,)"
         R"("regdate":"2023-11-02","regip":"10.1.2.3","idcard":"110101199001011234",)"
         R"("mobilephone":"13800138000","realname":"zhangsan","firstmobilephone":"13800138000",)"
         R"("source":"store","vipvalue":15800,"vipendtime":"2025-01-01 00:00:00","city":110100,)"
         R"("lockroomid":0,"joinroomcount":12,"ping":35})";
}

// The record is built once, but the argument list is put together inside the loop, so making that
// list is timed along with the encoding. Each pass also pays for allocating and freeing its output
// string.
void BM_EncodeCall(benchmark::State& state) {
  Value record = UserRecord();
  for (auto _ : state) {
    std::string out = platform::hprose::EncodeCall("SetUserInfo", {uint64_t{100234567}, record});
    // Makes the compiler treat the result as used; without it the encoding could be dropped as
    // dead work.
    benchmark::DoNotOptimize(out);
  }
}
// Registers the function during static initialization, so it is known before main starts running
// benches.
BENCHMARK(BM_EncodeCall);

void BM_DecodeCall(benchmark::State& state) {
  // Encoded once ahead of the loop: only decoding is timed, and each pass reads the same bytes.
  std::string bytes =
      platform::hprose::EncodeCall("SetUserInfo", {uint64_t{100234567}, UserRecord()});
  for (auto _ : state) {
    auto calls = platform::hprose::DecodeCalls(bytes);
    benchmark::DoNotOptimize(calls);
  }
  // The rate is based on the encoded size, not on the decoded values: 1000 iterations over 900
  // bytes would count as 900000 bytes. The product is unsigned because size() is, hence the cast
  // to the signed type the call takes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeCall);

void BM_EncodeReply(benchmark::State& state) {
  // Unlike in BM_EncodeCall, the whole argument is ready before the loop, so a pass times the
  // encoding and its output string without building a list.
  std::vector<Reply> reply = {Reply::Result(UserRecord())};
  for (auto _ : state) {
    std::string out = platform::hprose::EncodeReply(reply);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeReply);

void BM_DecodeReply(benchmark::State& state) {
  // The input comes from the same encoder that BM_EncodeReply times, so a change to the encoded
  // form changes the work and the byte count here as well.
  std::string bytes = platform::hprose::EncodeReply({Reply::Result(UserRecord())});
  for (auto _ : state) {
    auto replies = platform::hprose::DecodeReply(bytes);
    benchmark::DoNotOptimize(replies);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeReply);

// What UserInfoNoLoginData answers: the record as one JSON text.
void BM_DecodeJSONTextReply(benchmark::State& state) {
  // The record travels as one long string value instead of a map of 48 entries. The bench itself
  // does not parse the JSON, so its time is not that of getting at the single fields.
  std::string bytes = platform::hprose::EncodeReply({Reply::Result(UserJSON())});
  for (auto _ : state) {
    auto replies = platform::hprose::DecodeReply(bytes);
    benchmark::DoNotOptimize(replies);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeJSONTextReply);

}  // namespace

BENCHMARK_MAIN();
