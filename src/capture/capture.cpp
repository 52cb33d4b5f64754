#include "capture/capture.h"

#include <errno.h>  // program_invocation_name
#include <unistd.h>

#include <memory>
#include <string_view>

#include "capture/journalformatter.h"
#include "capture/logger.h"
#include "capture/prettyformatter.h"
#include "capture/writer.h"
#include "log/logger.h"
#include "plainlog/plainlog.h"

namespace sealpost::capture {
namespace {

// The last element of the path the process was started by.
std::string ProgramName() {
  std::string_view path = program_invocation_name;
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void Setup() { Setup(Environment{}); }

void Setup(const Environment& environment) {
  JournalPtr journal = Journal::Open(environment.journal_socket);

  PackageLogger& logger = NewPackageLogger("log", "");
  plainlog::SetFlags(0);
  plainlog::SetPrefix("");
  plainlog::SetOutput(std::make_shared<CaptureWriter>(logger));

  const bool under_init = environment.parent_is_init ? environment.parent_is_init() : ::getppid() == 1;
  if (under_init && journal->IsOpen()) {
    SetFormatter(std::make_unique<JournalFormatter>(std::move(journal), ProgramName()));
  } else {
    SetFormatter(std::make_unique<PrettyFormatter>(log::WriteLines, false));
  }
  SetGlobalLogLevel(LogLevel::Info);
}

}  // namespace sealpost::capture
