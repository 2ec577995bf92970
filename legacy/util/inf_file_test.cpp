/*
 * Checks how InfFile turns INF text into devices, a class and source disk names, and which
 * problems it logs on the way. The first test reads a stored driver file through the getters and
 * compares the messages as well. The second hands lines straight to parse, so the path it names
 * only supplies the directory of the expected devices.
 */
#include "legacy/util/inf_file.hpp"

#include <gtest/gtest.h>

#include "common/logging/logger.hpp"
#include "common/testing/log_capture.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using kelm::testing::LogCapture;
using testing::testdata;

TEST(InfFile, ReadsDeviceIdsOfTheModelSectionsAndSourceDisks) {
  const std::string path = testdata("driver.inf").string();
  const std::string dir = testdata("").parent_path().string();
  InfFile file(path);
  // The capture must exist before the first getter runs, because the messages checked below are
  // logged after the constructor has returned.
  LogCapture log("kelm.general");
  EXPECT_EQ(file.getDevices(), (std::vector<InfDevice>{{dir, "Net", "8086", "1234", "PCI"},
                                                       {dir, "Net", "10EC", "0662", "HDAUDIO"},
                                                       {dir, "Net", "0BDA", "8153", "USB"},
                                                       {dir, "Net", "INT33A0", "0001", "ACPI"}}));
  EXPECT_EQ(file.getSourceDisksNames(), (std::vector<std::string>{"Driver disk 1", "\"Second disk\""}));
  EXPECT_TRUE(log.contains(logging::WARNING, "Skipping bad line 'Badline = Install = x, PCI\\VEN_8086&DEV_9999' in file " + path));
  EXPECT_TRUE(log.contains(logging::ERROR, "Parse error in inf file '" + path +
                                               "' line '%Bad% = Install, PCI\\VEN_123&DEV_4567': Bad hardware vendor id '123'"));

  struct Case {
    const char* vendor;
    const char* device;
    types::Value type;
    bool known;
  };
  // Ids and types match without regard to case: "0bda" finds the recorded "0BDA", and "pci" finds
  // "PCI". A type narrows the search, so 8086/1234 is unknown as "USB". The three-digit "808"
  // gives false and also logs the error checked after the loop.
  const Case cases[] = {
      {"8086", "1234", {}, true},   {"8086", "1234", "pci", true},  {"8086", "1234", "USB", false},
      {"0bda", "8153", "USB", true}, {"8086", "7777", {}, false},    {"1111", "2222", {}, false},
      {"808", "1234", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(file.isDeviceKnown(c.vendor, c.device, c.type), c.known) << c.vendor << c.device;
  EXPECT_TRUE(log.contains(logging::ERROR, "Bad hardware vendor id '808'"));
}

TEST(InfFile, ResolvesTheClassAndDecoratedModelSections) {
  InfFile file(std::string("/drivers/x/oem.inf"));
  // [Strings] defines only "missing2", so the class stays as the unresolved "%missing%", in lower
  // case. The manufacturer line says "Intel.NTx86" while the section is "[intel.ntx86]", so
  // section names have to match without case.
  file.parse(split_lines("[Version]\nClass = %Missing%\n[Manufacturer]\nVendor = Intel.NTx86\n"
                         "[intel.ntx86]\nx = y, PCI\\VEN_8086&DEV_0001\n"
                         "[Strings]\nmissing2 = x\n"));
  EXPECT_EQ(file.getDevices(), (std::vector<InfDevice>{{"/drivers/x", "%missing%", "8086", "0001", "PCI"}}));
  // The second parse on the same object has no [Version] section. Element 0 would still show
  // "%missing%" if the new devices were appended to the old ones.
  file.parse(split_lines("[Manufacturer]\nVendor = Models\n[Models]\nx = y, PCI\\VEN_8086&DEV_0001\n"));
  EXPECT_EQ(file.getDevices().at(0).class_, "???");
}

}  // namespace
}  // namespace kelm::legacy::util
