// The modes of tunnel_bench that live in files of their own.
#pragma once

#include "bench/tunnel/bench_util.h"

namespace ostra::tunnelbench {

// RunTunnelMany: many tunnels moving data at once (tunnel_many.cpp).
int RunTunnelMany(const Args& a);
// RunSSHMode: the ostralink executable in SSH mode (ssh_mode.cpp).
int RunSSHMode(const Args& a);
// RunTLSFloor: a bare TLS forwarder with this client's TLS settings (tls_floor.cpp).
int RunTLSFloor(const Args& a);

}  // namespace ostra::tunnelbench
