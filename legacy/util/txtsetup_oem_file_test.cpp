/*
 * Checks the txtsetup.oem parser, its device lookups and its writer against a shared sample file,
 * inline texts and files in temporary directories. Inline texts go straight into parse(), so the
 * path given to the object then serves for messages and need not exist. The other objects are
 * mostly not parsed by hand, as the first lookup reads the file. Round trips write with generate()
 * and read the result through a second object, so records still held by the first cannot hide a
 * loss.
 */
#include "legacy/util/txtsetup_oem_file.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::LogCapture;
using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using testing::outside_program;
using testing::raised_text;
using testing::testdata;

// Expects bare line feeds: "a\nb" becomes "a\r\nb", while text that has CR LF already would get a
// second carriage return.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(TxtSetupOemFile, AnswersForDevicesByVendorDeviceAndArchitecture) {
  const std::string path = testdata("txtsetup.oem").string();
  TxtSetupOemFile file(path);
  // An assertion that ends the test, since the indexes used below would run past a shorter list.
  ASSERT_EQ(file.getDevices().size(), 4u);
  // The two empty fields are device and extra: this entry names vendor 8086 alone and so covers
  // its devices in general.
  EXPECT_EQ(file.getDevices()[1], (TxtSetupDevice{"8086", std::nullopt, std::nullopt, "PCI", "iaStor", "scsi", "iaStor_x86"}));
  // The rest of the hardware id keeps its leading "&".
  EXPECT_EQ(file.getDevices()[0].extra, "&CC_0106");
  EXPECT_EQ(file.serviceNames(), (std::vector<std::string>{"iaStor", "iaStorA"}));
  EXPECT_EQ(file.driverDisks()[0], (TxtSetupDisk{"d1", "Řadič Intel Rapid Storage", "iaStor.sys", "x86"}));
  // The key name is a text of two quote characters, not an empty string: the quotes are part of
  // the record.
  EXPECT_EQ(file.configs()[0], (TxtSetupConfig{"\"\"", "Tag", "REG_DWORD", "1b", "iaStor"}));

  // A device listed without device id stands for every device of its vendor.
  EXPECT_TRUE(file.isDeviceKnown("8086", "ffff"));
  EXPECT_TRUE(file.isDeviceKnown("1234", "5678", "PCI"));
  EXPECT_FALSE(file.isDeviceKnown("1234", "0000"));
  // Same ids as the match above, but the entry's type is PCI, so the type alone rules it out.
  EXPECT_FALSE(file.isDeviceKnown("1234", "5678", "USB"));
  // A malformed id raises instead of counting as an unknown device.
  EXPECT_EQ(raised_text([&] { file.isDeviceKnown("123", "5678"); }), "Bad hardware vendor id '123'");

  EXPECT_EQ(file.getDevice("8086", "2922").componentId, "iaStor_x86");
  // Asking for arm64 does not rule out the "_x86" component, whereas asking for x64 below does.
  EXPECT_EQ(file.getDevice("8086", "2922", {}, "arm64").componentId, "iaStor_x86");
  {
    // The capture lives in a block of its own, so the record looked for comes from this one
    // lookup.
    LogCapture log("kelm.general");
    EXPECT_EQ(file.getDevice("8086", "2922", {}, "x64").componentId, "iaStor_x64");
    EXPECT_TRUE(log.contains(logging::DEBUG,
                             "Skipping device with component id 'iaStor_x86' which does not seem to match architecture 'x64'"));
  }
  // isDeviceKnown() accepted these ids above. It takes no architecture, so a known device can
  // still have no component that suits the default "x86".
  EXPECT_EQ(raised_text([&] { file.getDevice("1234", "5678"); }),
            "Device '1234:5678' not found in txtsetup.oem file '" + path + "'");

  // Each path joins the driver directory of the file's disk, here "x86", with the file name.
  EXPECT_EQ(file.getFilesForDevice("8086", "2922"),
            (std::vector<std::string>{"x86/iaStor.sys", "x86/iaStor.inf", "x86/helper.dll", "x86/iaStor.cat"}));
  // Compared with the unfiltered list above, helper.dll and iaStor.cat drop out.
  EXPECT_EQ(file.getFilesForDevice("8086", "2922", {}, {"Driver", "INF"}),
            (std::vector<std::string>{"x86/iaStor.sys", "x86/iaStor.inf"}));
  // A file whose disk cannot be resolved makes the whole call raise; the caller gets no shortened
  // list. Only the start of the message is compared, as it goes on to print the record.
  EXPECT_TRUE(raised_text([&] { file.getFilesForDevice("8086", "2922", {}, {}, "x64"); })
                  .starts_with("Driver disk for file {'fileType': 'inf', 'diskName': 'd3'"));
  EXPECT_EQ(file.getComponentOptionsForDevice("8086", "2922").description, "Intel Controller (x86)");
}

