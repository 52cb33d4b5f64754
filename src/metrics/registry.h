#pragma once
// Registry: a set of metrics and their scrape. Counters and histograms count
// per thread, without locks or shared atomic increments: each thread adds
// into a block of its own, and a scrape sums every thread's block (and what
// threads that have ended left behind). Gauges, and counters kept elsewhere,
// are read through callbacks when scraped.
//
//   static const metrics::Counter hits = metrics::Default().NewCounter(
//       "app_cache_lookups_total", "Cache lookups.", {{"result", "hit"}});
//   hits.Inc();
//   registration_ = metrics::Default().NewGaugeFunc("app_cache_entries", "Entries held.", {},
//                                                   [this] { return double(Size()); });
//   std::string text = metrics::Default().Scrape();

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace sealpost::metrics {

class Registry;

// A monotonic count. A default-constructed one counts into a slot that no
// scrape reads, so optional instruments need no null checks.
class Counter {
 public:
  Counter() = default;
  void Inc(std::uint64_t n = 1) const;

 private:
  friend class Registry;
  explicit Counter(std::uint32_t slot) : slot_(slot) {}
  std::uint32_t slot_ = 0;
};

// Counts observations into buckets by upper bound (inclusive), with their sum.
// A default-constructed one records nothing.
class Histogram {
 public:
  Histogram() = default;
  void Observe(double value) const;

 private:
  friend class Registry;
  Histogram(std::uint32_t first, const std::vector<double>* bounds) : first_(first), bounds_(bounds) {}
  std::uint32_t first_ = 0;                      // one slot per bucket (+Inf last), then the sum
  const std::vector<double>* bounds_ = nullptr;  // owned by the registry
};

// A callback series, removed from its registry when this is destroyed: a
// component that reports its own state holds one as its last member, so the
// callback is gone before anything it reads. The removal waits for a scrape
// in progress.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  ~Registration();

 private:
  friend class Registry;
  Registration(Registry* registry, std::uint64_t id) : registry_(registry), id_(id) {}
  Registry* registry_ = nullptr;
  std::uint64_t id_ = 0;
};

// Upper bounds for latencies of a proxy, from 100 µs to 10 s.
const std::vector<double>& LatencyBounds();

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The same name and labels give the same counter again, so components made
  // more than once share their series. A name registered with another type
  // is a programming error and panics. Counters and histograms must not
  // outlive their registry.
  Counter NewCounter(std::string_view name, std::string_view help, Labels labels = {});
  Histogram NewHistogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                         Labels labels = {});

  // Series read by calling read at each scrape, under the registry's lock
  // (read must not register anything).
  [[nodiscard]] Registration NewGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                                          std::function<double()> read);
  [[nodiscard]] Registration NewCounterFunc(std::string_view name, std::string_view help, Labels labels,
                                            std::function<double()> read);

  // Every family in the order of its first registration, as exposition text.
  std::string Scrape() const;
  std::vector<Family> Collect() const;

 private:
  friend class Registration;
  struct Series {
    Labels labels;
    std::uint32_t first = 0;  // slots, or 0 for a callback
    std::uint64_t id = 0;     // callbacks only
    std::function<double()> read;
  };
  struct Entry {
    std::string name;
    std::string help;
    Type type = Type::Counter;
    const std::vector<double>* bounds = nullptr;
    std::vector<Series> series;
  };

  Entry& entry(std::string_view name, std::string_view help, Type type);  // under mutex_
  Registration addCallback(std::string_view name, std::string_view help, Type type, Labels labels,
                           std::function<double()> read);
  void remove(std::uint64_t id);

  mutable std::mutex mutex_;  // guards what follows
  std::vector<Entry> entries_;
  std::deque<std::vector<double>> bounds_;
  std::uint64_t nextId_ = 1;
};

// The process's registry, which the admin listener scrapes.
Registry& Default();

// Whether the process exposes its metrics (an admin listener is configured).
// The request path's instruments are made only then, so a process without
// one pays nothing for them. Set at start-up, before any proxy is made.
void SetEnabled(bool enabled);
bool Enabled();

}  // namespace sealpost::metrics
