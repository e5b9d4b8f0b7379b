// Test server for the real-browser test of the registration confirmation
// page: a configuration server over a running TCP proxy (its stores in a
// temporary folder, no TUN service), plus a page
// server whose pages stand for a relay (http://127.0.0.1:R/relay) and for an
// unrelated site (http://localhost:R/evil, another origin). Prints
// "CONFIG <port>" and "PAGES <port>"; on each standard-input line "STATE" it
// prints "STATE <set> <type> <url>" (the broker the proxy has stored); ends
// at the end of standard input.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

#include "internal/configlistener/server.h"
#include "internal/storage/stores.h"
#include "internal/tcpproxy/config_read_writer.h"
#include "tests/support/process.h"
#include "tests/support/loopback.h"

namespace {

std::string relayPage(int config_port) {
  return R"(<!DOCTYPE html><html><head><title>Relay</title></head><body>
<h1>Register this relay with OstraLink</h1>
<form id="register" method="POST" action="http://127.0.0.1:)" +
         std::to_string(config_port) + R"(/confirm_registration">
<input type="hidden" name="kvr" value="kvr.example:8443/welcome?x=1">
<button id="go" type="submit">Register</button>
</form></body></html>)";
}

// The other site tries every way a page can reach the server; each result
// lands in #out, and the title becomes "done" when all have settled.
std::string evilPage(int config_port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(config_port);
  return R"(<!DOCTYPE html><html><head><title>running</title></head><body><pre id="out"></pre><script>
const base = ")" + base + R"(";
const out = [];
function note(s) { out.push(s); document.getElementById("out").textContent = out.join("\n"); }
async function attempt(name, url, init, read) {
  try {
    const r = await fetch(url, init);
    note(name + ": " + (read ? "read " + (await r.text()).trim() : "sent"));
  } catch (e) {
    note(name + ": blocked");
  }
}
(async function () {
  await attempt("register-json", base + "/register", { method: "POST",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify({ kvr: "evil.example" }) }, true);
  await attempt("register-text", base + "/register", { method: "POST", mode: "no-cors",
    headers: { "Content-Type": "text/plain" }, body: JSON.stringify({ kvr: "evil.example" }) }, false);
  await attempt("clear", base + "/clear", { method: "POST", mode: "no-cors" }, false);
  await attempt("status", base + "/status", {}, true);
  document.title = "done";
})();
</script></body></html>)";
}

}  // namespace

int main() {
  using namespace ostra;
  ostra::testing::TempDir dir;
  tcpproxy::CoordinatorOptions options;
  options.storage_dir = dir.path() + "/config";
  auto made = tcpproxy::TCPProxy::New("127.0.0.1", "127.0.0.3", 1, 65535, nullptr, "", nullptr, options);
  if (!made.ok() || made.value()->Start()) {
    std::fprintf(stderr, "cannot start the TCP proxy\n");
    return 1;
  }
  std::shared_ptr<tcpproxy::TCPProxy> tcp = *made;
  tcpproxy::ProxyConfigReadWriter proxy(tcp);
  auto server = configlistener::HTTPConfigServer::NewHTTP(&proxy, logutil::StdLogger());
  const auto port = static_cast<uint16_t>(ostra::testing::FreeLoopbackPort());
  server->SetPortRange(port, port);
  if (Error err = server->Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  httplib::Server pages;
  pages.Get("/relay", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(relayPage(server->Port()), "text/html");
  });
  pages.Get("/evil", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(evilPage(server->Port()), "text/html");
  });
  const int pages_port = pages.bind_to_any_port("127.0.0.1");
  if (pages_port <= 0) {
    std::fprintf(stderr, "page server: cannot listen\n");
    return 1;
  }
  std::thread page_task([&] { pages.listen_after_bind(); });
  std::printf("CONFIG %d\nPAGES %d\n", server->Port(), pages_port);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "STATE") continue;
    // What the proxy stored: set once "abconfig" exists.
    auto store = storage::GetABConfigStore(options.storage_dir, nullptr);
    auto stored = store.ok() ? store->GetConfig("abconfig") : Result<storage::ABConfig>(store.error());
    std::printf("STATE %d %s %s\n", stored.ok() ? 1 : 0, stored.ok() ? stored->type.c_str() : "",
                stored.ok() ? stored->url.c_str() : "");
    std::fflush(stdout);
  }
  pages.stop();
  page_task.join();
  server->Stop();
  (void)tcp->Close();
  return 0;
}
