#pragma once
// The system journal's native protocol over its datagram socket: one entry
// is one datagram of variables, PRIORITY first, then MESSAGE, then the
// others. A variable is "NAME=value\n", or, when the value holds a line end,
// the name, "\n", the value's length as 64-bit little-endian, the value and
// "\n". An entry too large for one datagram goes as a removed temporary
// file in /dev/shm whose descriptor is passed with an empty datagram.
//
//   auto journal = capture::Journal::Open(capture::Journal::kSocketPath);
//   auto sent = journal->Send("hello", 6, {{"PACKAGE", ""}});
//
// Every failure reads "journal error: ..." and is also written as one line
// to standard error when it happens.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace sealpost::capture {

class Journal {
 public:
  static constexpr const char* kSocketPath = "/run/systemd/journal/socket";
  using Variables = std::vector<std::pair<std::string, std::string>>;

  // A datagram connection to the socket at path; when it cannot be made the
  // journal stays closed for the life of the object.
  static std::shared_ptr<Journal> Open(const std::string& path);

  // Takes over a connected datagram socket (-1 for none); address names the
  // peer in error texts.
  Journal(int fd, std::string address);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  // Sends one entry: the message at the priority, with the further variables
  // in the order given.
  Status Send(std::string_view message, int priority, const Variables& variables);

 private:
  Status SendThroughFile(std::string_view datagram);

  const int fd_;
  const std::string address_;
};
using JournalPtr = std::shared_ptr<Journal>;

// Writes text and a line end to standard error in one piece, ordered with
// the process's other log lines.
void WriteErrorLine(std::string_view text);

}  // namespace sealpost::capture
