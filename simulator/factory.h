// The table of interpreter classes by module ID.
#pragma once

#include <cstdint>
#include <new>

#include <vexa6/parser.h>

namespace vexa6::simulator {

struct FactoryRow {
  const char* className;
  CParser* (*make)(unsigned slot, CSimulMod* owner);
  std::uint32_t ids[5];  // the module IDs of the class; unused places are 0
};

template <class T>
CParser* Make(unsigned slot, CSimulMod* owner) {
  return new (std::nothrow) T(slot, owner);
}

// The row of the class that serves moduleId (the whole 32-bit value), or
// null when no interpreter serves it.
const FactoryRow* FindFactoryRow(std::uint32_t moduleId);

}  // namespace vexa6::simulator

#include "simulator/factory_table.h"
