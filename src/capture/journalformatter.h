#pragma once
// Entries as journal entries: the level's journal priority, the values as
// the message (no line end added), and the variables PACKAGE (the package
// name) and SYSLOG_IDENTIFIER (the program's name). A failed send is also
// written as one line to standard error.

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "capture/formatter.h"
#include "capture/journal.h"

namespace sealpost::capture {

class JournalFormatter : public Formatter {
 public:
  JournalFormatter(JournalPtr journal, std::string identifier);

  void Format(std::string_view package, LogLevel level, std::source_location where,
              std::span<const Value> values) override;

 private:
  const JournalPtr journal_;
  const std::string identifier_;
};

}  // namespace sealpost::capture
