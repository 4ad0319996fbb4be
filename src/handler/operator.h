// The operators' and developers' routes: a view of one value of the main Redis, and a trial run
// of the order path's goods checks on fixed inputs that also steps the test user's piggy bank.
// Internal callers only (AllowInternalCaller).
//
//   GET /index/redis?type=kv&key=k     "get k: abc"   (a missing key: "get k: redis: nil")
//   GET /index/redis?type=hash&key=h   {"f":"v"}      (a missing key: {})
//   GET /test/order                    {"status":0,"msg":"ok","data":null}
#pragma once

#include "platform/http/server.h"

namespace handler {

// The answer of /index/redis for any type but kv and hash.
inline constexpr char kBadRedisViewType[] = "错误的请求方式";

// GET /index/redis: type kv gives "get <key>: " and the string value or the read's error text;
// type hash the JSON object of the hash's fields; any other type kBadRedisViewType.
void HandleRedis(platform::http::Context& c);

// The fixed inputs of /test/order.
inline constexpr char kTestOrderGoods[] = "goods251";
inline constexpr char kTestOrderUser[] = "3866659";
inline constexpr char kTestOrderProbability[] = "64";
// The status of a /test/order whose goods or limit check refused (the order path's refusal).
inline constexpr int kTestOrderRefused = 124;

// GET /test/order: runs checkGoods and checkGoodsLimit (items {15: 1}) on the fixed working set;
// when both pass and the goods has a piggy-bank level L, sets the test user's bank to the level
// after L. Answers {"status":0,"msg":"ok","data":null}, or a refusal's text with
// kTestOrderRefused. JSON with HTTP 200 on every way out.
void TestPayOrder(platform::http::Context& c);

}  // namespace handler
