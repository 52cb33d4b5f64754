#pragma once
// Fills the component registries with every built-in implementation. Called
// once from main, before the command line is parsed and before any lookup.

namespace sealpost {

void RegisterBuiltinComponents();

}  // namespace sealpost
