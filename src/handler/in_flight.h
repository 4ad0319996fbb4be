// The work in flight of the order and confirmation handlers, so that a stop which gives up
// waiting can name the orders it cut short.
//
//   handler::InFlight work("confirmation");
//   work.Name(args->orderno());
//   ...                              // leaves the list when work goes out of scope
//   for (const std::string& w : handler::InFlightWork()) logs::Error("cut at stop: ", w);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace handler {

class InFlight {
 public:
  explicit InFlight(std::string kind);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // The order number, once it is known.
  void Name(const std::string& order_no);

 private:
  uint64_t id_;
};

// "<kind> <order number>" of all the work running now ("<kind> (no order yet)" before it
// is named), oldest first.
std::vector<std::string> InFlightWork();

}  // namespace handler
