#include "platform/mongo/client.h"

#include <mongoc/mongoc.h>

#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/sprintf.h"
#include "base/stdlog.h"
#include "base/task.h"

namespace platform::mongo {
namespace {

// Passwords of every client made in this process: the driver's log lines and error texts are
// scrubbed of them (and of their percent-encoded forms) before anyone sees them.
std::mutex secrets_mu;
std::set<std::string>& Secrets() {
  static auto* s = new std::set<std::string>();
  return *s;
}

std::string Redact(std::string text) {
  std::lock_guard lock(secrets_mu);
  for (const std::string& secret : Secrets()) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 6)) {
      text.replace(at, secret.size(), "******");
    }
  }
  return text;
}

// The driver's warnings and errors go to the plain logger, scrubbed; its debug and trace lines
// are dropped.
void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  base::StdLog("mongoc " + std::string(domain ? domain : "") + ": " +
               Redact(message ? message : ""));
}

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(LogHandler, nullptr);
  });
}

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A bson_t on the stack that is always destroyed.
struct Bson {
  Bson() { bson_init(&b); }
  ~Bson() { bson_destroy(&b); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  bson_t b;
};

base::Status Append(bson_t* doc, std::string_view key, const base::Value& v);

base::Status AppendFields(bson_t* doc, const base::Value& v) {
  if (const base::Map* m = v.AsMap()) {
    for (const auto& [k, item] : *m) {
      const std::string* name = k.AsString();
      if (name == nullptr) {
        return base::Fail("mongo: a document key must be text, not " + k.TypeName());
      }
      if (auto st = Append(doc, *name, item); !st) return st;
    }
    return {};
  }
  for (const auto& [name, item] : *v.AsStruct()) {
    if (auto st = Append(doc, name, item); !st) return st;
  }
  return {};
}

base::Status Append(bson_t* doc, std::string_view key, const base::Value& v) {
  const char* k = key.data();
  const int len = static_cast<int>(key.size());
  bool ok = true;
  switch (v.kind()) {
    case base::Value::Kind::kNil:
      ok = bson_append_null(doc, k, len);
      break;
    case base::Value::Kind::kBool:
      ok = bson_append_bool(doc, k, len, *v.AsBool());
      break;
    case base::Value::Kind::kInt:
      ok = bson_append_int64(doc, k, len, *v.AsInt());
      break;
    case base::Value::Kind::kUint:
      if (*v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Fail("mongo: " + std::to_string(*v.AsUint()) +
                          " does not fit a 64-bit signed integer");
      }
      ok = bson_append_int64(doc, k, len, static_cast<int64_t>(*v.AsUint()));
      break;
    case base::Value::Kind::kFloat:
      ok = bson_append_double(doc, k, len, *v.AsFloat());
      break;
    case base::Value::Kind::kString: {
      const std::string& s = *v.AsString();
      ok = bson_append_utf8(doc, k, len, s.data(), static_cast<int>(s.size()));
      break;
    }
    case base::Value::Kind::kBytes: {
      const std::string& s = v.AsBytes()->data;
      ok = bson_append_binary(doc, k, len, BSON_SUBTYPE_BINARY,
                              reinterpret_cast<const uint8_t*>(s.data()),
                              static_cast<uint32_t>(s.size()));
      break;
    }
    case base::Value::Kind::kList: {
      bson_t child;
      if (!bson_append_array_begin(doc, k, len, &child))
        return base::Fail("mongo: document too large");
      size_t i = 0;
      for (const base::Value& item : *v.AsList()) {
        if (auto st = Append(&child, std::to_string(i++), item); !st) {
          bson_append_array_end(doc, &child);
          return st;
        }
      }
      ok = bson_append_array_end(doc, &child);
      break;
    }
    case base::Value::Kind::kMap:
    case base::Value::Kind::kStruct: {
      bson_t child;
      if (!bson_append_document_begin(doc, k, len, &child)) {
        return base::Fail("mongo: document too large");
      }
      auto st = AppendFields(&child, v);
      ok = bson_append_document_end(doc, &child);
      if (!st) return st;
      break;
    }
    case base::Value::Kind::kError:
      return base::Fail("mongo: cannot store a value of type " + v.TypeName() + " under " +
                        std::string(key));
  }
  if (!ok) return base::Fail("mongo: document too large");
  return {};
}

// Arrays and documents nested deeper than this are refused: a server nests at most 100 levels,
// and each level is one frame of the conversion.
constexpr int kMaxNesting = 200;

base::Error MalformedError() { return base::Error("mongo: malformed document"); }

base::Error NestingError() {
  return base::Error(base::Sprintf("mongo: document nested deeper than %d levels", kMaxNesting));
}

// depth: the documents and arrays around the value, the top-level document counting as one.
base::Result<base::Value> ToValue(const bson_iter_t* it, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return base::Value();
    case BSON_TYPE_BOOL:
      return base::Value(bson_iter_bool(it));
    case BSON_TYPE_INT32:
      return base::Value(static_cast<int64_t>(bson_iter_int32(it)));
    case BSON_TYPE_INT64:
      return base::Value(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE:
      return base::Value(bson_iter_double(it));
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      return base::Value(std::string(s, n));
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &sub, &n, &data);
      return base::Value(base::Bytes{std::string(reinterpret_cast<const char*>(data), n)});
    }
    case BSON_TYPE_ARRAY: {
      if (depth >= kMaxNesting) return base::Fail(NestingError());
      bson_iter_t child;
      base::List list;
      if (bson_iter_recurse(it, &child)) {
        while (bson_iter_next(&child)) {
          base::Result<base::Value> v = ToValue(&child, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        if (child.err_off != 0) return base::Fail(MalformedError());
      }
      return base::Value(std::move(list));
    }
    case BSON_TYPE_DOCUMENT: {
      if (depth >= kMaxNesting) return base::Fail(NestingError());
      bson_iter_t child;
      base::Map map;
      if (bson_iter_recurse(it, &child)) {
        while (bson_iter_next(&child)) {
          base::Result<base::Value> v = ToValue(&child, depth + 1);
          if (!v) return v;
          map.emplace(base::Value(bson_iter_key(&child)), std::move(*v));
        }
        if (child.err_off != 0) return base::Fail(MalformedError());
      }
      return base::Value(std::move(map));
    }
    default: {
      // The relaxed extended JSON of the one value: {"v" : X} without the wrapper.
      Bson one;
      bson_append_iter(&one.b, "v", 1, it);
      size_t n = 0;
      char* json = bson_as_relaxed_extended_json(&one.b, &n);
      std::string text = json ? std::string(json, n) : std::string();
      bson_free(json);
      const std::string open = "{ \"v\" : ";
      if (text.starts_with(open) && text.ends_with(" }")) {
        text = text.substr(open.size(), text.size() - open.size() - 2);
      }
      return base::Value(std::move(text));
    }
  }
}

// The fields of a document as FindOne gives them.
base::Result<Document> ToDocument(const bson_t* found) {
  Document doc;
  bson_iter_t it;
  if (bson_iter_init(&it, found)) {
    while (bson_iter_next(&it)) {
      base::Result<base::Value> v = ToValue(&it, 1);
      if (!v) return base::Fail(v.error());
      doc.emplace(bson_iter_key(&it), std::move(*v));
    }
    if (it.err_off != 0) return base::Fail(MalformedError());
  }
  return doc;
}

// Whether a connection that failed this way may serve the next call: only when the server
// itself answered with the error.
bool Reusable(const bson_error_t& e) {
  return e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_WRITE_CONCERN;
}

// The server's code of a write refused by a unique index.
constexpr uint32_t kDuplicateKeyCode = 11000;

std::string Ms(std::chrono::milliseconds d) {
  return std::to_string(d.count() > 0 ? d.count() : 1);
}

}  // namespace

