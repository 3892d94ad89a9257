// The table of interpreter classes by module ID.
#pragma once

#include <cstdint>
#include <new>
#include <span>

#include <vexa6/families.h>
#include <vexa6/parser.h>

namespace vexa6::simulator {

struct FactoryRow {
  EModuleFamily family;
  CParser* (*make)(unsigned slot, CSimulMod* owner);
  std::span<const std::uint32_t> ids;  // the module IDs of the class
};

template <class T>
CParser* Make(unsigned slot, CSimulMod* owner) {
  return new (std::nothrow) T(slot, owner);
}

// The module IDs of one row, written in the row itself.
template <std::uint32_t... Ids>
inline constexpr std::uint32_t MODULE_IDS[] = {Ids...};

// The row of the class that serves moduleId (the whole 32-bit value), or
// null when no interpreter serves it.
const FactoryRow* FindFactoryRow(std::uint32_t moduleId);

}  // namespace vexa6::simulator

#include "simulator/factory_table.h"
