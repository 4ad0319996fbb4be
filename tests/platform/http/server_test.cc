/*
 * Runs real servers on loopback ports and checks what a client sees of routing, middleware,
 * request parsing, answers, failures, logging and overload. A test registers its middleware and
 * routes, calls Start, then sends requests with Call, or with RawExchange where the bytes must be
 * malformed. Handlers run on the server's threads, so what they share with the test body is
 * guarded by a mutex, an atomic or an event. State captured by handlers and sinks belongs to the
 * test and has to outlive the requests that use it.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/panic.h"
#include "platform/http/client.h"
#include "platform/http/raw_peer.h"
#include "support/gate.h"

namespace platform::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The target is joined on as it stands, so each case writes its own percent escapes.
std::string Url(const Server& s, const std::string& target) {
  return "http://" + s.LoopbackAddress() + target;
}

ClientResponse Call(const Server& s, const std::string& method, const std::string& target,
                    HeaderList headers = {}, std::string body = "") {
  // One client serves all calls, also those made from several threads at once. With no redirects
  // allowed, a 302 comes back as the answer itself, which lets a test look at its Location header.
  static Client client(ClientOptions{.timeout = seconds(10), .max_redirects = 0});
  ClientRequest req{.method = method,
                    .url = Url(s, target),
                    .headers = std::move(headers),
                    .body = std::move(body)};
  auto r = client.Do(req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  // A failed call is recorded as a test failure and yields a default response, so the caller can
  // go on without checking for an error.
  return r.value_or(ClientResponse{});
}

// Port 0 lets the system pick a free port, so tests do not collide on a fixed one. ASSERT returns
// only from this helper: after a failed start the calling test still runs on.
void Start(Server& s) {
  auto st = s.Start("127.0.0.1:0");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
}

using testsupport::Gate;

// Lines handed to a sink by the server's workers; the request line is written after the answer
// went out, so a test waits for the lines it expects.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  // The returned function keeps a pointer to this object, so a Lines must be declared before the
  // Server that holds its sink and is thus destroyed after it.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      got.emplace_back(line);
      cv.notify_all();
    };
  }
  // Returns a copy of what has arrived once there are n lines or 10 seconds have passed. It can
  // therefore hold fewer than n, and callers check the content; WaitFor(0) is an immediate
  // snapshot.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    return got;
  }
};

TEST(HttpServer, RoutesMatchSegmentsAndDecodeParameters) {
  Server s;
  s.Get("/order/new/:app_id/:channel_id/:version/:region", [](Context& c) {
    c.String(200, c.Param("app_id") + "|" + c.Param("channel_id") + "|" + c.Param("version") + "|" +
                      c.Param("region"));
  });
  s.Get("/open/:dorun", [](Context& c) { c.String(200, "param:" + c.Param("dorun")); });
  // Registered after the parameter route that also fits this path, yet the fixed segment wins.
  s.Get("/open/static", [](Context& c) { c.String(200, "static"); });
  s.Post("/place/order", [](Context& c) { c.String(200, "place"); });
  s.Get("/pay/link", [](Context& c) { c.String(200, "link"); });
  s.Any("/image/arrow", [](Context& c) { c.String(200, c.Method()); });
  // A second route for the same method and path is refused at registration by a panic, not
  // silently replaced.
  EXPECT_THROW(s.Get("/pay/link", [](Context&) {}), base::Panic);
  Start(s);

  // The path is split before it is decoded: 1%2F2 stays one segment and becomes "1/2". A plus sign
  // in a path is kept, and an empty segment still fills a parameter, as the double slash shows. A
  // trailing slash adds a segment, so /open/x/ matches nothing. A known path with the wrong method
  // is a 404.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/order/new/1%2F2/a+b/v%20x/r?x=1", 200, "1/2|a+b|v x|r"},
      {"GET", "/order/new//a/b/c", 200, "|a|b|c"},
      {"GET", "/open/static", 200, "static"},
      {"GET", "/open/other", 200, "param:other"},
      {"POST", "/place/order", 200, "place"},
      {"GET", "/place/order", 404, "404 page not found"},
      {"POST", "/pay/link", 404, "404 page not found"},
      {"POST", "/image/arrow", 200, "POST"},
      {"PUT", "/image/arrow", 200, "PUT"},
      {"DELETE", "/image/arrow", 200, "DELETE"},
      {"GET", "/order/new/a/b/c", 404, "404 page not found"},
      {"GET", "/open/x/", 404, "404 page not found"},
      {"GET", "/open/%zz", 400, "400 bad request: malformed path"},
  };
  for (const auto& c : cases) {
    auto r = Call(s, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST(HttpServer, MiddlewareRunsBeforeRoutingForEveryRequest) {
  Server s;
  std::atomic<int> handled = 0;
  s.Use([](Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    // Aborting here ends the request before any handler, which is why OPTIONS gets 204 even for a
    // path without a route.
    if (c.Method() == "OPTIONS") c.AbortWithStatus(204);
  });
  s.Get("/goods/load", [&](Context& c) {
    ++handled;
    c.String(200, "list");
  });
  Start(s);

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"OPTIONS", "/goods/load", 204, ""},
      {"OPTIONS", "/nowhere", 204, ""},
      {"GET", "/nowhere", 404, "404 page not found"},
      {"GET", "/open/%zz", 400, "400 bad request: malformed path"},
      {"GET", "/goods/load", 200, "list"},
  };
  for (const auto& c : cases) {
    auto r = Call(s, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.method << " " << c.target;
  }
  // Only the GET of /goods/load reaches the handler; the OPTIONS request for the same path was
  // aborted in the middleware.
  EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, MiddlewareSeesTheRouteOfThePathWhateverTheMethod) {
  Server s;
  s.Use([](Context& c) {
    // Route() is the registered pattern, not the requested path: /open/x gives "/open/:dorun". It
    // is already known when middleware runs and is empty if no pattern fits. GET on the POST route
    // shows that the path alone decides it, although the answer is 404.
    c.SetHeader("X-Route", c.Route());
    if (c.Method() == "OPTIONS") c.AbortWithStatus(204);
  });
  s.Post("/customer/query", [](Context& c) { c.String(200, "query"); });
  s.Get("/open/:dorun", [](Context& c) { c.String(200, "open"); });
  Start(s);
  struct Case {
    std::string method, target;
    int status;
    std::string route;
  } cases[] = {
      {"POST", "/customer/query", 200, "/customer/query"},
      {"POST", "/customer/%71uery", 200, "/customer/query"},  // as the router decodes it
      {"OPTIONS", "/customer/query", 204, "/customer/query"},
      {"GET", "/customer/query", 404, "/customer/query"},
      {"GET", "/open/x?n=1", 200, "/open/:dorun"},
      {"GET", "/customer/query/", 404, ""},
      {"GET", "/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(s, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("X-Route").value_or(""), c.route) << c.method << " " << c.target;
  }
}

TEST(HttpServer, GivesQueryFormHeaderAndBodyAccess) {
  struct Seen {
    Values query, post_form, form, headers;
    std::string content_type, body, custom;
    Binding binding = Binding::kForm;
  };
  std::mutex mu;
  Seen seen;
  Server s;
  s.Any("/echo", [&](Context& c) {
    std::lock_guard lock(mu);
    // Each request overwrites the whole record, so no value from an earlier call can satisfy a
    // later check.
    seen = {c.QueryValues(), c.PostFormValues(), c.FormValues(),       c.Headers(),
            c.ContentType(), c.Body(),           c.Header("X-CUSTOM"), c.BindingKind()};
  });
  Start(s);

  Call(s, "GET", "/echo?a=1&a=2;b=x+y&bad=%zz", {{"x-custom", "v1"}});
  {
    std::lock_guard lock(mu);
    // Both '&' and ';' separate pairs, '+' decodes to a space, and the pair with the broken escape
    // %zz is dropped without failing the request.
    EXPECT_EQ(seen.query, (Values{{"a", {"1", "2"}}, {"b", {"x y"}}}));
    EXPECT_TRUE(seen.post_form.empty());
    EXPECT_EQ(seen.custom, "v1");
    // The header was sent as x-custom: the map holds it under the canonical spelling X-Custom,
    // while Header() finds it in any case.
    EXPECT_EQ(seen.headers["X-Custom"], std::vector<std::string>{"v1"});
    EXPECT_EQ(seen.binding, Binding::kForm);
  }

  Call(s, "POST", "/echo?q=3&a=9",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}}, "a=1&c=%41;d");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.post_form, (Values{{"a", {"1"}}, {"c", {"A"}}, {"d", {""}}}));
    // The combined form lists body values before those of the query, so "a" is 1 from the body and
    // then 9. A name without '=', like "d", has one empty value.
    EXPECT_EQ(seen.form, (Values{{"a", {"1", "9"}}, {"c", {"A"}}, {"d", {""}}, {"q", {"3"}}}));
    // The charset parameter is cut off, leaving only the media type.
    EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.binding, Binding::kForm);
  }

  Call(s, "POST", "/echo", {{"Content-Type", "application/json"}}, "{\"ym\":\"2010\"}");
  {
    std::lock_guard lock(mu);
    // A JSON body is not parsed as form pairs; the handler gets it unchanged through Body().
    EXPECT_TRUE(seen.post_form.empty());
    EXPECT_EQ(seen.body, "{\"ym\":\"2010\"}");
    EXPECT_EQ(seen.binding, Binding::kJson);
  }
}

TEST(HttpServer, ClientIPPrefersForwardedHeaders) {
  Server s;
  s.Get("/ip", [](Context& c) { c.String(200, c.ClientIP()); });
  Start(s);
  struct Case {
    HeaderList headers;
    std::string want;
  } cases[] = {
      {{{"X-Forwarded-For", " 10.0.0.1 , 10.0.0.2"}, {"X-Real-Ip", "10.9.9.9"}}, "10.0.0.1"},
      {{{"X-Real-IP", " 10.0.0.3 "}}, "10.0.0.3"},
      {{{"X-Forwarded-For", " ,10.0.0.2"}, {"X-Real-Ip", "10.0.0.4"}}, "10.0.0.4"},
      {{}, "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(s, "GET", "/ip", c.headers).body, c.want);
}

TEST(HttpServer, AnswerKindsSetStatusTypeAndBody) {
  Server s;
  s.Get("/string", [](Context& c) { c.String(201, "s"); });
  s.Get("/json", [](Context& c) { c.JSON(200, "{\"a\":1}"); });
  s.Get("/html", [](Context& c) { c.HTML(200, "<p>"); });
  // The length 6 is needed because the data holds a zero byte: built from the literal alone, the
  // string would end after four bytes.
  s.Get("/data", [](Context& c) { c.Data(200, "image/png", std::string("\x89PNG\0x", 6)); });
  s.Get("/typed", [](Context& c) {
    // A content type set beforehand is kept; String fills in its own only when there is none.
    c.SetHeader("Content-Type", "text/html");
    c.String(200, "map[]");
  });
  s.Get("/redirect", [](Context& c) { c.Redirect(302, "weixin://"); });
  s.Get("/inject", [](Context& c) { c.Redirect(302, "x://\r\nSet-Cookie: a=b"); });
  s.Get("/status", [](Context& c) { c.Status(204); });
  // The first answer fixes status and content type, and the second only adds to the body: 200,
  // plain text, "ab".
  s.Get("/twice", [](Context& c) {
    c.String(200, "a");
    c.JSON(500, "b");
  });
  s.Get("/nothing", [](Context&) {});
  s.Any("/any", [](Context& c) { c.String(201, "s"); });
  Start(s);

  struct Case {
    std::string target;
    int status;
    std::string type, body;
  } cases[] = {
      {"/string", 201, "text/plain; charset=utf-8", "s"},
      {"/json", 200, "application/json; charset=utf-8", "{\"a\":1}"},
      {"/html", 200, "text/html; charset=utf-8", "<p>"},
      {"/data", 200, "image/png", std::string("\x89PNG\0x", 6)},
      {"/typed", 200, "text/html", "map[]"},
      {"/status", 204, "", ""},
      {"/twice", 200, "text/plain; charset=utf-8", "ab"},
      {"/nothing", 200, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Call(s, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto redirect = Call(s, "GET", "/redirect");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.Header("Location"), "weixin://");
  auto inject = Call(s, "GET", "/inject");
  EXPECT_EQ(inject.Header("Set-Cookie"), std::nullopt);
  // Carriage return, line feed and space are escaped in the Location value, so the text after them
  // stays part of the URL and does not become a header of its own.
  EXPECT_EQ(inject.Header("Location"), "x://%0D%0ASet-Cookie:%20a=b");
  // HEAD runs the handler registered with Any and keeps its status, but the body is left out.
  auto head = Call(s, "HEAD", "/any");
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.body, "");
}

TEST(HttpServer, FailingHandlerIsAnswered500AndServingGoesOn) {
  std::mutex mu;
  std::vector<std::string> failures;
  Lines logged;
  Server s({.on_failure = [&](std::string_view text) {
    std::lock_guard lock(mu);
    failures.emplace_back(text);
  }});
  s.Use(RequestLogger(logged.Sink()));
  s.Use([](Context& c) { c.SetHeader("Access-Control-Allow-Origin", "*"); });
  s.Get("/boom", [](Context& c) {
    // This text must not reach the client: the answer is held back until the handler returns, so
    // the later throw can still replace it with an empty 500. Headers set by middleware are kept.
    c.String(200, "partial");
    throw base::Panic("goods entry is not a map");
  });
  // Something thrown that is not an exception object is caught as well and reported as "unknown
  // failure".
  s.Get("/odd", [](Context&) { throw 42; });
  s.Get("/ok", [](Context& c) { c.String(200, "fine"); });
  Start(s);

  auto boom = Call(s, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "");
  EXPECT_EQ(boom.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Call(s, "GET", "/odd").status, 500);
  EXPECT_EQ(Call(s, "GET", "/ok").body, "fine");
  const std::vector<std::string> lines = logged.WaitFor(3);
  std::lock_guard lock(mu);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], "http: handler failed: GET /boom: goods entry is not a map");
  EXPECT_EQ(failures[1], "http: handler failed: GET /odd: unknown failure");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("| 500 |"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("GET     \"/boom\""), std::string::npos) << lines[0];
}

TEST(HttpServer, RequestLinesMaskSecretParametersEscapeTheAddressAndCutLongTargets) {
  Lines logged;
  Server s;
  // The predicate picks the parameters by name; their values are logged as six asterisks, whatever
  // their length.
  s.Use(RequestLogger(logged.Sink(), [](std::string_view name) { return name == "token"; }));
  s.Get("/q", [](Context& c) { c.String(200, "ok"); });
  Start(s);

  const std::string head = "/q?token=******&x=";
  ASSERT_EQ(Call(s, "GET", "/q?token=T&x=" + std::string(5000, 'a'),
                 {{"X-Forwarded-For", "10.0.0.1\xff\xfe"}})
                .status,
            200);
  const std::vector<std::string> lines = logged.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  // The forwarded address is the client's own text: bytes that are not UTF-8 are escaped.
  EXPECT_NE(lines[0].find("| 10.0.0.1\\xff\\xfe | GET"), std::string::npos)
      << lines[0].substr(0, 100);
  // 4096 bytes of the masked target are kept; the rest is counted.
  const std::string kept = head + std::string(4096 - head.size(), 'a');
  // The masked head is 18 bytes, so 4078 of the 5000 letters are kept and 18 + 5000 - 4096 = 922
  // bytes are counted as cut. The limit applies to the target after masking.
  const size_t left = head.size() + 5000 - kept.size();
  EXPECT_NE(lines[0].find("GET     \"" + kept + "...(+" + std::to_string(left) + " bytes)\"\n"),
            std::string::npos)
      << lines[0].substr(0, 100);
}

// Work a step leaves for after the answer runs once the client has the answer, in the order
// the steps left it, also after a failed step; a failure inside it is reported and the next
// still runs.
TEST(HttpServer, AfterResponseWorkRunsOnceTheAnswerIsOut) {
  std::mutex mu;
  std::vector<std::string> failures;
  Lines done;
  base::Event release;
  Server s({.on_failure = [&](std::string_view text) {
    std::lock_guard lock(mu);
    failures.emplace_back(text);
  }});
  auto sink = done.Sink();
  s.Get("/late", [&](Context& c) {
    // The work runs after the handler has returned, so it may refer to the test's event but to no
    // local of the handler. The sink is copied in.
    c.AfterResponse([&release, sink] {
      release.WaitFor(seconds(10));
      sink("first");
    });
    c.AfterResponse([] { throw base::Panic("after the answer"); });
    c.AfterResponse([sink] { sink("third"); });
    c.String(200, "answered");
  });
  s.Get("/boom", [sink](Context& c) {
    c.AfterResponse([sink] { sink("after boom"); });
    throw base::Panic("boom");
  });
  Start(s);

  // The first call blocks its worker until released: the answer is there before.
  auto late = Call(s, "GET", "/late");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "answered");
  // The first piece of work is still waiting for the event, so nothing can have been written
  // although the client already has its answer.
  EXPECT_TRUE(done.WaitFor(0).empty());
  release.Set();
  // The panicking step lies between these two, so once "third" is in, its failure has been
  // reported too.
  EXPECT_EQ(done.WaitFor(2), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(Call(s, "GET", "/boom").status, 500);
  EXPECT_EQ(done.WaitFor(3).back(), "after boom");
  // Declared after the server, the lock is released before the server is destroyed, so a late
  // failure report cannot block on it.
  std::lock_guard lock(mu);
  EXPECT_EQ(failures, (std::vector<std::string>{"http: handler failed: GET /late: after the answer",
                                                "http: handler failed: GET /boom: boom"}));
}

TEST(HttpServer, BlockedHandlersDoNotHoldUpOtherRequests) {
  constexpr int kSlow = 32;
  // With two I/O threads and 32 handlers blocked at once, the test can pass only if handlers do
  // not occupy the I/O threads.
  Server s({.io_threads = 2});
  Gate gate;
  s.Get("/slow", [&](Context& c) {
    gate.Enter();
    gate.release.WaitFor(seconds(20));
    c.String(200, "slow");
  });
  s.Get("/fast", [](Context& c) { c.String(200, "fast"); });
  Start(s);

  std::vector<std::thread> callers;
  std::atomic<int> slow_ok = 0;
  for (int i = 0; i < kSlow; ++i) {
    callers.emplace_back([&] {
      if (Call(s, "GET", "/slow").body == "slow") ++slow_ok;
    });
  }
  // Waits until all the slow handlers are inside, so the fast request really competes with them.
  ASSERT_TRUE(gate.WaitEntered(kSlow));
  EXPECT_EQ(Call(s, "GET", "/fast").body, "fast");
  gate.release.Set();
  for (auto& t : callers) t.join();
  EXPECT_EQ(slow_ok.load(), kSlow);
}

TEST(HttpServer, RequestsBeyondTheWorkerCapAndQueueAreAnswered503) {
  // One worker and no queue: while a handler is blocked, the next request has nowhere to go and is
  // refused at once.
  Server s({.max_workers = 1, .max_queued = 0});
  Gate gate;
  s.Get("/slow", [&](Context& c) {
    gate.Enter();
    gate.release.WaitFor(seconds(20));
    c.String(200, "slow");
  });
  s.Get("/fast", [](Context& c) { c.String(200, "fast"); });
  Start(s);
  std::thread slow([&] { Call(s, "GET", "/slow"); });
  // Without this wait the fast request could arrive first and take the only worker.
  ASSERT_TRUE(gate.WaitEntered(1));
  auto busy = Call(s, "GET", "/fast");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "503 server busy");
  gate.release.Set();
  slow.join();
  // The one worker has sent its answer but may not be back in the pool yet: once it is, the
  // server serves again.
  std::string after;
  // At most 200 tries with 10 ms between them, about two seconds of pauses; a 503 in between is
  // expected and not a failure.
  for (int i = 0; i < 200 && after != "fast"; ++i) {
    after = Call(s, "GET", "/fast").body;
    if (after != "fast") std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(after, "fast");
}

TEST(HttpServer, MalformedInputIsAnsweredNotDropped) {
  Server s;
  s.Any("/q", [](Context& c) {
    std::string names;
    // A name that is present has at least one value, possibly empty, so front() is valid here.
    for (const auto& [k, v] : c.FormValues()) names += k + "=" + v.front() + ";";
    c.String(200, names);
  });
  Start(s);
  // Broken escapes are fatal only in the path. In a query or form body just the affected pair is
  // dropped: from %%%&c=3&d=%G1 only c=3 remains. "Connection: close" makes the server end the
  // connection, so RawExchange returns without waiting for its read timeout.
  struct Case {
    std::string request, status_line, body;
  } cases[] = {
      {"GET /q%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400",
       "400 bad request: malformed path"},
      {"GET /q?a=%zz&b=1&%=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200",
       "b=1;"},
      {"POST /q HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 13\r\n\r\n%%%&c=3&d=%G1",
       "HTTP/1.1 200", "c=3;"},
  };
  for (const auto& c : cases) {
    std::string answer = testing::RawExchange(s.Port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.request << "\n" << answer;
    // Matching from the blank line on compares the whole body, not just its end.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
}

TEST(HttpServer, StartReportsBindErrorsAndStopIsRepeatable) {
  Server first;
  Start(first);
  Server second;
  // The first server still holds this port, so binding it again has to fail; the error names the
  // address as given.
  std::string addr = first.LoopbackAddress();
  auto st = second.Start(addr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("listen tcp " + addr + ": ")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("address already in use"), std::string::npos)
      << st.error().Text();
  Server third;
  // An address without a port is refused with the same "listen tcp" prefix as a failed bind.
  EXPECT_EQ(third.Start("nope").error().Text(), "listen tcp nope: missing port in address");
  first.Stop();
  // A second Stop on a stopped server has to return without effect.
  first.Stop();
}

}  // namespace
}  // namespace platform::http
