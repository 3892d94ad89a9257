// The per-channel settings of the fast power meters.

#include <vexa6/modules/CParserFPMChannels.h>

#include <mutex>
#include <utility>

namespace {

// The reference that "F" takes, in mW.
constexpr double REFERENCE_TAKEN_MW = 0.05;
// The highest digit count stored unchanged. Raising it to 5 would make DoCCommand store 5 itself,
// because this bound is tested before DIGITS_STORED_AS_3.
constexpr unsigned MAX_DIGITS = 4;
constexpr unsigned DIGITS_STORED_AS_3 = 5;
// Follows the last enumerator of EFPMUnit; a unit added after it needs this bound moved, or
// DoUnitCommand refuses it.
constexpr unsigned MAX_UNIT = FPM_UNIT_DB;

}  // namespace

template <unsigned CHANNELS>
CParserFPMChannels<CHANNELS>::CParserFPMChannels(unsigned slot, CSimulMod* owner)
    : CParserFPM(slot, owner) {}

template <unsigned CHANNELS>
CParserFPMChannels<CHANNELS>::CParserFPMChannels(const CParserFPMChannels& other)
    : CParserFPM(other) {
  // Only the source needs locking: no other thread can know the object under construction yet.
  std::lock_guard<std::recursive_mutex> guard(other.m_lock);
  m_channels = other.m_channels;
}

template <unsigned CHANNELS>
CParserFPMChannels<CHANNELS>& CParserFPMChannels<CHANNELS>::operator=(
    const CParserFPMChannels& other) {
  if (this == &other) return *this;
  // Takes both mutexes without a fixed order, so a = b and b = a on two threads cannot deadlock.
  // They stay held over both copies, so the core and the channels come from the same moment; the
  // mutexes are recursive, so the core's assignment can lock them again.
  std::scoped_lock guard(m_lock, other.m_lock);
  CParserFPM::operator=(other);
  m_channels = other.m_channels;
  return *this;
}

template <unsigned CHANNELS>
CParserFPMChannels<CHANNELS>::~CParserFPMChannels() = default;

// The channel that a setting command addresses, null when refused.
template <unsigned CHANNELS>
CFPMChannelSettings* CParserFPMChannels<CHANNELS>::Addressed(unsigned channel) {
  // With one channel, 0 and 1 both give element 0 and 2 gives null. With four, 4 gives element 3
  // and 0 gives null; the lower bound is tested first because 0 - 1 would wrap around.
  if constexpr (CHANNELS == 1) return channel <= 1 ? &m_channels[0] : nullptr;
  else return channel >= 1 && channel <= CHANNELS ? &m_channels[channel - 1] : nullptr;
}

// The channel that a getter reads: a one-channel meter has no choice; a
// number the meter does not have gives null.
template <unsigned CHANNELS>
const CFPMChannelSettings* CParserFPMChannels<CHANNELS>::Read(unsigned channel) const {
  // Unlike Addressed, this never gives null on a one-channel meter: even 7 reads element 0.
  if constexpr (CHANNELS == 1) return &m_channels[0];
  else return channel >= 1 && channel <= CHANNELS ? &m_channels[channel - 1] : nullptr;
}

