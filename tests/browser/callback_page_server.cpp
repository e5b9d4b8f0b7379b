// A callback server for the real-browser test: starts on 127.0.0.1 with a
// system-chosen port, prints "URL <callback URL>", waits (at most 60 s) for
// one callback, prints "PARAMS <name>=<value>..." and keeps serving until its
// standard input ends, so the browser receives the page.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/httpserver/server.h"

int main() {
  using namespace ostra;
  auto params = MakeChan<httpserver::Values>(0);
  auto server = httpserver::Server::NewServer(params, "", logutil::StdLogger());
  if (Error err = server->Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("URL %s\n", server->CallbackURL().c_str());
  std::fflush(stdout);
  Context ctx = Context::WithTimeout(Context::Background(), RealClock(), std::chrono::seconds(60));
  Result<httpserver::Values> got = server->WaitForCallback(ctx);
  if (!got.ok()) {
    std::fprintf(stderr, "wait: %s\n", got.error().Text().c_str());
    return 1;
  }
  std::string line = "PARAMS";
  for (const auto& [name, values] : *got) {
    for (const auto& v : values) line += " " + name + "=" + v;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  server->Close();
  return 0;
}
