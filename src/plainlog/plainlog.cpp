#include "plainlog/plainlog.h"

#include <ctime>
#include <mutex>

#include "log/logger.h"

namespace sealpost::plainlog {
namespace {

class StandardError : public Writer {
 public:
  Result<std::size_t> Write(std::string_view bytes) override {
    log::WriteLines(bytes);
    return bytes.size();
  }
};

struct State {
  std::mutex mutex;
  unsigned flags = kStdFlags;
  std::string prefix;
  WriterPtr output = std::make_shared<StandardError>();
};

State& state() {
  static State* const instance = new State();  // never destroyed: threads may log at exit
  return *instance;
}

void AppendStamp(std::string& line, unsigned flags) {
  if ((flags & (kDate | kTime)) == 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = 0;
  if (flags & kDate) n += std::strftime(stamp + n, sizeof stamp - n, "%Y/%m/%d ", &local);
  if (flags & kTime) n += std::strftime(stamp + n, sizeof stamp - n, "%H:%M:%S ", &local);
  line.append(stamp, n);
}

}  // namespace

void SetFlags(unsigned flags) {
  std::lock_guard lock(state().mutex);
  state().flags = flags;
}

void SetPrefix(std::string prefix) {
  std::lock_guard lock(state().mutex);
  state().prefix = std::move(prefix);
}

void SetOutput(WriterPtr writer) {
  if (!writer) writer = std::make_shared<StandardError>();
  std::lock_guard lock(state().mutex);
  state().output = std::move(writer);
}

void Print(std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::string line = s.prefix;
  AppendStamp(line, s.flags);
  line += text;
  if (text.empty() || text.back() != '\n') line += '\n';
  // The plain logger is the last resort of the code that writes to it: a
  // failing output has nowhere left to be reported.
  (void)s.output->Write(line);
}

}  // namespace sealpost::plainlog
