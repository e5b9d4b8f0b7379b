#!/usr/bin/env bash
# Soak run of the tunnel (not part of the tests): the end-to-end test's big
# transfers, 1 GiB each way through the development relay, once with a dropped
# connection every MiB and once with acknowledgements half a second late (the
# flow-control window full most of the time), checked with SHA-256.
#
#   scripts/soak-tunnel.sh                  # 1024 MiB, build dir "build"
#   SOAK_MIB=4096 OSTRA_SOAK_BUILD=build-x scripts/soak-tunnel.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSTRA_SOAK_BUILD:-build}
mib=${SOAK_MIB:-1024}

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tunnel_e2e_test >/dev/null
# Each drop costs the tunnel's first back-off pause (0.2 s): allow for that and the transfer.
limit=$((240 + mib * 4))
OSTRA_TUNNEL_TEST_MIB="$mib" OSTRA_BUILD_DIR="$PWD/$build" OSTRA_SOURCE_DIR="$PWD" \
  timeout "$limit" "$build/tests/tunnel/tunnel_e2e_test" \
  --gtest_filter='TunnelE2E.BigTransferEachWayArrivesIntactWithDropsEveryMiB:TunnelE2E.LateAcknowledgementsBeyondTheWindowKeepEveryByte'
