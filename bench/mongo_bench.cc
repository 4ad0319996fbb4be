// One find by _id followed by one "$set" update of that document, against the MongoDB stand-in
// on loopback: through platform::mongo (pool lease, value conversion, error mapping) and with
// libmongoc called directly on one client. The stand-in's own work is in both, so the ratio
// shows what the layer adds to a round trip.
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "platform/mongo/client.h"
#include "standins/mongo/mongo.h"

namespace {

// Started on first use and shared by both benches, which find and update the same seeded document
// "42". It is never deleted, and a failed start or seed ends the process.
standins::Mongo& Server() {
  static standins::Mongo* server = [] {
    auto* s = new standins::Mongo();
    s->AddUser("bench", "pay", "bench-pw");
    if (!s->Start() ||
        !s->Seed("bench", "user_redis", R"({"_id": "42", "reg_time": "2024-01-02 03:04:05"})")) {
      std::abort();
    }
    return s;
  }();
  return *server;
}

void BM_LayerFindThenUpdate(benchmark::State& state) {
  platform::mongo::Options o;
  o.addrs = {Server().Address()};
  o.user = "pay";
  o.password = "bench-pw";
  o.database = "bench";
  o.pool_limit = 4;
  auto client = platform::mongo::Client::Connect(o);
  if (!client) return state.SkipWithError(client.error().Text().c_str());
  int64_t n = 0;
  for (auto _ : state) {
    auto doc = (*client)->FindOne("user_redis", "42");
    if (!doc) return state.SkipWithError(doc.error().Text().c_str());
    // The counter gives a new text on each pass, "1", then "2", so the update does not set the
    // value already stored.
    auto matched = (*client)->UpdateOne("user_redis", "42", platform::mongo::Update::kSet,
                                        {{"pay_money", std::to_string(++n)}});
    // A call can succeed and still match no document, so the count is checked as well as the
    // error.
    if (!matched || *matched != 1) return state.SkipWithError("update failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayerFindThenUpdate)->UseRealTime();

void BM_DriverFindThenUpdate(benchmark::State& state) {
  // Has to precede other libmongoc calls. Repeating it has no effect, which matters because the
  // library may call this function several times while it looks for an iteration count.
  mongoc_init();
  const std::string uri = "mongodb://pay:bench-pw@" + Server().Address() + "/bench";
  // Makes the client without connecting; the connection and login happen with the first operation,
  // so the first find includes them.
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "user_redis");
  bson_t* filter = BCON_NEW("_id", BCON_UTF8("42"));
  // With a limit of one and a single batch the server answers in one reply and leaves no cursor
  // open, so a find costs one round trip.
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
  int64_t n = 0;
  for (auto _ : state) {
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc = nullptr;
    bool found = mongoc_cursor_next(cursor, &doc);
    // The document belongs to the cursor and is gone after this, so only the found flag is used
    // afterwards.
    mongoc_cursor_destroy(cursor);
    if (!found) {
      state.SkipWithError("find failed");
      // Leaves the loop instead of the function, so that the handles are still released below.
      break;
    }
    const std::string money = std::to_string(++n);
    // BCON takes the braces as separate arguments that open and close the inner document. On the
    // seventh pass this gives {"$set": {"pay_money": "7"}}.
    bson_t* update = BCON_NEW("$set", "{", "pay_money", BCON_UTF8(money.c_str()), "}");
    bson_t reply;
    bson_error_t error;
    bool ok = mongoc_collection_update_one(coll, filter, update, nullptr, &reply, &error);
    // libmongoc initializes the reply even when the update fails, so it is destroyed before the
    // result is looked at.
    bson_destroy(&reply);
    bson_destroy(update);
    if (!ok) {
      state.SkipWithError(error.message);
      break;
    }
  }
  bson_destroy(opts);
  bson_destroy(filter);
  // The collection was obtained from the client and must be destroyed before it.
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverFindThenUpdate)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