TEST(TxtSetupOemFile, FallsBackToOptionsOfAnotherCaseAndAppliesWorkarounds) {
  TxtSetupOemFile file(std::string("/nonexistent/txtsetup.oem"));
  // The option stands under "SCSI" with id "Drv", while the file and device sections say
  // "scsi.drv", so the lookups below succeed only if case is ignored. The text also holds a
  // comment line, a trailing comment and backslashes before the tag and directory.
  file.parse(split_lines("; comment\n[Disks]\nd1 = \"Disk\", \\tag, \\dir\n[SCSI]\nDrv = \"Driver\"\n"
                         "[Files.scsi.drv]\ndriver = d1, a.sys\ndll = d1, b.dll\n"
                         "[HardwareIds.scsi.drv]\nid = \"PCI\\VEN_1000&DEV_0001\", \"drv\" ; trailing comment\n"));
  EXPECT_EQ(file.getComponentOptionsForDevice("1000", "0001").description, "Driver");
  {
    LogCapture log("kelm.general");
    // The text has no [Defaults] section, so the first option becomes the default; of the two
    // files, the "dll" one goes.
    file.applyWorkarounds();
    EXPECT_TRUE(log.contains(logging::INFO, "No default component ids found, using 'Drv' as default component id"));
  }
  // The default takes the spelling of the option's own section and id, not that of "scsi.drv".
  EXPECT_EQ(file.defaultComponentIds(), (std::vector<TxtSetupDefault>{{"SCSI", "Drv"}}));
  EXPECT_EQ(file.files().size(), 1u);
  // The directory was given as "\dir"; its leading backslash does not reach the path.
  EXPECT_EQ(file.getFilesForDevice("1000", "0001"), (std::vector<std::string>{"dir/a.sys"}));
}

// Section names are compared ignoring case: a device or file whose component name or id differs
// from its component's section only in letter case is written back under it, once.
TEST(TxtSetupOemFile, KeepsComponentsOfAnotherLetterCaseOnWriting) {
  // components is a whole section text, while name and id are put into the headings of the file
  // and device sections.
  struct Case {
    const char* components;
    const char* name;
    const char* id;
  };
  // Either the component name, the id or both differ in case from the option's section. In the
  // last case two options differ from each other only in case, so a writer that matched loosely
  // would put the same records under both.
  const Case cases[] = {
      {"[scsi]\nDrv = \"Driver\"\n", "scsi", "Drv"},
      {"[scsi]\nDrv = \"Driver\"\n", "scsi", "DRV"},
      {"[SCSI]\nDrv = \"Driver\"\n", "scsi", "drv"},
      {"[Scsi]\ndrv = \"Driver\"\n", "SCSI", "Drv"},
      // An option of the exact id takes the device; the other-case one stays empty.
      {"[scsi]\nDRV = \"Other\"\nDrv = \"Driver\"\n", "scsi", "Drv"},
  };
  for (const Case& entry : cases) {
    // A new directory for each case, so none reads what an earlier one wrote.
    TempDir dir;
    write_file(dir / "txtsetup.oem",
               fmt::format("[Disks]\nd1 = \"Disk\", \\tag, \\dir\n{}"
                           "[Files.{}.{}]\ndriver = d1, a.sys\n"
                           "[HardwareIds.{}.{}]\nid = \"PCI\\VEN_1000&DEV_0001\", \"drv\"\n"
                           "id = \"PCI\\VEN_1000&DEV_0002\", \"drv\"\n",
                           entry.components, entry.name, entry.id, entry.name, entry.id));
    TxtSetupOemFile file(dir / "txtsetup.oem");
    ASSERT_EQ(file.getDevices().size(), 2u) << entry.components << entry.id;
    // Asks for the second id, to show that both lines of the section lead to the same component.
    EXPECT_EQ(file.getFilesForDevice("1000", "0002"), (std::vector<std::string>{"dir/a.sys"}));
    file.generate();

    TxtSetupOemFile reread(dir / "txtsetup.oem");
    // Two devices went in. Writing them under both options of the last case would give four, and
    // losing them for a case mismatch would give none and make the parse fail.
    EXPECT_EQ(reread.getDevices().size(), 2u) << entry.components << entry.id << "\n" << read_file(dir / "txtsetup.oem");
    EXPECT_EQ(reread.files().size(), 1u) << entry.components << entry.id;
    EXPECT_EQ(reread.getComponentOptionsForDevice("1000", "0001").description,
              file.getComponentOptionsForDevice("1000", "0001").description);
    EXPECT_EQ(reread.getFilesForDevice("1000", "0001"), (std::vector<std::string>{"dir/a.sys"}));
  }
}

