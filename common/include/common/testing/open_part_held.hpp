#pragma once
// A budget's open part held by a source of its own, so that the shares of the sources a test looks
// at bind as they do when the budget is under pressure.
#include "common/source_budget.hpp"

namespace common::testing {

struct OpenPartHeld {
  BudgetClaim claim;
  explicit OpenPartHeld(SourceBudget& budget) {
    claim.acquire(budget, IpAddr::v4(198, 51, 100, 254), budget.open_part(), async::Waker{}, /*force=*/true);
  }
  void release() { claim.release(); }
};

}  // namespace common::testing
