#pragma once
// What the end-to-end tests need around the real binary: child processes
// started and stopped by pid, a private temporary folder, free loopback
// ports, commands run to completion with a bound, and bounded waits.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace sealpost::e2e {

using namespace std::chrono_literals;

using support::TempDir;

// A child process whose standard output and error go to files.
class Process {
 public:
  Process(std::vector<std::string> argv, std::filesystem::path outFile,
          std::filesystem::path errFile);
  ~Process();  // kills the child when it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // The exit status, or -1 when the process did not end within timeout
  // (128 + signal number when a signal ended it).
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_, err_;
};

struct CommandResult {
  int status = -1;  // -1 when the command had to be killed
  std::string out;
  std::string err;
};

// Runs argv to completion, killing it after timeout.
CommandResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

// A free loopback TCP port, reserved for this test program until it ends
// (support/reservedport.h): no other program is handed it meanwhile.
int FreePort();

// True once a TCP connection to 127.0.0.1:port succeeds, within timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 20s);

// Polls until predicate holds, at most timeout.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = 20s);

void WriteFile(const std::filesystem::path& path, const std::string& text);
std::string ReadFile(const std::filesystem::path& path);

// The path of a file of the source tree.
std::filesystem::path SourcePath(const std::string& relative);

}  // namespace sealpost::e2e

#include <thread>

namespace sealpost::e2e {
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}
}  // namespace sealpost::e2e
