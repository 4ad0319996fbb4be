// Inside the HTTP server layer: one request with its answer, and the route table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/http/url.h"

namespace platform::http::detail {

struct Exchange {
  std::string method;
  std::string target;
  std::string path;
  std::string raw_query;
  Values headers;  // canonical names
  std::string body;
  std::string remote_addr;
  std::vector<std::pair<std::string, std::string>> params;
  std::string route;  // the pattern of the route whose path matched, whatever the method

  std::optional<Values> query;
  std::optional<Values> post_form;
  std::optional<Values> form;

  int status = 200;
  HeaderList response_headers;
  std::string response_body;
  bool written = false;

  const std::function<void(std::string_view)>* on_failure = nullptr;
  // Run by the server after the answer was handed over (Context::AfterResponse).
  std::vector<std::function<void()>> after_response;
};

// Reports a failure caught while serving the exchange: "http: handler failed: METHOD PATH: TEXT"
// through on_failure, or the plain logger when there is none.
void ReportFailure(const Exchange& ex, std::string_view failure);

// Runs the exchange's after-response calls in order; a failure of one is reported through
// on_failure (or the plain logger) like a handler's, and the next one still runs.
void RunAfterResponse(Exchange& ex);

// Splits a request target into path and query; an absolute target ("http://host/p") keeps
// only its path.
void SplitTarget(std::string_view target, std::string& path, std::string& raw_query);

class Router {
 public:
  // method "" matches every method.
  void Add(std::string_view method, std::string_view pattern, Handler handler);

  enum class Outcome { kFound, kNotFound, kBadPath };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    // The route that answers the request (kFound); otherwise the first route whose path
    // matched without a handler for the method; "" when no path matched.
    std::string pattern;
  };
  Match Find(std::string_view method, std::string_view raw_path) const;

 private:
  struct Segment {
    bool param = false;
    std::string text;  // the static text or the parameter's name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    bool is_static = true;
    std::vector<std::pair<std::string, Handler>> methods;  // "" = every method
  };
  std::vector<Route> routes_;
};

// Runs the middleware and the route (or the 404 or 400 answer) over the exchange.
void Serve(Exchange& ex, const std::vector<Handler>& middleware, const Router& router);

// The reason phrase of a status code ("Found", "Not Found", ...; "Status" for one not listed).
const char* StatusText(int code);

}  // namespace platform::http::detail
