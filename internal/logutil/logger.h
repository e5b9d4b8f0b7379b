// Line loggers: a header (date, time, source location), an optional message
// prefix, and one write per line to a shared Writer.
//
//   logger->Printf("Run mode %s matches", name);
//
// The call site's file and line are captured by LogFormat's default
// arguments, so every Printf names its own source location.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

namespace ostra::logutil {

// Writer receives whole lines, one call per line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// DiscardWriter drops everything.
WriterPtr DiscardWriter();
// StderrWriter writes to file descriptor 2.
WriterPtr StderrWriter();

// LogFormat is a format text together with the source location of the call.
struct LogFormat {
  LogFormat(const char* f, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(f), file(file), line(line) {}
  LogFormat(std::string_view f, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(f), file(file), line(line) {}
  LogFormat(const std::string& f, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : text(f), file(file), line(line) {}
  std::string_view text;
  const char* file;
  int line;
};

class Logger {
 public:
  // Header flags, combined with |.
  enum Flags : int {
    kDate = 1,          // 2009/01/23
    kTime = 2,          // 01:23:23
    kMicroseconds = 4,  // 01:23:23.123123 (with kTime)
    kShortFile = 16,    // file.cpp:23 (no directories)
    kUTC = 32,          // date and time in UTC instead of local time
    kMsgPrefix = 64,    // prefix right before the message, not at line start
  };
  static constexpr int kMainFlags = kDate | kTime | kMicroseconds | kShortFile | kUTC;

  Logger(WriterPtr out, std::string prefix, int flags, Clock* clock = nullptr);

  // Printf formats the message with Sprintf and writes one line.
  template <class... Args>
  void Printf(LogFormat format, const Args&... args) {
    Output(format.file, format.line, Sprintf(format.text, args...));
  }
  // Output writes one line with the given call site and message.
  void Output(std::string_view file, int line, std::string_view message);

  WriterPtr writer() const;
  int flags() const;
  const std::string& prefix() const { return prefix_; }
  Clock* clock() const { return clock_; }
  // SetOutput and SetFlags re-point a logger (used for the process default logger).
  void SetOutput(WriterPtr out);
  void SetFlags(int flags);

 private:
  mutable std::mutex mu_;  // guards out_, flags_ and serialises Output
  WriterPtr out_;
  const std::string prefix_;
  int flags_;
  Clock* clock_;  // where the header's time comes from; RealClock when null
};
using LoggerPtr = std::shared_ptr<Logger>;

// DiscardLogger returns a logger that drops every line (empty prefix, no flags).
LoggerPtr DiscardLogger();

// StdLogger is the process-wide default logger (standard error, date and
// time) that code without a logger of its own writes to; StartMainLog
// points it at the main log.
LoggerPtr StdLogger();

// ForkLoggerWithPrefix returns a logger on the same writer with the parent's
// flags plus kMsgPrefix, and the given prefix (the parent's is not inherited).
LoggerPtr ForkLoggerWithPrefix(const LoggerPtr& parent, std::string prefix);

}  // namespace ostra::logutil
