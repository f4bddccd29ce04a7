#pragma once
// Checks of waits that run on a test clock: a call is started on a thread of its own and the
// clock moves only here, so a limit is proved by order (still waiting short of it, returned at
// it), never by measuring real time.
#include <gtest/gtest.h>

#include <functional>

#include "core/clock.h"

namespace orvalis::testing {

// `call` waits on `clock` and returns once the clock has moved `limit` past its start: it was
// still waiting just short of the limit. An exception from `call` is raised here afterwards.
::testing::AssertionResult returns_at_clock_limit(ManualClock& clock, Duration limit,
                                                  const std::function<void()>& call);

// `call` returns while `clock` stands still: it waits for nothing the clock paces. An
// exception from `call` is raised here afterwards.
::testing::AssertionResult returns_with_clock_still(ManualClock& clock, const std::function<void()>& call);

}  // namespace orvalis::testing
