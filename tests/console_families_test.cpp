// The vexa console's families against the library's: every family of the
// factory's table has its console description, found by each of its module
// IDs, and each description lays out a module of its own family in the demo.

#include <gtest/gtest.h>

#include <set>

#include "simulator/factory.h"
#include "tools/console.h"

namespace {

TEST(ConsoleFamilies, EveryFactoryFamilyHasItsConsoleDescription) {
  for (const auto& row : vexa6::simulator::FACTORY_TABLE)
    for (std::uint32_t id : row.ids) {
      SCOPED_TRACE(id);
      const vexa::Family* family = vexa::FamilyOf(id);
      ASSERT_NE(family, nullptr) << vexa6::FamilyName(row.family) << " has no console description";
      EXPECT_STREQ(family->Name(), vexa6::FamilyName(row.family));
      EXPECT_EQ(vexa::FamilyName(id), vexa6::FamilyName(row.family));
    }
  EXPECT_EQ(vexa::FamilyOf(2), nullptr);
  EXPECT_EQ(vexa::FamilyName(2), "no interpreter");
}

TEST(ConsoleFamilies, EachDescriptionIsOfOneFamilyAndDemonstratesAModuleOfIt) {
  std::set<vexa6::EModuleFamily> seen;
  for (const vexa::Family& family : vexa::Families()) {
    SCOPED_TRACE(family.Name());
    EXPECT_TRUE(seen.insert(family.family).second) << "described twice";
    EXPECT_STREQ(vexa6::FamilyName(vexa6::ModuleFamily(family.demoId)), family.Name());
    EXPECT_NE(family.demo, nullptr);
    EXPECT_NE(family.printStream, nullptr);
  }
}

}  // namespace
