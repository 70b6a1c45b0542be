/*
 * Checks that leases hold a cache limit at the smallest of the baseline and the live ceilings, and
 * that the baseline returns when the last lease ends. A table of scenarios drives a coordinator
 * over an in-memory store, comparing the limit after each step and the list of writes at the end.
 * Separate tests cover lease lifetime, threads, the default ceiling and the shared coordinator on
 * the real allocator.
 */
#include "model_common/cache_limit_coordinator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "model_common/cache_limit_policy.h"
#include "tensor/array.h"
#include "tensor/memory.h"

namespace model_common {
namespace {

// A limit store in memory that records every value written to it.
struct FakeLimitStore {
  explicit FakeLimitStore(int64_t limit) : limit(limit) {}

  int64_t limit;
  int reads = 0;
  // Holds only values written through the coordinator; a test that assigns `limit` directly leaves
  // no entry here.
  std::vector<int64_t> writes;

  // Both callbacks capture `this`, so the store must outlive the coordinator and its leases; the
  // tests declare it first so that it is destroyed last. Neither callback locks, so use from
  // several threads depends on the coordinator calling them one at a time.
  std::shared_ptr<CacheLimitCoordinator> coordinator() {
    return CacheLimitCoordinator::create([this] { return ++reads, limit; },
                                         [this](int64_t value) {
                                           writes.push_back(value);
                                           limit = value;
                                         });
  }
};

enum class Action {
  acquire,        // lease `name` with `value` as its ceiling
  release,        // lease `name`.release()
  destroy,        // drop lease `name`
  setBehindBack,  // someone else sets the store's limit to `value`
};

struct Step {
  Action action;
  std::string name;
  int64_t value;
  int64_t expectedLimit;
};

struct Scenario {
  std::string title;
  int64_t initialLimit;
  std::vector<Step> steps;
  // A step that needs no change of the limit must add nothing: leasing 800 while 600 is in force
  // writes no second 600.
  std::vector<int64_t> expectedWrites;  // every value the coordinator writes, in order
};

// In changeBehindBackIsAdoptedOnNextAcquire the outside 700 becomes the baseline when "b" is
// leased. The smallest of 700, 600 and 800 is 600, so 600 is written a second time. Releasing "a"
// leaves min(700, 800) = 700, and releasing "b" finds 700 already in place and writes nothing.
const Scenario kScenarios[] = {
    {"smallestCeilingWinsAndBaselineReturns",
     1000,
     {{Action::acquire, "a", 600, 600},
      {Action::acquire, "b", 800, 600},
      {Action::release, "a", 0, 800},
      {Action::release, "b", 0, 1000}},
     {600, 800, 1000}},
    {"destructionReleasesLikeRelease",
     1000,
     {{Action::acquire, "a", 600, 600},
      {Action::acquire, "b", 800, 600},
      {Action::destroy, "a", 0, 800},
      {Action::destroy, "b", 0, 1000}},
     {600, 800, 1000}},
    {"ceilingAboveBaselineNeverRaisesTheLimit",
     1000,
     {{Action::acquire, "a", 1500, 1000}, {Action::release, "a", 0, 1000}},
     {}},
    {"ceilingEqualToBaselineWritesNothing",
     1000,
     {{Action::acquire, "a", 1000, 1000}, {Action::release, "a", 0, 1000}},
     {}},
    {"changeBehindBackIsAdoptedOnNextAcquire",
     1000,
     {{Action::acquire, "a", 600, 600},
      {Action::setBehindBack, "", 700, 700},
      {Action::acquire, "b", 800, 600},
      {Action::release, "a", 0, 700},
      {Action::release, "b", 0, 700}},
     {600, 600, 700}},
    {"changeBehindBackIsRestoredOnLastRelease",
     1000,
     {{Action::acquire, "a", 600, 600},
      {Action::setBehindBack, "", 700, 700},
      {Action::release, "a", 0, 700}},
     {600}},
    {"changeBehindBackBelowCeilingsStays",
     1000,
     {{Action::acquire, "a", 600, 600},
      {Action::setBehindBack, "", 100, 100},
      {Action::acquire, "b", 300, 100},
      {Action::release, "b", 0, 100},
      {Action::release, "a", 0, 100}},
     {600}},
    {"doubleReleaseChangesNothing",
     1000,
     {{Action::acquire, "a", 600, 600},
      {Action::acquire, "b", 800, 600},
      {Action::release, "a", 0, 800},
      {Action::release, "a", 0, 800},
      {Action::destroy, "a", 0, 800},
      {Action::release, "b", 0, 1000},
      {Action::release, "b", 0, 1000}},
     {600, 800, 1000}},
    {"zeroCeilingTurnsCachingOff",
     1000,
     {{Action::acquire, "a", 0, 0}, {Action::release, "a", 0, 1000}},
     {0, 1000}},
    {"negativeCeilingYieldsNoLease", 1000, {{Action::acquire, "a", -1, 1000}}, {}},
    {"nextFirstLeaseCapturesFreshBaseline",
     1000,
     {{Action::acquire, "a", 600, 600},
      {Action::release, "a", 0, 1000},
      {Action::setBehindBack, "", 900, 900},
      {Action::acquire, "b", 500, 500},
      {Action::release, "b", 0, 900}},
     {600, 1000, 500, 900}},
};

class LeaseScenario : public testing::TestWithParam<Scenario> {};

TEST_P(LeaseScenario, AppliesSmallestCeilingAndRestoresBaseline) {
  const Scenario& scenario = GetParam();
  FakeLimitStore store{scenario.initialLimit};
  auto coordinator = store.coordinator();
  // Released leases stay in the map so that a scenario can release or destroy them again. After
  // destroy the entry holds null, so a scenario must not release that name later.
  std::map<std::string, std::unique_ptr<CacheLimitCoordinator::Lease>> leases;

  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.action) {
      case Action::acquire: {
        const int readsBefore = store.reads;
        auto lease = coordinator->acquire(step.value);
        // Only a negative ceiling is refused; zero gives a real lease.
        EXPECT_EQ(lease == nullptr, step.value < 0);
        if (!lease) {
          EXPECT_EQ(store.reads, readsBefore) << "a refused lease must not read the store";
        }
        leases[step.name] = std::move(lease);
        break;
      }
      case Action::release:
        leases.at(step.name)->release();
        break;
      case Action::destroy:
        leases.at(step.name).reset();
        break;
      case Action::setBehindBack:
        store.limit = step.value;
        break;
    }
    EXPECT_EQ(store.limit, step.expectedLimit);
  }
  EXPECT_EQ(store.writes, scenario.expectedWrites);
}

