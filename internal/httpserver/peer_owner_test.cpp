// Tests of the loopback owner check's decision, with a stand-in for the
// system's lookups that records what it was asked.
#include "internal/httpserver/peer_owner.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostra::httpserver {
namespace {

// The two SID texts differ only in their last part; the "another user" case expects the admitting
// decision to compare the whole text, not a prefix.
constexpr const char* kMe = "S-1-5-21-1-2-3-1001";
constexpr const char* kOther = "S-1-5-21-1-2-3-1002";

// RecordingLookup answers from fixed results and records every question.
struct RecordingLookup {
  // The defaults (a known pid, and a user equal to `own`) would admit. Each case overwrites all
  // three fields before asking.
  Result<uint32_t> pid = 4242u;
  Result<std::string> user = std::string(kMe);
  std::string own = kMe;
  std::vector<TcpEndpoints> asked_conns;
  std::vector<uint32_t> asked_pids;

  // Both lambdas capture `this`, so the returned OwnerLookup records into this object and must not
  // outlive it. The test uses it only within one loop iteration.
  OwnerLookup Lookup() {
    return OwnerLookup{[this](const TcpEndpoints& c) {
                         asked_conns.push_back(c);
                         return pid;
                       },
                       [this](uint32_t p) {
                         asked_pids.push_back(p);
                         return user;
                       },
                       own};
  }
};

TEST(DecideLoopbackPeer, AdmitsOnlyTheOwnUserAndRefusesWhatCannotBeEstablished) {
  struct Case {
    const char* name;
    Result<uint32_t> pid;
    Result<std::string> user;
    std::string own;
    int status;
    std::string body;
    std::string key;
    std::string log;
    // An empty list means the decision must stop before asking for a process's user: when the
    // table lookup fails, when it names pid 0, or when the own user is unknown.
    std::vector<uint32_t> asked_pids;
  };
  // Matches the peer end of `conn` below, and appears verbatim in each expected log line.
  const std::string remote = "127.0.0.1:50001";
  const Case cases[] = {
      {"own user", 4242u, std::string(kMe), kMe, 0, "", std::string("user ") + kMe, "", {4242}},
      {"another user", 4242u, std::string(kOther), kMe, 403, "forbidden: connection from another user\n",
       std::string("user ") + kOther,
       "refused connection from 127.0.0.1:50001: connection of user " + std::string(kOther) + " (process 4242)",
       {4242}},
      {"no row in the table", NewError("no TCP socket"), std::string(kMe), kMe, 403, "forbidden: unknown peer\n", "",
       "refused connection from 127.0.0.1:50001: no TCP socket", {}},
      {"table names no owner", 0u, std::string(kMe), kMe, 403, "forbidden: unknown peer\n", "",
       "refused connection from 127.0.0.1:50001: the connection's owner process is unknown", {}},
      {"process cannot be opened", 4242u, NewError("OpenProcess: error 5"), kMe, 403, "forbidden: unknown peer\n", "",
       "refused connection from 127.0.0.1:50001: user of process 4242: OpenProcess: error 5", {4242}},
      {"own user unknown", 4242u, std::string(""), "", 403, "forbidden: unknown peer\n", "",
       "refused connection from 127.0.0.1:50001: own user unknown", {}},
  };
  // A fresh recorder per case keeps the questions of one case out of the next.
  for (const Case& c : cases) {
    RecordingLookup rec;
    rec.pid = c.pid;
    rec.user = c.user;
    rec.own = c.own;
    const TcpEndpoints conn{"127.0.0.1", 50001, "127.0.0.1", 54100};
    PeerVerdict v = DecideLoopbackPeer(rec.Lookup(), conn, remote);
    EXPECT_EQ(v.refuse_status, c.status) << c.name;
    EXPECT_EQ(v.refuse_body, c.body) << c.name;
    EXPECT_EQ(v.key, c.key) << c.name;
    EXPECT_EQ(v.log, c.log) << c.name;
    EXPECT_EQ(rec.asked_pids, c.asked_pids) << c.name;
    // When the own user is empty, the owner_pid question is not checked. In every other case
    // exactly one was asked, carrying the peer and local ports unchanged.
    if (!c.own.empty()) {
      ASSERT_EQ(rec.asked_conns.size(), 1u) << c.name;
      EXPECT_EQ(rec.asked_conns[0].peer_addr, "127.0.0.1") << c.name;
      EXPECT_EQ(rec.asked_conns[0].peer_port, 50001) << c.name;
      EXPECT_EQ(rec.asked_conns[0].local_port, 54100) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostra::httpserver
