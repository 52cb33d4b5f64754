#include "metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace sealpost::metrics {
namespace {

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses; fields()[0] is field 3 (the state).
std::vector<std::string> statFields() {
  std::ifstream file("/proc/self/stat");
  std::string line;
  std::getline(file, line);
  std::vector<std::string> fields;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double statField(int number) {
  auto fields = statFields();
  const auto index = static_cast<std::size_t>(number - 3);
  return index < fields.size() ? std::stod(fields[index]) : 0;
}

double residentBytes() {
  std::ifstream file("/proc/self/statm");
  double size = 0;
  double resident = 0;
  file >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

double cpuSeconds() {
  // utime and stime, in clock ticks.
  return (statField(14) + statField(15)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The boot time plus the process's start in ticks after boot.
double startTimeSeconds() {
  std::ifstream file("/proc/stat");
  double boot = 0;
  for (std::string key; file >> key;) {
    if (key == "btime") {
      file >> boot;
      break;
    }
  }
  return boot + statField(22) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

std::vector<Registration> RegisterProcessMetrics(Registry& registry) {
  std::vector<Registration> registered;
  registered.push_back(registry.NewGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.",
                                             {}, residentBytes));
  registered.push_back(registry.NewGaugeFunc("process_open_fds", "Number of open file descriptors.", {}, openFds));
  registered.push_back(registry.NewCounterFunc("process_cpu_seconds_total",
                                               "Total user and system CPU time spent in seconds.", {}, cpuSeconds));
  const double started = startTimeSeconds();
  registered.push_back(registry.NewGaugeFunc("process_start_time_seconds",
                                             "Start time of the process since unix epoch in seconds.", {},
                                             [started] { return started; }));
  return registered;
}

}  // namespace sealpost::metrics