base::Result<Document> DecodeDocument(std::string_view bson) {
  bson_t doc;
  if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(bson.data()), bson.size())) {
    return base::Fail(MalformedError());
  }
  // The iterators check every element against the lengths as they go (the driver's own
  // validation descends without a bound of its own, so it is not used).
  return ToDocument(&doc);
}

const base::Error& ErrNoDocuments() {
  static const base::Error e = base::Error::Sentinel("mongo: no documents in result");
  return e;
}

const base::Error& ErrDuplicateKey() {
  static const base::Error e = base::Error::Sentinel("mongo: duplicate key");
  return e;
}

const base::Error& ErrClientClosed() {
  static const base::Error e = base::Error::Sentinel("mongo: client is closed");
  return e;
}

std::string ConnectionString(const Options& o) {
  std::string uri = "mongodb://";
  if (!o.user.empty()) uri += PercentEncode(o.user) + ":" + PercentEncode(o.password) + "@";
  for (size_t i = 0; i < o.addrs.size(); ++i) {
    if (i > 0) uri += ",";
    uri += o.addrs[i];
  }
  uri += "/" + PercentEncode(o.database);
  uri += "?connectTimeoutMS=" + Ms(o.connect_timeout);
  uri += "&serverSelectionTimeoutMS=" + Ms(o.server_selection_timeout);
  uri += "&socketTimeoutMS=" + Ms(o.socket_timeout);
  return uri;
}

struct Client::Driver {
  mongoc_client_t* client = nullptr;
  ~Driver() {
    if (client) mongoc_client_destroy(client);
  }
};

