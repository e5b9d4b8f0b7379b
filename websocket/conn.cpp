// Framing of an open WebSocket connection: message writers and control
// frames behind the one-token write gate, frame reading with its protocol
// checks, the default ping and close handlers, and sticky errors.
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "websocket/conn_internal.h"

namespace ostra::websocket {

const Error ErrCloseSent = NewError("websocket: close sent");
const Error ErrWriteTimeout = NewError("websocket: write timeout");
const Error ErrWriteClosed = NewError("websocket: write closed");
const Error ErrBadWriteMessageType = NewError("websocket: bad write message type");
const Error ErrInvalidControlFrame = NewError("websocket: invalid control frame");
const Error ErrReadLimit = NewError("websocket: read limit exceeded");

namespace {

using SysTime = std::chrono::system_clock::time_point;
// This is the deadline for the control frames the connection sends by itself: pongs, close replies
// and protocol-error closes.
constexpr auto kControlWriteWait = std::chrono::seconds(1);

bool IsControl(int t) { return t == kCloseMessage || t == kPingMessage || t == kPongMessage; }
bool IsData(int t) { return t == kTextMessage || t == kBinaryMessage; }

// Abort stops the process on a programming error of the caller.
[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// DataWriterGuard marks a data-writer call as running; a second one at the
// same time is a caller bug that would corrupt the shared frame buffer.
class DataWriterGuard {
 public:
  // exchange returns the previous value, so true means another data-writer call is already inside.
  explicit DataWriterGuard(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true)) Abort("concurrent write to websocket connection");
  }
  ~DataWriterGuard() { busy_.store(false); }

 private:
  std::atomic<bool>& busy_;
};

}  // namespace

// Accepted codes are 1000–1003, 1007–1013 and 3000–4999. 1005 and 1006 are refused in a frame;
// AdvanceFrame uses 1005 only for an empty close payload.
bool ValidReceivedCloseCode(int code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// The lead byte fixes the sequence length and its payload bits. Overlong forms, surrogates and
// values above 0x10FFFF are refused. Example: C0 80 decodes to 0 with length 2, below 0x80, so it
// is refused; ED A0 80 gives 0xD800, a surrogate, and is refused too.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// FormatCloseMessage builds a close payload; code 1005 gives an empty one.
std::string FormatCloseMessage(int code, std::string_view text) {
  // The status-less code yields an empty payload, and the text is dropped with it.
  if (code == kCloseNoStatusReceived) return "";
  std::string out(2, '\0');
  // The code goes out big-endian, followed by the text as given.
  out[0] = static_cast<char>((code >> 8) & 0xFF);
  out[1] = static_cast<char>(code & 0xFF);
  out.append(text);
  return out;
}

// PutFrameHeader writes a header ending right before `end` and returns its first byte's position.
size_t PutFrameHeader(uint8_t* buf, size_t end, uint8_t b0, uint64_t length) {
  // Up to 125 fits in the second byte; up to 65535 uses marker 126 plus 2 bytes; anything larger
  // uses 127 plus 8 bytes. Example: length 300 gives start = end - 4 and the bytes b0, 126, 0x01,
  // 0x2C. The header is right-aligned against the payload, so header and payload form one
  // contiguous frame; end must be at least 10.
  size_t len_bytes = length <= 125 ? 0 : length < 65536 ? 2 : 8;
  size_t start = end - 2 - len_bytes;
  buf[start] = b0;
  if (len_bytes == 0) {
    buf[start + 1] = static_cast<uint8_t>(length);  // mask bit clear: no masking key follows
  } else {
    buf[start + 1] = len_bytes == 2 ? 126 : 127;
    for (size_t k = 0; k < len_bytes; ++k) buf[start + 2 + k] = static_cast<uint8_t>(length >> (8 * (len_bytes - 1 - k)));
  }
  return start;
}

// pos is the offset into the 4-byte key cycle. The first loop steps bytes until that offset is a
// multiple of 4, then 8 bytes at a time are XORed with the key repeated twice. Example: pos 2 and
// n 11 use key[2] and key[3], then one 8-byte block, then key[0] for the last byte; the result is
// 13 & 3 = 1.
size_t MaskBytes(const uint8_t key[4], size_t pos, uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i < n && ((pos + i) & 3) != 0; ++i) b[i] ^= key[(pos + i) & 3];
  uint32_t k32;
  // Key and data are both copied in memory order, so the word XOR matches the bytewise one on any
  // byte order.
  std::memcpy(&k32, key, 4);  // aligned to key position 0 from here on
  uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, b + i, 8);
    v ^= k64;
    std::memcpy(b + i, &v, 8);
  }
  for (; i < n; ++i) b[i] ^= key[(pos + i) & 3];
  return (pos + n) & 3;
}

