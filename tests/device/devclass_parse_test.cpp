// The DEFINE DEVCLASS and UPDATE DEVCLASS parameters: values, limits,
// repeated and unknown keywords, FORMAT before DEVTYPE, the device type's
// rules, and the directory values that would break a configuration line.
#include <unistd.h>

#include "tests/device/device_test_support.h"

namespace {

using pvrtest::Command;
using pvrtest::Items;

// Fixture for both parsers. As device_ takes the path of dir_, dir_ has to stay declared ahead of
// it.
class DevClassParse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok()) << messages_.compilerOutput();
    pvrtest::LayerUp();
    device_.ServeAttributesFor(DEVTYPE_FILE, "FILE");
  }
  // Runs after each test, before the members are destroyed, so the class UpdateCases defines is
  // dropped while the device type still exists.
  void TearDown() override { PvrDestroyDevClasses(); }

  outtest::OutputService messages_{pvrtest::LayerMessages()};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
};

// One command and its expected outcome, shared by the DEFINE and UPDATE tables. An index left at 0
// means that no attribute is checked.
struct Case {
  std::string parameters;  // after "DEFINE DEVCLASS C1"
  int rc;
  std::string message;     // a message number the output holds, or "" for none
  int index = 0;           // an attribute to check on success
  std::string value = "";  // its value as text (numbers in decimal)
};

// Brings an attribute to text so that one table column can hold every kind of value. Capacities
// need their own branch since they are 64-bit pairs; an attribute not listed here is read as an
// integer, so a new text attribute must be added to the cases.
std::string ValueOf(const Items& items, int index) {
  switch (index) {
    case PVR_ATTR_ESTCAPACITY:
    case PVR_ATTR_MAXCAPACITY:
      return std::to_string(items.CapacityOf(index));
    case PVR_ATTR_PREFIX:
    case PVR_ATTR_LIBRARY:
    case PVR_ATTR_DIRECTORY:
    case PVR_ATTR_DRIVELETTER:
    case PVR_ATTR_SERVERNAME:
      return items.TextOf(index);
    default:
      return std::to_string(items.IntOf(index));
  }
}

