// An HTTP client over libcurl: plain GET and form POST with a time-out on the whole exchange,
// giving the status, the headers and the body. Safe to use from several tasks at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform::http {

// Header fields in the order they were given or received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // names are sent in canonical form ("Verify-Header")
  std::string body;
  // Overrides the client's time-out for this exchange when set.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // canonical names, of the final answer after redirects
  std::string body;

  // The first value of the header, matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ClientOptions {
  // Bounds the whole exchange: connecting, sending, and reading status, headers and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A longer body fails the exchange instead of filling memory.
  size_t max_body_bytes = size_t{64} << 20;
  // Redirects followed before the last answer is given back.
  int max_redirects = 10;
};

// Failed exchanges give an error whose text names the method and the URL, then the reason, for
// example: Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused. The
// reasons are lower-case: "connection refused", "i/o timeout", "no such host", "EOF" (closed
// before an answer), "unexpected EOF" (answer cut short), "malformed HTTP response".
// Any status is an answer, not an error: callers look at status themselves.
class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout);
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<ClientResponse> Get(std::string_view url);
  // POSTs body as it is with Content-Type application/x-www-form-urlencoded, plus headers.
  base::Result<ClientResponse> PostForm(std::string_view url, std::string body,
                                        HeaderList headers = {});
  base::Result<ClientResponse> Do(const ClientRequest& request);

  std::chrono::milliseconds timeout() const { return options_.timeout; }

 private:
  struct HandlePool;
  ClientOptions options_;
  std::unique_ptr<HandlePool> pool_;
};

}  // namespace platform::http
