// The process start-up of the pay service: the fixed sequence that loads the configuration,
// opens the connections, fills the caches and catalogues, creates the Kafka producer and the prop
// client, starts the HTTP server with its route table and finally serves RPC until a stop
// signal. main() is Main(Routes()); a test build may add rows of its own.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/http/server.h"
#include "platform/kafka/producer.h"
#include "service/routes.h"

namespace service {

// Runs the start-up and serves; ends the process through base::Exit or base::Fatal, never
// returns. Must run on the main thread before any other thread exists.
[[noreturn]] void Main(const std::vector<Route>& routes);

// Loads the goods, fishing-goods, fishing and parameter catalogues in this order and gives the
// first failure, after its error line.
base::Status initGoods();

// A synchronous producer on kafka.brokers (SASL and TLS off, delivery reports on). Errors:
// "kafka producer config invalidate. err: %s", "kafak producer create fail. err: %s".
base::Result<std::unique_ptr<platform::kafka::Producer>> initKafkaProducer();

// Adds the columns a month order table made from an older template lacks (confirm_token) to this
// and next month's tables; a table that cannot be upgraded gets an error line and start-up goes
// on (its confirmations then fail until it is).
void upgradeMonthTables();

// Starts the prop-server client on prop_server.addr:port with its request time-out; a failure
// (or a failure raised inside) is logged and start-up goes on.
void connPropSrv();

// Middleware of the public routes: the five cross-origin headers; OPTIONS ends with 204.
void Cors(platform::http::Context& ctx);
// Middleware of every request: Cors, except for a request whose path is that of an internal row
// of routes, which gets no cross-origin header, and 403 with a short JSON body for OPTIONS.
platform::http::Handler CorsFor(const std::vector<Route>& routes);

// Makes the HTTP server (request logger, recovery answering 500, CorsFor, the routes) on
// listen_port and serves until it is stopped or cannot serve. Body of the HTTP server task.
void runHTTPServer(const std::vector<Route>& routes);

// Stops the HTTP server of runHTTPServer: no new connections; requests in flight get up to
// `bound` to finish. Gives whether they all finished in time. Safe without a server.
bool StopHTTPServer(std::chrono::milliseconds bound);
// The two halves of StopHTTPServer: the first call starts the stop on a task of its own with
// its bound (later calls keep the first bound); the wait gives whether it finished in time.
void BeginHTTPStop(std::chrono::milliseconds bound);
bool AwaitHTTPStop();

// The stop callback of the RPC bootstrap: "service stop: <error or <nil>>" on standard output.
void onServiceStop(const base::Status& err);

}  // namespace service
