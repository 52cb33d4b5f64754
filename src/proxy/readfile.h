#pragma once
// Whole-file reads for the proxies' PEM files, with errors in the wording of
// other HTTP tools: "open /etc/ca.pem: no such file or directory".

#include <string>

#include "error/error.h"

namespace sealpost::proxy {

Result<std::string> readFile(const std::string& path);

}  // namespace sealpost::proxy
