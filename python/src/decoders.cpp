// vexa6.decoders: the records of every family as Python objects, their
// sample runs as numpy arrays over the decoded values (no Python object per
// sample). Every decoder takes bytes and gives (status, value); a status
// other than DecodeStatus.OK leaves the value unspecified, as in C++.

#include <pybind11/stl.h>

#include <vexa6/decoders.h>

#include "bindings.h"

namespace vexa6::python {

namespace {

namespace d = vexa6::decoders;

// The result only refers to the bytes held by b, so it must not outlive the argument; each use
// below ends within the bound call. The length goes along with the pointer, so a zero byte inside
// a binary record does not end it early.
d::Bytes View(const InBytes& b) { return d::Bytes(b.data.data(), b.data.size()); }

// A decoded text stays bytes: the modules' texts are not always UTF-8.
template <class T>
py::object Wrap(T&& value) {
  // Decoder passes an rvalue, and forwarding it lets pybind11 move the record, its vectors
  // included, into the new Python object. Forwarding an lvalue would copy it instead. The type
  // must be registered by the time of the call, or the cast raises.
  return py::cast(std::forward<T>(value));
}
// For a std::string rvalue this plain overload wins over the template, which would go through
// pybind11's str conversion and raise on bytes that are not UTF-8. An lvalue string does not bind
// here and would take the template, so keep the std::move in Decoder.
py::object Wrap(std::string&& text) { return py::bytes(text); }

// Binds a decoder of the form status(Bytes, T*) as (status, T).
template <class T>
void Decoder(py::module_& m, const char* name, d::EDecodeStatus (*f)(d::Bytes, T*),
             const char* doc) {
  // The lambda captures the function pointer by value, so it stays valid after Decoder returns. T
  // is spelled out at each use below and picks both the type of the local result and the Wrap
  // overload.
  m.def(
      name,
      [f](const InBytes& b) {
        // The braces matter for plain numbers: a double or an integer starts at 0 instead of
        // holding an indeterminate value, and the line below hands it to Python even if f fails
        // before writing to it.
        T out{};
        const d::EDecodeStatus s = f(View(b), &out);
        // A failed decode is no exception: it gives the same two-item tuple, so callers can always
        // unpack it but must test the status before they use the value.
        return py::make_tuple(s, Wrap(std::move(out)));
      },
      py::arg("data"), doc);
}

// Lays an array over the storage of v without copying. v must belong to the record that owner
// wraps, because owner is what ties the array to that record. Anything that resized or replaced
// the vector later would leave the array pointing at freed memory; the bindings offer no way to do
// so.
template <class T>
py::array_t<T> ArrayOf(py::handle owner, const std::vector<T>& v) {
  // The namespace is spelled out because the View for InBytes above, in the unnamed namespace,
  // hides the outer one from an unqualified call here.
  return python::View(owner, v.data(), v.size());
}

}  // namespace

// The order of registration matters. pybind11 converts a default argument when the function is
// defined, so an enum must be registered before a def that uses one of its values as a default.
// Registering a record ahead of the functions that return it also gives their signatures the
// Python type name.
void BindDecoders(py::module_& parent) {
  py::module_ m = parent.def_submodule(
      "decoders",
      "Decoders of the modules' replies and streamed records. Each takes bytes and gives "
      "(status, value); the value is unspecified unless status is DecodeStatus.OK. Sample runs "
      "come as read-only numpy arrays over the decoded record.");

  py::enum_<d::EDecodeStatus>(m, "DecodeStatus", "How a record decoded.")
      .value("OK", d::EDecodeStatus::OK, "a whole, well-formed record")
      .value("SHORT_RECORD", d::EDecodeStatus::SHORT_RECORD, "fewer bytes than the record needs")
      .value("LONG_RECORD", d::EDecodeStatus::LONG_RECORD, "bytes left over after the record")
      .value("MALFORMED", d::EDecodeStatus::MALFORMED,
             "the right size, but a fixed byte or a field is wrong");
  // The text is turned into a std::string and so reaches Python as str, unlike the texts decoded
  // from the modules, which are bytes.
  m.def(
      "status_text", [](d::EDecodeStatus s) { return std::string(d::StatusText(s)); },
      py::arg("status"), "'ok', 'short record', 'long record' or 'malformed record'.");

  m.attr("POWER_PACKET_SIZE") = d::POWER_PACKET_SIZE;
  m.attr("PDL_PACKET_SIZE") = d::PDL_PACKET_SIZE;
  m.attr("FPM_RECORD_SIZE") = d::FPM_RECORD_SIZE;
  // The WAVE_BIT_ constants go with WaveReading.status and the MWM_BIT_ constants with
  // MwmPacket.status; the two sets belong to different status words and must not be mixed.
  m.attr("WAVE_BIT_N") = d::WAVE_BIT_N;
  m.attr("WAVE_BIT_C") = d::WAVE_BIT_C;
  m.attr("WAVE_BIT_EVENT14") = d::WAVE_BIT_EVENT14;
  m.attr("WAVE_BIT_EVENT15") = d::WAVE_BIT_EVENT15;
  m.attr("MWM_BIT_N") = d::MWM_BIT_N;
  m.attr("MWM_BIT_EVENT14") = d::MWM_BIT_EVENT14;
  m.attr("MWM_BIT_LAST") = d::MWM_BIT_LAST;

  // ---- Shared texts ----
  Decoder<double>(m, "decode_decimal_text", &d::DecodeDecimalText,
                  "A decimal number filling the whole text ('+045.0', '1550.123'): (status, "
                  "float).");
  // T is std::string, so the result passes through the bytes overload of Wrap. The same holds for
  // decode_length_byte_text and decode_mwm_text further down.
  Decoder<std::string>(m, "decode_counted_text", &d::DecodeCountedText,
                       "An identity text led by four digits counting its characters: (status, "
                       "the characters after them as bytes).");

  // ---- Power-meter family ----
  py::enum_<d::EPowerPacketKind>(m, "PowerPacketKind", "What a 15-byte packet carries.")
      .value("READING", d::EPowerPacketKind::READING, "byte 0 is the display mode")
      .value("REFERENCE", d::EPowerPacketKind::REFERENCE, "the reference just taken")
      .value("MIN_REFLECTION", d::EPowerPacketKind::MIN_REFLECTION,
             "the minimum reflection after an offset")
      .value("OPTICAL_POWER", d::EPowerPacketKind::OPTICAL_POWER, "the PDL meter's answer to '?'");
  // Registered before decode_power_packet and decode_power_packets, whose unit argument defaults
  // to NANOMETRES. If it came after them, the import of the module would fail while converting
  // that default.
  py::enum_<d::EWavelengthUnit>(m, "WavelengthUnit",
                                "How bytes 2 and 3 of a power packet carry the wavelength.")
      .value("NANOMETRES", d::EWavelengthUnit::NANOMETRES)
      .value("TENTHS_OF_NANOMETRE", d::EWavelengthUnit::TENTHS_OF_NANOMETRE);
  // The packet decoders take the unit from their caller and fall back to NANOMETRES, so for a
  // module that sends tenths this result has to be passed on as their unit argument. In tenths, a
  // stored 15501 stands for 1550.1 nm; read as whole nanometres it would be ten times too large.
  m.def("power_meter_wavelength_unit", &d::PowerMeterWavelengthUnit, py::arg("module_id"),
        "The wavelength unit of a power-meter module ID (tenths for the CPM family).");

  // Keeps the characters beside the number parsed from them, so the precision shown by the meter
  // is not lost. For b'-017.456+00' the value is -17.456 × 10^0 = -17.456 with 3 decimals; an
  // exponent of -03 would make it -0.017456 with the same mantissa.
  py::class_<d::SReadingField>(m, "ReadingField", "An 11-character reading field.")
      .def_property_readonly(
          "text", [](const d::SReadingField& f) { return py::bytes(f.text); }, "The field as sent.")
      .def_readonly("value", &d::SReadingField::value, "Mantissa × 10^exponent.")
      .def_readonly("decimals", &d::SReadingField::decimals, "Decimal places shown.")
      .def("__repr__",
           [](const d::SReadingField& f) { return "ReadingField(" + std::string(f.text) + ")"; });
  Decoder<d::SReadingField>(m, "decode_reading_field", &d::DecodeReadingField,
                            "An 11-character reading field such as b'-017.456+00'.");

  // One type serves every kind of packet, so look at kind before the other members: display_mode
  // and wavelength_nm hold placeholders for some kinds. The value property is a shortcut to
  // reading.value, and the reading object keeps its packet alive while Python holds it.
  py::class_<d::SPowerPacket>(m, "PowerPacket", "One 15-byte packet of the power-meter family.")
      .def_readonly("kind", &d::SPowerPacket::kind, "PowerPacketKind.")
      .def_readonly("flagged", &d::SPowerPacket::flagged, "Bit 7 of byte 0.")
      .def_readonly("display_mode", &d::SPowerPacket::displayMode,
                    "0 W, 1 dBm, 2 relative, 3 test reading; -1 for other kinds.")
      .def_readonly("channel", &d::SPowerPacket::channel,
                    "The four-channel meter's channel, or the PDL channel byte.")
      .def_readonly("module_flags", &d::SPowerPacket::moduleFlags, "Bits 0-2 of byte 1.")
      .def_readonly("wavelength_nm", &d::SPowerPacket::wavelengthNm,
                    "Wavelength in nm (0 for OPTICAL_POWER).")
      .def_readonly("reading", &d::SPowerPacket::reading, "The reading field (ReadingField).")
      .def_property_readonly(
          "value", [](const d::SPowerPacket& p) { return p.reading.value; },
          "The reading's value, in unit.")
      .def_property_readonly(
          "unit", [](const d::SPowerPacket& p) { return std::string(p.unit); },
          "'W', 'dBm', 'dB', or '' for the test reading.")
      .def("__repr__", [](const d::SPowerPacket& p) {
        // Shows the reading as its text, not as the parsed number, so the digits and the exponent
        // appear just as the meter gave them.
        return "PowerPacket(" + std::to_string(p.wavelengthNm) + " nm, " +
               std::string(p.reading.text) + " " + p.unit + ")";
      });
  // Bound by hand because Decoder takes functions of the form status(Bytes, T*) only, and this one
  // needs the wavelength unit as a third argument.
  m.def(
      "decode_power_packet",
      [](const InBytes& b, d::EWavelengthUnit unit) {
        d::SPowerPacket out;
        const auto s = d::DecodePowerPacket(View(b), &out, unit);
        // pybind11 turns a pair into a two-item tuple, so the caller sees the same shape as from
        // Decoder.
        return std::make_pair(s, out);
      },
      py::arg("data"), py::arg("unit") = d::EWavelengthUnit::NANOMETRES,
      "A reading, reference or minimum-reflection packet (15 bytes): (status, PowerPacket).");
  // The one unit applies to the whole buffer, so packets of modules with different wavelength
  // units must be decoded in separate calls.
  m.def(
      "decode_power_packets",
      [](const InBytes& b, d::EWavelengthUnit unit) {
        // The conversions of pybind11/stl.h make this vector a Python list with one PowerPacket
        // for each element; 45 bytes of well-formed packets give a list of three.
        std::vector<d::SPowerPacket> out;
        const auto s = d::DecodePowerPackets(View(b), &out, unit);
        return std::make_pair(s, std::move(out));
      },
      py::arg("data"), py::arg("unit") = d::EWavelengthUnit::NANOMETRES,
      "Consecutive 15-byte packets: (status, list of PowerPacket).");
  // This decoder and the next give the same PowerPacket type as the ordinary ones but take no
  // wavelength unit.
  Decoder<d::SPowerPacket>(m, "decode_pdl_optical_power", &d::DecodePdlOpticalPower,
                           "The PDL meter's answer to '?' (15 bytes): (status, PowerPacket).");
  Decoder<d::SPowerPacket>(m, "decode_pdl_reflection_packet", &d::DecodePdlReflectionPacket,
                           "A reflection-mode packet of the PDL meter (75 bytes).");

  // The casts give Python plain integers, which can index the numpy array of PdlResult.values
  // directly and need no registered enum type. An index is good only for its own kind of packet: a
  // DUT packet has 5 values, so its highest valid index is 4.
  m.attr("PDL_DUT_SAMPLE") = static_cast<unsigned>(d::PDL_DUT_SAMPLE);
  m.attr("PDL_DUT_MEAN") = static_cast<unsigned>(d::PDL_DUT_MEAN);
  m.attr("PDL_DUT_DEVIATION") = static_cast<unsigned>(d::PDL_DUT_DEVIATION);
  m.attr("PDL_CPL_SAMPLE1") = static_cast<unsigned>(d::PDL_CPL_SAMPLE1);
  m.attr("PDL_CPL_MEAN1") = static_cast<unsigned>(d::PDL_CPL_MEAN1);
  m.attr("PDL_CPL_DEVIATION1") = static_cast<unsigned>(d::PDL_CPL_DEVIATION1);
  m.attr("PDL_CPL_SAMPLE2") = static_cast<unsigned>(d::PDL_CPL_SAMPLE2);
  m.attr("PDL_CPL_MEAN2") = static_cast<unsigned>(d::PDL_CPL_MEAN2);
  m.attr("PDL_CPL_DEVIATION2") = static_cast<unsigned>(d::PDL_CPL_DEVIATION2);
  py::class_<d::SPdlResult>(m, "PdlResult", "A PDL-mode result packet (DUT or CPL).")
      .def_readonly("cpl", &d::SPdlResult::cpl, "A CPL packet, else DUT.")
      .def_readonly("reference", &d::SPdlResult::reference, "A reference acquisition.")
      .def_readonly("last", &d::SPdlResult::last, "The acquisition's last packet.")
      .def_readonly("count", &d::SPdlResult::count, "The packet's number in its acquisition.")
      .def_property_readonly(
          "values",
          [](py::object self) {
            // The getter takes self as a py::object because the array needs the Python object as
            // its owner. The cast must stay a const reference: a copy would die at the end of the
            // getter and leave the array over freed storage.
            const auto& r = self.cast<const d::SPdlResult&>();
            // Only the first valueCount elements are shown, since the storage has one size for
            // both kinds of packet. With valueCount 5 the array has five elements; a count above
            // the capacity is cut to the capacity, so the array never reaches past the storage.
            return python::View(self, r.values.data(),
                                std::min<std::size_t>(r.valueCount, r.values.size()));
          },
          "The values in the order sent (float32, 5 for DUT, 13 for CPL); index with the "
          "PDL_ constants.");
  Decoder<d::SPdlResult>(m, "decode_pdl_result", &d::DecodePdlResult,
                         "A DUT or CPL packet (75 bytes): (status, PdlResult).");

  // ---- Fast power meters ----
  m.def(
      "fpm_unit_name", [](unsigned unit) { return std::string(d::FpmUnitName(unit)); },
      py::arg("unit"), "'W' (1), 'dBm' (3), 'dB' (4) or '' (0, 2).");
  // The record stores the unit as a number and the unit property looks up its name on every
  // access, so unit and unit_code cannot disagree. Unit 3, for example, reads as 'dBm'.
  py::class_<d::SFpmRecord>(m, "FpmRecord", "A 7-byte power or reference record.")
      .def_readonly("reference", &d::SFpmRecord::reference, "A reference record (watts).")
      .def_readonly("channel", &d::SFpmRecord::channel, "1-based channel.")
      .def_readonly("unit_code", &d::SFpmRecord::unit, "The channel's unit number.")
      .def_property_readonly(
          "unit", [](const d::SFpmRecord& r) { return std::string(d::FpmUnitName(r.unit)); },
          "The value's unit: 'W', 'dBm', 'dB' or ''.")
      .def_readonly("averaging", &d::SFpmRecord::averaging, "Averaging on.")
      .def_readonly("digits", &d::SFpmRecord::digits, "Significant digits (power records).")
      .def_readonly("high_dynamic_range", &d::SFpmRecord::highDynamicRange, "High dynamic range.")
      .def_readonly("range_number", &d::SFpmRecord::rangeNumber, "Range number.")
      .def_readonly("value", &d::SFpmRecord::value, "The value, in unit.");
  py::class_<d::SFpmChannelBlock>(m, "FpmChannelBlock",
                                  "A channel block of a non-continuous acquisition.")
      .def_readonly("channel", &d::SFpmChannelBlock::channel, "1-based channel.")
      .def_readonly("unit_code", &d::SFpmChannelBlock::unit, "The channel's unit number.")
      .def_property_readonly(
          "unit", [](const d::SFpmChannelBlock& b) { return std::string(d::FpmUnitName(b.unit)); },
          "The values' unit.")
      .def_readonly("last", &d::SFpmChannelBlock::last, "The acquisition's last block.")
      .def_readonly("high_dynamic_range", &d::SFpmChannelBlock::highDynamicRange,
                    "High dynamic range.")
      .def_readonly("range_number", &d::SFpmChannelBlock::rangeNumber, "Range number.")
      .def_property_readonly(
          "values",
          [](py::object self) {
            // As in PdlResult, the cast gives a reference to the block inside self, so the array
            // covers the block's own vector and self is passed along as the owner.
            return ArrayOf(self, self.cast<const d::SFpmChannelBlock&>().values);
          },
          "The readings (float32 numpy array), in unit.");
  // The continuous flag decides which half counts: records when it is set, otherwise blocks with
  // readings_per_channel and last. Reading records or blocks builds a new Python list each time,
  // so appending to that list does not change the emission, and a loop should fetch it once.
  py::class_<d::SFpmEmission>(m, "FpmEmission", "One emission of a fast power meter.")
      .def_readonly("mode", &d::SFpmEmission::mode, "The acquisition mode.")
      .def_readonly("continuous", &d::SFpmEmission::continuous, "Continuous (records).")
      .def_readonly("records", &d::SFpmEmission::records,
                    "Continuous: the records (FpmRecord), channel 1 first.")
      .def_readonly("readings_per_channel", &d::SFpmEmission::readingsPerChannel,
                    "Non-continuous: the readings of each block.")
      .def_readonly("blocks", &d::SFpmEmission::blocks,
                    "Non-continuous: the channel blocks (FpmChannelBlock), channel 1 first.")
      .def_readonly("last", &d::SFpmEmission::last, "Non-continuous: the last emission.")
      .def_property_readonly(
          "values",
          [](const d::SFpmEmission& e) -> py::array {
            // The two branches give arrays of different dimension, hence the common return type
            // py::array. The array carries no units: each record or block has its own, so elements
            // side by side may be in different units.
            if (e.continuous) {
              std::vector<float> v;
              for (const auto& r : e.records) v.push_back(r.value);
              // v is a local vector, so its storage is handed over to the array; a view of it
              // would dangle once the getter returns.
              return Own(std::move(v));
            }
            // The rows are laid end to end in one buffer, the row-major order that reshape
            // expects.
            std::vector<float> v;
            for (const auto& b : e.blocks) {
              // Works on a copy because e is const and the row may have to change its length.
              std::vector<float> row = b.values;
              // Brings each row to exactly readingsPerChannel values, since reshape raises unless
              // the total is blocks × readingsPerChannel. With 3 readings per channel and blocks
              // of 3 and 2 values, the second row gets one 0.0 and the 6 floats become shape (2,
              // 3).
              row.resize(e.readingsPerChannel, 0.0f);
              v.insert(v.end(), row.begin(), row.end());
            }
            py::array_t<float> a = Own(std::move(v));
            return a.reshape({static_cast<py::ssize_t>(e.blocks.size()),
                              static_cast<py::ssize_t>(e.readingsPerChannel)});
          },
          "The values as one float32 array: continuous, one per record (shape (records,)); "
          "non-continuous, one row per block (shape (blocks, readings_per_channel)).");
  Decoder<d::SFpmRecord>(m, "decode_fpm_record", &d::DecodeFpmRecord,
                         "One 7-byte record: (status, FpmRecord).");
  Decoder<d::SFpmEmission>(m, "decode_fpm_emission", &d::DecodeFpmEmission,
                           "One emission as WM_MOD_DATA_READY announced it: (status, "
                           "FpmEmission).");
  // Lets Python cut a longer buffer as decode_fpm_acquisition does: take that many bytes, decode
  // them as one emission, go on after them. A result of 0 has to end such a loop, because it would
  // not move forward.
  m.def(
      "fpm_non_continuous_size", [](const InBytes& b) { return d::FpmNonContinuousSize(View(b)); },
      py::arg("data"), "The size of the non-continuous emission at the start of data, or 0.");
  // Walks the buffer emission by emission and stops at the first one that fails. The rows gathered
  // up to then are still padded, shaped and returned beside the failing status.
  m.def(
      "decode_fpm_acquisition",
      [](const InBytes& b) {
        // A saved non-continuous acquisition: its emissions one after the
        // other, each channel's readings joined into one row.
        d::Bytes rest = View(b);
        // One row for each block position, not looked up by the block's channel number; this
        // relies on the blocks of every emission coming in the same channel order.
        std::vector<std::vector<float>> rows;
        // Empty data would skip the loop below and otherwise come out as OK with no readings, so
        // it gets its status here.
        d::EDecodeStatus status =
            rest.empty() ? d::EDecodeStatus::SHORT_RECORD : d::EDecodeStatus::OK;
        // At the top of each pass rest starts at the beginning of an emission. A pass either
        // removes n bytes, with n above 0, or breaks, so the loop ends.
        while (!rest.empty()) {
          const std::size_t n = d::FpmNonContinuousSize(rest);
          // Declared inside the loop so that nothing of the previous emission is left in it.
          d::SFpmEmission e;
          // Zero means that no size could be found for what is left. It is caught before the
          // decoding because removing 0 bytes would leave rest unchanged.
          if (n == 0) {
            status = d::EDecodeStatus::SHORT_RECORD;
            break;
          }
          // The decoder expects a single emission, so it gets just the first n bytes; the whole of
          // rest would hold the following emissions too and count as left-over bytes.
          status = d::DecodeFpmEmission(rest.substr(0, n), &e);
          if (status != d::EDecodeStatus::OK) break;
          // The first emission that decodes sets the number of rows. A later one with another
          // number of blocks, say 3 after 2, could not be matched to the rows by position and ends
          // the walk as MALFORMED.
          if (rows.empty()) rows.resize(e.blocks.size());
          if (rows.size() != e.blocks.size()) {
            status = d::EDecodeStatus::MALFORMED;
            break;
          }
          // Appending keeps the readings in the order of the emissions: two channels with 100
          // readings in the first emission and 50 in the second end as two rows of 150.
          for (std::size_t i = 0; i < e.blocks.size(); ++i)
            rows[i].insert(rows[i].end(), e.blocks[i].values.begin(), e.blocks[i].values.end());
          rest.remove_prefix(n);
        }
        // The longest row sets the width. Without any rows it stays 0 and the result has shape (0,
        // 0).
        std::size_t width = 0;
        for (const auto& r : rows) width = std::max(width, r.size());
        std::vector<float> flat;
        flat.reserve(rows.size() * width);
        for (auto& r : rows) {
          // Rows of unequal length are filled up with 0.0 so that flat holds exactly rows × width
          // floats, as the reshape below needs. In the result such a filler looks the same as a
          // reading of 0.0.
          r.resize(width, 0.0f);
          flat.insert(flat.end(), r.begin(), r.end());
        }
        py::array_t<float> a = Own(std::move(flat));
        return std::make_pair(status, py::array(a.reshape({static_cast<py::ssize_t>(rows.size()),
                                                           static_cast<py::ssize_t>(width)})));
      },
      py::arg("data"),
      "A saved non-continuous acquisition (its emissions back to back): (status, float32 array "
      "of shape (channels, readings)), each channel's readings of every emission in one row.");

  // ---- Wavelength meter ----
  py::class_<d::SWaveReading>(m, "WaveReading", "A reading '1556.354 275.16 0x60000000'.")
      .def_readonly("wavelength_nm", &d::SWaveReading::wavelengthNm, "Wavelength in nm.")
      .def_readonly("power", &d::SWaveReading::power, "Power as the module shows it.")
      .def_readonly("status", &d::SWaveReading::status, "Status word (WAVE_BIT_ constants).")
      .def("__repr__", [](const d::SWaveReading& r) {
        // std::to_string prints floating-point numbers with six decimals and the status in
        // decimal, so 1556.354 shows as 1556.354000 and a status of 0x60000000 as 1610612736.
        return "WaveReading(wavelength_nm=" + std::to_string(r.wavelengthNm) +
               ", power=" + std::to_string(r.power) + ", status=" + std::to_string(r.status) + ")";
      });
  Decoder<d::SWaveReading>(m, "decode_wave_reading", &d::DecodeWaveReading,
                           "A reading text, with or without its zero byte: (status, "
                           "WaveReading).");
  Decoder<std::string>(m, "decode_length_byte_text", &d::DecodeLengthByteText,
                       "A text led by a length byte ('i', 't', 'v' replies): (status, bytes).");

  // ---- Spectrum analyser ----
  py::class_<d::SOsaSweep>(m, "OsaSweep", "A sweep block of the spectrum analyser.")
      .def_readonly("start_nm", &d::SOsaSweep::startNm, "First wavelength in nm.")
      .def_readonly("stop_nm", &d::SOsaSweep::stopNm, "Last wavelength in nm.")
      .def_readonly("kind", &d::SOsaSweep::kind, "Byte 10.")
      .def_property_readonly(
          "samples",
          [](py::object self) { return ArrayOf(self, self.cast<const d::SOsaSweep&>().samples); },
          "The levels in hundredths of dBm (int16 numpy array), start first.")
      .def_property_readonly(
          "levels_dbm",
          [](const d::SOsaSweep& s) {
            // The levels are copied into doubles first, which leaves the int16 samples untouched
            // and keeps the fraction: a sample of -2345 becomes -23.45. Unlike samples, this
            // property computes a new array on every access, so fetch it once before a loop.
            std::vector<double> v(s.samples.begin(), s.samples.end());
            for (double& x : v) x /= 100.0;
            return Own(std::move(v));
          },
          "The levels in dBm (float64 numpy array).")
      .def_property_readonly(
          "wavelengths_nm",
          [](const d::SOsaSweep& s) {
            std::vector<double> v(s.samples.size());
            // Element i belongs to element i of samples and levels_dbm; all three arrays have the
            // same length. This one is also computed anew on each access.
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = s.WavelengthNm(i);
            return Own(std::move(v));
          },
          "The wavelength of each sample in nm (float64), spread evenly from start to stop.");
  Decoder<d::SOsaSweep>(m, "decode_osa_sweep", &d::DecodeOsaSweep,
                        "A whole sweep block, its count included: (status, OsaSweep).");

  // ---- Multi-wavelength meter ----
  py::class_<d::SMwmPacket>(m, "MwmPacket", "A measurement packet of the multi-wavelength meter.")
      .def_readonly("first_value", &d::SMwmPacket::firstValue, "0.0 in a dropout packet.")
      .def_readonly("second_value", &d::SMwmPacket::secondValue, "The second header value.")
      .def_readonly("status", &d::SMwmPacket::status, "Status word (MWM_BIT_ constants).")
      .def_property_readonly(
          "samples",
          [](py::object self) { return ArrayOf(self, self.cast<const d::SMwmPacket&>().samples); },
          "The samples (float32 numpy array).");
  Decoder<d::SMwmPacket>(m, "decode_mwm_packet", &d::DecodeMwmPacket,
                         "A measurement packet, its length included: (status, MwmPacket).");
  // decode_mwm_packet sees only the bytes of its packet, not this reply, so a caller who wants to
  // hold a packet to sample_count has to compare it with the length of the packet's samples.
  py::class_<d::SMwmInfo>(m, "MwmInfo", "The 'i' reply of the multi-wavelength meter.")
      .def_readonly("sample_count", &d::SMwmInfo::sampleCount, "Samples per packet.")
      .def_readonly("parameters", &d::SMwmInfo::parameters, "The three figures after the count.")
      .def_readonly("walk_low", &d::SMwmInfo::walkLow, "Lower bound of the header values' walks.")
      .def_readonly("walk_high", &d::SMwmInfo::walkHigh, "Upper bound.")
      .def_readonly("tail", &d::SMwmInfo::tail, "The last word.");
  Decoder<d::SMwmInfo>(m, "decode_mwm_info", &d::DecodeMwmInfo,
                       "The 30-byte 'i' reply: (status, MwmInfo).");
  Decoder<std::string>(m, "decode_mwm_text", &d::DecodeMwmText,
                       "The 't' and 'v' replies: (status, bytes).");

  // ---- PMD analyser ----
  Decoder<std::uint16_t>(m, "decode_pmd_word", &d::DecodePmdWord,
                         "A 16-bit reply, most significant byte first: (status, int).");
  Decoder<std::uint32_t>(m, "decode_pmd_count", &d::DecodePmdCount,
                         "The 4-byte reply of the raw acquisition start: (status, int).");
  // Does not use Decoder, because a vector passed through Wrap would become a Python list with one
  // int object per sample. Handing the vector to Own gives a numpy array instead.
  m.def(
      "decode_pmd_samples",
      [](const InBytes& b) {
        std::vector<std::uint16_t> samples;
        // The status is taken in a statement of its own, before samples is moved away in the next
        // one. The array is made whatever the status, so a failed decode returns one too.
        const auto s = d::DecodePmdSamples(View(b), &samples);
        return std::make_pair(s, Own(std::move(samples)));
      },
      py::arg("data"),
      "Measurement packets (a PMD scan): (status, uint16 numpy array in scan order).");
  // No decoder returns this type by itself; it reaches Python as the scan member of PmdSetup. It
  // still has to be registered, or reading that member would raise.
  py::class_<d::SPmdScanSetup>(m, "PmdScanSetup", "Setup block 4, the scan setup.")
      .def_readonly("wavelength_index", &d::SPmdScanSetup::wavelengthIndex, "Wavelength index.")
      .def_readonly("wavelength_nm", &d::SPmdScanSetup::wavelengthNm, "Wavelength in nm.")
      .def_readonly("center", &d::SPmdScanSetup::center, "Centre, motor position units.")
      .def_readonly("scan_start", &d::SPmdScanSetup::scanStart, "Scan start, motor units.")
      .def_readonly("scan_stop", &d::SPmdScanSetup::scanStop, "Scan stop, motor units.")
      .def_readonly("fixed1", &d::SPmdScanSetup::fixed1, "Bytes 17-20 (200).")
      .def_readonly("range", &d::SPmdScanSetup::range, "Range.")
      .def_readonly("point_count", &d::SPmdScanSetup::pointCount, "Points of a scan.")
      .def_readonly("dc_gain", &d::SPmdScanSetup::dcGain, "DC gain.")
      .def_readonly("fixed2", &d::SPmdScanSetup::fixed2, "Bytes 27-28 (2).");
  // A single type stands for all the setup blocks, so check block first and then read the members
  // that go with it, such as scan when block is 4.
  py::class_<d::SPmdSetup>(m, "PmdSetup", "A setup block; only the members of its block are set.")
      .def_readonly("block", &d::SPmdSetup::block, "0, 1, 4, 6 or 7.")
      .def_readonly("wavelengths_nm", &d::SPmdSetup::wavelengthsNm, "Block 0: wavelengths.")
      .def_readonly("centers", &d::SPmdSetup::centers, "Block 1: centres.")
      .def_readonly("scan", &d::SPmdSetup::scan, "Block 4: PmdScanSetup.")
      .def_readonly("max_center", &d::SPmdSetup::maxCenter, "Block 6.")
      .def_readonly("range_count", &d::SPmdSetup::rangeCount, "Block 7.")
      .def_readonly("lower_span", &d::SPmdSetup::lowerSpan, "Block 7.")
      .def_readonly("upper_span", &d::SPmdSetup::upperSpan, "Block 7.");
  Decoder<d::SPmdSetup>(m, "decode_pmd_setup", &d::DecodePmdSetup,
                        "A setup block ('i' with 0, 1, 4, 6 or 7): (status, PmdSetup).");

  // ---- Attenuator, tunable sweep, PMD support ----
  py::class_<d::SFvaSettings>(m, "FvaSettings", "The attenuator's setting text.")
      .def_readonly("wavelength_nm", &d::SFvaSettings::wavelengthNm, "Wavelength in nm.")
      .def_readonly("attenuation_db", &d::SFvaSettings::attenuationDb, "Attenuation in dB.")
      .def_readonly("low_limit_db", &d::SFvaSettings::lowLimitDb, "Low limit in dB.")
      .def_readonly("high_limit_db", &d::SFvaSettings::highLimitDb, "High limit in dB.");
  // Like the other decoders to double, it starts from 0.0, so a failed decode may give a number
  // that looks like a real setting. Only the status tells the two apart.
  Decoder<double>(m, "decode_fva_attenuation", &d::DecodeFvaAttenuation,
                  "An attenuation reply such as b'-010.500': (status, dB).");
  Decoder<double>(m, "decode_fva_wavelength", &d::DecodeFvaWavelength,
                  "A wavelength reply (8 bytes): (status, nm).");
  Decoder<d::SFvaSettings>(m, "decode_fva_settings", &d::DecodeFvaSettings,
                           "The 33-byte setting text of command L: (status, FvaSettings).");
  Decoder<double>(m, "decode_tms_position", &d::DecodeTmsPosition,
                  "The 'L?' reply such as b'1550.123': (status, float).");
  Decoder<double>(m, "decode_supp_position", &d::DecodeSuppPosition,
                  "A 'd' position text such as b'+045.0': (status, float).");
  Decoder<double>(m, "decode_supp_a_text", &d::DecodeSuppAText,
                  "The 'a' text such as b'12.5': (status, float).");
  // The array of six becomes a Python list of floats. Widening from float to double shows the
  // rounding of the shorter type: a stored 0.1 appears as about 0.100000001.
  Decoder<std::array<float, 6>>(m, "decode_supp_calibration", &d::DecodeSuppCalibration,
                                "The 'i' reply with selector 4: (status, six floats).");
}

}  // namespace vexa6::python
