// Pieces of the PMD analyser's interpreter.

#include "modules/PmdFamily.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <new>

#include <vexa6/clock.h>

namespace vexa6::pmd {

namespace {

constexpr unsigned PROFILE_SIZE = 56;

// The base profiles on the scale where 100 is full scale; the values left
// out at the end of each are 0.
constexpr double PROFILE_COMMON[] = {
    0,   0,    0,   0,   0,   0,   0,   0,    0,   0,   0.1,  0.1, 0.1,  0.1, 0.25, 0.4,
    0.6, 0.85, 1.1, 1.5, 1.9, 2.3, 2.8, 3.3,  3.6, 3.8, 4.0,  4.2, 4.25, 4.2, 4.0,  3.8,
    3.6, 3.3,  2.8, 2.3, 1.9, 1.5, 1.1, 0.85, 0.6, 0.4, 0.25, 0.1, 0.1,  0.1, 0.1};
constexpr double PROFILE_RANGE7_EXTENDED[] = {
    0.75, 0.9,  1.05, 1.25, 1.5,  2.0,  2.5,  3.0,  3.5,  3.75, 4.0,  4.25, 4.35,
    4.5,  4.55, 4.6,  4.6,  4.6,  4.55, 4.5,  4.35, 4.25, 4.0,  3.75, 3.5,  3.0,
    2.5,  2.0,  1.5,  1.25, 1.05, 0.9,  0.75, 0.6,  0.5,  0.1,  0.1,  0.1};
constexpr double PROFILE_RANGE8[] = {0.1,  0.1,  0.5,  0.6,  0.75, 0.9,  1.05, 1.25, 1.5, 2.0, 2.5,
                                     3.0,  3.5,  3.75, 4.0,  4.25, 4.35, 4.5,  4.55, 4.6, 4.6, 4.6,
                                     4.55, 4.5,  4.35, 4.25, 4.0,  3.75, 3.5,  3.0,  2.5, 2.0, 1.5,
                                     1.25, 1.05, 0.9,  0.75, 0.6,  0.5,  0.1,  0.1,  0.1};
constexpr double PROFILE_RANGE9[] = {
    0,    2.0, 2.5,  3.0, 3.5, 3.75, 4.0, 4.25, 4.35, 4.5,  4.55, 4.6,  4.6, 4.6, 4.55, 4.5, 4.35,
    4.25, 4.0, 3.75, 3.5, 3.0, 2.5,  2.0, 1.5,  1.25, 1.05, 0.9,  0.75, 0.6, 0.5, 0.1,  0.1, 0.1};

static_assert(std::size(PROFILE_COMMON) == PROFILE_SIZE - 9);
static_assert(std::size(PROFILE_RANGE7_EXTENDED) == PROFILE_SIZE - 18);
static_assert(std::size(PROFILE_RANGE8) == PROFILE_SIZE - 14);
static_assert(std::size(PROFILE_RANGE9) == PROFILE_SIZE - 22);

// The peak of the short ranges (index 5 and below) by distance from the
// center index, and the narrow one of the long ranges.
constexpr double PEAK_SHORT[] = {29, 28, 27, 26, 24, 19, 15, 12, 9, 7, 6};
constexpr double PEAK_LONG[] = {40, 25, 10};

template <std::size_t N>
std::vector<double> Profile(const double (&listed)[N]) {
  std::vector<double> p(PROFILE_SIZE, 0.0);
  for (std::size_t i = 0; i < N; ++i) p[i] = listed[i];
  return p;
}

// One refinement pass: n values become 2n, a noisy midpoint after each but
// the last, which is doubled.
std::vector<double> Refine(const std::vector<double>& p) {
  std::vector<double> out;
  out.reserve(2 * p.size());
  for (std::size_t j = 0; j + 1 < p.size(); ++j) {
    out.push_back(p[j]);
    int d = static_cast<int>(std::fabs(p[j] - p[j + 1]));
    if (d == 0) d = 1;
    const int u = VexaRand() % d;  // drawn before s: the order shapes the sequence
    const int s = VexaRand() % 9 + 1;
    double m = (p[j] + p[j + 1]) / 2 + (1.0 / s + u) / 2;
    if (m < 0) m = 0;
    if (m > 100) m = 100;
    out.push_back(m);
  }
  out.push_back(p.back());
  out.push_back(p.back());
  return out;
}

}  // namespace

std::vector<double> BaseProfile(unsigned range, bool extended) {
  return range == 9               ? Profile(PROFILE_RANGE9)
         : range == 8             ? Profile(PROFILE_RANGE8)
         : range == 7 && extended ? Profile(PROFILE_RANGE7_EXTENDED)
                                  : Profile(PROFILE_COMMON);
}

bool PeakValue(unsigned range, std::uint64_t k, double* value) {
  if (range >= 6 && k < std::size(PEAK_LONG)) *value = PEAK_LONG[k];
  else if (range <= 5 && k < std::size(PEAK_SHORT)) *value = PEAK_SHORT[k];
  else return false;
  return true;
}

std::vector<std::uint16_t> SynthesizeMeasure(unsigned range, bool extended, std::uint32_t lower,
                                             std::uint32_t upper, unsigned pointCount) {
  std::vector<double> p = BaseProfile(range, extended);
  while (2 * p.size() <= pointCount) p = Refine(p);

  // In whole numbers: the product form gives the intended index exactly,
  // where a quotient taken first in floating point can land just below it.
  const std::uint64_t spans = static_cast<std::uint64_t>(lower) + upper;
  const std::uint64_t center = spans ? std::uint64_t{pointCount} * lower / spans : 0;

  std::vector<std::uint16_t> samples(pointCount);
  for (unsigned i = 0; i < pointCount; ++i) {
    const std::uint64_t k = i > center ? i - center : center - i;
    double v = i < p.size() ? p[i] : 0.0;
    PeakValue(range, k, &v);
    samples[i] = static_cast<std::uint16_t>(v * 655.35 + 0.5);
  }
  return samples;
}

namespace {

// The file as far as a complete walk can reach: the count M, then nine
// measurements of the largest size, each with its count and 4 unused bytes.
constexpr std::size_t STORED_MAX_BYTES = 2 + 9 * (2 + 2 * STORED_MAX_POINTS + 4);

// Reads the little-endian numbers of the file image. A read that runs past
// the end gives 0 for the missing bytes and marks the end as reached, as a
// stream read does: reading exactly up to the end does not.
class StoredReader {
 public:
  explicit StoredReader(const std::vector<unsigned char>& data) : m_data(data) {}
  std::uint16_t Read16() {
    std::uint16_t v = 0;
    for (unsigned b = 0; b < 2; ++b) {
      if (m_pos < m_data.size()) v = static_cast<std::uint16_t>(v | m_data[m_pos] << (8 * b));
      else m_end = true;
      ++m_pos;
    }
    return v;
  }
  void Skip(std::size_t n) { m_pos += n; }
  bool AtEnd() const { return m_end; }

