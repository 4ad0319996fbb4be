// The socket side of the HTTP server: RESTinio on a few I/O threads hands every request to the
// worker pool and sends the answer the steps built. RESTinio is used in this file only.
#include "platform/http/server.h"

#include <cctype>
#include <climits>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <restinio/all.hpp>
#include <thread>

#include "base/panic.h"
#include "base/stdlog.h"
#include "base/strings.h"
#include "platform/http/exchange.h"
#include "platform/http/worker_pool.h"

namespace platform::http::detail {

// The server's own traits: connections counted against ServerOptions::max_connections. Being
// our own type, they also let the two member specialisations below change, for this server only,
// what the library does on a failed accept and on a request beyond the limits.
struct Traits : restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t> {
  static constexpr bool use_connection_count_limiter = true;
};

// A failed accept: the first of a burst is reported, and accepting resumes after a back-off
// that doubles from 5 ms up to 1 s; an accept that succeeds ends the burst.
class AcceptErrors {
 public:
  static AcceptErrors& Get() {
    static AcceptErrors* e = new AcceptErrors();  // NOLINT: used by I/O threads until exit
    return *e;
  }
  // The report of the acceptor at key (the library's acceptor object).
  void Watch(const void* key, std::function<void(std::string_view)> report) {
    std::lock_guard lock(mu_);
    state_[key] = State{std::move(report), {}};
  }
  void Forget(const void* key) {
    std::lock_guard lock(mu_);
    state_.erase(key);
  }
  void Succeeded(const void* key) {
    std::lock_guard lock(mu_);
    if (auto it = state_.find(key); it != state_.end()) it->second.delay = {};
  }
  // The wait before the next accept.
  std::chrono::milliseconds Failed(const void* key, const std::string& text) {
    std::function<void(std::string_view)> report;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      State& st = state_[key];
      const bool first = st.delay.count() == 0;
      st.delay = first ? std::chrono::milliseconds(5)
                       : std::min(2 * st.delay, std::chrono::milliseconds(1000));
      delay = st.delay;
      if (first) report = st.report;
    }
    if (report) report("http: accept failed: " + text + "; accepting again after a back-off");
    return delay;
  }

 private:
  struct State {
    std::function<void(std::string_view)> report;
    std::chrono::milliseconds delay{0};
  };
  std::mutex mu_;
  std::map<const void*, State> state_;
};

// The status a parse failure is answered with (0: the connection just closes), for a request
// beyond the limits.
int RefusalStatus(const http_parser& parser, const restinio::incoming_http_msg_limits_t& limits) {
  switch (HTTP_PARSER_ERRNO(&parser)) {
    case HPE_CB_url:
      return 414;
    case HPE_CB_header_field:
    case HPE_CB_header_value:
    case HPE_HEADER_OVERFLOW:
      return 431;
    case HPE_CB_headers_complete:
      return parser.content_length != ULLONG_MAX && parser.content_length > limits.max_body_size()
                 ? 413
                 : 0;
    case HPE_CB_body:
      return 413;
    default:
      return 0;
  }
}

// The whole answer to a refused request: a short body, and the connection closes.
const std::string& RefusalAnswer(int code) {
  static const auto make = [](int c, std::string_view text) {
    return "HTTP/1.1 " + std::to_string(c) + " " + std::string(text) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" +
           std::string(text) + "\n";
  };
  static const std::string k413 = make(413, "Request Entity Too Large");
  static const std::string k414 = make(414, "Request-URI Too Long");
  static const std::string k431 = make(431, "Request Header Fields Too Large");
  return code == 413 ? k413 : code == 414 ? k414 : k431;
}

bool ExpectsContinue(const restinio::http_request_header_t& h) {
  std::string value = h.get_field_or(restinio::http_field::expect, std::string());
  return base::AsciiLower(value) == "100-continue";
}

}  // namespace platform::http::detail

// Accepting goes on after any accept error; the library's own accept stops on one.
template <>
inline void restinio::impl::acceptor_t<platform::http::detail::Traits>::call_accept_now(
    std::size_t index) noexcept {
  m_acceptor.async_accept(
      this->socket(index).lowest_layer(),
      asio_ns::bind_executor(
          get_executor(), [index, ctx = this->shared_from_this()](const auto& ec) noexcept {
            using platform::http::detail::AcceptErrors;
            if (!ec) {
              AcceptErrors::Get().Succeeded(&ctx->m_acceptor);
              ctx->accept_current_connection(index, ec);
              return;
            }
            if (ec == asio_ns::error::operation_aborted || !ctx->m_acceptor.is_open()) return;
            std::chrono::milliseconds delay = [&] {
              try {
                return AcceptErrors::Get().Failed(&ctx->m_acceptor, ec.message());
              } catch (...) {
                return std::chrono::milliseconds(1000);
              }
            }();
            try {
              auto timer = std::make_shared<asio_ns::steady_timer>(ctx->get_executor(), delay);
              timer->async_wait([index, ctx, timer](const asio_ns::error_code&) noexcept {
                if (ctx->m_acceptor.is_open()) ctx->accept_next(index);
              });
            } catch (...) {
              ctx->schedule_next_accept_attempt(index);
            }
          }));
}

