/*
 * Keeps a map from random lease ids to ceilings and derives the one applied limit from it.
 * Acquiring adds an entry and releasing erases one; both then call recompute(), which reads the
 * store, detects outside changes and writes the smallest ceiling or the baseline. The baseline and
 * the last applied limit exist only while the map has entries. The store's functions run with the
 * mutex held, so they must not call back into the same coordinator, which would lock a
 * non-recursive mutex twice.
 */
#include "model_common/cache_limit_coordinator.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "model_common/cache_limit_policy.h"
#include "model_common/device_budget.h"
#include "tensor/memory.h"

namespace model_common {
namespace {

std::mt19937_64 seededGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace

CacheLimitCoordinator::Lease::Lease(std::shared_ptr<CacheLimitCoordinator> coordinator, Id id)
    : coordinator(std::move(coordinator)), id(id) {}

CacheLimitCoordinator::Lease::~Lease() { release(); }

// The id is kept after release, so a second call, or the destructor after an explicit release,
// finds no map entry and changes nothing.
void CacheLimitCoordinator::Lease::release() { coordinator->releaseLease(id); }

CacheLimitCoordinator::CacheLimitCoordinator(Key, GetLimit getLimit, SetLimit setLimit)
    : getLimit(std::move(getLimit)), setLimit(std::move(setLimit)), idGenerator(seededGenerator()) {
  assert(this->getLimit && this->setLimit);
}

std::shared_ptr<CacheLimitCoordinator> CacheLimitCoordinator::shared() {
  // Never destroyed: leases in static storage may be released during exit.
  static const auto* instance = new std::shared_ptr<CacheLimitCoordinator>(create(
      [] {
        // Clamped before the cast: a size_t above INT64_MAX would otherwise turn into a negative
        // limit.
        constexpr size_t kMax = std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(std::min(tensor::get_cache_limit(), kMax));
      },
      [](int64_t limit) { tensor::set_cache_limit(static_cast<size_t>(limit)); }));
  return *instance;
}

std::shared_ptr<CacheLimitCoordinator> CacheLimitCoordinator::create(GetLimit getLimit,
                                                                     SetLimit setLimit) {
  return std::make_shared<CacheLimitCoordinator>(Key{}, std::move(getLimit), std::move(setLimit));
}

std::unique_ptr<CacheLimitCoordinator::Lease> CacheLimitCoordinator::acquire(int64_t ceiling) {
  if (ceiling < 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock);
  // The first lease records the limit in force as both baseline and applied value, so recompute()
  // starts from a consistent pair.
  if (ceilings.empty()) {
    const int64_t current = getLimit();
    baselineLimit = current;
    appliedLimit = current;
  }
  // try_emplace leaves an existing entry untouched, so an id collision draws a new id instead of
  // overwriting another lease's ceiling.
  Lease::Id id = freshId();
  while (!ceilings.try_emplace(id, ceiling).second) id = freshId();
  recompute();
  return std::unique_ptr<Lease>(new Lease(shared_from_this(), id));
}

std::unique_ptr<CacheLimitCoordinator::Lease> CacheLimitCoordinator::acquireDefault(
    int64_t physicalMemoryBytes) {
  const int64_t ceiling = CacheLimitPolicy::defaultCeiling(physicalMemoryBytes);
  // Zero here means no useful memory figure (negative or under 4 bytes), so no lease is taken;
  // acquire(0) would turn caching off instead.
  if (ceiling == 0) return nullptr;
  return acquire(ceiling);
}

std::unique_ptr<CacheLimitCoordinator::Lease> CacheLimitCoordinator::acquireDefault() {
  return acquireDefault(DeviceBudget::totalMemory());
}

void CacheLimitCoordinator::releaseLease(Lease::Id id) {
  std::lock_guard<std::mutex> guard(lock);
  if (ceilings.erase(id) == 0) return;  // released before
  // Must run before the resets below: with no ceilings left, recompute() restores the limit from
  // baselineLimit, and it needs appliedLimit to notice an outside change.
  recompute();
  if (ceilings.empty()) {
    baselineLimit.reset();
    appliedLimit.reset();
  }
}

CacheLimitCoordinator::Lease::Id CacheLimitCoordinator::freshId() {
  // Random bits with the version (4) and variant (binary 10) fields of a UUID.
  const uint64_t high = (idGenerator() & ~uint64_t{0xF000}) | uint64_t{0x4000};
  const uint64_t low = (idGenerator() & ~(uint64_t{3} << 62)) | (uint64_t{1} << 63);
  return Lease::Id{high, low};
}

// Example: with baseline 100 and ceilings 60 and 40 the limit is 40; releasing 40 gives 60, and
// releasing 60 gives 100. If someone sets 80 while 40 is applied, the next call takes 80 as the
// baseline, so releasing 40 then leaves 60 and the last release restores 80.
void CacheLimitCoordinator::recompute() {
  const int64_t current = getLimit();
  // A current limit other than the one last applied was set by someone else (or
  // nothing has been applied yet): it becomes the limit to restore.
  if (!appliedLimit || *appliedLimit != current || !baselineLimit) baselineLimit = current;
  const int64_t baseline = *baselineLimit;
  int64_t target = baseline;
  for (const auto& [id, ceiling] : ceilings) target = std::min(target, ceiling);
  if (target != current) setLimit(target);
  // Recorded even when setLimit was skipped, since the next call compares the store against this
  // value.
  appliedLimit = target;
}

}  // namespace model_common
