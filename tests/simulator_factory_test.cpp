// The interpreter factory: which class serves which module ID, and when the
// interpreter is made anew.

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>

#include "simulator/factory.h"
#include "test_support.h"

namespace {

using vexa6::EModuleFamily;
using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::SimulatorSettings;
using F = vexa6::EModuleFamily;

// Compares the dynamic type exactly, so an object of a class derived from T does not count as T,
// where a dynamic_cast would let it through. This holds because typeid looks at the object behind
// the reference when the class is polymorphic.
template <class T>
bool Is(const CParser& p) {
  return typeid(p) == typeid(T);
}

// Which class serves which module ID, written here rather than read from the
// factory's table, so that an ID moved to another row fails.
struct Pin {
  std::uint32_t id;
  // The check as a plain function pointer, an instance of Is<T>, so that rows for different
  // classes fit in one array.
  bool (*is)(const CParser&);
  // Used only in the failure message.
  const char* className;
  EModuleFamily family;
};
// One class argument gives both the check and the printed name, so the two cannot disagree within
// a row.
#define PIN(id, cls, family) \
  { id, &Is<cls>, #cls, F::family }
const Pin PINS[] = {
    PIN(1, CParserPM1, POWER_METER),
    PIN(3, CParserPM1, POWER_METER),
    PIN(4, CParserPM1, POWER_METER),
    PIN(5, CParserPM4, FOUR_CHANNEL_POWER_METER),
    PIN(6, CParserPM4, FOUR_CHANNEL_POWER_METER),
    PIN(7, CParserPM4, FOUR_CHANNEL_POWER_METER),
    PIN(8, CParserPM4, FOUR_CHANNEL_POWER_METER),
    PIN(20, CParserCPM, CPM_POWER_METER),
    PIN(21, CParserCPM, CPM_POWER_METER),
    PIN(56, CParserFVA, VARIABLE_ATTENUATOR),
    PIN(57, CParserFVA, VARIABLE_ATTENUATOR),
    PIN(64, CParserFVA, VARIABLE_ATTENUATOR),
    PIN(65, CParserFVA, VARIABLE_ATTENUATOR),
    PIN(66, CParserORL, RETURN_LOSS_METER),
    PIN(67, CParserFVA, VARIABLE_ATTENUATOR),
    PIN(285, CParserPmd, PMD_ANALYSER),
    PIN(286, CParserPDL, PDL_METER),
    PIN(287, CParserPolar, POLARIZATION_MODULE),
    PIN(288, CParserPolar, POLARIZATION_MODULE),
    PIN(289, CParserPolar, POLARIZATION_MODULE),
    PIN(321, CParserWave, WAVELENGTH_METER),
    PIN(322, CParserWave, WAVELENGTH_METER),
    PIN(323, CParserOSA, SPECTRUM_ANALYSER),
    PIN(324, CParserOSA, SPECTRUM_ANALYSER),
    PIN(351, CParserMWM, MULTI_WAVELENGTH_METER),
    PIN(352, CParserPmdSupp, PMD_SUPPORT_MODULE),
    PIN(355, CParserTMS, TUNABLE_SWEEP),
    PIN(356, CParserTMS, TUNABLE_SWEEP),
    PIN(358, CParserFPM1, FAST_POWER_METER),
    PIN(359, CParserFPM1, FAST_POWER_METER),
    PIN(360, CParserFPM1, FAST_POWER_METER),
    PIN(361, CParserFPM1, FAST_POWER_METER),
    PIN(362, CParserFPM2, FAST_POWER_METER),
    PIN(363, CParserFPM2, FAST_POWER_METER),
    PIN(364, CParserFPM2, FAST_POWER_METER),
    PIN(365, CParserFPM2, FAST_POWER_METER),
    PIN(366, CParserFPM4, FAST_POWER_METER),
    PIN(367, CParserFPM4, FAST_POWER_METER),
    PIN(368, CParserFPM4, FAST_POWER_METER),
    PIN(369, CParserFPM4, FAST_POWER_METER),
    PIN(4706, CParserMWM, MULTI_WAVELENGTH_METER),
};
#undef PIN

// The readable class name for failure messages. If demangling fails, the mangled name is returned
// instead.
std::string ClassName(const CParser& p) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(p).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(p).name();
  // __cxa_demangle allocates its result with malloc, so it is released with free, after the text
  // has been copied into out. On failure name is null, which free accepts.
  std::free(name);
  return out;
}

// The members are built from top to bottom and destroyed in reverse, so the registry and driver
// scopes are in place before the settings and outlast them.
class FactoryTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings sim;
};