// ---- BufReader and WriteGate ----

Error BufReader::Fill() {
  // Unread bytes move to the front first, so one stream read can fill the rest of the buffer.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  IOResult got = stream_->Read(buf_.data() + w_, buf_.size() - w_);
  w_ += got.n;
  if (got.n > 0) return Error();
  // A read giving neither bytes nor an error counts as the end.
  return got.err ? got.err : ErrEOF;
}

IOResult BufReader::Read(uint8_t* p, size_t n) {
  if (n == 0) return {0, Error()};
  if (r_ == w_) {
    // With the buffer empty, a request at least as large as the buffer goes straight to the
    // stream, skipping a copy.
    if (n >= buf_.size()) return stream_->Read(p, n);
    r_ = w_ = 0;
    if (Error err = Fill()) return {0, err};
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(p, buf_.data() + r_, k);
  r_ += k;
  return {k, Error()};
}

Error BufReader::ReadExact(uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    IOResult got = Read(p + done, n - done);
    done += got.n;
    // An end after some bytes becomes ErrUnexpectedEOF; an end before any byte stays ErrEOF. An
    // error that comes with the last needed bytes is ignored.
    if (got.err && done < n) return (got.err == ErrEOF && done > 0) ? ErrUnexpectedEOF : got.err;
  }
  return Error();
}

Error BufReader::Discard(uint64_t n) {
  while (n > 0) {
    if (r_ == w_) {
      r_ = w_ = 0;
      if (Error err = Fill()) return err;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, w_ - r_));
    r_ += k;
    n -= k;
  }
  return Error();
}

Result<std::string> BufReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    if (r_ == w_) {
      r_ = w_ = 0;
      if (Error err = Fill()) return err == ErrEOF ? ErrUnexpectedEOF : err;
    }
    auto* start = buf_.data() + r_;
    auto* nl = static_cast<uint8_t*>(std::memchr(start, '\n', w_ - r_));
    size_t k = nl ? static_cast<size_t>(nl - start) + 1 : w_ - r_;
    line.append(reinterpret_cast<const char*>(start), k);
    r_ += k;
    // The limit counts the line with its newline and is checked after each buffered piece.
    if (line.size() > max) return NewError("websocket: response header line too long");
    if (nl) break;
  }
  // The newline is removed, then one optional carriage return.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The gate is a single token, free_. With a deadline, false means the token was not freed in time;
// without one, the wait has no limit.
bool WriteGate::Acquire(std::optional<SysTime> deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, [this] { return free_; })) return false;
  } else {
    cv_.wait(lock, [this] { return free_; });
  }
  free_ = false;
  return true;
}

void WriteGate::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    free_ = true;
  }
  // The waiter is notified after the lock is released, so it does not wake only to block on the
  // mutex.
  cv_.notify_one();
}

// ---- Writing ----

class MessageWriter final : public WriteCloser {
 public:
  MessageWriter(std::shared_ptr<Conn> conn, int type, bool compress)
      : conn_(std::move(conn)), frame_type_(type), compress_(compress) {}

  // Compressed messages are only gathered here, since they are deflated whole at Close. Plain
  // bytes fill write_buf after the header reserve, and a full buffer goes out as a non-final
  // frame. On a flush error the count covers only the bytes taken before it.
  IOResult Write(const uint8_t* data, size_t n) override {
    DataWriterGuard guard(conn_->impl_->data_writer_busy);
    if (err_) return {0, err_};
    if (compress_) {
      pending_.append(reinterpret_cast<const char*>(data), n);
      return {n, Error()};
    }
    auto& buf = conn_->impl_->write_buf;
    size_t done = 0;
    while (done < n) {
      if (pos_ == buf.size()) {
        if (Error err = FlushFrame(false)) return {done, err};
      }
      size_t k = std::min(n - done, buf.size() - pos_);
      std::memcpy(buf.data() + pos_, data + done, k);
      pos_ += k;
      done += k;
    }
    return {n, Error()};
  }