 private:
  const std::vector<unsigned char>& m_data;
  std::size_t m_pos = 0;
  bool m_end = false;
};

bool ReadFileHead(const std::string& path, std::vector<unsigned char>* data) {
  // Non-blocking open: a pipe at the path must not hang the command thread
  // before the regular-file test turns it down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    data->resize(STORED_MAX_BYTES);
    std::size_t got = 0;
    while (got < data->size()) {
      const ssize_t n = ::read(fd, data->data() + got, data->size() - got);
      if (n <= 0) break;  // an error reads as the end of the file
      got += static_cast<std::size_t>(n);
    }
    data->resize(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool LoadStoredMeasure(const std::string& path, std::vector<std::uint16_t>* out) {
  try {
    std::vector<unsigned char> data;
    if (!ReadFileHead(path, &data)) return false;
    StoredReader reader(data);
    const unsigned count = reader.Read16();
    unsigned samples = reader.Read16();
    // A count of 0 would divide by zero and one of 10 or more is out of the
    // format: both choose nothing.
    const unsigned chosen = count >= 1 && count <= 9 ? VexaRand() % count + 1 : 0;
    std::vector<std::uint16_t> measure;
    bool loaded = false;
    for (unsigned k = 1; k <= chosen; ++k) {
      if (reader.AtEnd() || samples > STORED_MAX_POINTS) break;
      std::vector<std::uint16_t> next(samples);
      for (std::uint16_t& s : next) s = reader.Read16();
      measure.swap(next);
      loaded = true;
      reader.Skip(4);
      samples = reader.Read16();
    }
    if (loaded) *out = std::move(measure);
    return loaded;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace vexa6::pmd
