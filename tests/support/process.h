#pragma once
// A child process started from a binary, with its standard output and error
// collected, for tests that run the real program.
//
//   support::Process p(SEALPOST_BINARY, {"-config", path});
//   auto exit = p.Wait(std::chrono::seconds(20));
//   EXPECT_EQ(exit.code, 0);
//   EXPECT_THAT(p.Stderr(), HasSubstr("..."));

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sealpost::support {

class Process {
 public:
  // Starts binary with args (argv[0] is the binary itself unless
  // invocation is given).
  Process(std::string binary, std::vector<std::string> args, std::optional<std::string> invocation = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  struct Exit {
    bool exited = false;   // ended by exit(): code is set
    int code = -1;
    int signal = 0;        // ended by this signal
    bool timed_out = false;  // still running at the deadline, then killed
  };
  // Waits up to timeout for the child to end; a child still running then is
  // killed and reported as timed out.
  Exit Wait(std::chrono::milliseconds timeout);

  void Signal(int signal) const;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace sealpost::support