// The numbers tell the refusals apart: 8366 a bad value, 8362 a parameter the device type does not
// allow, 8363 a missing one it needs, 8361 no DEVTYPE, 8367 a repeated keyword, 2020 an unknown
// keyword, 2004 a keyword without a value. A short and a full spelling, MOUNTL and MOUNTLIMIT,
// count as the same keyword.
TEST_F(DevClassParse, DefineCases) {
  // DIRECTORY=. must be stored as the full path of the working directory, so the test needs that
  // path to compare with.
  char cwd[4097];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Limits come in pairs, the last good value and the first bad one: MOUNTLIMIT 256 and 257,
  // MOUNTWAIT 9999 and 10000, ESTCAPACITY 100K and 99K. 17179869183G is 2^64 - 2^30 bytes and
  // still fits; one G more is 2^64 and overflows. DRIVES is stored as 9999, outside the numeric
  // range, so it cannot be mistaken for a count. DEVT and LIBR are accepted short forms, LIB is
  // too short. FORMAT may precede DEVTYPE, though its names belong to the type.
  const std::vector<Case> cases = {
      {"DEVTYPE=TESTDEV LIBRARY=LIB1", 0, "", PVR_ATTR_DEVTYPE, "24"},
      {"devtype=testdev library=lib1", 0, "", PVR_ATTR_LIBRARY, "LIB1"},
      {"DEVT=TESTDEV LIBR=LIB1 MOUNTL=drives", 0, "", PVR_ATTR_MOUNTLIMIT, "9999"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MOUNTLIMIT=256", 0, "", PVR_ATTR_MOUNTLIMIT, "256"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MOUNTLIMIT=257", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MOUNTLIMIT=DRIVE", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 ESTCAPACITY=100K", 0, "", PVR_ATTR_ESTCAPACITY, "102400"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 ESTCAPACITY=3g", 0, "", PVR_ATTR_ESTCAPACITY, "3221225472"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 ESTCAPACITY=17179869183G", 0, "", PVR_ATTR_ESTCAPACITY,
       "18446744072635809792"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 ESTCAPACITY=17179869184G", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 ESTCAPACITY=99999999999999999999999K", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 ESTCAPACITY=99K", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 ESTCAPACITY=1048576", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 ESTCAPACITY=1T", 12, "8366"},
      {"FORMAT=TD2 DEVTYPE=TESTDEV LIBRARY=LIB1", 0, "", PVR_ATTR_FORMAT, "2"},
      {"DEVTYPE=TESTDEV FORMAT=drive LIBRARY=LIB1", 0, "", PVR_ATTR_FORMAT, "0"},
      {"FORMAT=TD9 DEVTYPE=TESTDEV LIBRARY=LIB1", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MOUNTWAIT=9999", 0, "", PVR_ATTR_MOUNTWAIT, "9999"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MOUNTWAIT=10000", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MOUNTRETENTION=-1", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 RETRYINTERVAL=0", 12, "8366"},
      // RETRYPERIOD 0 is a good value; the test type does not allow it.
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 RETRYPERIOD=0", 12, "8362"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 PREFIX=BACKUP.X", 0, "", PVR_ATTR_PREFIX, "BACKUP.X"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 PREFIX=ABCDEFGHI", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MAXCAPACITY=1M", 12, "8362"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 TWOSIDED=Y", 12, "8362"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 TWOSIDED=MAYBE", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=\"\"", 12, "8366"},
      {"DEVTYPE=FILE LIBRARY=\"\"", 0, "", PVR_ATTR_LIBRARY, ""},
      {"DEVTYPE=TESTDEV LIBRARY=ABCDEFGHIJKLMNOPQRSTUVWXYZ12345", 12, "8366"},
      {"DEVTYPE=FILE DIRECTORY=/", 0, "", PVR_ATTR_DIRECTORY, "/"},
      {"DEVTYPE=FILE DIRECTORY=.", 0, "", PVR_ATTR_DIRECTORY, cwd},
      {"DEVTYPE=FILE DIRECTORY=/no/such/directory/here", 12, "8366"},
      {"DEVTYPE=FILE DIRECTORY=\"/tmp/a\"\"b\"", 12, "8366"},
      {"DEVTYPE=FILE DIRECTORY=\"/tmp/a\tb\"", 12, "8366"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MOUNTWAIT", 12, "2004"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 COLOUR=RED", 12, "2020"},
      {"DEVTYPE=TESTDEV LIB=LIB1", 12, "2020"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 DEVTYPE=TESTDEV", 12, "8367"},
      {"DEVTYPE=TESTDEV LIBRARY=LIB1 MOUNTL=1 MOUNTLIMIT=2", 12, "8367"},
      {"DEVTYPE=NOSUCHTYPE LIBRARY=LIB1", 12, "8366"},
      {"LIBRARY=LIB1", 12, "8361"},
      {"DEVTYPE=TESTDEV", 12, "8363"},
  };
  for (const Case& c : cases) {
    Command command("DEFINE DEVCLASS C1 " + c.parameters);
    Items items;
    int count = 0, out = 0;
    int rc = pvrParseDefineDevClass(command.get(), 0, items.data(), PVR_ATTRIB_ITEMS, &count, &out);
    std::string output = command.Output();
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(rc, c.rc) << c.parameters << "\n" << output;
    if (c.message.empty()) {
      // A row without a message number demands silence: a successful parse must print nothing at
      // all.
      EXPECT_EQ(output, "") << c.parameters;
    } else {
      EXPECT_NE(output.find(c.message), std::string::npos) << c.parameters << "\n" << output;
    }
    // The list is examined only after a success, and only where the row names an attribute.
    if (rc != 0 || c.index == 0) continue;
    *items.countAddress() = count;
    EXPECT_EQ(out, 2) << c.parameters;
    // A successful DEFINE also leaves a PVR_ATTR_NONE item with the value 0 in the list.
    EXPECT_EQ(items.IntOf(PVR_ATTR_NONE), 0) << c.parameters;
    EXPECT_EQ(ValueOf(items, c.index), c.value) << c.parameters;
  }
}

TEST_F(DevClassParse, UpdateCases) {
  // UPDATE is checked against an existing class, here number 61 of the test type with format 2.
  // That number, passed to the parser below, ties the command to the class.
  ASSERT_NE(pvrtest::DefineTest(61, "C1", "LIB1", 2), nullptr);
  // The type comes from the class when the command omits it: TD1 is found as format 1 and
  // MAXCAPACITY is refused without any DEVTYPE. Naming the same type again is accepted, another
  // type is 8365.
  const std::vector<Case> cases = {
      {"MOUNTLIMIT=3 FORMAT=TD1", 0, "", PVR_ATTR_FORMAT, "1"},
      {"LIBRARY=LIB2", 0, "", PVR_ATTR_LIBRARY, "LIB2"},
      {"DEVTYPE=TESTDEV MOUNTWAIT=5", 0, "", PVR_ATTR_MOUNTWAIT, "5"},
      {"DEVTYPE=FILE", 12, "8365"},
      {"MAXCAPACITY=1M", 12, "8362"},
      {"FORMAT=TD7", 12, "8366"},
      {"MOUNTWAIT", 12, "2004"},
  };
  for (const Case& c : cases) {
    Command command("UPDATE DEVCLASS C1 " + c.parameters);
    Items items;
    int count = 0, out = 0;
    int rc = pvrParseUpdateDevClass(command.get(), 61, items.data(), PVR_ATTRIB_ITEMS, &count, &out);
    std::string output = command.Output();
    EXPECT_EQ(rc, c.rc) << c.parameters << "\n" << output;
    // Unlike the DEFINE loop, a row without a message leaves the output unchecked.
    if (!c.message.empty()) {
      EXPECT_NE(output.find(c.message), std::string::npos) << c.parameters << "\n" << output;
    }
    if (rc != 0 || c.index == 0) continue;
    *items.countAddress() = count;
    EXPECT_EQ(ValueOf(items, c.index), c.value) << c.parameters;
  }
  // A class that does not exist.
  Command command("UPDATE DEVCLASS NONE MOUNTLIMIT=3");
  Items items;
  int count = 0, out = 0;
  // An unknown class number ends with 21, not with the 12 of a bad parameter, although
  // MOUNTLIMIT=3 itself is good.
  EXPECT_EQ(pvrParseUpdateDevClass(command.get(), 999, items.data(), PVR_ATTRIB_ITEMS, &count, &out), 21);
}

}  // namespace