TEST(TxtSetupOemFile, RefusesFilesWithoutDevicesDisksOrFields) {
  const std::string disks = "[Disks]\nd1 = \"Disk\", \\tag, \\dir\n";
  const std::string ids = "[HardwareIds.scsi.x]\nid = \"PCI\\VEN_1000&DEV_0001\", \"x\"\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // disks and ids together make an acceptable file, so the "scsi" line and the [Config.x] line are
  // what fail in their cases. "value = a, b, c" has three fields where a configuration record
  // needs four: key name, value name, type and value. In the last case the vendor id has five
  // digits, and it is the vendor that the message names, although the device id "1" is short too.
  const Case cases[] = {
      {disks, "No devices found in txtsetup file '/t.oem'"},
      {ids, "No driver disks found in txtsetup file '/t.oem'"},
      {disks + ids + "[Defaults]\nscsi\n", "Bad line 'scsi' in section 'Defaults' of txtsetup file '/t.oem'"},
      {"[Disks]\nd1 = \"Disk\", \\tag\n" + ids, "Bad line 'd1 = \"Disk\", \\tag' in section 'Disks' of txtsetup file '/t.oem'"},
      {disks + "[HardwareIds.scsi.x]\nid = \"PCI\\VEN_1000\"\n",
       "Bad line 'id = \"PCI\\VEN_1000\"' in section 'HardwareIds.scsi.x' of txtsetup file '/t.oem'"},
      {disks + ids + "[Config.x]\nvalue = a, b, c\n", "Bad line 'value = a, b, c' in section 'Config.x' of txtsetup file '/t.oem'"},
      {disks + "[HardwareIds.scsi.x]\nid = \"PCI\\VEN_10000&DEV_1\", \"x\"\n", "Bad hardware vendor id '10000'"},
  };
  for (const auto& c : cases) {
    TxtSetupOemFile file(std::string("/t.oem"));
    EXPECT_EQ(raised_text([&] { file.parse(split_lines(c.text)); }), c.error) << c.text;
    // A failed parse must not leave the object looking read, or lookups would answer from
    // incomplete records.
    EXPECT_FALSE(file.parsed());
  }
}

TEST(TxtSetupOemFile, RewritesTheFileInWindows1250WithCrLf) {
  TempDir dir;
  const std::string expected = read_file(testdata("txtsetup.oem"));
  // Works on a copy, because generate() replaces the file it was read from.
  write_file(dir / "txtsetup.oem", expected);
  TxtSetupOemFile file(dir / "txtsetup.oem");
  file.parse();
  file.generate();
  const std::string written = read_file(dir / "txtsetup.oem");
  // The sample is UTF-8 with bare line feeds, so it equals the output only after decoding and with
  // carriage returns added. Whole texts are compared, which also fixes the order of sections and
  // the spacing.
  EXPECT_EQ(decode_text(written, "windows-1250", "strict"), with_crlf(expected));
  // In Windows-1250 the two accented letters of "Řadič" are the single bytes D8 and E8. The
  // literal is split because "a" and "d" are hex digits and would otherwise be taken into the
  // first escape.
  EXPECT_NE(written.find("\xd8" "adi\xe8"), std::string::npos);

  // Read back from its code page, the file gives the same records.
  TxtSetupOemFile reread(dir / "txtsetup.oem");
  // D8 followed by "a" is not valid UTF-8, so this read takes the Windows-1250 path, while the
  // first one took the UTF-8 path.
  EXPECT_EQ(reread.getDevices(), file.getDevices());
  EXPECT_EQ(reread.driverDisks(), file.driverDisks());
  EXPECT_EQ(reread.files(), file.files());
  EXPECT_EQ(reread.componentOptions(), file.componentOptions());
  EXPECT_EQ(reread.configs(), file.configs());

  // A character the code page cannot hold leaves the file as it was.
  write_file(dir / "other.oem", "[Disks]\nd1 = \"Disk \u65e5\", \\tag, \\dir\n[HardwareIds.scsi.x]\nid = \"PCI\\VEN_1000\", \"x\"\n");
  TxtSetupOemFile other(dir / "other.oem");
  other.parse();
  // U+65E5 has no place in Windows-1250, so encoding must fail; the wording of the error is left
  // open.
  EXPECT_NE(raised_text([&] { other.generate(); }), "<no error>");
  EXPECT_EQ(read_file(dir / "other.oem").substr(0, 7), "[Disks]");

  // An independent converter confirms the bytes. It comes last because GTEST_SKIP leaves the test,
  // and by then the other checks have run.
  const auto iconv = outside_program("iconv");
  if (!iconv) GTEST_SKIP() << "iconv is not installed (package libc-bin)";
  EXPECT_EQ(system::execute({*iconv, "-f", "CP1250", "-t", "UTF-8", dir / "txtsetup.oem"}).standard_output,
            with_crlf(expected));
}

}  // namespace
}  // namespace kelm::legacy::util
