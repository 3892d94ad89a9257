/*
 * Searches a curve for the highest point of each run above a threshold; the sweep and packet
 * versions only choose the threshold and joining distance for that one search.
 */
#include "peaks.h"

#include <algorithm>

namespace vexa {

std::vector<std::size_t> FindPeaks(const std::vector<double>& values, double threshold,
                                   std::size_t join) {
  std::vector<std::size_t> peaks;
  for (std::size_t i = 0; i < values.size();) {
    // Negated so that a NaN counts as not above the threshold.
    if (!(values[i] > threshold)) {
      ++i;
      continue;
    }
    std::size_t best = i, last = i;
    // With join 9, nine low values may lie between two high ones; with 0, none may.
    for (std::size_t j = i; j < values.size() && j <= last + join + 1; ++j) {
      if (!(values[j] > threshold)) continue;
      last = j;
      if (values[j] > values[best]) best = j;
    }
    peaks.push_back(best);
    i = last + 1;
  }
  return peaks;
}

std::vector<std::size_t> SweepPeaks(const std::vector<std::int16_t>& levels, int* floor, int* top) {
  *floor = *top = 0;
  if (levels.size() < 2) return {};
  std::vector<std::int16_t> sorted = levels;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  *floor = sorted[sorted.size() / 2];
  *top = *std::max_element(levels.begin(), levels.end());
  constexpr std::size_t JOIN = 9;  // dips of up to nine samples
  // Floor -6000 and top -2000 give -4000; a flat sweep has no value strictly above its floor, so
  // no peaks.
  return FindPeaks(std::vector<double>(levels.begin(), levels.end()), *floor + (*top - *floor) / 2,
                   JOIN);
}

std::vector<std::size_t> MwmPeaks(const std::vector<float>& samples) {
  return FindPeaks(std::vector<double>(samples.begin(), samples.end()), MWM_PEAK_THRESHOLD, 0);
}

}  // namespace vexa
