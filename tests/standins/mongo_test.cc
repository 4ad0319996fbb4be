#include "standins/mongo/mongo.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/net/conn.h"

namespace standins {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace net = platform::net;

// Gives the low n bytes of v, lowest first, as the wire format wants them: LE(2013, 4) is DD 07 00
// 00.
std::string LE(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// {ping: 1, $db: "admin"} written out byte by byte.
const std::string kPingDoc =
    LE(30, 4) + "\x10ping\0"s + LE(1, 4) + "\x02$db\0"s + LE(6, 4) + "admin\0"s + "\0"s;

// The body is four flag bytes, a zero kind byte and the document; the length counts the 16 header
// bytes too. For the ping that is 16 + 5 + 30 = 51. The s suffix on "\0" matters, as a plain
// literal would add nothing.
std::string OpMsg(int32_t request_id, const std::string& doc) {
  std::string body = LE(0, 4) + "\0"s + doc;
  return LE(16 + body.size(), 4) + LE(request_id, 4) + LE(0, 4) + LE(2013, 4) + body;
}

std::unique_ptr<net::Conn> Dial(const Mongo& m) {
  auto c = net::Dial("tcp4", m.Address(), 2s);
  EXPECT_TRUE(c) << c.error().Text();
  // The failure is already recorded here; callers must still check for null before they use the
  // connection.
  if (!c) return nullptr;
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  // Moves the connection out of the result, so the caller owns it and it closes with the returned
  // pointer.
  return std::move(*c);
}

// Sends a hand-made ping and checks the answer: an OP_MSG reply to that request with ok 1.
void ExpectPingAnswered(const Mongo& m) {
  auto c = Dial(m);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->WriteAll(OpMsg(7, kPingDoc)));
  std::string header(16, '\0');
  ASSERT_TRUE(c->ReadFull(header.data(), header.size()));
  // Bytes 8 to 15 of the header hold the id of the request being answered, here 7, and then the
  // opcode.
  EXPECT_EQ(header.substr(8, 8), LE(7, 4) + LE(2013, 4)) << "responseTo and opCode";
  // Builds the little-endian length from its three low bytes, ample for a ping reply. The casts
  // keep a byte above 127 from being sign-extended.
  const uint32_t length = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                          static_cast<uint8_t>(header[2]) << 16;
  // 21 is the 16-byte header plus the 5 bytes of flags and kind. The check also keeps length - 16
  // from wrapping round.
  ASSERT_GT(length, 21u);
  std::string body(length - 16, '\0');
  ASSERT_TRUE(c->ReadFull(body.data(), body.size()));
  EXPECT_EQ(body.substr(0, 5), LE(0, 4) + "\0"s) << "flags and a kind-0 section";
  // The static document borrows the bytes of body, so body must outlive it and there is nothing to
  // destroy.
  bson_t reply;
  ASSERT_TRUE(
      bson_init_static(&reply, reinterpret_cast<const uint8_t*>(body.data() + 5), body.size() - 5));
  bson_iter_t ok;
  ASSERT_TRUE(bson_iter_init_find(&ok, &reply, "ok"));
  // Read as a double whatever numeric type the reply uses for ok.
  EXPECT_EQ(bson_iter_as_double(&ok), 1.0);
}

TEST(MongoStandIn, AnswersAHandWrittenPing) {
  Mongo m;
  ASSERT_TRUE(m.Start());
  ExpectPingAnswered(m);
}

TEST(MongoStandIn, BadDeclaredLengthsEndTheConnectionBeforeAnyAllocation) {
  Mongo m;
  ASSERT_TRUE(m.Start());
  // Request id, responseTo and opcode; each framing case puts its own length in front.
  const std::string header_tail = LE(1, 4) + LE(0, 4) + LE(2013, 4);
  // Each case breaks one rule. 48000001 is one above the limit, 0xFFFFFFF0 reads as -16 when
  // signed, and 8 is less than the 16 bytes of a header. In the document case the outer length of
  // 51 is right, but the document's own length is replaced by 1 GiB, which is why the first four
  // bytes of the ping are cut off.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"message of 1 GiB", LE(1u << 30, 4) + header_tail},
      {"message above the announced limit", LE(48000001, 4) + header_tail},
      {"negative message length", LE(0xFFFFFFF0u, 4) + header_tail},
      {"message shorter than its header", LE(8, 4) + header_tail},
      {"document longer than its message",
       LE(16 + 5 + 30, 4) + header_tail + LE(0, 4) + "\0"s + LE(1u << 30, 4) + kPingDoc.substr(4)},
      {"unknown opcode", LE(16 + 30, 4) + LE(1, 4) + LE(0, 4) + LE(2012, 4) + kPingDoc},
  };
  for (const Case& c : cases) {
    auto conn = Dial(m);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->WriteAll(c.bytes)) << c.what;
    char byte;
    base::Result<size_t> got = conn->Read(&byte, 1);
    ASSERT_FALSE(got) << c.what << ": the stand-in answered";
    EXPECT_TRUE(got.error().Is(base::ErrEOF())) << c.what << ": " << got.error().Text();
  }
  ExpectPingAnswered(m);
}

