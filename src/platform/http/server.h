// The HTTP server layer: routes with path parameters, middleware that runs before routing, and a
// request context with query, form and header access and the answer kinds the handlers use.
// A few I/O threads read and write; every request runs on a worker pool that grows on demand,
// so a handler blocked on a slow peer holds up nothing but its own request.
//
//   platform::http::Server server;
//   server.Use(platform::http::RequestLogger());
//   server.Use([](platform::http::Context& c) {
//     c.SetHeader("Access-Control-Allow-Origin", "*");
//     if (c.Method() == "OPTIONS") c.AbortWithStatus(204);
//   });
//   server.Get("/open/:dorun", [](platform::http::Context& c) {
//     if (auto n = c.GetQuery("n"); n && !n->empty()) return c.Redirect(302, *n + "://");
//     c.String(200, "page doesn't exist");
//   });
//   if (auto st = server.Start(":8080"); !st) { ... st.error().Text() ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/http/url.h"

namespace platform::http {

class Context;
using Handler = std::function<void(Context&)>;

struct ServerOptions {
  // Threads that accept, read and write; handlers never run on them.
  size_t io_threads = 4;
  // The worker pool that runs the handlers.
  size_t max_workers = 512;
  std::chrono::milliseconds worker_idle_timeout{std::chrono::seconds(30)};
  // Requests waiting for a worker beyond this are answered 503.
  size_t max_queued = 10000;
  // Limits of one request. A request beyond them is answered, then its connection closes: 413
  // for a body, 414 for a request target, 431 for the header block (field count, a field's
  // name or value, or the whole block). A request that announces "Expect: 100-continue" and a
  // body within the limit is told to go on.
  size_t max_body_bytes = size_t{1} << 20;
  size_t max_url_bytes = 64 << 10;
  size_t max_header_fields = 200;
  size_t max_header_field_bytes = 16 << 10;
  // Connections served at once; 0 leaves them unbounded. A connection beyond waits in the
  // listen queue until one closes.
  size_t max_connections = 0;
  // How long a connection may take for its next whole request, the wait of a kept-alive
  // connection included.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // How long writing one answer may take.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // A handler that has not answered within this time loses its connection.
  std::chrono::milliseconds handler_timeout{std::chrono::minutes(10)};
  // Where a failure caught inside a handler is reported (it is answered 500). Default: the plain
  // logger, "http: handler failed: METHOD PATH: TEXT".
  std::function<void(std::string_view)> on_failure{};
  // Where a failed accept is reported (accepting goes on after a short back-off): one line per
  // burst of failures. Default: the plain logger.
  std::function<void(std::string_view)> on_accept_error{};
};

// How a request's input is bound: JSON for a non-GET request whose content type is
// application/json, form fields otherwise.
enum class Binding { kForm, kJson };

namespace detail {
struct Exchange;
}  // namespace detail

// One request and its answer, handed to every middleware and handler in turn. Belongs to the
// request's task alone. The answer is sent when the last step returns.
class Context {
 public:
  // --- the request ---
  const std::string& Method() const;
  // The path as sent (not decoded), without the query.
  const std::string& Path() const;
  const std::string& RawQuery() const;
  // The request target as sent: path and query.
  const std::string& Target() const;
  // A path parameter (":name" in the route), percent-decoded; "" when the route has none.
  std::string Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const;
  // The pattern of the route the request's path matches as the router matches it (decoded
  // segments), whatever the method: the route that answers it, else the first route of that
  // path; "" when no route has that path. Middleware tells routes apart by it.
  const std::string& Route() const;

  // URL query fields (pairs split at "&" or ";", "+" is a blank, bad pairs skipped).
  const Values& QueryValues() const;
  std::optional<std::string> GetQuery(std::string_view name) const;
  std::string Query(std::string_view name) const;  // first value or ""

  // Fields of a POST, PUT or PATCH body of type application/x-www-form-urlencoded; none for
  // any other body.
  const Values& PostFormValues() const;
  std::optional<std::string> GetPostForm(std::string_view name) const;
  std::string PostForm(std::string_view name) const;

  // The body fields followed by the query fields, as form binding reads them.
  const Values& FormValues() const;
  std::optional<std::string> GetForm(std::string_view name) const;