  Error Close() override {
    DataWriterGuard guard(conn_->impl_->data_writer_busy);
    return CloseUnguarded();
  }

  // CloseUnguarded sends the final frame; the caller holds the data-writer guard.
  Error CloseUnguarded() {
    if (err_) return err_;
    if (compress_) {
      Result<std::string> z = DeflateMessage(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size(),
                                             conn_->impl_->compression_level);
      if (!z.ok()) return err_ = z.error();
      pending_.clear();
      compress_ = false;
      // Only the first frame of a compressed message carries RSV1; FlushFrame clears the flag
      // after sending.
      first_compressed_ = true;
      auto& buf = conn_->impl_->write_buf;
      const std::string& out = z.value();
      size_t done = 0;
      for (;;) {
        size_t k = std::min(out.size() - done, buf.size() - pos_);
        std::memcpy(buf.data() + pos_, out.data() + done, k);
        pos_ += k;
        done += k;
        if (done == out.size()) break;
        // Only full buffers are flushed here, so the last piece, possibly empty, leaves through
        // the final FlushFrame below.
        if (Error err = FlushFrame(false)) return err;
      }
    }
    return FlushFrame(true);
  }

 private:
  Error FlushFrame(bool final) {
    Conn::Impl& impl = *conn_->impl_;
    size_t length = pos_ - kMaxFrameHeaderSize;
    // A control message sent through a writer must fit in a single final frame of at most 125
    // bytes.
    if (IsControl(frame_type_) && (!final || length > kMaxControlFramePayloadSize)) {
      return err_ = ErrInvalidControlFrame;
    }
    uint8_t b0 = static_cast<uint8_t>(frame_type_);
    if (final) b0 |= 0x80;
    if (first_compressed_) b0 |= 0x40;
    size_t start = PutFrameHeader(impl.write_buf.data(), kMaxFrameHeaderSize, b0, length);
    Error err = conn_->WriteFrame(impl.write_buf.data() + start, pos_ - start, std::nullopt, frame_type_);
    // The position and opcode are reset even on error, and later calls then return the sticky
    // err_.
    pos_ = kMaxFrameHeaderSize;
    frame_type_ = kContinuationFrame;
    first_compressed_ = false;
    if (err) return err_ = err;
    // A second Close or any Write after the message was sent returns ErrWriteClosed.
    if (final) err_ = ErrWriteClosed;
    return Error();
  }

  std::shared_ptr<Conn> conn_;
  int frame_type_;                       // opcode of the next frame: the type first, then 0
  size_t pos_ = kMaxFrameHeaderSize;     // end of buffered payload in write_buf
  Error err_;                            // sticky; ErrWriteClosed once the message is sent
  bool compress_;                        // still collecting the message for deflate
  bool first_compressed_ = false;        // the next frame starts a compressed message (RSV1)
  std::string pending_;                  // message bytes waiting for deflate
};

Error Conn::WriteFrame(const uint8_t* frame, size_t n, std::optional<SysTime> deadline, int frame_type) {
  if (!impl_->gate.Acquire(deadline)) return ErrWriteTimeout;
  Error err;
  {
    std::lock_guard<std::mutex> lock(impl_->write_err_mu);
    // The sticky error is read while the token is held, so no frame follows a failed write or a
    // sent close frame.
    err = impl_->write_err;
  }
  if (!err) {
    IOResult wrote = stream_->Write(frame, n);
    std::lock_guard<std::mutex> lock(impl_->write_err_mu);
    if (wrote.err) {
      // The first write error stays; later failures report it rather than their own.
      if (!impl_->write_err) impl_->write_err = wrote.err;
      err = impl_->write_err;
    } else if (frame_type == kCloseMessage && !impl_->write_err) {
      // Once a close frame is out, every later frame fails with ErrCloseSent.
      impl_->write_err = ErrCloseSent;
    }
  }
  impl_->gate.Release();
  return err;
}

