#pragma once
// Keys that no field takes, in the file and in every component's options.
// They are ignored, so that a file may carry the keys of a newer version, and
// reported, so that a typo does not silently leave a default in place:
//
//   config::SetUnknownKeyPolicy({.strict = flags.strict_config});
//   auto cfg = config::Load(path);  // warns "unknown key sealpost.x (did you mean y?)"

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

namespace sealpost::config {

struct UnknownKey {
  std::string path;        // where it sits: "sealpost.verifier_proxy.listen_adr"
  std::string suggestion;  // the closest key its record knows, or empty

  // "unknown key sealpost.verifier_proxy.listen_adr (did you mean listen_addr?)"
  std::string Text() const;
};

// What becomes of unknown keys. Set once by the program before anything is
// decoded; only read afterwards.
struct UnknownKeyPolicy {
  // Refuse them: the decoding fails with the key's text.
  bool strict = false;
  // Otherwise each is handed here; empty logs it as a warning.
  std::function<void(const UnknownKey&)> report{};
  // Component options are decoded and checked, but no component is built:
  // DecodeOptions then ends with OptionsChecked(), which its caller returns.
  bool check_only = false;
};

void SetUnknownKeyPolicy(UnknownKeyPolicy policy);

// The error DecodeOptions ends with under check_only, recognised by identity.
const Error& OptionsChecked();

// Reports the unknown key at path (ending in key) under the policy, with the
// closest of the known keys of its record: fails when strict.
Status ReportUnknownKey(std::string path, std::string_view key, std::span<const std::string_view> known);

// True under the policy's check_only.
bool CheckOnly();

// The known key nearest to key by edit distance (a swap of two neighbours
// counts as one edit), when it is near enough to be a likely typo.
std::string ClosestKey(std::string_view key, std::span<const std::string_view> known);

}  // namespace sealpost::config
