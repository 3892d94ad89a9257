// The library entry and the process-wide driver state.
//
// The driver must be open before the first object is created, because every
// CBaseMod copies the process-wide handle when it is constructed. Static
// initialisation of this file opens it; CBaseMod's constructor reaches the
// state through CurrentDriver(), which keeps this file in every link, static
// builds included. The state is constant-initialised, so it exists before any
// other static initialiser of any file can create an object.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "access/driver_state.h"
#include "platform/driver_record.h"

namespace vexa6::access {
namespace {

struct DriverState {
  // Guards the fields: tests attach and detach while other threads may be
  // constructing objects.
  std::mutex lock;
  std::shared_ptr<CDriverDevice> handle;    // open device, or null
  std::shared_ptr<CDriverDevice> override;  // what the next attach opens
  int present = 0;
  int nt = 0;
};

DriverState& State() {
  // Never destroyed: objects may still be destroyed, and the polling threads
  // may still run, after the static clean-up of this file.
  static DriverState* state = new DriverState;
  return *state;
}

struct LoadUnload {
  LoadUnload() { LibraryEntry(DLL_PROCESS_ATTACH); }
  ~LoadUnload() { LibraryEntry(DLL_PROCESS_DETACH); }
};
const LoadUnload g_loadUnload;

}  // namespace

std::shared_ptr<CDriverDevice> CurrentDriver() {
  DriverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.handle;
}

int NtDriverFlag() {
  DriverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.nt;
}

}  // namespace vexa6::access

using vexa6::access::State;

namespace {

// VEXA_REPLAY_MATCH: "in-order" (the default) or "code-and-slot". Any other
// text is said and matched in order, so that a typing error does not pass
// for the mode the user meant.
CReplayDriver::Match ReplayMatch() {
  const char* text = std::getenv("VEXA_REPLAY_MATCH");
  if (!text || !*text || std::string(text) == "in-order")
    return CReplayDriver::Match::IN_ORDER_PER_THREAD;
  if (std::string(text) == "code-and-slot") return CReplayDriver::Match::BY_CODE_AND_SLOT;
  std::fprintf(stderr,
               "vexa6: VEXA_REPLAY_MATCH: '%s' is not a match mode (in-order or code-and-slot); "
               "matching in order\n",
               text);
  return CReplayDriver::Match::IN_ORDER_PER_THREAD;
}

}  // namespace

void SetDriverDevice(std::shared_ptr<CDriverDevice> device) {
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.override = std::move(device);
}

int IsDriverPresent() {
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.present;
}

int LibraryEntry(unsigned long reason) {
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      // The device is opened once per load; a second attach while it is open
      // would leak the first opening.
      if (s.handle) return 1;
      std::shared_ptr<CDriverDevice> device = s.override;
      std::shared_ptr<CReplayDriver> replay;
      if (!device) {
        const char* path = std::getenv("VEXA_REPLAY");
        if (path && *path) device = replay = std::make_shared<CReplayDriver>(path, ReplayMatch());
        else device = std::make_shared<CCharDriverDevice>();
      }
      const bool opened = device->Open();
      // An application run against a recording must learn why it sees no
      // driver, or what the recording lacks.
      if (replay && !replay->Error().empty())
        std::fprintf(stderr, "vexa6: VEXA_REPLAY: %s\n", replay->Error().c_str());
      if (opened) {
        // Only an opened device is recorded: a recording begins with the
        // exchanges it can hold.
        s.handle = vexa6::record::RecordedDevice(std::move(device));
        s.present = 1;
      } else {
        s.present = 0;
      }
      return 1;
    }
    case DLL_PROCESS_DETACH:
      if (!s.present && !s.nt) return 1;
      if (s.handle && !s.handle->Close()) return 0;
      s.handle.reset();
      // Objects made after the close must not take the driver for present.
      s.present = 0;
      return 1;
    default: return 1;
  }
}
