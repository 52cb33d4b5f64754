#pragma once
// The log capture, set up once at process start before the flags are
// parsed: it takes the plain line logger over and sends its lines, at level
// info, to the system journal when the process runs under process 1 with
// the journal's socket reachable, and as pretty lines on standard error
// otherwise.
//
//   int main(int argc, char** argv) {
//     capture::Setup();
//     ...

#include <functional>
#include <string>

#include "capture/journal.h"

namespace sealpost::capture {

// What the set-up looks at; tests replace it, the process never does.
struct Environment {
  std::string journal_socket = Journal::kSocketPath;
  std::function<bool()> parent_is_init;  // empty: the real parent process
};

void Setup();
void Setup(const Environment& environment);

}  // namespace sealpost::capture
