// sealpost-token: tells operators what a token says and whether the
// configured verifier would admit it, without running a proxy.

#include <cstdio>
#include <string>
#include <vector>

#include "builtin/builtin.h"
#include "cmd/sealpost-token/commands.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  sealpost-token decode TOKEN\n"
    "      prints the token's header and claims, with its times in RFC 3339 and relative to now\n"
    "  sealpost-token verify -config FILE [-at TIME] TOKEN\n"
    "      runs the configured verifier's checks in their order, one line each; exit status 0\n"
    "      when the verifier would admit the token, 1 when it would refuse it\n"
    "  sealpost-token sign -config FILE [-aud URL]\n"
    "      prints a token signed the way the configured signer signs (preshared keys only);\n"
    "      the audience defaults to the configured verifier's\n"
    "  sealpost-token check -config FILE\n"
    "      prints each configuration key that no setting takes, and each component that cannot\n"
    "      read its options, one line each; exit status 0 when there are none, 1 otherwise\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace sealpost;
  builtin::RegisterBuiltinComponents();
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return token::kUsageError;
  }
  const std::string& command = args.front();
  const token::Args rest(args.begin() + 1, args.end());
  if (command == "decode") return token::Decode(rest);
  if (command == "verify") return token::Verify(rest);
  if (command == "sign") return token::Sign(rest);
  if (command == "check") return token::Check(rest);
  // Help asked for is an answer, on standard output; a wrong command is a
  // usage error.
  if (command == "help" || command == "-h" || command == "-help" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "sealpost-token: unknown command %s\n", command.c_str());
  std::fputs(kUsage, stderr);
  return token::kUsageError;
}