// A request beyond the limits is answered 413, 414 or 431 before its connection closes, and a
// request announcing "Expect: 100-continue" is told to go on once its header block is in.
template <>
inline void restinio::impl::connection_t<platform::http::detail::Traits>::consume_data(
    const char* data, std::size_t length) {
  auto& parser = m_input.m_parser;
  auto& ctx = m_input.m_parser_ctx;
  const bool had_headers = ctx.m_leading_headers_completed;
  const auto nparsed = http_parser_execute(&parser, &(m_settings->m_parser_settings), data, length);
  m_input.m_buf.consumed_bytes(nparsed);
  if (HPE_OK != parser.http_errno && HPE_PAUSED != parser.http_errno) {
    const int code = platform::http::detail::RefusalStatus(parser, ctx.m_limits);
    if (code != 0 && !m_response_coordinator.closed() && !m_response_coordinator.is_full()) {
      const std::string& answer = platform::http::detail::RefusalAnswer(code);
      writable_items_container_t items;
      items.emplace_back(restinio::const_buffer(answer.data(), answer.size()));
      const auto id = m_response_coordinator.register_new_request();
      write_response_parts_impl(id,
                                response_output_flags_t{response_parts_attr_t::final_parts,
                                                        response_connection_attr_t::connection_close},
                                write_group_t{std::move(items)});
      return;
    }
    trigger_error_and_close([&] {
      auto err = HTTP_PARSER_ERRNO(&parser);
      return fmt::format("[connection:{}] parser error {}: {}", connection_id(),
                         http_errno_name(err), http_errno_description(err));
    });
    return;
  }
  if (ctx.m_message_complete) {
    on_request_message_complete();
    return;
  }
  // The header block came in just now and the client waits before it sends the body. Nothing
  // else is being written on the connection, so the interim answer goes out whole at once.
  if (!had_headers && ctx.m_leading_headers_completed && ctx.m_body.empty() &&
      platform::http::detail::ExpectsContinue(ctx.m_header) && m_response_coordinator.empty() &&
      !m_write_output_ctx.transmitting()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio_ns::error_code ec;
    asio_ns::write(m_socket, asio_ns::buffer(kContinue.data(), kContinue.size()), ec);
  }
  consume_message();
}

