// The compiled part of the Python package vexa6: the classes, the decoders
// and the constants of the public headers. The package (vexa6/__init__.py)
// re-exports them.

#include <vexa6/clock.h>
#include <vexa6/families.h>
#include <vexa6/settings.h>
#include <vexa6/types.h>
#include <vexa6/version.h>

#include "bindings.h"

namespace vexa6::python {

// Decodes UTF-8 so that no byte is lost: a byte that is not valid UTF-8 becomes a lone surrogate,
// for example 0xFF becomes U+DCFF, and encoding with the same error handler restores it. The
// explicit size keeps embedded zero bytes. The caller must hold the GIL.
py::str ToStr(const std::string& text) {
  PyObject* s =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  // Passes on the Python error that is already set, such as one for lack of memory.
  if (s == nullptr) throw py::error_already_set();
  // The decoder returns a new reference, which the str object takes over; borrowing it would leak
  // one reference per call.
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace vexa6::python

// Runs when the module is first imported, with the GIL held. The name must match that of the
// compiled module, or Python does not find its init function.
PYBIND11_MODULE(_vexa6, m) {
  using namespace vexa6::python;
  m.doc() = "The compiled core of vexa6; import vexa6 instead.";

  m.attr("WM_MOD_DATA_READY") = WM_MOD_DATA_READY;
  m.attr("WM_MOD_CMD_DONE") = WM_MOD_CMD_DONE;
  m.attr("WM_MOD_CMD_ERROR") = WM_MOD_CMD_ERROR;
  // These are the flags Reach tests in frame.cpp; Python callers combine them with | into the
  // words of an exec_sequence table.
  m.attr("SEQ_WRITE_IMMEDIATE") = SEQ_WRITE_IMMEDIATE;
  m.attr("SEQ_STORE") = SEQ_STORE;
  m.attr("SEQ_END") = SEQ_END;
  m.attr("SEQ_SKIP") = SEQ_SKIP;
  m.attr("SEQ_BLOCK_WRITE") = SEQ_BLOCK_WRITE;
  m.attr("SEQ_COUNT8") = SEQ_COUNT8;
  m.attr("SEQ_COUNT16") = SEQ_COUNT16;
  m.attr("__version__") = VEXA6_VERSION_STRING;

  // Registered before the functions that use it, so that their generated signatures show the
  // Python name. A new family needs a line here, or its value has no name in Python.
  py::enum_<vexa6::EModuleFamily>(m, "ModuleFamily",
                                  "The family of a module: which command interpreter serves it.")
      .value("NONE", vexa6::EModuleFamily::NONE)
      .value("WAVELENGTH_METER", vexa6::EModuleFamily::WAVELENGTH_METER)
      .value("TUNABLE_SWEEP", vexa6::EModuleFamily::TUNABLE_SWEEP)
      .value("MULTI_WAVELENGTH_METER", vexa6::EModuleFamily::MULTI_WAVELENGTH_METER)
      .value("VARIABLE_ATTENUATOR", vexa6::EModuleFamily::VARIABLE_ATTENUATOR)
      .value("SPECTRUM_ANALYSER", vexa6::EModuleFamily::SPECTRUM_ANALYSER)
      .value("POLARIZATION_MODULE", vexa6::EModuleFamily::POLARIZATION_MODULE)
      .value("FAST_POWER_METER", vexa6::EModuleFamily::FAST_POWER_METER)
      .value("PMD_ANALYSER", vexa6::EModuleFamily::PMD_ANALYSER)
      .value("PMD_SUPPORT_MODULE", vexa6::EModuleFamily::PMD_SUPPORT_MODULE)
      .value("POWER_METER", vexa6::EModuleFamily::POWER_METER)
      .value("FOUR_CHANNEL_POWER_METER", vexa6::EModuleFamily::FOUR_CHANNEL_POWER_METER)
      .value("CPM_POWER_METER", vexa6::EModuleFamily::CPM_POWER_METER)
      .value("RETURN_LOSS_METER", vexa6::EModuleFamily::RETURN_LOSS_METER)
      .value("PDL_METER", vexa6::EModuleFamily::PDL_METER);
  m.def("module_family", &vexa6::ModuleFamily, py::arg("module_id"),
        "The family of a module ID (the whole 32-bit value), or ModuleFamily.NONE.");
  m.def(
      "family_name", [](vexa6::EModuleFamily f) { return std::string(vexa6::FamilyName(f)); },
      py::arg("family"), "The family's name as the vexa console shows it.");

  // Each of these adds its part to the same module object.
  BindFrame(m);
  BindWindow(m);
  BindSettings(m);
  BindDecoders(m);
  BindTesting(m);
  BindDriver(m);
  BindFaults(m);
}