// The filter operators of a compare-and-set match as a server's: null also matches a missing
// field, $not of $type also a missing one.
TEST(MongoStandIn, FilterOperatorsMatchAsAServers) {
  Mongo m;
  for (const char* doc : {R"({"_id": "a", "s": "x"})", R"({"_id": "b", "s": 5})",
                          R"({"_id": "c", "s": null})", R"({"_id": "d"})"}) {
    ASSERT_TRUE(m.Seed("db", "c", doc));
  }
  struct Case {
    const char* filter;
    const char* want;  // the _id of the first match; "" for none
  } cases[] = {
      {R"({"s": "x"})", "a"},
      {R"({"s": {"$eq": 5}})", "b"},
      {R"({"s": null})", "c"},
      {R"({"_id": "d", "s": null})", "d"},
      {R"({"s": {"$exists": false}})", "d"},
      {R"({"s": {"$exists": true, "$type": "int"}})", "b"},
      {R"({"s": {"$type": "string"}})", "a"},
      {R"({"_id": "a", "s": {"$not": {"$type": "string"}}})", ""},
      {R"({"_id": "b", "s": {"$not": {"$type": "string"}}})", "b"},
      {R"({"_id": "d", "s": {"$not": {"$type": "string"}}})", "d"},
      {R"({"s": {"$gt": 1}})", ""},  // not known: no match
  };
  for (const Case& c : cases) {
    std::optional<std::string> found = m.Find("db", "c", c.filter);
    std::string id;
    if (found) id = nlohmann::json::parse(*found)["_id"].get<std::string>();
    EXPECT_EQ(id, c.want) << c.filter;
  }
}

// The commands the service's layer does not send, through the driver itself.
class MongoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver must be initialised before its other functions; repeating this for each test does
    // no harm.
    mongoc_init();
    ASSERT_TRUE(m_.Start());
    std::string uri = "mongodb://" + m_.Address() + "/?connectTimeoutMS=2000";
    client_ = mongoc_client_new(uri.c_str());
    mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
    coll_ = mongoc_client_get_collection(client_, "db", "c");
  }
  void TearDown() override {
    // The collection came from the client, so it goes first.
    mongoc_collection_destroy(coll_);
    mongoc_client_destroy(client_);
  }
  // Parses a NUL-terminated text, hence the length -1, and keeps ownership in owned_. Tests can
  // write documents inline in a call and must not destroy them.
  bson_t* Json(const char* text) {
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text), -1, nullptr);
    owned_.push_back({b});
    return b;
  }
  ~MongoDriverTest() override {
    // Runs after TearDown, so the documents outlive the collection and client that used them.
    for (const Owned& o : owned_) bson_destroy(o.b);
  }

  Mongo m_;
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* coll_ = nullptr;
  struct Owned {
    bson_t* b;
  };
  std::vector<Owned> owned_;
};