template <unsigned CHANNELS>
CFPMChannelSettings* CParserFPMChannels<CHANNELS>::Read(unsigned channel) {
  // as_const picks the const overload; without it this function would call itself forever. Casting
  // the const away is allowed because the object is not const here.
  return const_cast<CFPMChannelSettings*>(std::as_const(*this).Read(channel));
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::DocCommand(unsigned channel) {
  // Needs no lock, as it compares with the template argument alone.
  return channel <= CHANNELS ? 1 : 0;
}

template <unsigned CHANNELS>
unsigned CParserFPMChannels<CHANNELS>::GetNbrOfChannels() {
  return CHANNELS;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::CheckiCommandArguments(std::int32_t selector) {
  // The cast turns -1 into 4294967295, so one comparison refuses negative selectors too.
  return static_cast<std::uint32_t>(selector) <= CHANNELS ? 1 : 0;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::DoCCommand(unsigned channel, unsigned digits) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CFPMChannelSettings* c = Addressed(channel);
  if (!c) return 0;
  if (digits <= MAX_DIGITS) c->significantDigits = static_cast<std::int32_t>(digits);
  else if (digits == DIGITS_STORED_AS_3) c->significantDigits = 3;
  else return 0;
  return 1;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::DoFCommand(unsigned channel) {
  // One lock with the emission: the reference and the channel waiting to
  // report it change together, and a report never sees one without the
  // other.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CFPMChannelSettings* c = Addressed(channel);
  if (!c) return 0;
  // The distance from the first element is the index from 0: channel 2 gives 1, and on a
  // one-channel meter both 0 and 1 give 0. A second "F" before the report replaces the index, but
  // the earlier channel keeps its new reference.
  m_state.referenceChannel = static_cast<std::int32_t>(c - m_channels.data());
  c->reference = REFERENCE_TAKEN_MW;
  return 1;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::GetAveragingState(unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const CFPMChannelSettings* c = Read(channel);
  return c && c->averages != 1 ? 1 : 0;
}

template <unsigned CHANNELS>
std::uint8_t CParserFPMChannels<CHANNELS>::GetUnits(unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const CFPMChannelSettings* c = Read(channel);
  // The 0 for an unknown channel equals FPM_UNIT_VALUE, so the caller cannot tell the two apart.
  return c ? static_cast<std::uint8_t>(c->unit) : 0;
}

template <unsigned CHANNELS>
std::uint8_t CParserFPMChannels<CHANNELS>::GetNbrSignDig(unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const CFPMChannelSettings* c = Read(channel);
  return c ? static_cast<std::uint8_t>(c->significantDigits) : 0;
}

template <unsigned CHANNELS>
void CParserFPMChannels<CHANNELS>::GetRangeInfo(ERange& range, ERangeNumber& number,
                                                unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const CFPMChannelSettings* c = Read(channel);
  // Both outputs are written even for an unknown channel, so the caller need not initialise them.
  range = c ? static_cast<ERange>(c->range) : FPM_RANGE_NORMAL;
  number = c ? static_cast<ERangeNumber>(c->rangeNumber) : FPM_RANGE_NUMBER_MIN;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::DoLCommand(unsigned channel, double wavelength) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CFPMChannelSettings* c = Addressed(channel);
  // Written as a negated "inside the limits" test so that NaN, which fails every comparison, is
  // refused as well. With the initial limits 1310 is accepted and 1099.9 is refused.
  if (!c || !(wavelength >= c->minWavelength && wavelength <= c->maxWavelength)) return 0;
  c->wavelength = wavelength;
  return 1;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::DoUnitCommand(unsigned channel, unsigned unit) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CFPMChannelSettings* c = Addressed(channel);
  if (!c || unit > MAX_UNIT) return 0;
  c->unit = static_cast<std::int32_t>(unit);
  return 1;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::DoHdrCommand(unsigned channel, unsigned on) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CFPMChannelSettings* c = Addressed(channel);
  if (!c) return 0;
  if (on == FPM_RANGE_NORMAL) {
    c->range = FPM_RANGE_NORMAL;
    return 1;
  }
  // Together with DoECommand this keeps one rule: high dynamic range implies a range number from 1
  // to 5. At range number 6 the request is refused until "E" has chosen a lower one; the initial 3
  // allows it.
  if (on != FPM_RANGE_HDR || c->rangeNumber < 1 || c->rangeNumber > 5) return 0;
  c->range = FPM_RANGE_HDR;
  return 1;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::DoECommand(unsigned channel, unsigned number) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  CFPMChannelSettings* c = Addressed(channel);
  if (!c || number > FPM_RANGE_NUMBER_MAX) return 0;
  // The other half of the rule in DoHdrCommand: 0 and 6 are open again once the channel is back in
  // normal range.
  if (c->range == FPM_RANGE_HDR && (number == 0 || number > 5)) return 0;
  c->rangeNumber = static_cast<std::int32_t>(number);
  return 1;
}

template <unsigned CHANNELS>
double CParserFPMChannels<CHANNELS>::GetCurrentRef(unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const CFPMChannelSettings* c = Read(channel);
  return c ? c->reference : 0.0;
}

template <unsigned CHANNELS>
double CParserFPMChannels<CHANNELS>::GetCurrentOffset(unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  const CFPMChannelSettings* c = Read(channel);
  return c ? c->offset : 0.0;
}

template <unsigned CHANNELS>
int CParserFPMChannels<CHANNELS>::DoValidateChanArg(unsigned channel) {
  // Stricter than Addressed, which lets 0 through on a one-channel meter. SetNbrOfAverage returns
  // nothing, so a wrong channel has to be caught here.
  return channel >= 1 && channel <= CHANNELS ? 1 : 0;
}

template <unsigned CHANNELS>
void CParserFPMChannels<CHANNELS>::SetCurrentOffset(double offset, unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (CFPMChannelSettings* c = Read(channel)) c->offset = offset;
}

template <unsigned CHANNELS>
void CParserFPMChannels<CHANNELS>::SetNbrOfAverage(unsigned averages, unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (CFPMChannelSettings* c = Read(channel)) c->averages = averages;
}

// The member definitions live in this source, so other sources link against these instantiations.
// Another channel count needs a line here and the matching extern declaration in the header.
template class CParserFPMChannels<1>;
template class CParserFPMChannels<2>;
template class CParserFPMChannels<4>;
