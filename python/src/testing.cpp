// The test clock (CTestClock) and the fixture for users' tests (CTestFrame).

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>
#include <vexa6/testing.h>

#include "bindings.h"

namespace vexa6::python {

namespace {

using Release = py::call_guard<py::gil_scoped_release>;

// A CTestFrame as Python holds it: the fixture is put back by close() at a
// moment the test chooses, not whenever the last reference goes.
struct TestFrame {
  // Set while the test frame is open and null once close() has run; Open() and the closed property
  // both go by it.
  Holder<CTestFrame> frame;
  // Shared with the rest of the process, so the clock outlives the frame. It is null if the
  // installed clock turned out not to be the frame's own.
  std::shared_ptr<CTestClock> clock;
  // The distinct slots in the order first given. Like the two paths below, this is a copy that can
  // still be read after close().
  std::vector<unsigned> slots;
  std::string settingsPath, runtimeFolder;

  // Every method that needs the live fixture comes through here, so use after close() ends in a
  // Python ValueError instead of a null dereference. The reference is good only until frame is
  // reset and must not be stored.
  CTestFrame& Open() {
    if (!frame) throw py::value_error("the test frame is closed");
    return *frame;
  }
};

// An unset variable gives '' because a std::string cannot be built from a null pointer. The text
// is copied at once, since the buffer getenv points to may change when the environment does.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A module as the fixture's callers give it: a module ID, or a pair
// (module ID, additional-information text).
STestModule Module(unsigned slot, py::handle value) {
  // For slot 2, the value 5 gives {2, 5, ""} and the tuple (5, 'abc') gives {2, 5, "abc"}. A tuple
  // of another length or with wrong types makes the cast throw cast_error, which Modules turns
  // into a TypeError.
  if (py::isinstance<py::tuple>(value)) {
    auto pair = value.cast<std::tuple<std::uint32_t, Text>>();
    return {slot, std::get<0>(pair), std::get<1>(pair).data};
  }
  return {slot, value.cast<std::uint32_t>(), ""};
}

// Turns the accepted Python forms into one list, keeping their order. It reads Python objects
// throughout, so the GIL must be held.
std::vector<STestModule> ModulesOf(py::handle given) {
  std::vector<STestModule> out;
  // None means a frame without modules, which is not an error.
  if (given.is_none()) return out;
  if (py::isinstance<py::dict>(given)) {
    // The borrowed reference leaves ownership with the caller. A dict cannot repeat a key, but the
    // sequence form below can name a slot twice.
    for (auto item : py::reinterpret_borrow<py::dict>(given))
      out.push_back(Module(item.first.cast<unsigned>(), item.second));
    return out;
  }
  // An object that cannot be iterated raises Python's own TypeError here; that is not a
  // cast_error, so it passes through Modules unchanged.
  for (py::handle row : py::iter(given)) {
    auto t = row.cast<py::tuple>();
    // The second item goes through Module, so (2, (5, 'abc')) means the same as (2, 5, 'abc').
    if (t.size() == 2) {
      out.push_back(Module(t[0].cast<unsigned>(), t[1]));
    } else if (t.size() == 3) {
      out.push_back({t[0].cast<unsigned>(), t[1].cast<std::uint32_t>(), t[2].cast<Text>().data});
    } else {
      // A row of any other length joins the path of a failed cast, so the caller sees a single
      // message for all malformed input.
      throw py::cast_error();
    }
  }
  return out;
}

// Left alone, a cast_error would surface in Python as a RuntimeError that says nothing about the
// argument. This wrapper names the accepted forms instead.
std::vector<STestModule> Modules(py::handle given) {
  try {
    return ModulesOf(given);
  } catch (const py::cast_error&) {
    throw py::type_error(
        "modules: {slot: module_id or (module_id, add_info)} or [(slot, module_id[, add_info])]");
  }
}

}  // namespace

// TestClock is held by shared_ptr because set_clock hands the same object to the process: Python
// and the library then own it together, and neither can destroy it under the other.
void BindTesting(py::module_& m) {
  py::class_<CTestClock, std::shared_ptr<CTestClock>>(m, "TestClock", R"doc(
A clock for tests (install it with set_clock). Time stands still until
advance() moves it; sleep() moves it by itself unless set_auto_advance(False),
so a command that sleeps 15 s returns at once with the tick count 15000
further. set_stepped(True) paces the library's worker threads by it as well:
each takes one pass per simulated millisecond, and advance(ms) returns once
every pass due has run, so everything those passes posted waits in the
windows. Commands that sleep inside an interpreter move a stepped clock
themselves. advance() and sleep() run without the GIL.)doc")
      .def(py::init<std::uint32_t, std::int64_t>(), py::arg("start_tick") = 1000,
           py::arg("start_time") = 1'700'000'000,
           "A clock at the given tick count (near 0xFFFFFFFF to test the wrap) and time of day "
           "(seconds since 1970).")
      .def("get_tick_count", &CTestClock::GetTickCount,
           "Milliseconds since an arbitrary start, wrapping at 32 bits.")
      .def("get_time", &CTestClock::GetTime, "The time of day in seconds since 1970.")
      .def("sleep", &CTestClock::Sleep, Release(), py::arg("ms"),
           "Sleeps ms simulated milliseconds (see the class: at once with auto-advance, else "
           "until advance() has moved time far enough).")
      .def("advance", &CTestClock::Advance, Release(), py::arg("ms"),
           "Moves time forward by ms and wakes the sleepers due; in stepped mode returns once "
           "every worker pass due up to the new time has run. Not from inside a pass.")
      .def("set_auto_advance", &CTestClock::SetAutoAdvance, Release(), py::arg("on"),
           "Whether sleep() moves time by itself (default True).")
      .def("slept_ms", &CTestClock::SleptMs,
           "Milliseconds slept through this clock so far, counted as each sleep begins: watch it "
           "to know that a thread has gone to sleep.")
      .def("set_stepped", &CTestClock::SetStepped, Release(), py::arg("on"),
           "Whether the library's worker threads are paced by this clock, one pass per "
           "simulated millisecond (default False); switch it on before the threads start.")
      .def("is_stepped", &CTestClock::IsStepped, "Whether stepped mode is on.")
      .def("stepped_workers", &CTestClock::SteppedWorkers,
           "The worker threads this clock paces now (stepped mode).");

  m.def(
      "set_clock",
      [](std::optional<std::shared_ptr<CTestClock>> clock) {
        py::gil_scoped_release release;
        // None arrives as an empty optional and is passed on as a null pointer.
        SetClock(clock ? std::move(*clock) : nullptr);
      },
      py::arg("clock"),
      "Installs the clock of the whole process; None puts the system clock back. A thread "
      "already asleep on the previous clock finishes that sleep on it.");
  m.def("get_tick_count", &VexaGetTickCount,
        "The tick count of the clock in use (milliseconds, wrapping at 32 bits).");
  m.def("seed_random", &VexaSRand, py::arg("seed"),
        "Seeds the generator the simulated modules draw their values from (a test frame seeds "
        "it with 1; the modules seed it from the clock when a measurement starts).");

  // Has no init: a reply comes from TestFrame.send alone and is read-only.
  py::class_<STestReply>(m, "TestReply", "What TestFrame.send gives back.")
      .def_property_readonly(
          "data", [](const STestReply& r) { return OutBytes{r.bytes}; },
          "Every reply byte waiting after the command.")
      .def_readonly("message", &STestReply::message,
                    "WM_MOD_CMD_DONE or WM_MOD_CMD_ERROR; 0 when none came (yet).")
      .def("__repr__", [](const STestReply& r) {
        // Making a bytes object first gives the b'...' form with escapes, so replies that are not
        // valid text can be shown too.
        return "TestReply(data=" + py::repr(py::bytes(r.bytes)).cast<std::string>() +
               ", message=" + std::to_string(r.message) + ")";
      });

  py::class_<TestFrame>(m, "TestFrame", R"doc(
A simulated frame for one test. While it is open, the process has a settings
file and a runtime folder of its own (VEXA_REGISTRY and XDG_RUNTIME_DIR point
there), no driver, a stepped TestClock as its clock and the modules' generator
seeded with 1; the frame owns a Simulator and one registered window per slot.
close() (or the end of a with block) stops the polling thread and puts all of
it back, also when the test failed midway. One test frame at a time per
process. The simulator, like the frame, must not be used after close().

modules is {slot: module_id} or {slot: (module_id, additional_information)},
or a sequence of (slot, module_id[, additional_information]); the last slot
given is the one the polling thread posts streamed data for.)doc")
      .def(py::init([](py::object modules, std::uint32_t startTick, std::int64_t startTime) {
             // Python objects are read here, while the GIL is held. A malformed argument therefore
             // raises before the fixture has changed anything in the process.
             std::vector<STestModule> given = Modules(modules);
             auto tf = std::make_unique<TestFrame>();
             // Keeps the first place of each slot: rows for 3, 1, 3 give [3, 1]. It must run
             // before given is moved into the fixture, which still receives every row.
             for (const STestModule& mod : given)
               if (std::find(tf->slots.begin(), tf->slots.end(), mod.slot) == tf->slots.end())
                 tf->slots.push_back(mod.slot);
             {
               // Setting up the fixture and looking at its clock and environment involve no Python
               // object, so other Python threads may run meanwhile.
               py::gil_scoped_release release;
               tf->frame.reset(new CTestFrame(std::move(given), startTick, startTime));
               // The fixture offers its clock only as a reference, while Python needs shared
               // ownership. The shared pointer is therefore taken from the process, where the
               // fixture has just installed the clock.
               tf->clock = std::dynamic_pointer_cast<CTestClock>(GetClock());
               // Comparing addresses makes sure that this is the fixture's clock and not another
               // one. If it is not, the pointer is dropped and the clock property gives None.
               if (tf->clock.get() != &tf->frame->Clock()) tf->clock.reset();
               // Both variables must be read now, while they point at the scratch places; after
               // close() they hold what the process had before.
               tf->settingsPath = Env("VEXA_REGISTRY");
               tf->runtimeFolder = Env("XDG_RUNTIME_DIR");
             }
             return tf;
           }),
           py::arg("modules") = py::none(), py::arg("start_tick") = 1000,
           py::arg("start_time") = 1'700'000'000,
           "Lays out the modules and installs everything (see the class); the clock starts at "
           "start_tick and start_time.")
      .def_property_readonly(
          "valid", [](TestFrame& f) { return f.Open().IsValid(); },
          "False when the scratch folders or a window could not be made.")
      .def_property_readonly(
          "sim", [](TestFrame& f) -> CSimulMod& { return f.Open().Sim(); },
          py::return_value_policy::reference_internal,
          "The frame's Simulator, for every other call of the library.")
      .def_property_readonly(
          "clock", [](TestFrame& f) { return f.clock; },
          "The frame's TestClock (stepped); it stays usable after close().")
      .def_property_readonly(
          "slots", [](const TestFrame& f) { return f.slots; },
          "The slots laid out, in the order given.")
      .def_property_readonly(
          "settings_path", [](const TestFrame& f) { return ToStr(f.settingsPath); },
          "The scratch settings file (removed by close()).")
      .def_property_readonly(
          "runtime_folder", [](const TestFrame& f) { return ToStr(f.runtimeFolder); },
          "The scratch runtime folder for windows and named mutexes (removed by close()).")
      .def_property_readonly(
          "closed", [](const TestFrame& f) { return !f.frame; }, "Whether close() has run.")
      .def(
          "window", [](TestFrame& f, unsigned slot) { return f.Open().Window(slot); },
          py::arg("slot"), "The handle of the window registered for slot; 0 for a slot not given.")
      .def(
          "advance",
          [](TestFrame& f, std::uint32_t ms) {
            // Open() comes before the GIL is released, so a closed frame is reported before any
            // work starts.
            CTestFrame& frame = f.Open();
            // Advance waits for the worker passes that are due. Holding the GIL during that wait
            // would stop every other Python thread.
            py::gil_scoped_release release;
            frame.Advance(ms);
          },
          py::arg("ms"),
          "Moves simulated time by ms: returns once every polling pass due has run and what it "
          "posted waits in the windows.")
      .def(
          "send",
          [](TestFrame& f, unsigned slot, const InBytes& command) {
            CTestFrame& frame = f.Open();
            py::gil_scoped_release release;
            // The reply is a plain C++ struct; it becomes a TestReply after the lambda has
            // returned and the GIL is held again.
            return frame.Send(slot, command.data);
          },
          py::arg("slot"), py::arg("command"),
          "Sends a command frame to slot with notification, as an application does: the reply "
          "bytes waiting afterwards and the completion message (0 when none came yet: in true "
          "polling mode, advance() and look with take_messages). Other messages stay for "
          "take_messages.")
      .def(
          "take_messages",
          [](TestFrame& f, std::optional<unsigned> slot) {
            CTestFrame& frame = f.Open();
            py::gil_scoped_release release;
            // The optional is tested for presence, not for its number, so slot 0 picks the window
            // of slot 0 and only None asks for all windows. The messages reach Python through the
            // Message class that BindWindow registers.
            return slot ? frame.TakeMessages(*slot) : frame.TakeMessages();
          },
          py::arg("slot") = py::none(),
          "Every message waiting in slot's window, oldest first ([] for a slot not given); "
          "without a slot, those of every slot's window, slot after slot in the order given.")
      .def(
          "read_bc",
          [](TestFrame& f, unsigned slot) {
            CTestFrame& frame = f.Open();
            py::gil_scoped_release release;
            // OutBytes marks the data as raw bytes, as for TestReply.data: readings need not be
            // valid text.
            return OutBytes{frame.ReadBC(slot)};
          },
          py::arg("slot"), "Every byte of unsolicited data waiting (streamed readings).")
      .def(
          "close",
          [](TestFrame& f) {
            py::gil_scoped_release release;
            // The fixture's destructor does the putting back. A second call finds a null pointer
            // and does nothing, so close() inside a with block does no harm.
            f.frame.reset();
          },
          "Stops the polling thread and puts back the settings file, runtime folder, driver and "
          "clock the process had; nothing when already closed.")
      .def(
          "__enter__", [](TestFrame& f) -> TestFrame& { return f; },
          py::return_value_policy::reference, "The frame itself.")
      .def(
          "__exit__",
          [](TestFrame& f, py::args) {
            // The exception details in args are ignored and nothing is returned. Python takes the
            // resulting None as false, so an exception raised in the with block goes on to the
            // test runner. The release ends before args is destroyed, which needs the GIL.
            py::gil_scoped_release release;
            f.frame.reset();
          },
          "close().");

  // pytest would take these, imported into a test module, for test classes.
  for (const char* name : {"TestClock", "TestReply", "TestFrame"})
    m.attr(name).attr("__test__") = false;
}

}  // namespace vexa6::python
