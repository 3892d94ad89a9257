// The peaks of sampled curves: what the demos print and what vexa plot marks
// are found by the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa {

// In each run of values above threshold, the index of its highest value (the
// first of equals). Runs apart by at most join values count as one run,
// so that noise dipping below the threshold does not split a peak.
std::vector<std::size_t> FindPeaks(const std::vector<double>& values, double threshold,
                                   std::size_t join);

// A spectrum analyser sweep's peaks: runs above half-way between its floor
// (the median level) and its highest level, joined across the short dips
// that the noise makes. floor and top receive those two levels.
std::vector<std::size_t> SweepPeaks(const std::vector<std::int16_t>& levels, int* floor, int* top);

// Far above a multi-wavelength meter packet's noise floor (about 2e-6) and
// below its lowest peak.
inline constexpr float MWM_PEAK_THRESHOLD = 1e-5f;

// A multi-wavelength meter packet's peaks: runs of samples above
// MWM_PEAK_THRESHOLD.
std::vector<std::size_t> MwmPeaks(const std::vector<float>& samples);

}  // namespace vexa