TEST_F(MongoDriverTest, UpsertDeleteAndPlainEqualityFilters) {
  ASSERT_TRUE(m_.Seed("db", "c", R"({"_id": "a", "kind": "x", "n": {"$numberInt": "1"}})"));
  ASSERT_TRUE(m_.Seed("db", "c", R"({"_id": "b", "kind": "x", "n": 2.5})"));
  bson_error_t error;
  bson_t reply;

  // $inc keeps int32 with int32 and turns to double beside a double.
  ASSERT_TRUE(mongoc_collection_update_many(coll_, Json(R"({"kind": "x"})"),
                                            Json(R"({"$inc": {"n": {"$numberInt": "2"}}})"),
                                            nullptr, &reply, &error))
      << error.message;
  // Each call fills reply anew, so it is destroyed before its next use.
  bson_destroy(&reply);
  EXPECT_EQ(m_.Find("db", "c", R"({"_id": "a"})"),
            R"({ "_id" : "a", "kind" : "x", "n" : { "$numberInt" : "3" } })");
  // Found by its new value: 2.5 + 2 gives 4.5.
  EXPECT_EQ(m_.Find("db", "c", R"({"n": 4.5})"),
            R"({ "_id" : "b", "kind" : "x", "n" : { "$numberDouble" : "4.5" } })");

  // Upsert: the filter's equality fields, then the update; $setOnInsert only on insert.
  bson_t* upsert = Json(R"({"upsert": true})");
  ASSERT_TRUE(mongoc_collection_update_one(
      coll_, Json(R"({"_id": "u", "kind": "y"})"),
      Json(R"({"$set": {"s": "1"}, "$setOnInsert": {"first": true}})"), upsert, &reply, &error))
      << error.message;
  bson_iter_t it;
  // The upsertedId field tells that a document was inserted, not matched.
  ASSERT_TRUE(bson_iter_init_find(&it, &reply, "upsertedId"));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "u");
  bson_destroy(&reply);
  // The same upsert now finds "u": s changes to 2, while first keeps the true from the insert.
  ASSERT_TRUE(mongoc_collection_update_one(
      coll_, Json(R"({"_id": "u"})"),
      Json(R"({"$set": {"s": "2"}, "$setOnInsert": {"first": false}})"), upsert, &reply, &error));
  ASSERT_TRUE(bson_iter_init_find(&it, &reply, "matchedCount"));
  EXPECT_EQ(bson_iter_as_int64(&it), 1);
  bson_destroy(&reply);
  EXPECT_EQ(m_.Find("db", "c", R"({"_id": "u"})"),
            R"({ "_id" : "u", "kind" : "y", "s" : "2", "first" : true })");

  ASSERT_TRUE(
      mongoc_collection_delete_one(coll_, Json(R"({"kind": "x"})"), nullptr, &reply, &error));
  bson_destroy(&reply);
  // Of a, b and u only a is gone, although b also has kind x.
  EXPECT_EQ(m_.Count("db", "c"), 2u);
  EXPECT_FALSE(m_.Find("db", "c", R"({"_id": "a"})")) << "delete_one removed the first match";
  ASSERT_TRUE(mongoc_collection_delete_many(coll_, Json("{}"), nullptr, &reply, &error));
  bson_destroy(&reply);
  EXPECT_EQ(m_.Count("db", "c"), 0u);
}

TEST_F(MongoDriverTest, WithUsersEveryDataCommandNeedsALogin) {
  Mongo secured;
  secured.AddUser("db", "u", "pw");
  ASSERT_TRUE(secured.Start());
  std::string uri = "mongodb://" + secured.Address() + "/?connectTimeoutMS=2000";
  mongoc_client_t* anonymous = mongoc_client_new(uri.c_str());
  mongoc_client_set_error_api(anonymous, MONGOC_ERROR_API_VERSION_2);
  bson_error_t error;
  // A ping is answered without a login, which shows that the refusal below concerns the command
  // and not the connection.
  EXPECT_TRUE(mongoc_client_command_simple(anonymous, "db", Json(R"({"ping": 1})"), nullptr,
                                           nullptr, &error))
      << error.message;
  mongoc_collection_t* coll = mongoc_client_get_collection(anonymous, "db", "c");
  EXPECT_FALSE(mongoc_collection_insert_one(coll, Json(R"({"_id": 1})"), nullptr, nullptr, &error));
  EXPECT_STREQ(error.message, "command insert requires authentication");
  EXPECT_EQ(error.code, 13u);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(anonymous);
  // The refused insert must not have stored anything either.
  EXPECT_EQ(secured.Count("db", "c"), 0u);
}

