// The process-wide plug-in slots of the framework. They are filled by explicit registration
// calls during start-up, before any server or client exists, and read without locks afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelmar/balancer.h"
#include "pelmar/codec.h"
#include "pelmar/logger.h"
#include "pelmar/registry.h"
#include "pelmar/rpc.h"
#include "pelmar/transport.h"

namespace pelmar {

// Makers of new, unconnected transports.
using TransporterMaker = std::function<std::shared_ptr<Transporter>()>;
using ServerTransporterMaker = std::function<std::shared_ptr<ServerTransporter>()>;

// Each replaces the slot's content.
void RegisterCodec(std::shared_ptr<Codec> c);
void RegisterProtocol(std::shared_ptr<Protocol> p);
// Null puts the default registry back.
void RegisterRegistry(std::shared_ptr<Registry> r);
void RegisterTransporter(TransporterMaker t, ServerTransporterMaker st);
// Appends f to the global client filters.
void AddClientFilter(std::shared_ptr<ClientFilter> f);
// Decides, as a server accepts a connection, whether the peer at remote ("ip:port") is served;
// a connection it refuses is closed before anything is read from it. The check does its own
// reporting. Empty (the default): every connection is served.
using AcceptCheck = std::function<bool(const std::string& remote)>;
void RegisterAcceptCheck(AcceptCheck check);
// The service keeps the default balancer and logger; tests install their own (null puts the
// default back).
void RegisterBalancer(std::shared_ptr<Balancer> b);
void RegisterLogger(std::shared_ptr<Logger> l);
// Puts every slot back as the process starts with it (nothing registered, the default registry,
// balancer and logger, no global filters, no accept check). For test programs, whose tests each
// start from it; like the registrations it must not run while a server or client uses the slots.
void ResetSlots();

// What the registered makers make; nullptr when no maker is registered.
std::shared_ptr<Transporter> GetTransporter();
std::shared_ptr<ServerTransporter> GetServerTransporter();

// The slots' contents; the codec and the protocol are null until registered.
const std::shared_ptr<Codec>& GetCodec();
const std::shared_ptr<Protocol>& GetProtocol();
const std::shared_ptr<Registry>& GetRegistry();
const std::shared_ptr<Balancer>& GetBalancer();
const std::shared_ptr<Logger>& GetLogger();
const AcceptCheck& GetAcceptCheck();
// Copies of the global filter lists (servers and clients copy them at creation).
std::vector<std::shared_ptr<ClientFilter>> GlobalClientFilters();
std::vector<std::shared_ptr<ServerFilter>> GlobalServerFilters();

}  // namespace pelmar
