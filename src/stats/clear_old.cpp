/*
 * Prunes restored names kind by kind, leaving each decision to a predicate that RemoveIf applies
 * to the value held now.
 */
#include "stats/clear_old.h"

namespace quorvex::stats {

void ClearOld(Stats& stats, const RestoredNames& names) {
  for (const auto& name : names.Counters) {
    stats.RemoveIf(name, [](const Value& v) {
      const auto* n = std::get_if<std::uint64_t>(&v);
      // Null when the name now holds another kind of value, which keeps it.
      return n && *n == 0;
    });
  }
  for (const auto& name : names.Histograms) {
    stats.RemoveIf(name, [](const Value& v) {
      const auto* h = std::get_if<std::shared_ptr<const loglinear::Histogram>>(&v);
      return h && (*h)->BinCount() == 0;
    });
  }
  for (const auto& name : names.Texts) {
    stats.RemoveIf(name, [](const Value& v) {
      const auto* s = std::get_if<std::string>(&v);
      // Text set to empty again since the restore looks the same and goes too.
      return s && s->empty();
    });
  }
}

}  // namespace quorvex::stats
