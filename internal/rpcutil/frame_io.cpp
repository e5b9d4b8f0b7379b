// FrameIO for any transport connection: a reader task calls Receive and
// hands each message to the sink; writes go through Send under a lock.
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/task.h"
#include "internal/rpcutil/frame_io.h"

namespace ostra::rpcutil {

namespace {

class threadFrameIO final : public FrameIO, public std::enable_shared_from_this<threadFrameIO> {
 public:
  explicit threadFrameIO(MSGConnectionPtr conn) : conn_(std::move(conn)) {}

  void Start(std::shared_ptr<FrameSink> sink) override {
    auto self = shared_from_this();
    if (Error err = Go([self, sink] { self->run(*sink); })) {
      conn_->Close();
      sink->OnEnd(Errorf("couldn't start the reader: %v", err));
    }
  }

  void Write(const Message& m) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A failed send is not reported here: the reader sees the connection end.
    (void)conn_->Send(m);
  }

  void Close() override { conn_->Close(); }

 private:
  void run(FrameSink& sink) {
    for (;;) {
      auto got = conn_->Receive();
      if (!got.ok()) {
        sink.OnEnd(got.error());
        return;
      }
      if (!*got) {
        conn_->Close();
        sink.OnEnd(NewError("message without content"));
        return;
      }
      sink.OnMessage(std::move(**got));
    }
  }

  const MSGConnectionPtr conn_;
  std::mutex mu_;  // one Send at a time
};

}  // namespace

FrameIOPtr NewThreadFrameIO(MSGConnectionPtr conn) { return std::make_shared<threadFrameIO>(std::move(conn)); }

}  // namespace ostra::rpcutil
