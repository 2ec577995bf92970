#pragma once
// The sources of the Linux hardware inventory: the outputs of `lshw -xml`, `lspci -vn`, `lsusb -v`
// and `dmidecode`, and the sound codec files below "/proc/asound", each turned into the structure
// that the hardware-audit configuration's paths address. Nothing here depends on the
// configuration. The readers take outside text and never fail on it, except where a malformed
// part must end the inventory (a broken lshw document, an lspci id that is no id).

#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/types/value.hpp"
#include "legacy/system/layer.hpp"

namespace kelm::legacy::system::posix {

// PCI bus id (as lspci prints it, "00:02.0") to {vendorId, deviceId, subsystemVendorId,
// subsystemDeviceId, revision}; ids are four upper-case hexadecimal digits or empty.
using PciTable = std::map<std::string, types::Map>;

struct InventorySources {
  pugi::xml_document lshw;
  PciTable pci;
  // "<card><codec>" ("card0codec#0") to the codec's values, in listing order.
  types::Map codecs;
  // "<bus>:<device>" to the device's sections: "device", "configuration", "interface",
  // "hid device", "hub", "qualifier" (key to list of texts), "endpoint" (a list of such maps)
  // and "status" (a map, or the list of status lines once read).
  types::Map usb;
  // DMI type name to its structures, each option name to a value (`removeUnit` of its text) or a
  // list of values for an option continued on further lines.
  types::Map dmi;
};

// The lshw document of `lines`: joined by line feeds, the characters U+0000 to U+0008, U+00BD,
// U+00BF, U+00DD and U+00EF replaced by ".". SystemError "Failed to parse lshw output: <reason>"
// for a text that is no XML document.
void parse_lshw_output(const std::vector<std::string>& lines, pugi::xml_document& document);

// The device and subsystem lines of `lspci -vn`. An id that is not four hexadecimal digits raises
// exceptions::ValueError.
PciTable parse_lspci_output(const std::vector<std::string>& lines);

// The values of one codec file's text: codec, address, vendorId, deviceId, subsystemVendorId,
// subsystemDeviceId, revision, those present. Bad ids raise exceptions::ValueError.
types::Map parse_codec_file(const std::string& text);

// The codec files "card<digit>/codec#<digit>" below `asound_dir`, in name order; an empty map
// when the directory does not exist.
types::Map read_sound_codecs(const std::string& asound_dir);

// The devices of `lsusb -v`. Never fails: a line that cannot be handled is logged and ends the
// parse, keeping what was read.
types::Map parse_lsusb_output(const std::vector<std::string>& lines);

// The structures of `dmidecode`; a line that cannot be handled is logged and skipped.
types::Map parse_dmidecode_output(const std::vector<std::string>& lines);

// Runs the programs (lshw, lspci, the codec files, lsusb, dmidecode, in that order) and reads
// their outputs. A failure of lshw, lspci or dmidecode, a broken lshw document and a bad PCI or
// codec id fail the call; a failure of lsusb is logged and keeps the devices read so far.
void gather_inventory_sources(const System& self, InventorySources& sources);

}  // namespace kelm::legacy::system::posix
