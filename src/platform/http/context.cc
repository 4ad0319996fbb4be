// The request context, the route table and the run of one request through its steps. Kept apart
// from the socket side so that it builds without the server library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "base/clock.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/sprintf.h"
#include "base/stdlog.h"
#include "base/utf8.h"
#include "platform/http/exchange.h"

namespace platform::http {
namespace {

// Strips only spaces and tabs, the optional whitespace allowed around header values.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Works on ASCII letters alone and so does not depend on the locale.
std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The path must not be empty, since its first byte is dropped unchecked; both callers make sure
// that it begins with "/". Empty segments are kept: "/" gives one empty segment and "/a/" gives
// "a" and "", so a trailing slash matters for matching. The views point into path.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Bytes outside printable ASCII in a Location value are sent %-escaped.
std::string EscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // A '%' passes through, so a location that is already escaped is not escaped twice. A space,
    // 0x20, becomes %20.
    if (c < 0x21 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Covers both kinds of quote, so the result can stand inside a quoted attribute as well as in
// text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// --- the request ---

Context::Context(detail::Exchange& exchange, std::vector<const Handler*> steps)
    : ex_(exchange), steps_(std::move(steps)) {}

const std::string& Context::Method() const { return ex_.method; }
const std::string& Context::Path() const { return ex_.path; }
const std::string& Context::RawQuery() const { return ex_.raw_query; }
const std::string& Context::Target() const { return ex_.target; }

// An unknown name and a parameter matched by an empty segment both give ""; Params() tells them
// apart.
std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : ex_.params) {
    if (k == name) return v;
  }
  return "";
}

const std::string& Context::Route() const { return ex_.route; }

const std::vector<std::pair<std::string, std::string>>& Context::Params() const {
  return ex_.params;
}

const Values& Context::QueryValues() const {
  // Parsed on first use and kept in the exchange, so later calls return the same object and
  // references to it stay usable during the request.
  if (!ex_.query) ex_.query = ParseQuery(ex_.raw_query);
  return *ex_.query;
}

std::optional<std::string> Context::GetQuery(std::string_view name) const {
  return FirstValue(QueryValues(), name);
}

std::string Context::Query(std::string_view name) const { return GetQuery(name).value_or(""); }

// Parses the body once, and only for POST, PUT or PATCH with the form content type. In other cases
// an empty set is stored, so the check is not repeated either.
const Values& Context::PostFormValues() const {
  if (!ex_.post_form) {
    bool body_method = ex_.method == "POST" || ex_.method == "PUT" || ex_.method == "PATCH";
    if (body_method && ContentType() == "application/x-www-form-urlencoded") {
      ex_.post_form = ParseQuery(ex_.body);
    } else {
      ex_.post_form = Values{};
    }
  }
  return *ex_.post_form;
}

std::optional<std::string> Context::GetPostForm(std::string_view name) const {
  return FirstValue(PostFormValues(), name);
}

std::string Context::PostForm(std::string_view name) const {
  return GetPostForm(name).value_or("");
}

const Values& Context::FormValues() const {
  if (!ex_.form) {
    // Starts from a copy so that the cached body values stay as they are. Query values are
    // appended after those of the body: body a=1 with query a=2 gives a the list 1, 2.
    Values all = PostFormValues();
    for (const auto& [name, list] : QueryValues()) {
      auto& into = all[name];
      into.insert(into.end(), list.begin(), list.end());
    }
    ex_.form = std::move(all);
  }
  return *ex_.form;
}

std::optional<std::string> Context::GetForm(std::string_view name) const {
  return FirstValue(FormValues(), name);
}

const Values& Context::Headers() const { return ex_.headers; }

std::optional<std::string> Context::GetHeader(std::string_view name) const {
  // Looks up the canonical spelling, which relies on the exchange storing its header names in that
  // form.
  return FirstValue(ex_.headers, CanonicalHeaderKey(name));
}

std::string Context::Header(std::string_view name) const { return GetHeader(name).value_or(""); }

// Drops parameters and case so that callers can compare with plain constants: "Application/JSON;
// charset=utf-8" becomes "application/json". A missing header gives "".
std::string Context::ContentType() const {
  std::string v = Header("Content-Type");
  return LowerAscii(Trim(std::string_view(v).substr(0, v.find(';'))));
}

Binding Context::BindingKind() const {
  // A GET binds from the form values whatever its Content-Type says. Other methods use JSON only
  // for exactly this type; a missing or different type means form.
  if (ex_.method != "GET" && ContentType() == "application/json") return Binding::kJson;
  return Binding::kForm;
}

const std::string& Context::Body() const { return ex_.body; }
const std::string& Context::RemoteAddr() const { return ex_.remote_addr; }

// Takes the first entry of X-Forwarded-For, then X-Real-Ip, and the peer address only when both
// are empty. The headers are whatever the request carried, so the result may be any text and need
// not be an address.
std::string Context::ClientIP() const {
  std::string forwarded = Header("X-Forwarded-For");
  std::string ip = Trim(std::string_view(forwarded).substr(0, forwarded.find(',')));
  if (ip.empty()) ip = Trim(Header("X-Real-Ip"));
  if (!ip.empty()) return ip;
  std::string_view addr = ex_.remote_addr;
  // The last colon separates the port, as an IPv6 host has colons of its own; its brackets are
  // removed below.
  size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

// --- the answer ---

void Context::SetHeader(std::string_view name, std::string_view value) {
  // Once the answer is written its headers are fixed, and later calls have no effect.
  if (ex_.written) return;
  // Replaces every earlier field of that name, in any case. An empty value therefore just removes
  // the header.
  std::erase_if(ex_.response_headers,
                [&](const auto& h) { return HeaderNameEquals(h.first, name); });
  if (!value.empty()) ex_.response_headers.emplace_back(CanonicalHeaderKey(name), value);
}

void Context::Status(int code) {
  if (!ex_.written) ex_.status = code;
}

// The first call fixes the status and the content type; later calls only append to the body, and
// their code and type are ignored. Write(200, ..., "a") followed by Write(500, ..., "b") leaves
// status 200 and body "ab".
void Context::Write(int code, std::string_view content_type, std::string_view body) {
  if (!ex_.written) {
    ex_.status = code;
    // A Content-Type set earlier through SetHeader wins over the one passed here.
    if (!content_type.empty() && !ResponseHeader("Content-Type")) {
      ex_.response_headers.emplace_back("Content-Type", content_type);
    }
    ex_.written = true;
  }
  ex_.response_body.append(body);
}

void Context::String(int code, std::string_view text) {
  Write(code, "text/plain; charset=utf-8", text);
}

void Context::JSON(int code, std::string_view encoded) {
  Write(code, "application/json; charset=utf-8", encoded);
}

void Context::HTML(int code, std::string_view html) {
  Write(code, "text/html; charset=utf-8", html);
}

void Context::Data(int code, std::string_view content_type, std::string_view bytes) {
  Write(code, content_type, bytes);
}

void Context::Redirect(int code, std::string_view location) {
  // Without this check the short HTML body would be appended to an answer that is already written.
  if (ex_.written) return;
  std::string loc = EscapeNonAscii(location);
  SetHeader("Location", loc);
  std::string body;
  // Only GET and HEAD get the link page. Other methods still go through Write with an empty body,
  // which fixes the status and adds no Content-Type.
  if (ex_.method == "GET" || ex_.method == "HEAD") {
    // loc is escaped a second time for HTML, since %-escaping leaves '&' and quotes in place.
    body = "<a href=\"" + HtmlEscape(loc) + "\">" + detail::StatusText(code) + "</a>.\n\n";
  }
  Write(code, body.empty() ? "" : "text/html; charset=utf-8", body);
}

// --- the chain ---

void Context::Next() {
  // All calls share the cursor next_. A middleware that calls Next runs the remaining steps inside
  // its own call, and when it returns, the outer loop finds nothing left to do. A middleware that
  // does not call Next is simply followed by the next step.
  while (next_ < steps_.size() && !aborted_) {
    // The cursor moves before the step runs; otherwise a step calling Next would start itself
    // again.
    RunStep(*steps_[next_++]);
  }
}

// Failures are caught around each single step, so an exception in a handler does not unwind the
// middleware that called Next. That middleware continues after its Next call and sees status 500,
// which is how the request logger still gets its line.
void Context::RunStep(const Handler& step) {
  std::string failure;
  try {
    step(*this);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // Recovery: the failure ends this request only, answered 500 with the headers set so far.
  detail::ReportFailure(ex_, failure);
  ex_.status = 500;
  // Drops partial output so that it is not sent as the body of the 500. Setting written keeps
  // later steps from changing the status or the headers.
  ex_.response_body.clear();
  ex_.written = true;
  aborted_ = true;
}

void Context::AfterResponse(std::function<void()> fn) {
  // Empty functions are left out, as calling one would throw. The Context made by Serve is gone
  // once Serve returns, so a callback must hold copies of what it needs and no reference to the
  // Context.
  if (fn) ex_.after_response.push_back(std::move(fn));
}

// Stops steps that have not started yet. The current step and any middleware waiting in Next still
// run to their end.
void Context::Abort() { aborted_ = true; }

void Context::AbortWithStatus(int code) {
  // Has to come before written is set, because Status ignores calls after that. If an answer was
  // already written, its status stays and only the chain stops.
  Status(code);
  ex_.written = true;
  Abort();
}

bool Context::IsAborted() const { return aborted_; }
int Context::ResponseStatus() const { return ex_.status; }
const std::string& Context::ResponseBody() const { return ex_.response_body; }
bool Context::Written() const { return ex_.written; }

std::optional<std::string> Context::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : ex_.response_headers) {
    if (HeaderNameEquals(k, name)) return v;
  }
  return std::nullopt;
}

Handler RequestLogger() { return RequestLogger({}); }

// The returned handler times only the steps after it, so its place in the middleware list decides
// what is measured.
Handler RequestLogger(std::function<void(std::string_view)> sink,
                      std::function<bool(std::string_view)> secret) {
  if (!sink) {
    sink = [](std::string_view line) {
      // Writes the line in one call and flushes, so that it shows at once even when stdout is a
      // pipe or a file.
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
  }
  struct Out {
    std::function<void(std::string_view)> sink;
    std::function<bool(std::string_view)> secret;
  };
  // The handler and each pending callback share this one object, so the functions stay alive until
  // the last callback has run.
  auto out = std::make_shared<const Out>(Out{std::move(sink), std::move(secret)});
  return [out](Context& c) {
    auto start = std::chrono::steady_clock::now();
    // The status and the elapsed time are known only after the rest of the chain has returned.
    c.Next();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // What the line shows is taken now; it is made and written once the answer is on its way.
    c.AfterResponse([out, ms, now = base::Now(), status = c.ResponseStatus(),
                     method = c.Method(), target = c.Target(), ip = c.ClientIP()] {
      std::string when = base::FormatLocal(now, "%Y/%m/%d - %H:%M:%S");
      // The target as the client sent it, its secrets masked and cut like any value from
      // outside (at 4 KiB); %q below escapes what could break the line.
      constexpr size_t kMaxLoggedValue = 4096;
      // Masking precedes the cut so that it sees the whole target.
      std::string shown = out->secret ? MaskTarget(target, out->secret) : target;
      shown = base::CutText(shown, kMaxLoggedValue);
      // The client address may come from a forwarding header the client wrote itself.
      const std::string addr = base::Escaped(base::CutText(ip, kMaxLoggedValue));
      out->sink(base::Sprintf("[HTTP] %s | %3d | %10s | %15s | %-7s %q\n", when, status,
                              base::Sprintf("%.3fms", ms), addr, method, shown));
    });
  };
}

// --- routing ---

namespace detail {

void ReportFailure(const Exchange& ex, std::string_view failure) {
  std::string line = "http: handler failed: " + ex.method + " " + ex.path + ": ";
  line += failure;
  // on_failure is a pointer to a function object; both a null pointer and an empty function lead
  // to the standard log.
  if (ex.on_failure && *ex.on_failure) {
    (*ex.on_failure)(line);
  } else {
    base::StdLog(line);
  }
}

// Runs the callbacks in the order they were registered. Each has its own try block, so one that
// throws is reported and the rest still run.
void RunAfterResponse(Exchange& ex) {
  for (auto& fn : ex.after_response) {
    try {
      fn();
    } catch (const std::exception& e) {
      ReportFailure(ex, e.what());
    } catch (...) {
      ReportFailure(ex, "unknown failure");
    }
  }
  ex.after_response.clear();
}

// Splits without decoding, because Router::Find needs the raw escapes. target must not be a view
// of path, which is overwritten before the query is copied.
void SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  if (!target.empty() && target.front() != '/') {
    // Absolute form: skip "scheme://authority".
    if (size_t p = target.find("://"); p != std::string_view::npos) {
      std::string_view rest = target.substr(p + 3);
      size_t slash = rest.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!target.empty() && target.front() == '?') {
        path = "/";
        raw_query = std::string(target.substr(1));
        return;
      }
    }
  }
  // Only the first '?' separates; later ones belong to the query. Targets such as "*" remain whole
  // as the path and match no route.
  size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

// Patterns are compared as text, so "/a/:x" and "/a/:y" are separate routes although they match
// the same paths. An empty method stands for any method. Matches hold pointers into the table, so
// routes must be complete before requests are served.
void Router::Add(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw base::Panic("http: route pattern must begin with \"/\": " + std::string(pattern));
  }
  Route* route = nullptr;
  for (auto& r : routes_) {
    if (r.pattern == pattern) route = &r;
  }
  if (route == nullptr) {
    Route r;
    r.pattern = std::string(pattern);
    for (std::string_view seg : SplitSegments(pattern)) {
      bool param = !seg.empty() && seg.front() == ':';
      r.segments.push_back({param, std::string(param ? seg.substr(1) : seg)});
      // A single parameter segment makes the whole route non-static, which moves it to the second
      // pass of Find.
      r.is_static = r.is_static && !param;
    }
    routes_.push_back(std::move(r));
    route = &routes_.back();
  }
  // The same method and pattern twice is a setup error and throws; a different method joins the
  // existing route.
  for (const auto& [m, h] : route->methods) {
    if (m == method) {
      throw base::Panic("http: route registered twice: " +
                        std::string(method.empty() ? "*" : method) + " " + std::string(pattern));
    }
  }
  route->methods.emplace_back(std::string(method), std::move(handler));
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match m;
  // Returns the match in its initial state for a target that is not a path.
  if (raw_path.empty() || raw_path.front() != '/') return m;
  std::vector<std::string> segs;
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb" is the
  // one segment "a/b" and does not match the route "/a/b".
  for (std::string_view raw : SplitSegments(raw_path)) {
    auto decoded = PathUnescape(raw);
    if (!decoded) {
      m.outcome = Outcome::kBadPath;
      return m;
    }
    segs.push_back(std::move(*decoded));
  }
  // Fully static routes go first, so "/users/me" beats "/users/:id" in whichever order they were
  // added. Within a pass the first match in the table wins.
  for (bool want_static : {true, false}) {
    for (const auto& r : routes_) {
      if (r.is_static != want_static || r.segments.size() != segs.size()) continue;
      bool same = true;
      for (size_t i = 0; i < segs.size() && same; ++i) {
        // A parameter accepts any segment, even an empty one: "/a/" matches "/a/:id" with id "".
        same = r.segments[i].param || r.segments[i].text == segs[i];
      }
      if (!same) continue;
      const Handler* h = nullptr;
      for (const auto& [rm, rh] : r.methods) {
        if (rm == method) h = &rh;
      }
      // A handler for any method is used only when none is registered for this exact one.
      for (const auto& [rm, rh] : r.methods) {
        if (h == nullptr && rm.empty()) h = &rh;
      }
      if (h == nullptr) {
        // The path fits but the method does not. The first such pattern is remembered so that the
        // exchange can still name its route, and the search goes on, as another route may serve
        // the method.
        if (m.pattern.empty()) m.pattern = r.pattern;
        continue;
      }
      m.outcome = Outcome::kFound;
      m.handler = h;
      m.pattern = r.pattern;
      for (size_t i = 0; i < segs.size(); ++i) {
        // Moving the segments out is fine only here, where the match is final and nothing compares
        // them again.
        if (r.segments[i].param) m.params.emplace_back(r.segments[i].text, std::move(segs[i]));
      }
      return m;
    }
  }
  return m;
}

// Runs the middleware and then one final step: the matched handler, or a fixed 404 or 400 answer.
// Middleware therefore also sees requests without a route. The steps are plain pointers, so
// middleware and router must outlive the call and stay unchanged during it.
void Serve(Exchange& ex, const std::vector<Handler>& middleware, const Router& router) {
  static base::NoDestructor<Handler> not_found(
      [](Context& c) { c.String(404, "404 page not found"); });
  static base::NoDestructor<Handler> bad_path(
      [](Context& c) { c.String(400, "400 bad request: malformed path"); });
  Router::Match m = router.Find(ex.method, ex.path);
  // Set before the chain starts, so middleware can already read the parameters and the route.
  ex.params = std::move(m.params);
  ex.route = std::move(m.pattern);
  std::vector<const Handler*> steps;
  steps.reserve(middleware.size() + 1);
  for (const auto& h : middleware) steps.push_back(&h);
  switch (m.outcome) {
    case Router::Outcome::kFound:
      steps.push_back(m.handler);
      break;
    case Router::Outcome::kNotFound:
      steps.push_back(not_found.get());
      break;
    case Router::Outcome::kBadPath:
      steps.push_back(bad_path.get());
      break;
  }
  Context c(ex, std::move(steps));
  c.Next();
}

}  // namespace detail
}  // namespace platform::http

namespace platform::http::detail {

// Codes missing from the table get the neutral word "Status", so the result is never null and can
// go straight into text, as in the body that Redirect writes.
const char* StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace platform::http::detail