Result<std::shared_ptr<WriteCloser>> Conn::NextWriter(int type) {
  DataWriterGuard guard(impl_->data_writer_busy);
  // writer is weak. A writer the caller still holds gets its final frame first, so frames of two
  // messages never interleave.
  if (auto open = impl_->writer.lock()) {
    (void)static_cast<MessageWriter*>(open.get())->CloseUnguarded();  // its error is sticky on the connection
    impl_->writer.reset();
  }
  if (!IsControl(type) && !IsData(type)) return ErrBadWriteMessageType;
  {
    std::lock_guard<std::mutex> lock(impl_->write_err_mu);
    if (impl_->write_err) return impl_->write_err;
  }
  // Only text and binary messages are compressed, and only when compression is both negotiated and
  // enabled for writing.
  bool compress = impl_->compression_negotiated && impl_->enable_write_compression && IsData(type);
  auto w = std::make_shared<MessageWriter>(shared_from_this(), type, compress);
  impl_->writer = w;
  return std::shared_ptr<WriteCloser>(w);
}

Error Conn::WriteMessage(int type, const uint8_t* data, size_t n) {
  Result<std::shared_ptr<WriteCloser>> w = NextWriter(type);
  if (!w.ok()) return w.error();
  if (IOResult r = w.value()->Write(data, n); r.err) return r.err;
  return w.value()->Close();
}

Error Conn::WriteControl(int type, std::string_view payload, SysTime deadline) {
  if (!IsControl(type)) return ErrBadWriteMessageType;
  if (payload.size() > kMaxControlFramePayloadSize) return ErrInvalidControlFrame;
  // Control frames are built whole on the stack and skip write_buf and the data-writer guard, so
  // they may go out while a data message is half written; the gate alone orders the frames.
  uint8_t frame[2 + kMaxControlFramePayloadSize];
  frame[0] = static_cast<uint8_t>(0x80 | type);
  frame[1] = static_cast<uint8_t>(payload.size());  // mask bit clear
  std::memcpy(frame + 2, payload.data(), payload.size());
  std::optional<SysTime> limit;
  // A zero deadline means no limit; a deadline already past fails without waiting.
  if (deadline != SysTime{}) {
    if (deadline < std::chrono::system_clock::now()) return ErrWriteTimeout;
    limit = deadline;
  }
  return WriteFrame(frame, 2 + payload.size(), limit, type);
}

Error Conn::Close() { return stream_->Close(); }

// ---- Reading ----

class MessageReader final : public Reader {
 public:
  MessageReader(std::shared_ptr<Conn> conn, uint64_t gen, bool decompress)
      : conn_(std::move(conn)), gen_(gen), decompress_(decompress) {}
  IOResult Read(uint8_t* p, size_t n) override { return conn_->ReadMessageBytes(this, p, n); }

  std::shared_ptr<Conn> conn_;
  const uint64_t gen_;      // which NextReader call made this reader
  bool decompress_;         // payload is compressed and not yet inflated
  bool inflated_ = false;   // plain_ holds the whole inflated payload
  std::string plain_;
  size_t plain_pos_ = 0;
};

IOResult Conn::ReadMessageBytes(MessageReader* r, uint8_t* p, size_t n) {
  Impl& c = *impl_;
  if (r->inflated_) {
    if (r->plain_pos_ == r->plain_.size()) return {0, ErrEOF};
    size_t k = std::min(n, r->plain_.size() - r->plain_pos_);
    std::memcpy(p, r->plain_.data() + r->plain_pos_, k);
    r->plain_pos_ += k;
    return {k, Error()};
  }
  // NextReader raises reader_gen, so a reader from an earlier call sees only the end.
  if (c.reader_gen != r->gen_ || !c.reader_open) return {0, ErrEOF};
  if (!r->decompress_) return ReadRaw(p, n);
  // A compressed message is read whole, inflated, then served from memory.
  std::string raw;
  uint8_t chunk[16384];
  for (;;) {
    IOResult got = ReadRaw(chunk, sizeof chunk);
    raw.append(reinterpret_cast<const char*>(chunk), got.n);
    if (got.err == ErrEOF) break;
    if (got.err) return {0, got.err};
  }
  // A read limit of zero or less means no limit on the inflated size.
  const size_t max_size = c.read_limit > 0 ? static_cast<size_t>(c.read_limit) : SIZE_MAX;
  Result<std::string> plain = InflateMessage(raw, max_size);
  if (!plain.ok()) {
    if (plain.error() == ErrReadLimit) {
      (void)WriteControl(kCloseMessage, FormatCloseMessage(kCloseMessageTooBig, ""),
                         std::chrono::system_clock::now() + kControlWriteWait);
    }
    // read_err is sticky: the next NextReader returns it.
    c.read_err = plain.error();
    return {0, c.read_err};
  }
  r->plain_ = std::move(plain.value());
  r->inflated_ = true;
  // The recursion runs once and serves bytes from plain_.
  return ReadMessageBytes(r, p, n);
}

