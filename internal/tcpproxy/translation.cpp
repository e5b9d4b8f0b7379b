// Translations: a diverted connection from the local IP gets a free port of
// the virtual client address, and the translated tuple from there to the
// proxy's listener is the key under which the proxy knows the connection.
#include <random>

#include "internal/base/format.h"
#include "internal/tcpproxy/coordinator.h"

namespace ostra::tcpproxy {

namespace {
std::mt19937& generator() {
  static std::mt19937 g(std::random_device{}());
  return g;
}
}  // namespace

oltun::Conn tcpCoordinator::translatedTuple(uint16_t port) const {
  oltun::Conn t;
  t.SrcIP = virtualClientIPBytes_;
  t.SrcPort = port;
  t.DstIP = localIPBytes_;
  t.DstPort = ostralinkPort;
  return t;
}

void tcpCoordinator::answerTranslation(addressTranslationRequest& req) {
  addressTranslationResponse answer;
  if (ostralinkPort == 0) {
    answer.err = ErrNoListenerYet;
  } else {
    auto t = getTranslation(req.clientToVirtualRemote, req.epoch);
    if (t.ok()) {
      answer.virtualClientToOL = *t;
    } else {
      answer.err = t.error();
    }
  }
  std::lock_guard<std::mutex> lock(req.responseChannel->mu);
  if (req.responseChannel->abandoned) {
    // The caller gave up waiting: nobody will use or release this translation.
    if (!answer.err) {
      conns.erase(answer.virtualClientToOL);
      clientPorts.erase(answer.virtualClientToOL.SrcPort);
      logger_->Printf("translation %v abandoned by its caller", answer.virtualClientToOL.String());
    }
    return;
  }
  req.responseChannel->answered = true;
  req.responseChannel->ch->TrySend(std::move(answer));
}

Result<oltun::Conn> tcpCoordinator::getTranslation(const oltun::Conn& clientToVirtualRemote, uint64_t epoch) {
  logger_->Printf("co.localIP = %v, client IP = %v", localIP_, oltun::IPv4Text(clientToVirtualRemote.SrcIP));
  if (clientToVirtualRemote.SrcIP != localIPBytes_) return ErrNotLocalIP;
  auto port = getOpenPort();
  if (!port.ok()) return port.error();
  oltun::Conn translated = translatedTuple(*port);
  if (conns.count(translated)) {
    // The port was released while its connection still runs: undo the
    // reservation so the port stays with that connection alone.
    clientPorts.erase(*port);
    return Errorf("%w: %v", ErrPortOccupied, translated.String());
  }
  clientPorts[*port] = epoch;
  ConnPtr conn = Conn::newConn(logDir_, logger_, clientToVirtualRemote);
  conn->virtualClientToOL = translated;
  conns[translated] = conn;
  logger_->Printf("translating %v to %v", clientToVirtualRemote.String(), translated.String());
  return translated;
}

Result<uint16_t> tcpCoordinator::getOpenPort() {
  const uint16_t range = static_cast<uint16_t>(virtualClientPortHi_ - virtualClientPortLo_ + 1);
  if (static_cast<uint16_t>(clientPorts.size()) >= range) return ErrNoClientPorts;
  uint16_t port = getRandomPort();
  while (clientPorts.count(port)) port = getRandomPort();
  clientPorts[port] = 0;
  return port;
}

uint16_t tcpCoordinator::getRandomPort() {
  const uint16_t range = static_cast<uint16_t>(virtualClientPortHi_ - virtualClientPortLo_ + 1);
  std::uniform_int_distribution<uint32_t> pick(0, range == 0 ? 65535 : range - 1u);
  return static_cast<uint16_t>(virtualClientPortLo_ + pick(generator()));
}

std::unordered_map<oltun::Conn, ConnPtr>::iterator tcpCoordinator::findByClientPort(uint16_t port) {
  auto it = conns.find(translatedTuple(port));
  if (it != conns.end()) return it;
  // Made before the listener was bound again on another port.
  for (it = conns.begin(); it != conns.end(); ++it) {
    if (it->first.SrcPort == port && it->first.SrcIP == virtualClientIPBytes_) return it;
  }
  return conns.end();
}

void tcpCoordinator::releaseClientAddress(const oltun::IPv4& /*ip*/, uint16_t port) {
  if (!clientPorts.erase(port)) return;
  // A translation whose connection never arrived goes with its port.
  auto it = findByClientPort(port);
  if (it != conns.end() && !it->second->accepted()) conns.erase(it);
}

}  // namespace ostra::tcpproxy
