// Test helpers for the loop-driven client: a loop, a connection living on
// it, and a record of what the connection received, which the test thread
// waits on.
#pragma once

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/evloop/loop.h"
#include "websocket/async_conn.h"

namespace ostra::websocket::testutil {

// RunOn runs fn on the loop and waits for it.
inline void RunOn(evloop::Loop& loop, std::function<void()> fn) {
  std::promise<void> done;
  if (!loop.Post([&] {
        fn();
        done.set_value();
      })) {
    return;
  }
  done.get_future().wait();
}

// AsyncClient dials one AsyncConn on its own loop and records its events.
class AsyncClient {
 public:
  AsyncClient() {
    auto l = evloop::Loop::Start("async-client");
    if (l.ok()) loop = l.value();
  }
  ~AsyncClient() {
    RunOn(*loop, [&] { conn.reset(); });
    loop->Stop();
  }

  // Dial connects and waits for the outcome.
  Error Dial(const std::string& url, AsyncDialer dialer = {}, const Header& header = {},
             std::function<void(AsyncConn&)> during = nullptr) {
    std::promise<std::pair<Error, std::optional<Response>>> p;
    RunOn(*loop, [&] {
      AsyncHandlers h;
      h.on_data = [this](int type, const uint8_t* data, size_t n, bool last) {
        std::lock_guard<std::mutex> lock(mu);
        current.append(reinterpret_cast<const char*>(data), n);
        largest_piece = std::max(largest_piece, n);
        if (last) {
          messages.push_back({type, std::move(current)});
          current.clear();
        }
        cv.notify_all();
      };
      h.on_pong = [this](std::string_view payload) {
        std::lock_guard<std::mutex> lock(mu);
        pongs.emplace_back(payload);
        cv.notify_all();
      };
      h.on_drained = [this] {
        std::lock_guard<std::mutex> lock(mu);
        drained++;
        cv.notify_all();
      };
      h.on_end = [this](Error err) {
        std::lock_guard<std::mutex> lock(mu);
        ended = err;
        cv.notify_all();
      };
      conn = AsyncConn::Dial(*loop, dialer, url, header, std::move(h), [&p](Error err, std::optional<Response> r) {
        p.set_value({err, std::move(r)});
      });
    });
    if (during) RunOn(*loop, [&] { during(*conn); });
    auto [err, r] = p.get_future().get();
    response = std::move(r);
    return err;
  }

  // Send sends one message from a buffer with headroom.
  Error Send(int type, const std::string& payload) {
    Error err;
    RunOn(*loop, [&] {
      auto msg = std::make_shared<MessageBuffer>(payload.size());
      std::memcpy(msg->Payload(), payload.data(), payload.size());
      msg->Resize(payload.size());
      err = conn->Send(type, msg);
    });
    return err;
  }
  Error SendControl(int type, const std::string& payload) {
    Error err;
    RunOn(*loop, [&] { err = conn->SendControl(type, payload); });
    return err;
  }

  // WaitFor waits (up to 20 s) until pred holds under the lock.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }

  std::shared_ptr<evloop::Loop> loop;
  std::unique_ptr<AsyncConn> conn;  // loop thread only
  std::optional<Response> response;

  std::mutex mu;  // guards the record below
  std::condition_variable cv;
  std::string current;
  std::vector<std::pair<int, std::string>> messages;
  std::vector<std::string> pongs;
  size_t largest_piece = 0;
  int drained = 0;
  std::optional<Error> ended;
};

}  // namespace ostra::websocket::testutil