namespace platform::http {
namespace {

using detail::Traits;
using RestServer = restinio::http_server_t<Traits>;

// Header text never carries a line break into the answer.
std::string NoLineBreaks(std::string s) {
  // A line break would end the field early and start a new one, so it becomes a space; "a\r\nb"
  // turns into "a", two spaces and "b".
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// Refuses empty names, control characters, spaces, colons and bytes from 0x7f up. Send leaves out
// a header whose name fails here and still sends the rest.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::string EndpointText(const restinio::endpoint_t& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  // The brackets keep the last colon as the one before the port, which Context::ClientIP relies on
  // when it splits the text again.
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

void Send(const restinio::request_handle_t& req, const detail::Exchange& ex) {
  // A status line needs three digits, so a code such as 0 or 1000 is sent as 500. This also keeps
  // the value within the 16-bit cast below.
  int code = ex.status >= 100 && ex.status <= 999 ? ex.status : 500;
  auto resp = req->create_response<restinio::user_controlled_output_t>(restinio::http_status_line_t{
      restinio::http_status_code_t{static_cast<std::uint16_t>(code)}, detail::StatusText(code)});
  for (const auto& [name, value] : ex.response_headers) {
    if (!ValidHeaderName(name)) continue;
    // These two are left to this function and RESTinio; a handler's own length could disagree with
    // the body sent.
    if (HeaderNameEquals(name, "Content-Length") || HeaderNameEquals(name, "Connection")) continue;
    resp.append_header(name, NoLineBreaks(value));
  }
  // Interim answers, 204 and 304 have no body by the HTTP rules, so whatever a handler wrote is
  // dropped.
  bool no_body = code < 200 || code == 204 || code == 304;
  std::string body = no_body ? std::string() : ex.response_body;
  // Set before the HEAD check and before the body is moved, so a HEAD answer states the length the
  // body would have had.
  resp.set_content_length(body.size());
  if (ex.method != "HEAD" && !body.empty()) resp.set_body(std::move(body));
  resp.done();
}

// Starts from a fresh exchange, so nothing half-built by a failed request gets into the answer.
// The method is copied so that Send still leaves out the body for HEAD.
void SendPlain(const restinio::request_handle_t& req, int code, std::string_view text) {
  detail::Exchange ex;
  ex.method = req->header().method().c_str();
  ex.status = code;
  ex.response_headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  ex.response_body = std::string(text);
  Send(req, ex);
}

struct HostPortParts {
  std::string host;
  uint16_t port = 0;
};

// Splits at the last colon: "[::1]:8080" gives "::1" and 8080, and ":8080" listens on 0.0.0.0.
base::Result<HostPortParts> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("missing port in address");
  HostPortParts out;
  out.host = std::string(address.substr(0, colon));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) out.host = "0.0.0.0";
  // Start accepts literal addresses and looks up no names, so this one name is translated here and
  // others fail there.
  if (out.host == "localhost") out.host = "127.0.0.1";
  std::string_view port = address.substr(colon + 1);
  // At most five digits, so the sum below cannot exceed 99999 and overflow; the range check after
  // the loop then rejects 65536 and above.
  if (port.empty() || port.size() > 5)
    return base::Fail("invalid port \"" + std::string(port) + "\"");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return base::Fail("invalid port \"" + std::string(port) + "\"");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return base::Fail("invalid port \"" + std::string(port) + "\"");
  out.port = static_cast<uint16_t>(value);
  return out;
}

// The I/O context with its shutdown reachable: the stop destroys the handlers still queued (and
// the connections they hold) while the server, whose connection limiter those connections
// decrement when they go, still exists; the context itself goes after the server.
class IoContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void DestroyPendingHandlers() { shutdown(); }
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::vector<Handler> middleware;
  detail::Router router;

  // Declared first so that it goes last: connections refer to it until they are gone.
  std::unique_ptr<IoContext> io;
  std::unique_ptr<RestServer> server;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;
  int port = 0;
  const void* acceptor = nullptr;  // the listener's, for the accept error reports

  // On an I/O thread: hand the request to a worker.
  restinio::request_handling_status_t Accept(restinio::request_handle_t req) {
    // The task holds its own copy of the request handle, which keeps the request alive until a
    // worker gets to it. If the pool refuses, the 503 is sent from the I/O thread at once.
    bool queued = pool->Submit([this, req] { Answer(req); });
    if (!queued) SendPlain(req, 503, "503 server busy");
    return restinio::request_accepted();
  }

  // On a worker: run the steps and send what they answered.
  void Answer(const restinio::request_handle_t& req) {
    detail::Exchange ex;
    try {
      const auto& h = req->header();
      ex.method = h.method().c_str();
      ex.target = std::string(h.request_target());
      detail::SplitTarget(ex.target, ex.path, ex.raw_query);
      h.for_each_field([&](const restinio::http_header_field_t& f) {
        ex.headers[CanonicalHeaderKey(f.name())].push_back(f.value());
      });
      ex.body = req->body();
      ex.remote_addr = EndpointText(req->remote_endpoint());
      ex.on_failure = &options.on_failure;
      detail::Serve(ex, middleware, router);
    } catch (const std::exception& e) {
      // Only a failure outside the steps (they recover their own) gets here.
      SendPlain(req, 500, "500 internal server error");
      detail::RunAfterResponse(ex);
      return;
    }
    Send(req, ex);
    detail::RunAfterResponse(ex);
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  // With no I/O thread, nothing would run the connections.
  if (options.io_threads == 0) options.io_threads = 1;
  impl_->options = std::move(options);
}

Server::~Server() { Stop(); }

void Server::Use(Handler middleware) {
  // Workers walk this list without a lock, so it has to be complete before Start; the same holds
  // for the routes below.
  if (impl_->started) throw base::Panic("http: middleware added after the server started");
  impl_->middleware.push_back(std::move(middleware));
}

void Server::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (impl_->started) throw base::Panic("http: route added after the server started");
  impl_->router.Add(method, pattern, std::move(handler));
}

void Server::Get(std::string_view pattern, Handler handler) {
  Handle("GET", pattern, std::move(handler));
}

void Server::Post(std::string_view pattern, Handler handler) {
  Handle("POST", pattern, std::move(handler));
}

void Server::Any(std::string_view pattern, Handler handler) {
  Handle("", pattern, std::move(handler));
}

