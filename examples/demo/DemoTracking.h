#pragma once
// The demo's tracking run: the user opens three screens, one tracked
// automatically, one a page-id page (a web container), one a position-id
// page with a list; taps, sees list cells (some several times), slides, goes
// to the background and back, and closes them. The application's hooks (the
// navigation driver here) report the screens and taps; the list reports its
// position ids itself. Every record the run writes carries an id of the
// ledger; the records go through the same upload as the rest.

#include <cstddef>
#include <map>
#include <string>

#include "DemoLedger.h"

namespace demo {

/// The business type of the position-id records.
inline constexpr const char* kTrackingBizType = "spmdemo";

/// The ledger rows of the automatically tracked records (the browse's).
struct AutoRows {
  std::size_t pageView;
  std::size_t click;
};

/// Adds the rows of the position-id records to `ledger`, runs the tracking
/// run and answers the records written per business type ("autotrack",
/// "spmdemo"). Call it on a thread other than the main one, after the
/// application has launched.
std::map<std::string, std::size_t> runTracking(Ledger& ledger, const AutoRows& autoRows);

}  // namespace demo
