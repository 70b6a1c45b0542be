// CacheLimitCoordinator arbitrates one process-wide buffer-cache limit between
// several owners (loaded models). Each owner holds a Lease carrying a ceiling;
// while any lease is alive the applied limit is the smallest ceiling, never above
// the limit that was in force before the first lease (the baseline). When the last
// lease goes, the baseline is restored and forgotten.
//
// If someone else changes the limit while leases are alive, the next acquire or
// release notices that the limit differs from the one last applied, adopts the new
// value as the baseline, and restores that value when the last lease goes.
//
// Thread-safety: all members may be called from any thread; one internal mutex
// serialises every access to the coordinator's state and every call of the limit
// store's two functions. Coordinators are always owned by std::shared_ptr, and
// every lease keeps its coordinator alive.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace model_common {

class CacheLimitCoordinator : public std::enable_shared_from_this<CacheLimitCoordinator> {
 public:
  // A held ceiling. It is given back by release() or by destruction, whichever
  // comes first; releasing again does nothing.
  class Lease {
   public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Gives the ceiling back and re-applies the limit of the remaining leases
    // (the baseline when none remain). Harmless when already released.
    void release();

   private:
    friend class CacheLimitCoordinator;
    struct Id {
      uint64_t high = 0;
      uint64_t low = 0;
      auto operator<=>(const Id&) const = default;
    };
    Lease(std::shared_ptr<CacheLimitCoordinator> coordinator, Id id);

    std::shared_ptr<CacheLimitCoordinator> coordinator;
    Id id;  // 128-bit random (version 4) UUID under which the ceiling is stored
  };

  // Reads the current buffer-cache limit, in bytes.
  using GetLimit = std::function<int64_t()>;
  // Sets the buffer-cache limit, in bytes.
  using SetLimit = std::function<void(int64_t)>;

  // The process-wide coordinator over the array layer's buffer-cache limit
  // (tensor::get_cache_limit and tensor::set_cache_limit), created on first use.
  static std::shared_ptr<CacheLimitCoordinator> shared();

  // A coordinator over any limit store, starting with no leases.
  // REQUIRES: getLimit and setLimit are callable.
  static std::shared_ptr<CacheLimitCoordinator> create(GetLimit getLimit, SetLimit setLimit);

  // Takes a lease with the given ceiling in bytes and applies the resulting limit.
  // A ceiling of 0 turns caching off while the lease lives. Returns nullptr, without
  // touching the limit, when the ceiling is negative. The result converts to a
  // std::shared_ptr when the lease is to be shared.
  std::unique_ptr<Lease> acquire(int64_t ceiling);

  // acquire(CacheLimitPolicy::defaultCeiling(physicalMemoryBytes)), or nullptr when
  // that ceiling is 0.
  std::unique_ptr<Lease> acquireDefault(int64_t physicalMemoryBytes);
  // The same for the machine's physical memory (DeviceBudget::totalMemory()).
  std::unique_ptr<Lease> acquireDefault();

 private:
  struct Key {};  // keeps construction to create() and shared()

 public:
  // For std::make_shared inside create(); callers use create() or shared().
  CacheLimitCoordinator(Key, GetLimit getLimit, SetLimit setLimit);

 private:
  void releaseLease(Lease::Id id);
  Lease::Id freshId();  // REQUIRES: lock held.
  void recompute();     // REQUIRES: lock held.

  std::mutex lock;
  GetLimit getLimit;
  SetLimit setLimit;
  std::map<Lease::Id, int64_t> ceilings;  // ceilings of the live leases
  std::optional<int64_t> baselineLimit;   // limit to restore; absent without leases
  std::optional<int64_t> appliedLimit;    // limit last applied; absent without leases
  std::mt19937_64 idGenerator;
};

}  // namespace model_common