base::Status Server::Start(std::string_view address) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return base::Fail("http: server already started");
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto parts = ParseAddress(address);
  if (!parts) return base::Fail(prefix + parts.error().Text());
  asio::error_code ec;
  auto ip = asio::ip::make_address(parts->host, ec);
  if (ec) return base::Fail(prefix + "invalid host \"" + parts->host + "\"");

  Impl* impl = impl_.get();
  const ServerOptions& o = impl->options;
  impl->pool = std::make_unique<WorkerPool>(WorkerPoolOptions{.max_workers = o.max_workers,
                                                              .idle_timeout = o.worker_idle_timeout,
                                                              .max_queued = o.max_queued});
  impl->io = std::make_unique<IoContext>(static_cast<int>(o.io_threads));

  restinio::server_settings_t<Traits> settings;
  settings.address(ip)
      .port(parts->port)
      .read_next_http_message_timelimit(o.idle_timeout)
      .write_http_response_timelimit(o.write_timeout)
      .handle_request_timeout(o.handler_timeout)
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                    .max_url_size(o.max_url_bytes)
                                    .max_field_count(o.max_header_fields)
                                    .max_field_name_size(o.max_header_field_bytes)
                                    .max_field_value_size(o.max_header_field_bytes)
                                    .max_body_size(o.max_body_bytes))
      .acceptor_post_bind_hook([impl](asio::ip::tcp::acceptor& acceptor) {
        impl->port = acceptor.local_endpoint().port();
        impl->acceptor = &acceptor;
        detail::AcceptErrors::Get().Watch(&acceptor, impl->options.on_accept_error
                                                         ? impl->options.on_accept_error
                                                         : [](std::string_view text) {
                                                             base::StdLog(text);
                                                           });
      })
      .request_handler([impl](restinio::request_handle_t req) { return impl->Accept(req); });
  if (o.max_connections > 0) settings.max_parallel_connections(o.max_connections);
  try {
    impl->server =
        std::make_unique<RestServer>(restinio::external_io_context(*impl->io), std::move(settings));
    impl->server->open_sync();
  } catch (const std::exception& e) {
    impl->server.reset();
    impl->pool.reset();
    impl->io.reset();
    return base::Fail(prefix + base::AsciiLower(e.what()));
  }
  for (size_t i = 0; i < o.io_threads; ++i) {
    impl->threads.emplace_back([impl] {
      for (;;) {
        try {
          impl->io->run();
          return;
        } catch (...) {
          // A failure inside a connection's handler must not end the I/O thread.
        }
      }
    });
  }
  impl->started = true;
  return {};
}

base::Status Server::Run(std::string_view address) {
  if (auto st = Start(address); !st) return st;
  std::unique_lock lock(impl_->mu);
  // Start has released the mutex by now, so a Stop may come in between; the flag makes the wait
  // return at once in that case.
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  return {};
}

void Server::Stop() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->started || impl_->stopped) return;
  Impl* impl = impl_.get();
  std::promise<void> closed;
  impl->server->close_async([&closed] { closed.set_value(); },
                            [&closed](std::exception_ptr) { closed.set_value(); });
  closed.get_future().wait();
  impl->pool->Shutdown();
  // The handlers that finished last have posted their answers to the I/O threads; let those
  // writes start before the I/O threads stop, so a request answered during the stop is not lost.
  // Answers are small and written at once when the socket has room; the wait is bounded.
  std::vector<std::future<void>> marks;
  for (size_t i = 0; i < impl->threads.size(); ++i) {
    auto mark = std::make_shared<std::promise<void>>();
    marks.push_back(mark->get_future());
    asio::post(*impl->io, [mark] { mark->set_value(); });
  }
  // When the I/O threads ran out of work they have returned, no write is pending and the marks
  // never run: stop waiting then.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& m : marks) {
    while (m.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout &&
           !impl->io->stopped() && std::chrono::steady_clock::now() < until) {
    }
  }
  impl->io->stop();
  for (auto& t : impl->threads) t.join();
  if (impl->acceptor != nullptr) detail::AcceptErrors::Get().Forget(impl->acceptor);
  impl->threads.clear();
  impl->io->DestroyPendingHandlers();
  impl->server.reset();
  impl->pool.reset();
  impl->io.reset();
  impl->stopped = true;
  impl->cv.notify_all();
}

// Zero until Start has bound the socket; the value remains after Stop.
int Server::Port() const { return impl_->port; }

std::string Server::LoopbackAddress() const { return "127.0.0.1:" + std::to_string(Port()); }

}  // namespace platform::http
