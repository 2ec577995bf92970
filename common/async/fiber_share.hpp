#pragma once
// How much of its loop's time one fiber (common/async/fiber.hpp) may take. Work in a fiber saves
// the trip to the pool, but nothing else on the loop runs while the fiber works: work that turns
// out large (tens of thousands of rows) stops at a checkpoint once its fiber has run for
// `kFiberShare` in all, and its caller runs it again on the pool, whose threads work beside the
// loop. Only work that may run twice (reads) belongs in a fiber. Kept apart from fiber.hpp, which
// widely included headers carry; implemented with the fibers.

#include <chrono>

namespace kelm::async {

// Time on the loop that one fiber's work may take, its waits not counted.
inline constexpr std::chrono::milliseconds kFiberShare{10};

// Thrown by `check_fiber_share`, and by other writers that bound a fiber's work. No
// std::exception: no handler on the way takes it for a failure of the work.
struct FiberShareSpent {};

// Marks the running fiber's work as work that may stop at a checkpoint: its caller catches
// FiberShareSpent and runs the work again elsewhere. Other fibers (and threads) have no share to
// spend, so work that cannot run twice never stops half-way.
void bound_fiber_share();

// In a bounded fiber that has run on its loop for longer than `kFiberShare`: throws
// FiberShareSpent. Elsewhere (another fiber, a pool thread) nothing.
void check_fiber_share();

}  // namespace kelm::async
