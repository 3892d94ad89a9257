// Pieces of the PMD analyser's interpreter: the synthesized measurement and
// the stored measurement file.
//
// These functions are internal to the library and not exported from the
// shared object; the interpreters CParserPmd and CParserPmdSupp are the
// public face of the family.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa6::pmd {

/// Samples in a synthesized (filtered) measurement.
inline constexpr unsigned FILTERED_POINTS = 3584;

/// The synthesized measurement of a filtered acquisition for a range index
/// (1 to 9): the range's base profile refined by random midpoint passes up to
/// pointCount values, with the fixed peak at the center index pointCount x
/// lower / (lower + upper), converted to 16-bit samples (100 is full scale).
/// Draws two numbers of the process-wide generator per new value.
std::vector<std::uint16_t> SynthesizeMeasure(unsigned range, bool extended, std::uint32_t lower,
                                             std::uint32_t upper, unsigned pointCount);

/// The base profile that SynthesizeMeasure refines for a range index, on the
/// scale where 100 is full scale.
std::vector<double> BaseProfile(unsigned range, bool extended);

/// The fixed peak's value k samples from the center index for a range
/// index; false where the peak does not reach.
bool PeakValue(unsigned range, std::uint64_t k, double* value);

/// The largest number of samples that one stored measurement may hold.
inline constexpr unsigned STORED_MAX_POINTS = 10000;

/// Loads one measurement of the stored measurement file at path into *out
/// (replacing it) and returns true; false when none was loaded, leaving *out
/// alone. The measurement is drawn at random among the M stored ones
/// (1 <= M <= 9; any other M loads nothing); a measurement with more than
/// STORED_MAX_POINTS samples, or the end of the file, ends the walk to it and
/// the last one read before stays. Samples that the file does not hold read
/// as 0. Only a regular file is read, so a path naming a pipe or a device
/// cannot block or flood the caller.
bool LoadStoredMeasure(const std::string& path, std::vector<std::uint16_t>* out);

}  // namespace vexa6::pmd
