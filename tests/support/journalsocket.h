#pragma once
// A stand-in for the system journal: an AF_UNIX datagram socket bound at a
// path, from which the test reads what was sent, descriptors passed with a
// datagram included.
//
//   support::JournalSocket journal(dir.File("journal.sock"));
//   auto got = journal.Receive(std::chrono::seconds(10));
//   // got->data: the datagram's bytes; got->fds: descriptors passed with it

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sealpost::support {

struct Datagram {
  std::string data;
  std::vector<int> fds;  // owned by the datagram: closed with it
  Datagram() = default;
  Datagram(Datagram&& other) noexcept;
  Datagram& operator=(Datagram&&) = delete;
  ~Datagram();
};

class JournalSocket {
 public:
  explicit JournalSocket(std::string path);
  ~JournalSocket();  // closes and removes the socket
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, or nullopt when none arrives within timeout.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout);
  // Closes and removes the socket early (senders then find no one there).
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
};

// The 64-bit little-endian length the journal's binary form puts before a
// value.
std::string LittleEndian64(std::uint64_t value);

// The whole contents of an open file, read from its start.
std::string ReadDescriptor(int fd);

}  // namespace sealpost::support
