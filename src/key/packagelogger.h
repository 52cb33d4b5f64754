#pragma once
// The key unit's package logger in the log capture layer, registered at
// process start so that its level is set with every other package's.

namespace sealpost::key {

void RegisterPackageLogger();

}  // namespace sealpost::key
