#include "support/plainlines.h"

#include <mutex>
#include <thread>

#include "plainlog/plainlog.h"

namespace sealpost::support {

struct PlainLines::Recorder : plainlog::Writer {
  mutable std::mutex mutex;
  std::string text;
  Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    text += bytes;
    return bytes.size();
  }
};

PlainLines::PlainLines() : recorder_(std::make_shared<Recorder>()) { plainlog::SetOutput(recorder_); }

PlainLines::~PlainLines() { plainlog::SetOutput(nullptr); }

std::string PlainLines::Text() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->text;
}

bool PlainLines::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Text().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace sealpost::support