  // Request headers by canonical name ("Content-Type"); lookups ignore case.
  const Values& Headers() const;
  std::optional<std::string> GetHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;  // first value or ""
  // The media type of Content-Type, lower-case, without parameters.
  std::string ContentType() const;
  Binding BindingKind() const;

  const std::string& Body() const;
  // The peer's address, "ip:port".
  const std::string& RemoteAddr() const;
  // The first entry of X-Forwarded-For, trimmed, else X-Real-Ip, else the peer's host.
  std::string ClientIP() const;

  // --- the answer ---
  // Sets a response header, replacing earlier values; an empty value removes it. Has no effect
  // once the answer has been written.
  void SetHeader(std::string_view name, std::string_view value);
  // Sets the status for an answer without body.
  void Status(int code);
  // The answer kinds. Each sets its content type unless a handler set one, then the status and
  // body. A second answer appends its body; status and headers stay those of the first.
  void String(int code, std::string_view text);   // text/plain; charset=utf-8
  void JSON(int code, std::string_view encoded);  // application/json; charset=utf-8
  void HTML(int code, std::string_view html);     // text/html; charset=utf-8
  void Data(int code, std::string_view content_type, std::string_view bytes);
  void Redirect(int code, std::string_view location);

  // --- the chain of steps ---
  // Runs the remaining steps now (a middleware that must act after them calls this).
  void Next();
  // No later step runs; the answer is what has been written.
  void Abort();
  void AbortWithStatus(int code);
  bool IsAborted() const;

  // Runs fn on this worker once the answer has been handed over for sending, after the steps,
  // in the order of the calls: for work whose outcome the answer does not depend on, such as the
  // lines that log it, so the client does not wait for it. fn must not use the context, which
  // has ended by then; a failure inside fn is reported as a handler's is and changes nothing.
  void AfterResponse(std::function<void()> fn);

  // What the answer holds so far.
  int ResponseStatus() const;
  const std::string& ResponseBody() const;
  std::optional<std::string> ResponseHeader(std::string_view name) const;
  bool Written() const;

  // For the server: a context over one exchange and the steps that serve it.
  Context(detail::Exchange& exchange, std::vector<const Handler*> steps);

 private:
  void Write(int code, std::string_view content_type, std::string_view body);
  void RunStep(const Handler& step);

  detail::Exchange& ex_;
  std::vector<const Handler*> steps_;
  size_t next_ = 0;
  bool aborted_ = false;
};

// A middleware that writes one line per request to standard output after it was answered (the
// status and time are those the steps ended with; the line is written once the answer is sent):
// "[HTTP] 2006/01/02 - 15:04:05 | 200 |   1.234ms | 127.0.0.1 | GET \"/path?q\"".
Handler RequestLogger();
// The same, with the line handed to sink (standard output when it is empty), and the non-empty
// values of the query parameters whose (unescaped) names secret holds printed as "******".
Handler RequestLogger(std::function<void(std::string_view)> sink,
                      std::function<bool(std::string_view)> secret = {});

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Stop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration, before Start. Middleware runs in the order added, before routing, for every
  // request: routed, unrouted (answered 404 "404 page not found") and malformed paths
  // (answered 400). Patterns are "/a/:name/b"; ":name" takes one segment, which may be empty.
  // Static routes win over routes with parameters; among the latter the first added wins.
  // Registering a method and pattern twice raises base::Panic.
  void Use(Handler middleware);
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler);
  void Post(std::string_view pattern, Handler handler);
  // Every method.
  void Any(std::string_view pattern, Handler handler);

  // Binds address ("host:port", ":port" for every interface, port 0 for a free one) and serves
  // on background threads. Fails with the bind error.
  base::Status Start(std::string_view address);
  // Start, then blocks until Stop is called from another task.
  base::Status Run(std::string_view address);
  // Stops accepting, waits for the handlers in flight to answer (as long as they take), then
  // closes every connection. Safe to call more than once.
  void Stop();

  // The bound port and "127.0.0.1:port" (the loopback address of the bound port), once started.
  int Port() const;
  std::string LoopbackAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
