#pragma once
// Error values of fallible operations.
//
// An Error is a message, built with fmt and wrapped with context on the way up:
//   return std::unexpected(Errorf("Failed to create JWT signer: {}", err.message()));
// An error that callers recognise by identity (such as the key server's "not
// found") is one shared instance, compared with Is().

#include <cctype>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace sealpost {

class Error {
 public:
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  const std::string& message() const { return *message_; }

  // True when both values are the same instance (a copy of a shared error
  // counts as the same instance), never merely the same text.
  bool Is(const Error& other) const { return message_ == other.message_; }

  // A new error whose message is "<context>: <message>".
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message()));
  }

 private:
  std::shared_ptr<const std::string> message_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Errorf(format, std::forward<Args>(args)...));
}

// The C library's text for an error number, starting in lower case as other
// tools print it ("permission denied", "message too long").
inline std::string SystemErrorText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace sealpost
