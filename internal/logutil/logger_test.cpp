// Line layout of the main logger and its forks, and whole-line writes under concurrency.
#include "internal/logutil/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace ostra::logutil {
namespace {

// Each Write call is recorded as one element, so the count of elements is the count of lines. The
// mutex is needed because concurrently forked loggers do not share a lock.
class Capture final : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu);
    writes.emplace_back(bytes);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

// 2025-03-14 23:59:58.000123 UTC
TimePoint FixedTime() {
  return TimePoint(std::chrono::seconds(1741996798)) + std::chrono::microseconds(123);
}

TEST(Logger, MainHeaderIsUTCWithMicrosecondsAndShortFile) {
  auto out = std::make_shared<Capture>();
  FakeClock clock(FixedTime());
  auto main_logger = std::make_shared<Logger>(out, "", Logger::kMainFlags, &clock);
  // Printf captures its call site through LogFormat's default arguments, so the expected line is
  // the one holding the Printf call.
  int line = __LINE__ + 1;
  main_logger->Printf("Run mode %s matches", "SSH");
  ASSERT_EQ(out->writes.size(), 1u);
  // With kMainFlags and an empty prefix the line is date, time with microseconds in UTC, the bare
  // file name and line, then the message.
  EXPECT_EQ(out->writes[0], "2025/03/14 23:59:58.000123 logger_test.cpp:" + std::to_string(line) +
                                ": Run mode SSH matches\n");
}

TEST(Logger, ForkPutsItsOwnPrefixBeforeTheMessage) {
  auto out = std::make_shared<Capture>();
  FakeClock clock(FixedTime());
  auto main_logger = std::make_shared<Logger>(out, "", Logger::kMainFlags, &clock);
  auto coord = ForkLoggerWithPrefix(main_logger, "[tcp_coord] ");
  // The child's prefix is built from coord's own, because a fork replaces the parent's prefix
  // rather than extending it.
  auto conn = ForkLoggerWithPrefix(coord, coord->prefix() + "[1.2.3.4:5 -> 6.7.8.9:10] ");
  auto bare = ForkLoggerWithPrefix(coord, "[x]");
  // "hello\n" already ends in a newline, and the empty message of bare still yields a full line
  // ending in "[x]\n".
  coord->Printf("hello\n");
  conn->Printf("bye");
  bare->Printf("");
  const std::regex header(R"(^2025/03/14 23:59:58\.000123 logger_test\.cpp:\d+: )");
  ASSERT_EQ(out->writes.size(), 3u);
  EXPECT_TRUE(std::regex_search(out->writes[0], header));
  EXPECT_TRUE(out->writes[0].ends_with(": [tcp_coord] hello\n")) << out->writes[0];
  EXPECT_TRUE(out->writes[1].ends_with(": [tcp_coord] [1.2.3.4:5 -> 6.7.8.9:10] bye\n")) << out->writes[1];
  EXPECT_TRUE(out->writes[2].ends_with(": [x]\n")) << out->writes[2];
}

TEST(Logger, PrefixWithoutMsgPrefixFlagStartsTheLine) {
  auto out = std::make_shared<Capture>();
  FakeClock clock(FixedTime());
  Logger l(out, "P ", Logger::kDate, &clock);
  l.Printf("m");
  // Without kMsgPrefix the prefix comes before the date, not after the header.
  EXPECT_EQ(out->writes.at(0), "P 2025/03/14 m\n");
}

TEST(Logger, ConcurrentLoggersWriteWholeLines) {
  auto out = std::make_shared<Capture>();
  // This logger uses the real clock, so the regex below accepts any date and time tokens.
  auto root = std::make_shared<Logger>(out, "", Logger::kMainFlags);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto l = ForkLoggerWithPrefix(root, "[t" + std::to_string(t) + "] ");
      for (int i = 0; i < 500; ++i) l->Printf("line %d of %d", i, t);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(out->writes.size(), 2000u);
  // The back-reference \1 requires the thread number in the prefix to equal the one in the
  // message, so a line mixing two threads' text fails.
  const std::regex whole(R"(^\S+ \S+ logger_test\.cpp:\d+: \[t(\d)\] line \d+ of \1\n$)");
  for (const auto& w : out->writes) ASSERT_TRUE(std::regex_match(w, whole)) << w;
}

TEST(Logger, DiscardLoggerDropsEverything) {
  auto l = DiscardLogger();
  l->Printf("nothing %d", 1);
  // The writer is the shared discard instance and no header flags are set.
  EXPECT_EQ(l->writer(), DiscardWriter());
  EXPECT_EQ(l->flags(), 0);
}

}  // namespace
}  // namespace ostra::logutil
