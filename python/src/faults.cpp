// The faults of simulated slots (vexa6/faults.h).

#include <pybind11/stl.h>

#include <vexa6/faults.h>

#include "bindings.h"

namespace vexa6::python {

// Binds the fault operations as module functions rather than methods, because a fault belongs to a
// slot in the settings store and not to one Simulator object. Each call runs without the GIL and
// builds only C++ values there; pybind11 turns them into Python objects once the guard has ended.
void BindFaults(py::module_& m) {
  using Release = py::call_guard<py::gil_scoped_release>;
  m.attr("SIM_FAULTS_KEY") = SIM_FAULTS_KEY;
  m.attr("SIM_FAULT_TEXT_MAX") = SIM_FAULT_TEXT_MAX;
  m.def(
      "check_fault_text",
      [](const Text& text) {
        // Starts empty, so the second element is '' unless the check writes a reason.
        std::string why;
        const bool ok = CheckFaultText(text.data, &why);
        return std::make_tuple(ok, Text{why});
      },
      Release(), py::arg("text"),
      "Checks a fault text: (True, '') for a valid one (the empty text too: no fault), else "
      "(False, why). A text is one or more of 'delay MS', 'drop N', 'corrupt P SEED', 'refuse', "
      "'silence', 'unplug', 'plug' and 'fifo-full', separated by ';', each at most once.");
  m.def(
      "set_simulated_fault",
      [](unsigned slot, const Text& text) {
        // A negative slot never gets here: pybind11 refuses it for an unsigned parameter with a
        // TypeError.
        std::string why;
        const bool ok = SetSimulatedFault(slot, text.data, &why);
        return std::make_tuple(ok, Text{why});
      },
      Release(), py::arg("slot"), py::arg("text"),
      "Sets the faults of a simulated slot (0 to 26) in the settings store, replacing any it "
      "had; every simulator follows at its next call on the slot, and a new text starts the "
      "drop count and the corrupt generator again. (True, '') or (False, why) for a bad slot "
      "or text, or a store that cannot be written.");
  m.def("clear_simulated_fault", &ClearSimulatedFault, Release(), py::arg("slot"),
        "Removes the faults of a slot; False for a bad slot or an unusable store.");
  // Wrapped in Text, as the reasons above are, so that stored text reaches Python by the same
  // conversion.
  m.def(
      "get_simulated_fault", [](unsigned slot) { return Text{GetSimulatedFault(slot)}; }, Release(),
      py::arg("slot"), "The fault text of a slot, as stored ('' for none or a bad slot).");
}

}  // namespace vexa6::python
