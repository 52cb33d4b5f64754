#pragma once
// Fills the component registries with every built-in implementation.
//
// main calls it once, before the flags are parsed: static registration
// objects in static libraries would be dropped by the linker when nothing
// references them, so each implementation unit offers a registration
// function and this one calls them all.

namespace sealpost::builtin {

void RegisterBuiltinComponents();

}  // namespace sealpost::builtin
