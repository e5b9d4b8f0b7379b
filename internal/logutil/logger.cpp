// Line formatting (header, prefix, newline) and the shared writers.
#include "internal/logutil/logger.h"

#include <cerrno>
#include <ctime>

#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/logutil/logfiles.h"

namespace ostra::logutil {
namespace {

// Write reports success and keeps nothing; Logger::Output compares its writer against this shared
// instance and returns before formatting.
class Discard final : public Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

class Stderr final : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    // errno is cleared first so that if WriteAll fails without setting it, the error reads EIO
    // rather than a stale errno from an earlier call.
    errno = 0;
    if (!WriteAll(2, bytes)) return PathErr("write", "/dev/stderr", errno ? errno : EIO);
    return {};
  }
};

// Only '/' is searched for. "a/b/logger_test.cpp" becomes "logger_test.cpp", and a name without a
// slash is returned whole.
std::string_view ShortFile(std::string_view file) {
  auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// Seconds are floored before the remainder is taken, so the microseconds always lie in 0..999999.
// For FixedTime the remainder is 123 µs, printed as ".000123". kMicroseconds on its own still
// prints the hh:mm:ss part.
void AppendHeader(std::string* out, int flags, TimePoint now, std::string_view file, int line) {
  if (flags & (Logger::kDate | Logger::kTime | Logger::kMicroseconds)) {
    auto since = now.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    tm = (flags & Logger::kUTC) ? UTCCalendarTime(t) : LocalCalendarTime(t);
    if (flags & Logger::kDate) *out += Sprintf("%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flags & (Logger::kTime | Logger::kMicroseconds)) {
      *out += Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags & Logger::kMicroseconds) *out += Sprintf(".%06d", static_cast<int64_t>(micros));
      *out += ' ';
    }
  }
  // The file and line come after the date and time, ahead of any kMsgPrefix prefix.
  if (flags & Logger::kShortFile) *out += Sprintf("%s:%d: ", ShortFile(file), line);
}

}  // namespace

// The shared writers and the default logger are never destroyed: tasks that
// are still running while the process exits may log.
WriterPtr DiscardWriter() {
  // A function-local static is initialised once even when threads race on the first call, so every
  // caller shares the same writer and pointer comparison against it works.
  static const WriterPtr* discard = new WriterPtr(std::make_shared<Discard>());
  return *discard;
}

WriterPtr StderrWriter() {
  static const WriterPtr* err = new WriterPtr(std::make_shared<Stderr>());
  return *err;
}

Logger::Logger(WriterPtr out, std::string prefix, int flags, Clock* clock)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags), clock_(clock) {}

// mu_ serialises only this Logger. Forks are separate Logger objects with their own mutex, so
// lines stay whole across loggers only because each line reaches the writer in a single Write
// call.
void Logger::Output(std::string_view file, int line, std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  // This is a pointer comparison. A MainLogWriter whose destination is still the discard writer is
  // a different object, so its lines are formatted and then dropped.
  if (out_ == DiscardWriter()) return;
  TimePoint now = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  std::string text;
  text.reserve(64 + prefix_.size() + message.size());
  // Without kMsgPrefix the prefix starts the line: prefix "P " with kDate yields "P yyyy/mm/dd m".
  // With kMsgPrefix it sits between the header and the message.
  if (!(flags_ & kMsgPrefix)) text += prefix_;
  AppendHeader(&text, flags_, now, file, line);
  if (flags_ & kMsgPrefix) text += prefix_;
  text += message;
  // A message that already ends in '\n' gets no second one. An empty message still produces a line
  // holding only the header and prefix.
  if (message.empty() || message.back() != '\n') text += '\n';
  (void)out_->Write(text);  // a logger has nowhere to report its own failures
}

WriterPtr Logger::writer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

int Logger::flags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flags_;
}

void Logger::SetOutput(WriterPtr out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = std::move(out);
}

void Logger::SetFlags(int flags) {
  std::lock_guard<std::mutex> lock(mu_);
  flags_ = flags;
}

// Each call builds a new Logger, but all of them share the one discard writer, so Output returns
// early.
LoggerPtr DiscardLogger() { return std::make_shared<Logger>(DiscardWriter(), "", 0); }

LoggerPtr StdLogger() {
  static const LoggerPtr* std_logger =
      new LoggerPtr(std::make_shared<Logger>(StderrWriter(), "", Logger::kDate | Logger::kTime));
  return *std_logger;
}

// The writer and flags are copied at fork time, so a later SetOutput or SetFlags on the parent
// does not reach the fork. For the main log the copied writer is the MainLogWriter, whose
// destination changes, so forks still follow each roll.
LoggerPtr ForkLoggerWithPrefix(const LoggerPtr& parent, std::string prefix) {
  return std::make_shared<Logger>(parent->writer(), std::move(prefix), parent->flags() | Logger::kMsgPrefix,
                                  parent->clock());
}

}  // namespace ostra::logutil
