/*
 * Tests the id file parser in three ways: on small texts passed straight to parse(), on lines
 * whose names hold comment characters, and on the databases installed on the machine. The first
 * two need no file, because parse() is given its lines. The last one compares the parser with a
 * second, simpler reading of the same files and then with the output of lspci, and it skips what
 * is not installed. A log capture created before parsing lets the tests check which lines were
 * reported.
 */
#include "legacy/util/pciids_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "common/logging/logger.hpp"
#include "common/system/text_file.hpp"
#include "common/testing/log_capture.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::LogCapture;
using testing::outside_program;
using testing::raised_text;

TEST(PciidsFile, ReadsVendorsDevicesAndSubsystems) {
  // The lines are passed in, so the path just serves the error messages.
  PciidsFile file(std::string("/nonexistent/pci.ids"));
  LogCapture log("kelm.general");
  file.parse(split_lines(
      "# comment\n"
      "\t0001  device before any vendor\n"
      "8086  Intel Corporation  \n"
      "\t1234  Network Connection\n"
      "\t\t8086 0001  Server Adapter\n"
      "\t\t1028 00aB  OEM Adapter\n"
      "12G4  Bad vendor id\n"
      "\t1111  under the bad vendor\n"
      "1af4  Red Hat, Inc.\n"
      "\t1045  Virtio memory balloon\n"
      "C 02  Network controller\n"
      "\t00  Ethernet controller\n"
      "ffff  after the classes\n"));
  EXPECT_EQ(file.getVendor("8086"), "Intel Corporation");
  EXPECT_EQ(file.getDevice("8086", "1234"), "Network Connection");
  // The file has "00aB" and the lookup "00ab"; both become "00AB" before they are compared.
  EXPECT_EQ(file.getSubDevice("8086", "1234", "1028", "00ab"), "OEM Adapter");
  // 1028 and 0001 each occur in a subsystem line, but not together, so the pair must not match.
  EXPECT_EQ(file.getSubDevice("8086", "1234", "1028", "0001"), std::nullopt);
  EXPECT_EQ(file.getDevice("1af4", "1045"), "Virtio memory balloon");
  EXPECT_EQ(file.getDevice("1af4", "1111"), std::nullopt);
  // Listed after the "C " line, where reading ends, though it looks like a vendor.
  EXPECT_EQ(file.getVendor("FFFF"), std::nullopt);
  EXPECT_TRUE(log.contains(logging::ERROR, "Parse error in file '/nonexistent/pci.ids': \t0001  device before any vendor"));
  EXPECT_TRUE(log.contains(logging::ERROR, "Bad hardware vendor id '12G4'"));
  EXPECT_TRUE(log.contains(logging::ERROR, "Parse error in file '/nonexistent/pci.ids': \t1111  under the bad vendor"));
  EXPECT_EQ(raised_text([&] { file.getVendor("80861"); }), "Bad hardware vendor id '80861'");
}

// Only a line that begins with "#" (after blanks) is a comment: "#" and ";" elsewhere are part of
// the names, as in Debian's databases ("SB200 OHCI USB Controller #1").
TEST(PciidsFile, CommentsAreWholeLinesOnly) {
  struct Case {
    const char* line;
    const char* name;
  };
  const Case cases[] = {
      {"\t4387  SB200 OHCI USB Controller #1", "SB200 OHCI USB Controller #1"},
      {"\t0001  Controller; rev. 2", "Controller; rev. 2"},
      {"\t0002  Port #2; #3  ", "Port #2; #3"},
      {"\t0003  \"quoted\" # text", "\"quoted\" # text"},
      {"\t0004  A#B", "A#B"},
  };
  for (const Case& entry : cases) {
    PciidsFile file(std::string("/nonexistent/pci.ids"));
    LogCapture log("kelm.general");
    file.parse(split_lines(std::string("# comment line\n1002  Vendor #1; Inc.\n") + entry.line +
                           "\n\t# indented comment line\n  # blank-indented comment line\n"));
    // Skips the tab and takes the four id digits, "4387" in the first row.
    const std::string id = std::string(entry.line).substr(1, 4);
    EXPECT_EQ(file.getVendor("1002"), "Vendor #1; Inc.");
    EXPECT_EQ(file.getDevice("1002", id), entry.name) << entry.line;
    EXPECT_TRUE(log.at_least(logging::ERROR).empty()) << entry.line;
  }
}

