#include "support/rsakeys.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sealpost::support {

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::optional<RSAKeyFiles> MakeRSAKeyFiles(const TempDir& dir, const std::string& name, int bits) {
  RSAKeyFiles files{(dir.path() / (name + ".key")).string(), (dir.path() / (name + ".pub")).string()};
  const std::string quiet = " 2>/dev/null";
  if (RunShell("openssl genrsa -traditional -out '" + files.private_pem + "' " + std::to_string(bits) + quiet) != 0) {
    return std::nullopt;
  }
  if (RunShell("openssl rsa -in '" + files.private_pem + "' -pubout -out '" + files.public_pem + "'" + quiet) != 0) {
    return std::nullopt;
  }
  return files;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

}  // namespace sealpost::support