// The title becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(CacheLimitCoordinator, LeaseScenario, testing::ValuesIn(kScenarios),
                         [](const auto& info) { return info.param.title; });

TEST(CacheLimitCoordinator, LeaseOutlivesEveryOtherReferenceToItsCoordinator) {
  FakeLimitStore store{1000};
  // The only other shared pointer to the coordinator is a temporary that dies at the end of this
  // statement, so the lease must keep the coordinator alive for its own release to restore 1000.
  auto lease = store.coordinator()->acquire(600);
  ASSERT_NE(lease, nullptr);
  EXPECT_EQ(store.limit, 600);
  lease.reset();
  EXPECT_EQ(store.limit, 1000);
}

TEST(CacheLimitCoordinator, LeasesFromManyThreadsEndAtBaseline) {
  FakeLimitStore store{1000};
  auto coordinator = store.coordinator();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&coordinator, t] {
      for (int i = 0; i < 200; ++i) {
        // Outer ceilings run from 100 to 1200, so some exceed the baseline; inner ones run from 50
        // to 350. The outer lease is released by hand while the inner one is still live, and the
        // inner one ends with its destructor.
        auto outer = coordinator->acquire(100 * (1 + (t + i) % 12));
        auto inner = coordinator->acquire(50 * (1 + i % 7));
        outer->release();
      }
    });
  }
  // Joining first makes it valid to read the store below without a lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.limit, 1000);
  for (int64_t written : store.writes) EXPECT_LE(written, 1000);
}

