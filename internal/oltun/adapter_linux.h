// The adapter on Linux: a TUN interface from /dev/net/tun (IFF_TUN |
// IFF_NO_PI, one IPv4 packet per read and write; with offloads, IFF_VNET_HDR
// and checksum and TCP segmentation offload, so that a packet may carry many
// segments and comes with its virtio-net header), its configuration with the
// `ip` command through RunCommand, and its removal.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/logutil/logger.h"
#include "internal/oltun/pipeline.h"

namespace ostra::oltun {

class TunDevice final : public PacketDevice {
 public:
  // Create makes the interface `name`; it goes away when the device closes.
  // With `offloads` it asks for checksum and TCP segmentation offload.
  static Result<std::unique_ptr<TunDevice>> Create(const std::string& name, bool offloads = true);
  ~TunDevice() override;
  Result<size_t> Read(std::span<uint8_t> into, Offload* off) override;
  Error Write(std::span<const uint8_t> packet, const Offload& off) override;
  // Offloading tells whether the kernel took the offloads.
  bool Offloading() const { return offloading_; }
  void Interrupt() override;
  // Name is the interface's name as the kernel reports it.
  std::string Name() const { return name_; }
  // Close closes the device, which removes the interface.
  void Close();

 private:
  TunDevice(int fd, int wake, std::string name, bool vnetHeader, bool offloading)
      : fd_(fd), wake_(wake), name_(std::move(name)), vnetHeader_(vnetHeader), offloading_(offloading) {}
  Result<size_t> readPacket(std::span<uint8_t> into, Offload* off);
  int fd_;
  int wake_;  // eventfd that Interrupt signals
  std::string name_;
  bool vnetHeader_;  // every read and write starts with a virtio-net header
  bool offloading_;  // the kernel took checksum and TCP segmentation offload
  std::atomic<bool> interrupted_{false};
};

// RunCommand runs a program (a bare name is looked up in the system's
// directories of administrative programs, not in $PATH) with its arguments,
// up to `attempts` times with `pause` after each failure; every failure is
// logged with the program's output through the process's default logger.
Error RunCommand(const std::string& program, const std::vector<std::string>& args, int attempts = 3,
                 Duration pause = std::chrono::seconds(5), Clock& clock = RealClock());

// SetupInterface gives the interface its address with the network's prefix
// length, the MTU, and brings it up.
Error SetupInterface(const std::string& name, const std::string& address, int prefix, int mtu,
                     Duration pause = std::chrono::seconds(5));

// InterfaceExists tells whether a network interface of that name exists.
bool InterfaceExists(const std::string& name);

// RemoveInterface deletes the interface if it still exists (one attempt).
Error RemoveInterface(const std::string& name);

}  // namespace ostra::oltun
