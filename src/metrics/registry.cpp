#include "metrics/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#include "log/logger.h"

namespace sealpost::metrics {
namespace {

// Slots across all registries; slot 0 takes the counts of unbound counters.
constexpr std::uint32_t kSlots = 2048;

// One thread's counts. Only its own thread writes a slot (a plain load and
// store, no locked instruction); scrapes read it concurrently, hence atomics.
struct Block {
  std::array<std::atomic<std::uint64_t>, kSlots> values{};
};

// Sums of doubles (histogram sums) are kept as the bits of a double.
std::uint64_t addSlot(bool isDouble, std::uint64_t total, std::uint64_t add) {
  if (!isDouble) return total + add;
  return std::bit_cast<std::uint64_t>(std::bit_cast<double>(total) + std::bit_cast<double>(add));
}

struct Table {
  std::mutex mutex;  // guards what follows
  std::vector<Block*> live;
  std::array<std::uint64_t, kSlots> retired{};  // left behind by threads that have ended
  std::array<bool, kSlots> isDouble{};
  std::uint32_t next = 1;

  std::uint32_t Allocate(std::uint32_t count, bool lastIsDouble) {
    std::lock_guard lock(mutex);
    if (next + count > kSlots) log::Panicf("metrics: out of counter slots");
    const std::uint32_t first = next;
    next += count;
    if (lastIsDouble) isDouble[next - 1] = true;
    return first;
  }

  // Every thread's count of one slot, read at scrape time.
  std::uint64_t Read(std::uint32_t slot) {
    std::lock_guard lock(mutex);
    std::uint64_t total = retired[slot];
    for (const Block* block : live) {
      total = addSlot(isDouble[slot], total, block->values[slot].load(std::memory_order_relaxed));
    }
    return total;
  }
};

// Never destroyed: threads may still end, and count, during static destruction.
Table& table() {
  static Table* const instance = new Table;
  return *instance;
}

class LocalBlock {
 public:
  LocalBlock() : block_(new Block) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.live.push_back(block_);
  }
  ~LocalBlock() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (std::uint32_t slot = 1; slot < t.next; ++slot) {
      t.retired[slot] = addSlot(t.isDouble[slot], t.retired[slot], block_->values[slot].load(std::memory_order_relaxed));
    }
    std::erase(t.live, block_);
    delete block_;
  }
  LocalBlock(const LocalBlock&) = delete;
  LocalBlock& operator=(const LocalBlock&) = delete;

  std::atomic<std::uint64_t>& operator[](std::uint32_t slot) { return block_->values[slot]; }

 private:
  Block* const block_;
};

std::atomic<std::uint64_t>& localSlot(std::uint32_t slot) {
  thread_local LocalBlock block;
  return block[slot];
}

}  // namespace

void Counter::Inc(std::uint64_t n) const {
  auto& value = localSlot(slot_);
  value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void Histogram::Observe(double value) const {
  if (bounds_ == nullptr) return;
  const auto bucket = static_cast<std::uint32_t>(std::ranges::lower_bound(*bounds_, value) - bounds_->begin());
  auto& count = localSlot(first_ + bucket);
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  auto& sum = localSlot(first_ + static_cast<std::uint32_t>(bounds_->size()) + 1);
  const double total = std::bit_cast<double>(sum.load(std::memory_order_relaxed)) + value;
  sum.store(std::bit_cast<std::uint64_t>(total), std::memory_order_relaxed);
}

Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (registry_ != nullptr) registry_->remove(id_);
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Registration::~Registration() {
  if (registry_ != nullptr) registry_->remove(id_);
}

const std::vector<double>& LatencyBounds() {
  static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,
                                             5,      10};
  return bounds;
}

Registry::Entry& Registry::entry(std::string_view name, std::string_view help, Type type) {
  auto found = std::ranges::find(entries_, name, &Entry::name);
  if (found == entries_.end()) {
    entries_.push_back(Entry{std::string(name), std::string(help), type, nullptr, {}});
    return entries_.back();
  }
  if (found->type != type) log::Panicf("metrics: {} registered again with another type", name);
  return *found;
}

Counter Registry::NewCounter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mutex_);
  Entry& family = entry(name, help, Type::Counter);
  for (const auto& series : family.series) {
    if (series.first != 0 && series.labels == labels) return Counter(series.first);
  }
  const std::uint32_t slot = table().Allocate(1, false);
  family.series.push_back(Series{std::move(labels), slot, 0, {}});
  return Counter(slot);
}

Histogram Registry::NewHistogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                                 Labels labels) {
  std::lock_guard lock(mutex_);
  Entry& family = entry(name, help, Type::Histogram);
  if (family.bounds == nullptr) {
    family.bounds = &bounds_.emplace_back(bounds);
  } else if (*family.bounds != bounds) {
    log::Panicf("metrics: {} registered again with other buckets", name);
  }
  for (const auto& series : family.series) {
    if (series.labels == labels) return Histogram(series.first, family.bounds);
  }
  const std::uint32_t first = table().Allocate(static_cast<std::uint32_t>(bounds.size()) + 2, true);
  family.series.push_back(Series{std::move(labels), first, 0, {}});
  return Histogram(first, family.bounds);
}

Registration Registry::addCallback(std::string_view name, std::string_view help, Type type, Labels labels,
                                   std::function<double()> read) {
  std::lock_guard lock(mutex_);
  Entry& family = entry(name, help, type);
  const std::uint64_t id = nextId_++;
  family.series.push_back(Series{std::move(labels), 0, id, std::move(read)});
  return Registration(this, id);
}

Registration Registry::NewGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                                    std::function<double()> read) {
  return addCallback(name, help, Type::Gauge, std::move(labels), std::move(read));
}

Registration Registry::NewCounterFunc(std::string_view name, std::string_view help, Labels labels,
                                      std::function<double()> read) {
  return addCallback(name, help, Type::Counter, std::move(labels), std::move(read));
}

void Registry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto& family : entries_) {
    std::erase_if(family.series, [id](const Series& series) { return series.id == id; });
  }
}

std::vector<Family> Registry::Collect() const {
  std::lock_guard lock(mutex_);
  std::vector<Family> families;
  families.reserve(entries_.size());
  for (const auto& entry : entries_) {
    // A family whose only series were callbacks now removed is left out.
    if (entry.series.empty()) continue;
    Family family{entry.name, entry.help, entry.type, {}, {}};
    for (const auto& series : entry.series) {
      if (entry.type != Type::Histogram) {
        const double value = series.read ? series.read() : static_cast<double>(table().Read(series.first));
        family.samples.push_back(Sample{series.labels, value});
        continue;
      }
      HistogramSample histogram{series.labels, *entry.bounds, {}, 0};
      const auto buckets = static_cast<std::uint32_t>(entry.bounds->size()) + 1;
      for (std::uint32_t i = 0; i < buckets; ++i) histogram.counts.push_back(table().Read(series.first + i));
      histogram.sum = std::bit_cast<double>(table().Read(series.first + buckets));
      family.histograms.push_back(std::move(histogram));
    }
    families.push_back(std::move(family));
  }
  return families;
}

std::string Registry::Scrape() const {
  const auto families = Collect();
  return Render(families);
}

namespace {
std::atomic<bool> enabled{false};
}  // namespace

void SetEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }
bool Enabled() { return enabled.load(std::memory_order_relaxed); }

Registry& Default() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace sealpost::metrics