constexpr int64_t kGiB = int64_t{1} << 30;

// The ceiling is a quarter of physical memory rounded down, capped at 2 GiB and never below zero:
// 8 GiB - 4 gives 2 GiB - 1, and 3 bytes give 0.
TEST(CacheLimitPolicy, DefaultCeiling) {
  const struct {
    int64_t physicalMemory;
    int64_t expected;
  } cases[] = {
      {16 * kGiB, 2 * kGiB},
      {8 * kGiB, 2 * kGiB},
      {8 * kGiB - 4, 2 * kGiB - 1},
      {4 * kGiB, kGiB},
      {4, 1},
      {3, 0},
      {0, 0},
      {-5, 0},
      {INT64_MAX, 2 * kGiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CacheLimitPolicy::defaultCeiling(c.physicalMemory), c.expected)
        << "physical memory " << c.physicalMemory;
  }
}

// The store starts at 8 GiB, above the cap, so a granted lease visibly lowers it. Three bytes give
// a default ceiling of 0, for which acquireDefault returns no lease, although acquire(0) grants
// one.
TEST(CacheLimitCoordinator, AcquireDefaultUsesPolicyCeiling) {
  const struct {
    int64_t physicalMemory;
    bool expectLease;
    int64_t expectedLimit;
  } cases[] = {
      {16 * kGiB, true, 2 * kGiB},
      {4 * kGiB, true, kGiB},
      {3, false, 8 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("physical memory " + std::to_string(c.physicalMemory));
    FakeLimitStore store{8 * kGiB};
    auto coordinator = store.coordinator();
    auto lease = coordinator->acquireDefault(c.physicalMemory);
    EXPECT_EQ(lease != nullptr, c.expectLease);
    EXPECT_EQ(store.limit, c.expectedLimit);
    if (!lease) {
      EXPECT_EQ(store.reads, 0) << "a refused lease must not read the store";
    }
  }
}

// The allocator's limit is process-wide: put back whatever was there before.
class SharedCoordinator : public testing::Test {
 protected:
  // Runs after the test body has destroyed its leases, so their releases cannot overwrite the
  // restored value.
  void TearDown() override { tensor::set_cache_limit(savedLimit); }
  const size_t savedLimit = tensor::get_cache_limit();
};

TEST_F(SharedCoordinator, DrivesTheAllocatorLimitAndAdoptsOutsideChanges) {
  auto coordinator = CacheLimitCoordinator::shared();
  EXPECT_EQ(coordinator, CacheLimitCoordinator::shared());
  tensor::set_cache_limit(1 << 20);

  auto small = coordinator->acquire(1 << 19);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(tensor::get_cache_limit(), size_t{1} << 19);

  // 700000 lies between the two ceilings, 524288 and 1048576. The next acquire takes it as the
  // baseline and puts 524288 back; releasing `small` then brings out 700000 rather than 1048576.
  tensor::set_cache_limit(700000);  // someone else steps in
  auto large = coordinator->acquire(1 << 20);
  EXPECT_EQ(tensor::get_cache_limit(), size_t{1} << 19);

  small->release();
  EXPECT_EQ(tensor::get_cache_limit(), 700000u);
  large.reset();
  EXPECT_EQ(tensor::get_cache_limit(), 700000u);

  // The cache obeys the applied limit: a zero ceiling keeps nothing cached.
  auto noCache = coordinator->acquire(0);
  { tensor::Array scratch = tensor::zeros({1024}, tensor::Dtype::float32); }
  EXPECT_EQ(tensor::get_cache_memory(), 0u);
  noCache.reset();
  EXPECT_EQ(tensor::get_cache_limit(), 700000u);
}

}  // namespace
}  // namespace model_common
