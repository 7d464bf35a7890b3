// Argument checks of the host entries. Each returns false after writing a
// message that names the entry, the argument and the rule; the entry then
// raises it with host::fail before drawing or writing anything.
#ifndef TORK_CHECKS_H
#define TORK_CHECKS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace tork {

struct ArgCheck {
  const char *entry;
  char message[512] = {0};
  bool failed = false;

  explicit ArgCheck(const char *entryName) : entry(entryName) {}

  // Keeps the first failure: it is the one the caller should fix first.
  bool fail(const char *arg, const char *rule, long long got) {
    if (!failed)
      std::snprintf(message, sizeof message, "%s: '%s' %s (got %lld)", entry, arg, rule, got);
    failed = true;
    return false;
  }
  bool failPlain(const char *arg, const char *rule) {
    if (!failed) std::snprintf(message, sizeof message, "%s: '%s' %s", entry, arg, rule);
    failed = true;
    return false;
  }

  bool atLeast(const char *arg, int value, int min) {
    if (value >= min) return true;
    char rule[64];
    std::snprintf(rule, sizeof rule, "must be at least %d", min);
    return fail(arg, rule, value);
  }
  bool between(const char *arg, int value, int lo, int hi) {
    if (value >= lo && value <= hi) return true;
    char rule[96];
    std::snprintf(rule, sizeof rule, "must be between %d and %d", lo, hi);
    return fail(arg, rule, value);
  }
  // A buffer size formed in 64 bits that must fit the int index range.
  bool fitsInt(const char *what, std::int64_t size) {
    if (size >= 0 && size <= std::numeric_limits<int>::max()) return true;
    return fail(what, "is too large: its size does not fit in an int", size);
  }
  // A tree range that is not empty must start at tree 1 or later: below it
  // the table's tree arrays would be read before their start. (Its end
  // cannot be checked here: the table's tree count is not passed.)
  bool treeRange(const char *arg, std::int64_t from, std::int64_t to) {
    if (from > to || from >= 1) return true;
    return fail(arg, "must be at least 1 when its tree range is not empty", from);
  }
  // The ranges fromTree..segEnd[0], segEnd[e-1]+1..segEnd[e].
  bool segmentRanges(int fromTree, const int *segEnd, int nSeg) {
    for (int e = 0; e < nSeg; e++) {
      const std::int64_t from = e == 0 ? fromTree : static_cast<std::int64_t>(segEnd[e - 1]) + 1;
      if (!treeRange(e == 0 ? "fromTree" : "segEnd", from, segEnd[e])) return false;
    }
    return true;
  }
  bool noNaN(const char *arg, const double *values, std::int64_t count) {
    for (std::int64_t i = 0; i < count; i++)
      if (std::isnan(values[i])) {
        char rule[96];
        std::snprintf(rule, sizeof rule, "must not contain NaN or NA (element %lld)",
                      static_cast<long long>(i) + 1);
        return failPlain(arg, rule);
      }
    return true;
  }
};

}  // namespace tork

#endif
