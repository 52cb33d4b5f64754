#pragma once
// The standard process metrics, read from /proc at each scrape:
// process_resident_memory_bytes, process_open_fds, process_cpu_seconds_total
// and process_start_time_seconds.
//
//   static const auto process = metrics::RegisterProcessMetrics(metrics::Default());

#include <vector>

#include "metrics/registry.h"

namespace sealpost::metrics {

std::vector<Registration> RegisterProcessMetrics(Registry& registry);

}  // namespace sealpost::metrics