// A driver connection taken from the pool for one call; given back (or closed when it saw a
// failure of the connection) when the lease ends.
struct Client::Lease {
  Lease(Client* owner, Driver* driver) : owner(owner), driver(driver) {}
  Lease(Lease&& o) noexcept : owner(o.owner), driver(o.driver), reusable(o.reusable) {
    o.driver = nullptr;
  }
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (driver) owner->Release(driver, reusable);
  }
  mongoc_client_t* get() const { return driver->client; }
  // Records how the call ended and gives the error to return.
  base::Error Fail(const bson_error_t& e) {
    if (!Reusable(e)) reusable = false;
    base::Error err = owner->Failure(e.message);
    if (e.code == kDuplicateKeyCode) return ErrDuplicateKey().WithText(err.Text());
    return err;
  }

  Client* owner;
  Driver* driver;
  bool reusable = true;
};

Client::Client(const Options& options, Token)
    : options_(options), database_(options.database), uri_(ConnectionString(options)) {
  InitDriver();
  if (!options_.password.empty()) {
    std::lock_guard lock(secrets_mu);
    Secrets().insert(options_.password);
    Secrets().insert(PercentEncode(options_.password));
  }
}

Client::~Client() { Close(); }

base::Result<std::shared_ptr<Client>> Client::Connect(const Options& options) {
  if (options.addrs.empty()) return base::Fail("mongo: no server addresses");
  auto client = std::make_shared<Client>(options, Token{});
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(client->uri_.c_str(), &error);
  if (uri == nullptr) return base::Fail(client->Failure(error.message));
  mongoc_uri_destroy(uri);
  if (auto st = client->Ping(); !st) return base::Fail(st.error());
  return client;
}

base::Error Client::Failure(std::string_view driver_text) const {
  return base::Error(Redact(std::string(driver_text)));
}

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Client::LastUse Client::Used() const {
  return {.ago = std::chrono::nanoseconds(SteadyNanos() - last_end_ns_.load()),
          .failed = failed_.load()};
}

base::Result<Client::Lease> Client::Acquire() {
  base::Result<Lease> lease = AcquireDriver();
  if (!lease) {
    failed_.store(true);
    last_end_ns_.store(SteadyNanos());
  }
  return lease;
}

base::Result<Client::Lease> Client::AcquireDriver() {
  const int limit = options_.pool_limit > 0 ? options_.pool_limit : 1;
  {
    std::unique_lock lock(mu_);
    bool ready = freed_.wait_for(lock, options_.acquire_timeout,
                                 [&] { return closed_ || !idle_.empty() || open_ < limit; });
    if (closed_) return base::Fail(ErrClientClosed());
    if (!ready) return base::Fail("mongo: timed out waiting for a free connection");
    if (!idle_.empty()) {
      Driver* d = idle_.back();
      idle_.pop_back();
      return Lease(this, d);
    }
    ++open_;
  }
  auto d = std::make_unique<Driver>();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_.c_str(), &error);
  if (uri != nullptr) {
    d->client = mongoc_client_new_from_uri_with_error(uri, &error);
    mongoc_uri_destroy(uri);
  }
  if (d->client == nullptr) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    freed_.notify_one();
    return base::Fail(Failure(error.message));
  }
  mongoc_client_set_error_api(d->client, MONGOC_ERROR_API_VERSION_2);
  return Lease(this, d.release());
}

