#include "pelmar/slots.h"

#include <utility>

#include "base/no_destructor.h"

namespace pelmar {
namespace {

struct Slots {
  std::shared_ptr<Codec> codec;
  std::shared_ptr<Protocol> protocol;
  TransporterMaker transporterCreater;
  ServerTransporterMaker serverTransporterCreater;
  std::shared_ptr<Registry> registry = std::make_shared<defaultRegistry>();
  std::shared_ptr<Balancer> balancer = std::make_shared<defaultBalancer>();
  std::shared_ptr<Logger> logger = std::make_shared<defaultLogger>();
  std::vector<std::shared_ptr<ClientFilter>> globalClientFilters;
  std::vector<std::shared_ptr<ServerFilter>> globalServerFilters;
  AcceptCheck acceptCheck;
};

// Built on the first call and not destroyed at exit, so code that runs during shutdown can still
// reach the logger.
Slots& slots() {
  static base::NoDestructor<Slots> s;
  return *s;
}

}  // namespace

void RegisterCodec(std::shared_ptr<Codec> c) { slots().codec = std::move(c); }
void RegisterProtocol(std::shared_ptr<Protocol> p) { slots().protocol = std::move(p); }

void RegisterRegistry(std::shared_ptr<Registry> r) {
  slots().registry = r ? std::move(r) : std::make_shared<defaultRegistry>();
}

void RegisterTransporter(TransporterMaker t, ServerTransporterMaker st) {
  slots().transporterCreater = std::move(t);
  slots().serverTransporterCreater = std::move(st);
}

void AddClientFilter(std::shared_ptr<ClientFilter> f) {
  slots().globalClientFilters.push_back(std::move(f));
}

void RegisterAcceptCheck(AcceptCheck check) { slots().acceptCheck = std::move(check); }

void RegisterBalancer(std::shared_ptr<Balancer> b) {
  slots().balancer = b ? std::move(b) : std::make_shared<defaultBalancer>();
}

void RegisterLogger(std::shared_ptr<Logger> l) {
  slots().logger = l ? std::move(l) : std::make_shared<defaultLogger>();
}

// Assigning a fresh Slots runs the member initialisers again, which makes new default objects. The
// record stays in place, so a reference obtained from a getter earlier now shows the new content.
void ResetSlots() { slots() = Slots(); }

std::shared_ptr<Transporter> GetTransporter() {
  // Calling an empty std::function throws, hence the test first.
  return slots().transporterCreater ? slots().transporterCreater() : nullptr;
}

std::shared_ptr<ServerTransporter> GetServerTransporter() {
  return slots().serverTransporterCreater ? slots().serverTransporterCreater() : nullptr;
}

const std::shared_ptr<Codec>& GetCodec() { return slots().codec; }
const std::shared_ptr<Protocol>& GetProtocol() { return slots().protocol; }
const std::shared_ptr<Registry>& GetRegistry() { return slots().registry; }
const std::shared_ptr<Balancer>& GetBalancer() { return slots().balancer; }
const std::shared_ptr<Logger>& GetLogger() { return slots().logger; }
const AcceptCheck& GetAcceptCheck() { return slots().acceptCheck; }

std::vector<std::shared_ptr<ClientFilter>> GlobalClientFilters() {
  return slots().globalClientFilters;
}

std::vector<std::shared_ptr<ServerFilter>> GlobalServerFilters() {
  return slots().globalServerFilters;
}

}  // namespace pelmar