IOResult Conn::ReadRaw(uint8_t* p, size_t n) {
  Impl& c = *impl_;
  // Control frames between data frames are handled inside AdvanceFrame, so the loop only needs to
  // move on to the next continuation frame.
  while (!c.read_err) {
    if (c.read_remaining > 0) {
      // A read never runs past the current frame's payload.
      if (static_cast<int64_t>(n) > c.read_remaining) n = static_cast<size_t>(c.read_remaining);
      IOResult got = c.br.Read(p, n);
      if (c.read_masked) c.read_mask_pos = MaskBytes(c.read_mask_key, c.read_mask_pos, p, got.n);
      c.read_remaining -= static_cast<int64_t>(got.n);
      // An end inside a frame becomes close code 1006 through UnexpectedEOF and ends all reading.
      if (got.err) c.read_err = UnexpectedEOF(got.err);
      return {got.n, c.read_err};
    }
    if (c.read_final) {
      c.reader_open = false;
      return {0, ErrEOF};
    }
    Result<int> frame = AdvanceFrame();
    if (!frame.ok()) {
      c.read_err = frame.error();
    } else if (IsData(frame.value())) {
      c.read_err = NewError("websocket: internal error, unexpected text or binary in Reader");
    }
  }
  return {0, c.read_err};
}

Error Conn::HandleProtocolError(const std::string& message) {
  std::string data = FormatCloseMessage(kCloseProtocolError, message);
  // The close payload is cut to 125 bytes so the frame stays a valid control frame.
  if (data.size() > kMaxControlFramePayloadSize) data.resize(kMaxControlFramePayloadSize);
  (void)WriteControl(kCloseMessage, data, std::chrono::system_clock::now() + kControlWriteWait);
  return NewError("websocket: " + message);
}

