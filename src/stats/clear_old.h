// Clear-old: the statistics whose names were restored from the stats file are
// dropped again after a while if nothing has used them since, so a name that the
// running service no longer produces does not live on forever.
//
// Thread-safety: ClearOld may run beside any other use of the Stats.
#pragma once

#include <string>
#include <vector>

#include "stats/stats.h"

namespace quorvex::stats {

// The names restored at start, by the kind they were restored as.
struct RestoredNames {
  std::vector<std::string> Counters;    // restored as counter 0
  std::vector<std::string> Histograms;  // restored as an empty histogram
  std::vector<std::string> Texts;       // restored as empty text

  bool empty() const { return Counters.empty() && Histograms.empty() && Texts.empty(); }
};

// One pass: removes each restored statistic that still holds its restored empty
// value (counter 0, histogram without bins, empty text). Each check and its
// removal happen in one exclusive hold of the Stats lock, so an update that lands
// at that moment is never lost.
void ClearOld(Stats& stats, const RestoredNames& names);

}  // namespace quorvex::stats
