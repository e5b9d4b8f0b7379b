// The packet buffers of the NAT: a fixed pool of eight buffers (headroom and
// one packet of up to 65,535 bytes, the largest the adapter hands over with
// segmentation offload) and
// the record of one packet in flight. A PacketRec holds its pool buffer as a
// lease and gives it back when it is destroyed, so each buffer returns to the
// pool exactly once, whichever stage drops or finishes the packet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/chan.h"
#include "internal/oltun/conn.h"
#include "internal/oltun/packet.h"

namespace ostra::oltun {

inline constexpr size_t kPoolBuffers = 8;

using Buffer = std::array<uint8_t, kPacketBufferSize>;

// BufferPool owns the buffers; Free holds the ones not in use.
class BufferPool {
 public:
  BufferPool() : Free(MakeChan<Buffer*>(kPoolBuffers)) {
    for (auto& b : storage_) Free->TrySend(&b);
  }
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ChanPtr<Buffer*> Free;

 private:
  std::array<Buffer, kPoolBuffers> storage_{};
};
using BufferPoolPtr = std::shared_ptr<BufferPool>;

// PacketRec is one packet: in a pool buffer (bytes from kPacketHeadroom on),
// or in its own bytes once detached from the pool.
class PacketRec {
 public:
  PacketRec(BufferPoolPtr pool, Buffer* buf, size_t len) : pool_(std::move(pool)), buf_(buf), len_(len) {}
  explicit PacketRec(std::vector<uint8_t> bytes) : owned_(std::move(bytes)), len_(owned_.size()) {}
  ~PacketRec() { ReleaseBuffer(); }
  PacketRec(const PacketRec&) = delete;
  PacketRec& operator=(const PacketRec&) = delete;

  // Bytes gives the packet without headroom.
  std::span<uint8_t> Bytes() {
    if (buf_) return std::span<uint8_t>(buf_->data() + kPacketHeadroom, len_);
    return std::span<uint8_t>(owned_.data(), len_);
  }
  // Detach copies the packet into its own bytes and returns the buffer to the
  // pool at once (for a packet held longer than a pipeline pass).
  void Detach() {
    if (!buf_) return;
    auto b = Bytes();
    owned_.assign(b.begin(), b.end());
    ReleaseBuffer();
  }
  bool InPool() const { return buf_ != nullptr; }

  Offload off;      // what the adapter said of the packet; handed back with it on write
  DecodedPacket d;  // filled by a worker
  Conn conn;        // the packet's own tuple; all zero until the dispatcher sets it

 private:
  void ReleaseBuffer() {
    if (buf_) pool_->Free->TrySend(buf_);  // never full: there are exactly kPoolBuffers
    buf_ = nullptr;
  }
  BufferPoolPtr pool_;
  Buffer* buf_ = nullptr;
  std::vector<uint8_t> owned_;
  size_t len_ = 0;
};
using PacketPtr = std::unique_ptr<PacketRec>;

}  // namespace ostra::oltun