TEST_F(FactoryTest, EveryModuleIdIsServedByItsOwnClass) {
  for (const Pin& pin : PINS) {
    SCOPED_TRACE(pin.id);
    sim.Add(3, pin.id);
    // The factory runs only on a change of slot. Without this detour the second and later pins
    // would be checked against the interpreter made for the pin before.
    sim.SendModuleCommand(4, ">x<", 3, 0, 0, 0);  // leave slot 3 first
    sim.SendModuleCommand(3, ">x<", 3, 0, 0, 0);
    const auto parser = sim.CurrentParser();
    // Must be an ASSERT, since the lines below dereference the pointer.
    ASSERT_NE(parser, nullptr);
    EXPECT_TRUE(pin.is(*parser)) << ClassName(*parser) << " instead of " << pin.className;
    EXPECT_EQ(parser->GetSlot(), 3u);
    // By name, which says which family it is (the names differ, see below).
    EXPECT_STREQ(vexa6::FamilyName(vexa6::ModuleFamily(pin.id)), vexa6::FamilyName(pin.family));
  }
}

// Comparing whole sets works in both directions: an ID added to the table without a pin fails, and
// so does a pin whose ID has left the table.
TEST(FactoryTable, HoldsThePinnedIdsAndNoOthers) {
  std::set<std::uint32_t> table;
  for (const auto& row : vexa6::simulator::FACTORY_TABLE)
    for (std::uint32_t id : row.ids) table.insert(id);
  std::set<std::uint32_t> pinned;
  for (const Pin& pin : PINS)
    EXPECT_TRUE(pinned.insert(pin.id).second) << pin.id << " pinned twice";
  EXPECT_EQ(table, pinned);
}

TEST(FactoryTable, EveryFamilyHasANameOfItsOwn) {
  std::set<std::string> names;
  // Families already seen. Several classes can share one family, as the three FAST_POWER_METER
  // classes do in PINS, so a name is checked only at the first row of its family; a repeat would
  // otherwise look like a duplicate name.
  std::set<EModuleFamily> families;
  for (const auto& row : vexa6::simulator::FACTORY_TABLE)
    if (families.insert(row.family).second) {
      const std::string name = vexa6::FamilyName(row.family);
      EXPECT_NE(name, "no interpreter");
      EXPECT_TRUE(names.insert(name).second) << name;
    }
  EXPECT_STREQ(vexa6::FamilyName(EModuleFamily::NONE), "no interpreter");
  EXPECT_STREQ(vexa6::FamilyName(static_cast<EModuleFamily>(99)), "no interpreter");
}

// 2, 9 and 22 lie just beside pinned IDs, and 65,537 is 1 in its low 16 bits, so a range check or
// a truncated comparison would wrongly find a class for them.
TEST_F(FactoryTest, IdsOutsideTheTableGetNoInterpreter) {
  // The whole 32-bit value is compared: 65,857 is 321 in its low 16 bits.
  for (std::uint32_t id : {0u, 2u, 9u, 22u, 65537u, 65857u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    sim.Add(3, id);
    sim.SendModuleCommand(4, ">x<", 3, 0, 0, 0);
    // Without an interpreter the command is refused with 0, even though the frame is the one that
    // other modules answer.
    EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 0);
    EXPECT_EQ(sim.CurrentParser(), nullptr);
    EXPECT_STREQ(vexa6::FamilyName(vexa6::ModuleFamily(id)), "no interpreter");
  }
}

TEST_F(FactoryTest, TheFactoryRunsOnlyWhenTheSlotChanges) {
  sim.Add(3, 2);
  EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 0);
  sim.Add(3, 321);  // the same slot again: still the old (missing) interpreter
  EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 0);
  // Moves to another slot, so that the next command to slot 3 runs the factory again and finds ID
  // 321.
  sim.SendModuleCommand(5, ">v<", 3, 0, 0, 0);
  EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 1);
  // Even a refused frame for another slot replaces the interpreter.
  const auto before = sim.CurrentParser();
  // before still shares ownership of the old interpreter, so a new one cannot be allocated at the
  // same address and pass for it.
  sim.SendModuleCommand(4, "junk", 4, 0, 0, 0);
  EXPECT_NE(sim.CurrentParser(), before);
}

TEST_F(FactoryTest, AlternatingSlotsMakeAFreshInterpreterEachTime) {
  sim.Add(3, 321);
  sim.Add(4, 322);
  // Keeps the previous interpreter alive across the next command. If it were freed, its successor
  // could land at the same address and the comparison would fail by chance.
  std::shared_ptr<CParser> last;
  for (int i = 0; i < 6; ++i) {
    // Gives 3, 4, 3, 4, 3, 4, so each command goes to a different slot from the one before.
    const unsigned slot = i % 2 ? 4 : 3;
    sim.SendModuleCommand(slot, ">B<", 3, 0, 0, 0);
    const auto now = sim.CurrentParser();
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, last);
    EXPECT_EQ(now->GetSlot(), slot);
    last = now;
  }
}

}  // namespace
