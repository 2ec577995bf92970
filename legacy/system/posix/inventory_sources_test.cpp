/*
 * Feeds recorded and hand-written program output to the parser of each source, then runs the whole
 * gathering against stubbed programs. The parsers take lines or text directly; the sound codecs
 * are also read from files below a stub root. The tests on InventorySourcesRunTest start from the
 * same recorded outputs and change exit codes or output to see which failures end the call and
 * which are only logged. The counts expected there and in the parser tests come from the same
 * fixture files, so a change to one fixture affects both.
 */
#include "legacy/system/posix/inventory_sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/system/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/stub_system.hpp"
#include "legacy/system/posix/inventory_test_util.hpp"
#include "legacy/system/select/select.hpp"

namespace kelm::legacy::system::posix {
namespace {

using system::testing::fixture_lines;
using types::List;
using types::Map;
using types::Value;

// The recorded document: node ids and classes in document order, children nested.
TEST(InventorySources, LshwDocument) {
  pugi::xml_document document;
  parse_lshw_output(fixture_lines("lshw.xml"), document);
  // pugixml hands back a null node for a missing element, and a null node reads as an empty
  // string, so a wrong structure shows up as a failed comparison and not as a crash.
  const pugi::xml_node root = document.child("node");
  EXPECT_STREQ(root.attribute("id").value(), "vm");
  EXPECT_STREQ(root.attribute("class").value(), "system");
  // child() takes the first match among direct children, so core has to be the first node below
  // the root.
  const pugi::xml_node core = root.child("node");
  EXPECT_STREQ(core.attribute("id").value(), "core");
  EXPECT_STREQ(core.child("description").child_value(), "Motherboard");
  const pugi::xml_node cpu = core.find_child_by_attribute("node", "id", "cpu");
  EXPECT_STREQ(cpu.attribute("class").value(), "processor");
  EXPECT_STREQ(cpu.child("product").child_value(), "AMD EPYC");
  EXPECT_STREQ(
      cpu.child("configuration").find_child_by_attribute("setting", "id", "microcode").attribute("value").value(),
      "16777317");
}

// Each replaced character becomes one dot however many bytes it has in UTF-8: U+00BD is the two
// bytes C2 BD, yet the first product reads "A.B". U+00E9 in the last row shares its lead byte C3
// with two replaced characters and must stay, so the replacement has to work on characters and not
// on bytes.
TEST(InventorySources, LshwCharactersThatNoReaderTakesBecomeDots) {
  // The first literal is split before B because a hexadecimal escape takes in all hex digits that
  // follow it, so "\xbdB" would be a single escape.
  const struct {
    std::vector<std::string> lines;
    const char* product;
  } cases[] = {
      {{"<node id='a'>", "<product>A\xc2\xbd" "B</product>", "</node>"}, "A.B"},
      {{"<node id='a'><product>\x01x\x08</product></node>"}, ".x."},
      {{"<node id='a'><product>\xc2\xbf\xc3\x9d\xc3\xaf\xc3\xa9</product></node>"}, "...\xc3\xa9"},
  };
  for (const auto& c : cases) {
    pugi::xml_document document;
    parse_lshw_output(c.lines, document);
    EXPECT_STREQ(document.child("node").child("product").child_value(), c.product);
  }
  // Both elements are left open, which no replacement of characters can mend, so the XML error has
  // to surface as an exception.
  pugi::xml_document document;
  EXPECT_THROW(parse_lshw_output({"<node id='a'>", "<product>"}, document), kelm::system::SystemError);
}

TEST(InventorySources, LspciRecords) {
  const PciTable recorded = parse_lspci_output(fixture_lines("lspci.txt"));
  EXPECT_EQ(recorded.size(), 6U);
  // A device without a subsystem line or a revision still has all five keys, with empty texts for
  // what is missing.
  EXPECT_EQ(recorded.at("00:00.0"), (Map{{"vendorId", "8086"}, {"deviceId", "0D57"}, {"subsystemVendorId", ""},
                                        {"subsystemDeviceId", ""}, {"revision", ""}}));
  EXPECT_EQ(recorded.at("00:03.0"), (Map{{"vendorId", "1AF4"}, {"deviceId", "1041"}, {"subsystemVendorId", "1AF4"},
                                        {"subsystemDeviceId", "1041"}, {"revision", "01"}}));

  // The first line is a subsystem before any device and must neither fail the parse nor attach to
  // a later device. Ids come out in upper case, 17aa as 17AA, while the bus id stays as printed,
  // including a leading "0000:" and the lower-case 3a.
  const PciTable written = parse_lspci_output({"\tSubsystem: 1111:2222", "00:02.0 0300: 8086:0166 (rev 09)",
                                               "\tSubsystem: 17aa:21fa", "", "0000:3a:00.0 0108: 144d:a808"});
  EXPECT_EQ(written.at("00:02.0"), (Map{{"vendorId", "8086"}, {"deviceId", "0166"}, {"subsystemVendorId", "17AA"},
                                       {"subsystemDeviceId", "21FA"}, {"revision", "09"}}));
  EXPECT_EQ(written.at("0000:3a:00.0").at("deviceId"), Value("A808"));
  // 80861 has five digits; the id is refused, not cut to its first four.
  EXPECT_THROW(parse_lspci_output({"00:02.0 0300: 80861:0166"}), exceptions::ValueError);
}

TEST(InventorySources, CodecFiles) {
  kelm::testing::StubSystem stubs({});
  stubs.system_file("/proc/asound/card0/codec#0",
                    "Codec: Realtek ALC257\nAddress: 0\nAFG Function Id: 0x1 (unsol 1)\nVendor Id: 0x10ec0257\n"
                    "Subsystem Id: 0x17aa2258\nRevision Id: 0x100001\nNo Modem Function Group found\n");
  stubs.system_file("/proc/asound/card0/codec#2", "Codec: Intel Kabylake HDMI\nVendor Id: 0x8086280b\n");
  // Neither this file nor "cards" below has the name of a codec file, so their text must not turn
  // up as entries.
  stubs.system_file("/proc/asound/card0/codecs", "not a codec\n");
  stubs.system_file("/proc/asound/card1/codec#0", "Codec: USB\n");
  stubs.system_file("/proc/asound/cards", "0 [PCH]\n");
  const Map codecs = read_sound_codecs(stubs.root() + "/proc/asound");
  // The eight digits of an id split in the middle: 0x10ec0257 gives vendor 10EC and device 0257.
  // The revision loses only its 0x prefix. Lines that a codec file lacks leave their keys out,
  // unlike a PCI record, which has empty texts for them.
  EXPECT_EQ(codecs,
            (Map{{"card0codec#0", Map{{"codec", "Realtek ALC257"},
                                      {"address", "0"},
                                      {"vendorId", "10EC"},
                                      {"deviceId", "0257"},
                                      {"subsystemVendorId", "17AA"},
                                      {"subsystemDeviceId", "2258"},
                                      {"revision", "100001"}}},
                 {"card0codec#2", Map{{"codec", "Intel Kabylake HDMI"}, {"vendorId", "8086"}, {"deviceId", "280B"}}},
                 {"card1codec#0", Map{{"codec", "USB"}}}}));
  EXPECT_EQ(read_sound_codecs(stubs.root() + "/proc/none"), Map{});
  EXPECT_THROW(parse_codec_file("Vendor Id: 0xzz"), exceptions::ValueError);
}

TEST(InventorySources, LsusbRecords) {
  kelm::testing::LogCapture log;
  const Map usb = parse_lsusb_output(fixture_lines("lsusb.txt"));
  ASSERT_EQ(usb.size(), 3U);
  // The key joins the bus and device numbers as printed, leading zeros included.
  const Map& hub = usb.at("001:001").as_map();
  EXPECT_EQ(hub.at("device").as_map().at("idVendor"), (Value(List{"0x1d6b Linux Foundation"})));
  EXPECT_EQ(hub.at("device").as_map().at("iProduct"), (Value(List{"2 xHCI Host Controller"})));
  // A value continued on more deeply indented lines is one more item of its key.
  EXPECT_EQ(hub.at("configuration").as_map().at("bmAttributes"),
            (Value(List{"0xe0", "Self Powered", "Remote Wakeup"})));
  EXPECT_EQ(hub.at("interface").as_map().at("bInterfaceClass"), (Value(List{"9 Hub"})));
  // Endpoints can repeat within a device, so this section is a list of maps; the receiver below
  // has two.
  EXPECT_EQ(hub.at("endpoint").as_list().size(), 1U);
  EXPECT_EQ(hub.at("endpoint").as_list()[0].as_map().at("bEndpointAddress"), (Value(List{"0x81  EP 1 IN"})));
  EXPECT_EQ(hub.at("hub").as_map().at("nNbrPorts"), (Value(List{"12"})));
  EXPECT_EQ(hub.at("status"), (Value(List{"0x0001", "Self Powered"})));

  const Map& receiver = usb.at("001:003").as_map();
  EXPECT_EQ(receiver.at("hid device").as_map().at("bcdHID"), (Value(List{"1.11"})));
  EXPECT_EQ(receiver.at("endpoint").as_list().size(), 2U);
  EXPECT_EQ(receiver.at("endpoint").as_list()[1].as_map().at("wMaxPacketSize"), (Value(List{"0x0014  1x 20 bytes"})));
  // The section of another name is skipped and logged; the device after it is read.
  EXPECT_TRUE(log.contains(logging::ERROR, "Unknown descriptor 'Binary Object Store'"));
  const Map& adapter = usb.at("002:004").as_map();
  EXPECT_EQ(adapter.at("device").as_map().at("iSerial"), (Value(List{"6 000001"})));
  EXPECT_EQ(adapter.at("qualifier").as_map().at("bcdUSB"), (Value(List{"2.10"})));
  EXPECT_EQ(adapter.at("status"), (Value(List{"0x0000", "(Bus Powered)"})));
  EXPECT_EQ(adapter.at("status").as_list().size(), 2U);
}

TEST(InventorySources, LsusbLinesOutsideADescriptor) {
  kelm::testing::LogCapture log;
  // The first line has no device to belong to and is ignored. The bLength line follows a device
  // but no descriptor, so it is logged, and the Device Descriptor after it must still be read.
  const Map usb = parse_lsusb_output({"ignored before the first device", "Bus 003 Device 002: ID 1234:abcd Thing",
                                      "  bLength 18", "Device Descriptor:", "  idVendor 0x1234"});
  EXPECT_TRUE(log.contains(logging::ERROR, "No descriptor"));
  EXPECT_EQ(usb.at("003:002").as_map().at("device").as_map().at("idVendor"), (Value(List{"0x1234"})));
}

TEST(InventorySources, DmidecodeRecords) {
  kelm::testing::LogCapture log;
  const Map dmi = parse_dmidecode_output(fixture_lines("dmidecode.txt"));
  // Five type names, not five structures: Memory Device alone holds three.
  EXPECT_THAT(dmi.entries(), ::testing::SizeIs(5));
  const Map& bios = dmi.at("BIOS Information").as_list().at(0).as_map();
  EXPECT_EQ(bios.at("Vendor"), Value("LENOVO"));
  // Sizes become plain byte counts with factors of 1024, while the clock rate below uses factors
  // of 1000.
  EXPECT_EQ(bios.at("Runtime Size"), Value(128 * 1024));
  EXPECT_EQ(bios.at("ROM Size"), Value(16 * 1024 * 1024));
  // An option without a value followed by indented lines is the list of those lines.
  EXPECT_EQ(bios.at("Characteristics"),
            (Value(List{"PCI is supported", "PNP is supported", "BIOS is upgradeable"})));
  const Map& processor = dmi.at("Processor Information").as_list().at(0).as_map();
  // Starting from int64_t keeps the product from overflowing: 4200 * 1000 * 1000 is 4200000000,
  // above the 2147483647 that a 32-bit int can hold.
  EXPECT_EQ(processor.at("Max Speed"), Value(std::int64_t{4200} * 1000 * 1000));
  EXPECT_EQ(processor.at("Flags").as_list().size(), 2U);
  const List& memory = dmi.at("Memory Device").as_list();
  ASSERT_EQ(memory.size(), 3U);
  EXPECT_EQ(memory[0].as_map().at("Size"), Value(std::int64_t{8} * 1024 * 1024 * 1024));
  EXPECT_EQ(memory[1].as_map().at("Locator"), Value("ChannelB-DIMM0"));
  // A text that is no size stays as it is, so Size may hold an integer or a text and its readers
  // must expect both.
  EXPECT_EQ(memory[2].as_map().at("Size"), Value("No Module Installed"));
  // The end of the table ends the parse.
  EXPECT_EQ(dmi.find("Never Read"), nullptr);
  EXPECT_EQ(dmi.find("End Of Table"), nullptr);

  // A value that is continued after a non-empty one keeps it as the first item.
  const Map continued =
      parse_dmidecode_output({"Handle 0x0001", "OEM Strings", "\tString 1: first", "\t\tsecond", "\t\tthird"});
  // The indent decides: one tab starts an option and two tabs add to it, which turns the single
  // text "first" into a list of three.
  EXPECT_EQ(continued.at("OEM Strings").as_list()[0].as_map().at("String 1"),
            (Value(List{"first", "second", "third"})));
}

class InventorySourcesRunTest : public ::testing::Test {
 protected:
  InventorySourcesRunTest() {
    stubs_.output("lshw", system::testing::inventory_fixture("lshw.xml"));
    stubs_.output("lspci", system::testing::inventory_fixture("lspci.txt"));
    stubs_.output("lsusb", system::testing::inventory_fixture("lsusb.txt"));
    stubs_.output("dmidecode", system::testing::inventory_fixture("dmidecode.txt"));
  }
  // Declared before layer_, so the stubs exist when select_system runs and outlive the layer.
  kelm::testing::StubSystem stubs_{{"lshw", "lspci", "lsusb", "dmidecode"}, {"lshw", "lspci", "lsusb", "dmidecode"}};
  System layer_ = select_system("linux");
};

TEST_F(InventorySourcesRunTest, GathersEverySourceInOrder) {
  stubs_.system_file("/proc/asound/card0/codec#0", "Codec: Realtek ALC257\n");
  InventorySources sources;
  gather_inventory_sources(layer_, sources);
  // The codec files are read directly and leave no call. ElementsAre also fixes the order of the
  // four programs.
  EXPECT_THAT(stubs_.calls(), ::testing::ElementsAre("lshw [-xml]", "lspci [-vn]", "lsusb [-v]", "dmidecode"));
  EXPECT_STREQ(sources.lshw.child("node").attribute("id").value(), "vm");
  EXPECT_EQ(sources.pci.size(), 6U);
  EXPECT_EQ(sources.codecs.size(), 1U);
  EXPECT_EQ(sources.usb.size(), 3U);
  EXPECT_EQ(sources.dmi.size(), 5U);
}

TEST_F(InventorySourcesRunTest, FailuresOfTheSources) {
  // lsusb only ends its table; the others end the run.
  stubs_.exit_code("lsusb", 1);
  {
    kelm::testing::LogCapture log;
    InventorySources sources;
    gather_inventory_sources(layer_, sources);
    // The stub still has the recorded lsusb output, but after a failing exit code none of it
    // reaches the table.
    EXPECT_EQ(sources.usb, Map{});
    EXPECT_FALSE(log.at_least(logging::ERROR).empty());
  }
  // lsusb still exits with 1 during this loop; the block above shows that this alone does not
  // throw, so each exception comes from the program under test.
  for (const char* program : {"lshw", "lspci", "dmidecode"}) {
    SCOPED_TRACE(program);
    stubs_.exit_code(program, 2);
    InventorySources sources;
    EXPECT_THROW(gather_inventory_sources(layer_, sources), std::exception);
    // Restored so that the next round fails through its own program alone.
    stubs_.exit_code(program, 0);
  }
  // lshw exits with 0 again here, so the exception comes from parsing the cut-off document and not
  // from running the program.
  stubs_.output("lshw", "<node");
  InventorySources sources;
  EXPECT_THROW(gather_inventory_sources(layer_, sources), kelm::system::SystemError);
}

}  // namespace
}  // namespace kelm::legacy::system::posix