Result<int> Conn::AdvanceFrame() {
  Impl& c = *impl_;
  // 1. Skip what is left of the previous frame.
  if (c.read_remaining > 0) {
    // Payload left unread from the previous frame, for instance by an abandoned reader, is skipped
    // so the next header lines up.
    if (Error err = c.br.Discard(static_cast<uint64_t>(c.read_remaining))) return UnexpectedEOF(err);
    c.read_remaining = 0;
  }
  // 2. The first two bytes of the header.
  uint8_t p[8];
  if (Error err = c.br.ReadExact(p, 2)) return UnexpectedEOF(err);
  int frame_type = p[0] & 0x0F;
  bool final = (p[0] & 0x80) != 0;
  uint8_t rsv = p[0] & 0x70;
  c.read_masked = (p[1] & 0x80) != 0;
  c.read_remaining = p[1] & 0x7F;
  c.read_decompress = false;
  // RSV1 is allowed only when compression was negotiated; it marks the frame compressed, and any
  // other reserved bit is a protocol error.
  if (c.compression_negotiated && (rsv & 0x40) != 0) {
    c.read_decompress = true;
    rsv &= static_cast<uint8_t>(~0x40);
  }
  if (rsv != 0) return HandleProtocolError(Sprintf("unexpected reserved bits 0x%x", rsv));
  switch (frame_type) {
    case kCloseMessage:
    case kPingMessage:
    case kPongMessage:
      if (c.read_remaining > static_cast<int64_t>(kMaxControlFramePayloadSize)) {
        return HandleProtocolError("control frame length > 125");
      }
      if (!final) return HandleProtocolError("control frame not final");
      break;
    case kTextMessage:
    case kBinaryMessage:
      // read_final records whether the last data frame ended its message: a new message needs it
      // true, a continuation needs it false.
      if (!c.read_final) return HandleProtocolError("message start before final message frame");
      c.read_final = final;
      break;
    case kContinuationFrame:
      if (c.read_final) return HandleProtocolError("continuation after final message frame");
      c.read_final = final;
      break;
    default:
      return HandleProtocolError(Sprintf("unknown opcode %d", frame_type));
  }
  // 3. Extended length.
  if (c.read_remaining == 126 || c.read_remaining == 127) {
    size_t k = c.read_remaining == 126 ? 2 : 8;
    if (Error err = c.br.ReadExact(p, k)) return UnexpectedEOF(err);
    uint64_t len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | p[i];
    // A length with the top bit set would not fit in int64_t read_remaining, so it is refused.
    if (len > static_cast<uint64_t>(INT64_MAX)) return HandleProtocolError("invalid frame length");
    c.read_remaining = static_cast<int64_t>(len);
  }
  // 4. Masking key, when the frame is masked.
  if (c.read_masked) {
    // The mask position restarts with each frame's key.
    c.read_mask_pos = 0;
    if (Error err = c.br.ReadExact(c.read_mask_key, 4)) return UnexpectedEOF(err);
  }
  // 5. Data frames: enforce the read limit and hand over.
  if (frame_type == kContinuationFrame || IsData(frame_type)) {
    // read_length adds up the declared frame lengths of the current message, and NextReader resets
    // it. The limit is checked before any payload is read. Example: limit 1000 with frames of 600
    // and 500 fails at the second frame, at 1100.
    c.read_length += c.read_remaining;
    if (c.read_limit > 0 && c.read_length > c.read_limit) {
      (void)WriteControl(kCloseMessage, FormatCloseMessage(kCloseMessageTooBig, ""),
                         std::chrono::system_clock::now() + kControlWriteWait);
      return ErrReadLimit;
    }
    return frame_type;
  }
  // 6. Control frames: read the payload and call the handler.
  std::string payload(static_cast<size_t>(c.read_remaining), '\0');
  // read_remaining is cleared before the payload read, so the control payload is never skipped a
  // second time.
  c.read_remaining = 0;
  if (Error err = c.br.ReadExact(reinterpret_cast<uint8_t*>(payload.data()), payload.size())) return UnexpectedEOF(err);
  if (c.read_masked) MaskBytes(c.read_mask_key, 0, reinterpret_cast<uint8_t*>(payload.data()), payload.size());
  switch (frame_type) {
    case kPongMessage:
      if (Error err = c.handle_pong(payload)) return err;
      break;
    case kPingMessage:
      if (Error err = c.handle_ping(payload)) return err;
      break;
    case kCloseMessage: {
      int code = kCloseNoStatusReceived;
      std::string text;
      if (!payload.empty()) {
        // A one-byte close payload cannot hold a code.
        if (payload.size() < 2) return HandleProtocolError("invalid close code");
        code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        if (!ValidReceivedCloseCode(code)) return HandleProtocolError("invalid close code");
        text = payload.substr(2);
        if (!ValidUTF8(text)) return HandleProtocolError("invalid utf8 payload in close frame");
      }
      if (Error err = c.handle_close(code, text)) return err;
      // After the handler runs, the CloseError becomes the sticky read error and ends reading.
      return MakeError<CloseError>(code, text);
    }
  }
  return frame_type;
}

Error Conn::UnexpectedEOF(const Error& err) {
  // Running out of bytes mid-frame is reported as close code 1006.
  if (err == ErrEOF || err == ErrUnexpectedEOF) return MakeError<CloseError>(kCloseAbnormalClosure, "unexpected EOF");
  return err;
}

NextReaderResult Conn::NextReader() {
  Impl& c = *impl_;
  // The generation bump makes readers from earlier calls report the end.
  c.reader_open = false;
  ++c.reader_gen;
  c.read_length = 0;
  // Control frames are handled inside AdvanceFrame and skipped here, until a data frame starts a
  // message.
  while (!c.read_err) {
    Result<int> frame = AdvanceFrame();
    if (!frame.ok()) {
      c.read_err = frame.error();
      break;
    }
    if (IsData(frame.value())) {
      c.reader_open = true;
      // The reader keeps the connection alive while the caller holds it.
      auto r = std::make_shared<MessageReader>(shared_from_this(), c.reader_gen, c.read_decompress);
      return NextReaderResult{frame.value(), r, Error()};
    }
  }
  // A failed connection keeps returning its error; callers that loop on it
  // are not stopped, only counted.
  ++c.read_err_count;
  return NextReaderResult{-1, nullptr, c.read_err};
}

