/*
 * Runs HTTP exchanges on pooled libcurl easy handles. Get and PostForm only fill in a request; Do
 * sets up a handle, performs the transfer and turns the outcome into a response or an error text.
 * While the transfer runs, libcurl calls OnHeader and OnBody, which fill an Exchange on the stack
 * of Do. The pool is the one state that concurrent calls change, and its mutex is held only while
 * a handle is taken or given back, so transfers run side by side.
 */
#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "platform/http/url.h"

namespace platform::http {
namespace {

// Limits only the handles kept while idle; any number may be in use at once.
constexpr size_t kMaxIdleHandles = 16;

void GlobalInit() {
  // The flag is shared by all clients in the process, so libcurl is set up once even when several
  // are constructed at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the method as the error texts write it.
std::string MethodTitle(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    // std::toupper and std::tolower need a value in the range of unsigned char; a negative char
    // would be undefined behaviour.
    unsigned char c = method[i];
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

// "host:port" of an http(s) URL, for the error texts.
std::string HostPort(std::string_view url) {
  std::string_view rest = url;
  bool tls = false;
  if (size_t p = rest.find("://"); p != std::string_view::npos) {
    tls = rest.substr(0, p) == "https";
    rest.remove_prefix(p + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host(rest);
  // A host that ends in ']' is a bare IPv6 literal whose colons are not a port separator, so it
  // still gets the default port.
  bool has_port = !host.empty() && host.back() != ']' && host.find(':') != std::string::npos;
  if (!has_port) host += tls ? ":443" : ":80";
  return host;
}

std::string HostOnly(std::string_view host_port) {
  // Expects the form HostPort gives, where a port is present; the last colon is then the one
  // before it, also for IPv6.
  return std::string(host_port.substr(0, host_port.rfind(':')));
}

// What the callbacks collect for one transfer. too_long tells Do that a write error came from the
// body limit and not from elsewhere.
struct Exchange {
  ClientResponse response;
  size_t max_body = 0;
  bool too_long = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // A body of exactly max_body bytes still passes. The count is of decoded bytes, as libcurl
  // undoes the content encoding before this call.
  if (ex->response.body.size() + len > ex->max_body) {
    ex->too_long = true;
    // Returning a number other than len makes libcurl stop the transfer with CURLE_WRITE_ERROR.
    return 0;
  }
  ex->response.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // libcurl passes one header line per call without a terminating null, so the length has to come
  // from the arguments.
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 100): forget the earlier fields.
    ex->response.headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  // The blank line that ends the header block lands here. It must still report len, or the
  // transfer would be aborted.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated fields are kept as separate entries in the order received.
  ex->response.headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  return len;
}

}  // namespace

std::optional<std::string> ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (HeaderNameEquals(k, name)) return v;
  }
  return std::nullopt;
}

// Easy handles kept for reuse, so that connections to the same peer are kept alive.
struct Client::HandlePool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~HandlePool() {
    // Covers idle handles only, so the client must not be destroyed while an exchange is running.
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The handle released last is taken first, as its connections are the likeliest to be
        // still open. The reset drops the old options, including pointers into a finished call,
        // but keeps live connections.
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
};

Client::Client(std::chrono::milliseconds timeout) : Client(ClientOptions{.timeout = timeout}) {}

Client::Client(ClientOptions options) : options_(options), pool_(std::make_unique<HandlePool>()) {
  // Runs before the first Acquire can create a handle.
  GlobalInit();
}

Client::~Client() = default;

base::Result<ClientResponse> Client::Get(std::string_view url) {
  ClientRequest req;
  req.url = std::string(url);
  return Do(req);
}

base::Result<ClientResponse> Client::PostForm(std::string_view url, std::string body,
                                              HeaderList headers) {
  ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  for (auto& h : headers) req.headers.push_back(std::move(h));
  return Do(req);
}

base::Result<ClientResponse> Client::Do(const ClientRequest& request) {
  const std::string prefix = MethodTitle(request.method) + " \"" + request.url + "\": ";
  // From here on the handle belongs to this call until Release.
  CURL* h = pool_->Acquire();
  if (h == nullptr) return base::Fail(prefix + "cannot create a transfer");

  Exchange ex;
  ex.max_body = options_.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* fields = nullptr;
  // No "Expect: 100-continue" round trip before a body.
  fields = curl_slist_append(fields, "Expect:");
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    std::string canon = CanonicalHeaderKey(name);
    has_type = has_type || canon == "Content-Type";
    // libcurl reads "Name;" as a field with an empty value, whereas "Name:" would remove the
    // field.
    std::string line = value.empty() ? canon + ";" : canon + ": " + value;
    fields = curl_slist_append(fields, line.c_str());
  }
  const bool sends_body = !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  // Removes the form Content-Type that libcurl would add to a body by itself, so none goes out
  // unless the caller gave one.
  if (!has_type && sends_body) fields = curl_slist_append(fields, "Content-Type:");

  auto timeout = request.timeout.value_or(options_.timeout);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, even those named in environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // With max_redirects at 0 a 3xx answer is returned to the caller as it is.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  // An empty string offers every encoding this libcurl supports and decodes the answer.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (sends_body) {
    // libcurl does not copy these bytes, so request.body has to stay unchanged until the transfer
    // ends. The explicit size lets the body contain null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  long os_errno = 0;
  // Read before Release, after which another thread may take the handle and reset it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  // The list has to live until the transfer is over, because libcurl keeps only the pointer.
  curl_slist_free_all(fields);
  // errbuf lives on this stack frame while the pooled handle outlives it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  pool_->Release(h);

  // Success means that an answer arrived; a 404 or 500 also leaves through here.
  if (rc == CURLE_OK) {
    ex.response.status = static_cast<int>(status);
    return std::move(ex.response);
  }
  std::string reason;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      reason = "dial tcp " + HostPort(request.url) + ": connect: " +
               (os_errno != 0 ? base::ErrnoText(static_cast<int>(os_errno))
                              : std::string("connection refused"));
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      reason = "dial tcp: lookup " + HostOnly(HostPort(request.url)) + ": no such host";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      reason = "i/o timeout";
      break;
    case CURLE_GOT_NOTHING:
      reason = "EOF";
      break;
    case CURLE_PARTIAL_FILE:
      reason = "unexpected EOF";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      reason = "malformed HTTP response";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // For an http(s) URL this is an answer that is not HTTP/1.x.
      reason = request.url.starts_with("http://") || request.url.starts_with("https://")
                   ? "malformed HTTP response"
                   : "unsupported protocol scheme";
      break;
    case CURLE_URL_MALFORMAT:
      reason = "invalid URL";
      break;
    case CURLE_WRITE_ERROR:
      // Only the refusal by OnBody gets this text; other write errors fall through to libcurl's
      // own message.
      if (ex.too_long) {
        reason = "answer body longer than " + std::to_string(options_.max_body_bytes) + " bytes";
        break;
      }
      [[fallthrough]];
    default:
      // libcurl may leave errbuf empty, in which case the general text for the code is used.
      reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
      reason = base::LowerFirst(reason);
  }
  return base::Fail(prefix + reason);
}

}  // namespace platform::http
