// The interpreter factory: which class serves which module ID, and when the
// interpreter is made anew.

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "simulator/factory.h"
#include "test_support.h"

namespace {

using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::SimulatorSettings;

std::string ClassName(const CParser& p) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(p).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(p).name();
  std::free(name);
  return out;
}

class FactoryTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings sim;
};

TEST_F(FactoryTest, EveryIdOfTheTableGetsTheClassItNames) {
  int ids = 0;
  for (const auto& row : vexa6::simulator::FACTORY_TABLE) {
    for (std::uint32_t id : row.ids) {
      if (id == 0) continue;
      SCOPED_TRACE(id);
      ++ids;
      sim.Add(3, id);
      sim.SendModuleCommand(4, ">x<", 3, 0, 0, 0);  // leave slot 3 first
      sim.SendModuleCommand(3, ">x<", 3, 0, 0, 0);
      const auto parser = sim.CurrentParser();
      ASSERT_NE(parser, nullptr);
      EXPECT_EQ(ClassName(*parser), row.className);
      EXPECT_EQ(parser->GetSlot(), 3u);
    }
  }
  EXPECT_GT(ids, 0);
}

TEST_F(FactoryTest, IdsOutsideTheTableGetNoInterpreter) {
  // The whole 32-bit value is compared: 65,857 is 321 in its low 16 bits.
  for (std::uint32_t id : {0u, 2u, 9u, 22u, 65537u, 65857u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    sim.Add(3, id);
    sim.SendModuleCommand(4, ">x<", 3, 0, 0, 0);
    EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 0);
    EXPECT_EQ(sim.CurrentParser(), nullptr);
  }
}

TEST_F(FactoryTest, TheFactoryRunsOnlyWhenTheSlotChanges) {
  sim.Add(3, 2);
  EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 0);
  sim.Add(3, 321);  // the same slot again: still the old (missing) interpreter
  EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 0);
  sim.SendModuleCommand(5, ">v<", 3, 0, 0, 0);
  EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 1);
  // Even a refused frame for another slot replaces the interpreter.
  const auto before = sim.CurrentParser();
  sim.SendModuleCommand(4, "junk", 4, 0, 0, 0);
  EXPECT_NE(sim.CurrentParser(), before);
}

TEST_F(FactoryTest, AlternatingSlotsMakeAFreshInterpreterEachTime) {
  sim.Add(3, 321);
  sim.Add(4, 322);
  std::shared_ptr<CParser> last;
  for (int i = 0; i < 6; ++i) {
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
