// rpccall against a real listener: reply printed as JSON, errors and usage.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/rpcutil/rpc.h"
#include "tests/support/process.h"

namespace ostra::rpcutil {
namespace {

using ostra::testing::RunProcess;
using ostra::testing::TempDir;

TEST(Rpccall, CallsTheAdhocEndpointAndPrintsTheReply) {
  TempDir dir;
  HandlerMap h;
  // The echo handler returns the request without its request id, so the printed reply shows the
  // other fields the request carried.
  h["Svc.Echo"] = [](const Message& m) -> Result<Message> {
    Message r = m;
    r.erase(kRequestID);
    return r;
  };
  h["Svc.Fail"] = [](const Message&) -> Result<Message> { return NewError("refused: <no>"); };
  auto l = DefaultRPCSystem().Listen(std::make_shared<EndpointNameUnix>(dir.path() + "/adhoc.sock"), h);
  ASSERT_TRUE(l.ok());
  // The accept loop runs until Close on the listener makes Accept fail, which lets join return.
  std::thread acceptor([&] {
    while ((*l)->Accept().ok()) {
    }
  });
  testing::ProcessOptions opt;
  // With this runtime directory, the named endpoints resolve inside the temporary directory. This
  // is why the failing tun dial names dir/tun.sock.
  opt.env["OSTRALINK_RUNTIME_DIR"] = dir.path();
  auto r = RunProcess({RPCCALL_PATH, "Svc.Echo", "b=2", "a=x=y"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  // Keys print sorted. "a=x=y" splits at its first '=', so a's value is x=y.
  EXPECT_EQ(r.out, "{\"Method\":\"Svc.Echo\",\"SessionID\":\"uid:" + std::to_string(::geteuid()) +
                       "\",\"a\":\"x=y\",\"b\":\"2\"}\n");
  r = RunProcess({RPCCALL_PATH, "-endpoint", dir.path() + "/adhoc.sock", "Svc.Fail"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "refused: <no>\n");
  // Nothing listens on tun.sock, so the dial fails and rpccall exits with status 1.
  r = RunProcess({RPCCALL_PATH, "-endpoint", "tun", "Svc.Echo"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dial: connection refused for endpoint " + dir.path() + "/tun.sock\n");
  // A parameter without '=' is a command-line error, which gives status 2.
  r = RunProcess({RPCCALL_PATH, "Svc.Echo", "novalue"}, opt);
  EXPECT_EQ(r.status, 2);
  r = RunProcess({RPCCALL_PATH, "--help"}, opt);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: rpccall"), std::string::npos);
  (*l)->Close();
  acceptor.join();
}

}  // namespace
}  // namespace ostra::rpcutil
