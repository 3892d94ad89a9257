// The buffers of the simulated command channel, under one lock: the input
// FIFO, the output FIFO and the BC buffer are used by callers and by the
// polling thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <vexa6/simulmod.h>

struct CSimulMod::Channel {
  static constexpr unsigned INPUT_SIZE = 101;
  static constexpr unsigned OUTPUT_SIZE = 65535;
  // Writes stop this far short of the end: the count only falls back when
  // the FIFO is read empty.
  static constexpr unsigned OUTPUT_LIMIT = 65533;
  static constexpr unsigned BC_SIZE = 65535;
  static constexpr unsigned FRAME_AREA = 64;

  Channel() : output(OUTPUT_SIZE) {}
  // The fields keep the order of the simulator's own; they live here, under
  // one lock, because the polling thread and callers use them at once.

  void CopyFrom(const Channel& other);
  void NewBC();

  mutable std::mutex lock;
  std::unique_ptr<unsigned char[]> bc;
  unsigned bcCount = 0;  // at most BC_SIZE, so it fits the 16 bits callers see
  unsigned char input[INPUT_SIZE] = {};
  unsigned inputCount = 0;
  std::vector<unsigned char> output;
  unsigned readIndex = 0;
  unsigned outputCount = 0;
  unsigned char spare[2] = {0, 0};
};