TEST_F(MongoDriverTest, BothScramMechanismsCheckThePassword) {
  Mongo secured;
  secured.AddUser("db", "u,=x", "pw");  // a name that SCRAM must escape
  ASSERT_TRUE(secured.Start());
  // Each mechanism gets the right password and a wrong one; "pW" differs from "pw" in case alone.
  struct Case {
    const char* mechanism;
    const char* password;
    bool ok;
  } cases[] = {
      {"SCRAM-SHA-256", "pw", true},
      {"SCRAM-SHA-1", "pw", true},
      {"SCRAM-SHA-256", "pW", false},
      {"SCRAM-SHA-1", "pw2", false},
  };
  for (const Case& c : cases) {
    // In the URI the name u,=x is percent-encoded as u%2C%3Dx and decoded by the driver. SCRAM
    // then has its own escapes for the comma and the equals sign, =2C and =3D.
    std::string uri = "mongodb://u%2C%3Dx:" + std::string(c.password) + "@" + secured.Address() +
                      "/db?connectTimeoutMS=2000&authMechanism=" + c.mechanism;
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    ASSERT_NE(client, nullptr);
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    bson_error_t error;
    // The ping needs no login of its own, but the driver logs in while connecting, so a wrong
    // password makes even this command fail.
    bool ok = mongoc_client_command_simple(client, "db", Json(R"({"ping": 1})"), nullptr, nullptr,
                                           &error);
    EXPECT_EQ(ok, c.ok) << c.mechanism << " " << c.password << ": " << error.message;
    if (!c.ok) {
      EXPECT_NE(std::string(error.message).find("Authentication failed."), std::string::npos)
          << error.message;
    }
    mongoc_client_destroy(client);
  }
}

// Finds and updates by `_id` go to the one stored document with that `_id`, numbers matching by
// value across their kinds, also for numbers too large to be exact as doubles; the index follows
// inserts, upserts and deletes.
TEST_F(MongoDriverTest, DocumentsAreFoundByIdAcrossNumberKinds) {
  ASSERT_TRUE(m_.Seed("db", "c", R"({"_id": {"$numberInt": "7"}, "k": "int"})"));
  ASSERT_TRUE(m_.Seed("db", "c", R"({"_id": "7", "k": "text"})"));
  ASSERT_TRUE(m_.Seed("db", "c", R"({"_id": 2.5, "k": "double"})"));
  ASSERT_TRUE(m_.Seed("db", "c", R"({"_id": {"$numberLong": "1152921504606846976"}, "k": "big"})"));
  EXPECT_FALSE(m_.Seed("db", "c", R"({"_id": 7.0})")) << "7.0 is the int 7's _id";
  auto first = [&](const char* filter) -> std::string {
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll_, Json(filter), nullptr, nullptr);
    const bson_t* doc = nullptr;
    std::string k;
    bson_iter_t it;
    if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&it, doc, "k")) {
      k = bson_iter_utf8(&it, nullptr);
    }
    bson_error_t error;
    EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << filter << ": " << error.message;
    mongoc_cursor_destroy(cursor);
    return k;
  };
  struct Case {
    const char* filter;
    const char* want;  // k of the match; "" for none
  } cases[] = {
      {R"({"_id": 7.0})", "int"},
      {R"({"_id": {"$numberLong": "7"}})", "int"},
      {R"({"_id": "7"})", "text"},
      {R"({"_id": 2.5})", "double"},
      {R"({"_id": 1152921504606846976.0})", "big"},
      {R"({"_id": 8})", ""},
      {R"({"_id": 7, "k": "text"})", ""},
      {R"({"_id": {"$eq": "7"}})", "text"},
      {R"({"k": "double", "_id": 2.5})", "double"},
  };
  for (const Case& c : cases) EXPECT_EQ(first(c.filter), c.want) << c.filter;

  bson_error_t error;
  bson_t reply;
  EXPECT_FALSE(mongoc_collection_insert_one(coll_, Json(R"({"_id": {"$numberLong": "7"}})"),
                                            nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u) << error.message;
  ASSERT_TRUE(
      mongoc_collection_delete_one(coll_, Json(R"({"_id": 7})"), nullptr, nullptr, &error));
  EXPECT_EQ(first(R"({"_id": 7})"), "");
  ASSERT_TRUE(mongoc_collection_update_one(coll_, Json(R"({"_id": 7.0})"),
                                           Json(R"({"$set": {"k": "again"}})"),
                                           Json(R"({"upsert": true})"), &reply, &error))
      << error.message;
  bson_destroy(&reply);
  EXPECT_EQ(first(R"({"_id": {"$numberInt": "7"}})"), "again");
  ASSERT_TRUE(mongoc_collection_update_one(coll_, Json(R"({"_id": "7", "k": "text"})"),
                                           Json(R"({"$set": {"k": "set"}})"), nullptr, &reply,
                                           &error));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, &reply, "matchedCount"));
  EXPECT_EQ(bson_iter_as_int64(&it), 1);
  bson_destroy(&reply);
  EXPECT_EQ(first(R"({"_id": "7"})"), "set");
  EXPECT_EQ(m_.Count("db", "c"), 4u);
}

}  // namespace
}  // namespace standins
