#include "handler/in_flight.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/no_destructor.h"

namespace handler {
namespace {

struct Registry {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::pair<std::string, std::string>> work;  // id -> kind, order number
};

Registry& registry() {
  static base::NoDestructor<Registry> r;
  return *r;
}

}  // namespace

InFlight::InFlight(std::string kind) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  id_ = ++r.next;
  r.work.emplace(id_, std::make_pair(std::move(kind), std::string()));
}

InFlight::~InFlight() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.work.erase(id_);
}

void InFlight::Name(const std::string& order_no) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.work.find(id_); it != r.work.end()) it->second.second = order_no;
}

std::vector<std::string> InFlightWork() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [id, w] : r.work) {
    out.push_back(w.first + " " + (w.second.empty() ? std::string("(no order yet)") : w.second));
  }
  return out;
}

}  // namespace handler
