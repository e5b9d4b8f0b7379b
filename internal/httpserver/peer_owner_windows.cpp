// The Windows lookups of the loopback owner check. The TCP table
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL: the connections-only class
// comes back empty under Wine, and listening rows never match) gives the
// process owning the client end of a connection; that process's token gives
// its user (TokenUser), compared as a SID text with this process's own.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "internal/base/format.h"
#include "internal/evloop/sockerr_windows.h"
#include "internal/httpserver/peer_owner_windows.h"

namespace ostra::httpserver {

namespace {

SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// tokenUser returns the SID text of a token's user.
Result<std::string> tokenUser(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return Errorf("GetTokenInformation: error %d", ::GetLastError());
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return Errorf("GetTokenInformation: error %d", ::GetLastError());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(user->User.Sid, &text)) return Errorf("ConvertSidToStringSid: error %d", ::GetLastError());
  std::string sid = text;
  ::LocalFree(text);
  return sid;
}

Result<std::string> processUser(uint32_t pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return Errorf("OpenProcess: error %d", ::GetLastError());
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    return Errorf("OpenProcessToken: error %d", ::GetLastError());
  }
  UniqueHandle token_guard(token);
  return tokenUser(token);
}

bool parseIPv4(const std::string& text, DWORD* addr) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *addr = a.s_addr;
  return true;
}

// rowPort reads a port of the table, kept in network order in the low 16 bits.
uint16_t rowPort(DWORD port) { return ntohs(static_cast<u_short>(port & 0xFFFF)); }

Result<uint32_t> ownerPid(const TcpEndpoints& conn) {
  DWORD peer = 0, local = 0;
  if (!parseIPv4(conn.peer_addr, &peer) || !parseIPv4(conn.local_addr, &local)) {
    return Errorf("not an IPv4 connection: %s:%d", conn.peer_addr, conn.peer_port);
  }
  // The table may grow between the size query and the read: each new try
  // leaves room for half as many rows again as were asked for.
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size + size / 2);
    size = static_cast<DWORD>(buf.size());
    rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET,
                               TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return Errorf("GetExtendedTcpTable: error %d", rc);
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr == peer && rowPort(row.dwLocalPort) == conn.peer_port && row.dwRemoteAddr == local &&
        rowPort(row.dwRemotePort) == conn.local_port) {
      return static_cast<uint32_t>(row.dwOwningPid);
    }
  }
  return Errorf("no TCP socket %s:%d connected to %s:%d", conn.peer_addr, conn.peer_port, conn.local_addr,
                conn.local_port);
}

// splitAddr splits "a.b.c.d:port".
bool splitAddr(const std::string& addr, std::string* host, uint16_t* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= addr.size()) return false;
  unsigned long p = 0;
  for (size_t i = colon + 1; i < addr.size(); ++i) {
    if (addr[i] < '0' || addr[i] > '9') return false;
    p = p * 10 + static_cast<unsigned long>(addr[i] - '0');
    if (p > 65535) return false;
  }
  *host = addr.substr(0, colon);
  *port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

Result<OwnerLookup> SystemOwnerLookup() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Errorf("OpenProcessToken: error %d", ::GetLastError());
  }
  UniqueHandle token_guard(token);
  Result<std::string> own = tokenUser(token);
  if (!own.ok()) return own.error();
  return OwnerLookup{ownerPid, processUser, *own};
}

PeerCheck CheckLoopbackPeer(OwnerLookup lookup) {
  return [lookup = std::move(lookup)](int fd, const std::string& remote_addr) {
    TcpEndpoints conn;
    sockaddr_in local{};
    int len = sizeof local;
    char local_ip[INET_ADDRSTRLEN] = {};
    if (!splitAddr(remote_addr, &conn.peer_addr, &conn.peer_port) ||
        ::getsockname(S(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &local.sin_addr, local_ip, sizeof local_ip) == nullptr) {
      PeerVerdict v;
      v.refuse_status = 403;
      v.refuse_body = "forbidden: unknown peer\n";
      v.log = Sprintf("refused connection: unreadable peer address %q", remote_addr);
      return v;
    }
    conn.local_addr = local_ip;
    conn.local_port = ntohs(local.sin_port);
    return DecideLoopbackPeer(lookup, conn, remote_addr);
  };
}

}  // namespace ostra::httpserver