// Debian's databases are read whole, and every device this machine's bus lists gets the name
// lspci prints for it.
TEST(PciidsFile, NamesDevicesAsLspciDoes) {
  const std::string pci_ids = "/usr/share/misc/pci.ids";
  const std::string usb_ids = "/usr/share/misc/usb.ids";
  if (!std::filesystem::exists(pci_ids) || !std::filesystem::exists(usb_ids)) {
    GTEST_SKIP() << "pci.ids or usb.ids is not installed (packages pci.ids, usb.ids)";
  }
  LogCapture log("kelm.general");
  PciidsFile pci(pci_ids);
  UsbidsFile usb(usb_ids);
  EXPECT_EQ(pci.getVendor("8086"), "Intel Corporation");
  EXPECT_EQ(usb.getVendor("1d6b"), "Linux Foundation");
  EXPECT_EQ(usb.getDevice("1d6b", "0002"), "2.0 root hub");
  // front() runs only when the check fails, so it is not called on an empty list.
  EXPECT_TRUE(log.at_least(logging::ERROR).empty()) << log.at_least(logging::ERROR).front().message;

  // Every vendor and device name of the databases that holds "#" or ";" is read whole.
  for (auto [path, file] : {std::pair<std::string, PciidsFile*>{pci_ids, &pci}, {usb_ids, &usb}}) {
    std::size_t names = 0;
    std::size_t whole = 0;
    std::string vendor;
    // The file is split again by fixed positions, four id characters and then the name, to have an
    // expected value that does not come from the parser.
    for (const std::string& raw : split_lines(system::read_text_file(path))) {
      const std::string_view line = rstrip_text(raw);
      if (line.starts_with("C ")) break;
      // The test for an empty line must go first, as front() needs a character.
      if (line.empty() || line.front() == '#' || line.starts_with("\t\t")) continue;
      const bool device = line.front() == '\t';
      const std::string_view entry = device ? line.substr(1) : line;
      const std::string id(entry.substr(0, 4));
      const std::string name(strip_text(entry.substr(4)));
      // Device lines that follow are looked up under this vendor, even when its own name holds
      // neither character and is not counted.
      if (!device) vendor = id;
      if (name.find_first_of("#;") == std::string::npos) continue;
      ++names;
      if ((device ? file->getDevice(vendor, id) : file->getVendor(id)) == name) ++whole;
    }
    EXPECT_EQ(whole, names) << path;
    std::cout << path << ": " << whole << " of " << names << " names with \"#\" or \";\" read whole\n";
  }

  const auto lspci = outside_program("lspci");
  // Leaves the test at this point, after the database checks have run.
  if (!lspci) GTEST_SKIP() << "lspci is not installed (package pciutils)";
  const auto output = system::execute({*lspci, "-vmmnn"}, system::AllowedExitCodes::any()).standard_output;
  // "Vendor:\t<name> [<id>]", then "Device:\t<name> [<id>]"; an unknown name is shown as "Device".
  const auto split_field = [](std::string_view value) {
    // The last bracket is the id, since names can hold brackets too: "Host [X] [1a2b]" gives "Host
    // [X]" and "1a2b".
    const std::size_t open = value.rfind(" [");
    return std::pair<std::string, std::string>(value.substr(0, open), value.substr(open + 2, 4));
  };
  std::string vendor_id;
  std::size_t compared = 0;
  for (const std::string& raw : split_lines(output)) {
    const std::string_view line = rstrip_text(raw);
    // Subsystem fields begin with "SVendor:" and "SDevice:" and so match neither prefix.
    if (line.starts_with("Vendor:\t")) {
      const auto [name, id] = split_field(line.substr(8));
      vendor_id = id;
      // An id missing from the database has to match the placeholder text that is expected from
      // lspci in its place.
      EXPECT_EQ(pci.getVendor(id).value_or("Unknown vendor " + id), name);
      ++compared;
    } else if (line.starts_with("Device:\t") && !vendor_id.empty()) {
      const auto [name, id] = split_field(line.substr(8));
      EXPECT_EQ(pci.getDevice(vendor_id, id).value_or("Device"), name) << vendor_id << ":" << id;
      ++compared;
    }
  }
  std::cout << "compared " << compared << " names with lspci\n";
}

}  // namespace
}  // namespace kelm::legacy::util
