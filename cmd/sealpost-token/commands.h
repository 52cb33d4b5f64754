#pragma once
// The subcommands of sealpost-token. Each takes the arguments after its
// name and returns the process's exit status: 0 success, 1 a refused or
// failed token, 2 a usage error.

#include <string>
#include <vector>

namespace sealpost::token {

using Args = std::vector<std::string>;

inline constexpr int kUsageError = 2;

// sealpost-token decode TOKEN
int Decode(const Args& args);
// sealpost-token verify -config FILE [-at TIME] TOKEN
int Verify(const Args& args);
// sealpost-token sign -config FILE [-aud URL]
int Sign(const Args& args);
// sealpost-token check -config FILE
int Check(const Args& args);

}  // namespace sealpost::token
