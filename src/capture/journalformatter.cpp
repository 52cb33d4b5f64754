#include "capture/journalformatter.h"

namespace sealpost::capture {

JournalFormatter::JournalFormatter(JournalPtr journal, std::string identifier)
    : journal_(std::move(journal)), identifier_(std::move(identifier)) {}

void JournalFormatter::Format(std::string_view package, LogLevel level, std::source_location,
                              std::span<const Value> values) {
  const Journal::Variables variables = {{"PACKAGE", std::string(package)}, {"SYSLOG_IDENTIFIER", identifier_}};
  if (auto sent = journal_->Send(Sprint(values), JournalPriority(level), variables); !sent) {
    WriteErrorLine(sent.error().message());
  }
}

}  // namespace sealpost::capture
