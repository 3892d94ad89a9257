// The interpreter base and the factory that picks an interpreter by module
// ID.

#include <new>
#include <utility>

#include <vexa6/messages.h>
#include <vexa6/simulmod.h>

#include "simulator/channel.h"
#include "simulator/factory.h"
#include "simulator/simulator_keys.h"

thread_local unsigned CParser::t_frameLength = 0;

CParser::CParser(unsigned slot, CSimulMod* owner)
    : m_slot(slot), m_owner(owner), m_lastEmissionTick(0) {}

CParser::~CParser() = default;

unsigned CParser::IsInterRequested() { return 0; }

bool CParser::EmissionDue(std::uint32_t now, std::uint32_t period) {
  // A tick below the stored one means the counter wrapped: emit and start
  // again. An equal tick is no time at all, not a wrap: a coarse or stopped
  // clock must not double the rate.
  if (now >= m_lastEmissionTick && now - m_lastEmissionTick < period) return false;
  m_lastEmissionTick = now;
  return true;
}

void CParser::Notify(HWND window, int notify, bool handled) {
  if (notify) PostMessage(window, handled ? WM_MOD_CMD_DONE : WM_MOD_CMD_ERROR, 0, 0);
}

// ---- Factory ----

const vexa6::simulator::FactoryRow* vexa6::simulator::FindFactoryRow(std::uint32_t moduleId) {
  for (const FactoryRow& row : FACTORY_TABLE)
    for (std::uint32_t id : row.ids)
      if (id != 0 && id == moduleId) return &row;
  return nullptr;
}

std::shared_ptr<CParser> CSimulMod::CurrentParser() const {
  std::lock_guard<std::mutex> guard(m_parserLock);
  return m_parser;
}

void CSimulMod::CreateNewParserLocked(unsigned slot, std::shared_ptr<CParser>* old) {
  const std::uint32_t id = ReadModuleID(slot);
  *old = std::move(m_parser);
  m_channel->ClearFifos();
  if (const auto* row = vexa6::simulator::FindFactoryRow(id)) {
    if (CParser* made = row->make(slot, this)) m_parser.reset(made);
  }
}

void CSimulMod::CreateNewParser(unsigned slot) {
  std::shared_ptr<CParser> old;
  {
    std::lock_guard<std::mutex> guard(m_parserLock);
    CreateNewParserLocked(slot, &old);
  }
  // The old interpreter goes when its last user lets go: a polling pass
  // still inside it keeps it alive until the pass ends.
  old.reset();
}

void CSimulMod::DropParserOf(unsigned slot) {
  std::shared_ptr<CParser> old;
  {
    // A module taken out of the frame comes back as new: the next command
    // makes a fresh interpreter.
    std::lock_guard<std::mutex> guard(m_parserLock);
    if (m_parserSlot != slot) return;
    old = std::move(m_parser);
    m_parserSlot = 0xFFFF;
    m_channel->ClearFifos();
    m_channel->SetEchoMode(0);
  }
}

std::shared_ptr<CParser> CSimulMod::ParserForSlot(unsigned slot) {
  std::shared_ptr<CParser> old;
  std::shared_ptr<CParser> current;
  {
    // The change of interpreter and the slot it was made for move together,
    // so that two threads commanding two slots never leave one slot with the
    // other's interpreter.
    std::lock_guard<std::mutex> guard(m_parserLock);
    if (slot != m_parserSlot) {
      CreateNewParserLocked(slot, &old);
      m_parserSlot = slot;
    }
    current = m_parser;
  }
  return current;
}
