#pragma once
// The plain line logger's output, kept while the fixture lives (standard
// error again afterwards).
//
//   support::PlainLines plain;
//   ... serve ...
//   EXPECT_TRUE(plain.WaitFor("http: TLS handshake error from "));

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace sealpost::support {

class PlainLines {
 public:
  PlainLines();
  ~PlainLines();
  PlainLines(const PlainLines&) = delete;
  PlainLines& operator=(const PlainLines&) = delete;

  std::string Text() const;
  // True once the text holds needle, waiting at most timeout.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Recorder;

 private:
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace sealpost::support