void Client::Release(Driver* driver, bool reusable) {
  if (!reusable) failed_.store(true);
  last_end_ns_.store(SteadyNanos());
  {
    std::lock_guard lock(mu_);
    if (reusable && !closed_) {
      idle_.push_back(driver);
      driver = nullptr;
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  delete driver;
}

void Client::Refresh() {
  std::vector<Driver*> drop;
  {
    std::lock_guard lock(mu_);
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  freed_.notify_all();
  if (drop.empty()) return;
  // Closing a driver talks to its server (ending its sessions), which takes up to the socket
  // time-out when the server hangs: that happens on a task of its own, never the caller's.
  try {
    base::Go([drop] {
      for (Driver* d : drop) delete d;
    });
  } catch (const std::system_error&) {
    for (Driver* d : drop) delete d;
  }
}

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Refresh();
}

template <class F>
auto Client::OnCollection(std::string_view collection, F call) {
  using R = decltype(call(std::declval<mongoc_collection_t*>(), std::declval<Lease&>()));
  base::Result<Lease> lease = Acquire();
  if (!lease) return R(base::Fail(lease.error()));
  mongoc_collection_t* coll = mongoc_client_get_collection(lease->get(), database_.c_str(),
                                                           std::string(collection).c_str());
  R out = call(coll, *lease);
  mongoc_collection_destroy(coll);
  return out;
}

base::Status Client::Ping() {
  base::Result<Lease> lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  Bson cmd, reply;
  BSON_APPEND_INT32(&cmd.b, "ping", 1);
  bson_error_t error;
  bson_destroy(&reply.b);
  if (!mongoc_client_command_simple(lease->get(), database_.c_str(), &cmd.b, nullptr, &reply.b,
                                    &error)) {
    return base::Fail(lease->Fail(error));
  }
  failed_.store(false);
  return {};
}

base::Result<Document> Client::FindOne(std::string_view collection, const base::Value& id) {
  Bson filter, opts;
  if (auto st = Append(&filter.b, "_id", id); !st) return base::Fail(st.error());
  BSON_APPEND_INT64(&opts.b, "limit", 1);
  BSON_APPEND_BOOL(&opts.b, "singleBatch", true);
  return OnCollection(collection, [&](mongoc_collection_t* coll, Lease& lease) {
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter.b, &opts.b, nullptr);
    const bson_t* found = nullptr;
    base::Result<Document> out = base::Fail(ErrNoDocuments());
    if (mongoc_cursor_next(cursor, &found)) {
      out = ToDocument(found);
    } else if (bson_error_t error; mongoc_cursor_error(cursor, &error)) {
      out = base::Fail(lease.Fail(error));
    }
    mongoc_cursor_destroy(cursor);
    return out;
  });
}

base::Status Client::InsertOne(std::string_view collection, const Fields& fields) {
  Bson doc;
  for (const auto& [name, value] : fields) {
    if (auto st = Append(&doc.b, name, value); !st) return st;
  }
  return OnCollection(collection, [&](mongoc_collection_t* coll, Lease& lease) -> base::Status {
    bson_error_t error;
    Bson reply;
    bson_destroy(&reply.b);  // the driver initialises the reply
    if (!mongoc_collection_insert_one(coll, &doc.b, nullptr, &reply.b, &error)) {
      return base::Fail(lease.Fail(error));
    }
    return {};
  });
}

base::Result<int64_t> Client::UpdateOne(std::string_view collection, const base::Value& id,
                                        Update op, const Fields& fields) {
  base::Result<UpdateResult> done = UpdateOneWhere(collection, id, {}, op, fields);
  if (!done) return base::Fail(std::move(done.error()));
  return done->matched;
}

base::Result<UpdateResult> Client::UpdateOneWhere(std::string_view collection,
                                                  const base::Value& id,
                                                  const std::vector<Condition>& conditions,
                                                  Update op, const Fields& fields, bool upsert) {
  if (fields.empty()) return base::Fail("mongo: an update needs at least one field");
  Bson filter, update, opts;
  if (auto st = Append(&filter.b, "_id", id); !st) return base::Fail(st.error());
  for (const Condition& c : conditions) {
    if (c.equals) {
      if (auto st = Append(&filter.b, c.field, *c.equals); !st) return base::Fail(st.error());
      continue;
    }
    bson_t cond, negated;
    bson_append_document_begin(&filter.b, c.field.data(), static_cast<int>(c.field.size()), &cond);
    bson_append_document_begin(&cond, "$not", -1, &negated);
    BSON_APPEND_UTF8(&negated, "$type", "string");
    bson_append_document_end(&cond, &negated);
    bson_append_document_end(&filter.b, &cond);
  }
  bson_t child;
  const char* name = op == Update::kSet ? "$set" : "$inc";
  bson_append_document_begin(&update.b, name, -1, &child);
  for (const auto& [field, value] : fields) {
    if (auto st = Append(&child, field, value); !st) {
      bson_append_document_end(&update.b, &child);
      return base::Fail(st.error());
    }
  }
  bson_append_document_end(&update.b, &child);
  if (upsert) BSON_APPEND_BOOL(&opts.b, "upsert", true);
  return OnCollection(
      collection, [&](mongoc_collection_t* coll, Lease& lease) -> base::Result<UpdateResult> {
        bson_error_t error;
        Bson reply;
        bson_destroy(&reply.b);  // the driver initialises the reply
        if (!mongoc_collection_update_one(coll, &filter.b, &update.b, &opts.b, &reply.b, &error)) {
          return base::Fail(lease.Fail(error));
        }
        UpdateResult out;
        bson_iter_t it;
        if (bson_iter_init_find(&it, &reply.b, "matchedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
          out.matched = bson_iter_as_int64(&it);
        }
        out.upserted = bson_iter_init_find(&it, &reply.b, "upsertedCount") &&
                       BSON_ITER_HOLDS_NUMBER(&it) && bson_iter_as_int64(&it) > 0;
        return out;
      });
}

}  // namespace platform::mongo
