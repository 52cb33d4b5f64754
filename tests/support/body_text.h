#pragma once
// Reads a whole engine body into text, for tests that look at canned
// responses made by handlers.

#include <string>

#include "ostrel/http/message.h"

namespace sealpost::support {

// The body's text ("" for no body); stops at 1 MiB.
std::string BodyText(const ostrel::BodyPtr& body);

}  // namespace sealpost::support