// ---- Construction and handlers ----

Conn::Conn(std::shared_ptr<Stream> stream, bool is_server, size_t read_buffer_size, size_t write_buffer_size)
    : stream_(std::move(stream)), is_server_(is_server) {
  if (read_buffer_size == 0) read_buffer_size = kDefaultBufferSize;
  // The read buffer holds at least 125 bytes.
  if (read_buffer_size < kMaxControlFramePayloadSize) read_buffer_size = kMaxControlFramePayloadSize;
  if (write_buffer_size == 0) write_buffer_size = kDefaultBufferSize;
  impl_ = std::make_unique<Impl>(stream_.get(), read_buffer_size, write_buffer_size);
  // The null handlers install the defaults defined below.
  SetPingHandler(nullptr);
  SetPongHandler(nullptr);
  SetCloseHandler(nullptr);
}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::NewConn(std::shared_ptr<Stream> stream, bool is_server, size_t read_buffer_size,
                                    size_t write_buffer_size) {
  // NextWriter and NextReader call shared_from_this, so a connection must be owned by a
  // shared_ptr.
  return std::shared_ptr<Conn>(new Conn(std::move(stream), is_server, read_buffer_size, write_buffer_size));
}

void Conn::SetPingHandler(std::function<Error(std::string_view)> h) {
  if (!h) {
    // The default ping handler answers with a pong carrying the same payload. ErrCloseSent and
    // ErrWriteTimeout are ignored so that reading goes on.
    h = [this](std::string_view payload) {
      Error err = WriteControl(kPongMessage, payload, std::chrono::system_clock::now() + kControlWriteWait);
      if (err == ErrCloseSent || err == ErrWriteTimeout) return Error();
      return err;
    };
  }
  impl_->handle_ping = std::move(h);
}

void Conn::SetPongHandler(std::function<Error(std::string_view)> h) {
  if (!h) h = [](std::string_view) { return Error(); };
  impl_->handle_pong = std::move(h);
}

void Conn::SetCloseHandler(std::function<Error(int, std::string_view)> h) {
  if (!h) {
    // The default close handler echoes the code without text; a status-less close gets an empty
    // reply payload.
    h = [this](int code, std::string_view) {
      (void)WriteControl(kCloseMessage, FormatCloseMessage(code, ""),
                         std::chrono::system_clock::now() + kControlWriteWait);
      return Error();
    };
  }
  impl_->handle_close = std::move(h);
}

void Conn::SetReadLimit(int64_t limit) { impl_->read_limit = limit; }

void Conn::EnableCompression() { impl_->compression_negotiated = true; }

// ---- Close errors ----

std::string CloseError::Text() const {
  // Example: code 1000 with text "bye" gives "websocket: close 1000 (normal): bye"; a code not in
  // the table, such as 4000, gets no name.
  std::string s = Sprintf("websocket: close %d", code);
  static const std::pair<int, const char*> kNames[] = {
      {1000, "(normal)"},
      {1001, "(going away)"},
      {1002, "(protocol error)"},
      {1003, "(unsupported data)"},
      {1005, "(no status)"},
      {1006, "(abnormal closure)"},
      {1007, "(invalid payload data)"},
      {1008, "(policy violation)"},
      {1009, "(message too big)"},
      {1010, "(mandatory extension missing)"},
      {1011, "(internal server error)"},
      {1015, "(TLS handshake error)"},
  };
  for (const auto& [c, name] : kNames) {
    if (c == code) {
      s += " ";
      s += name;
    }
  }
  if (!text.empty()) s += ": " + text;
  return s;
}

bool IsCloseError(const Error& err, std::initializer_list<int> codes) {
  // Any error that is not a CloseError matches no code.
  const CloseError* ce = As<CloseError>(err);
  if (ce == nullptr) return false;
  for (int c : codes) {
    if (ce->code == c) return true;
  }
  return false;
}

}  // namespace ostra::websocket
