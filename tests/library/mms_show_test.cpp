// SHOW of media management against the text it prints: the subcommand
// words, operator requests, the global block, libraries and drives, the
// cleaning mark, the library inventory and the slot table of a SCSI library
// on the simulated changer, also while the changer is busy and while the
// table is rebuilt.
#include <atomic>
#include <thread>

#include "tests/command/command_output.h"
#include "tests/library/scsi_row_support.h"

namespace scsitest {
namespace {


// Runs operator command lines through the command parser into MmsShow and compares the captured
// text with what is expected. Show does the work and hands back the answer; Shown is for commands
// that must answer 0, so a test can compare the text in one expression. Expected addresses and
// counters are taken from the live objects, so the comparisons do not depend on where memory was
// allocated.
class MmsShowTest : public ScsiLibType {
 protected:
  // The answer of MmsShow and what it wrote.
  int Show(const std::string& line, std::string* text) {
    admCmdDesc c{};
    c.outputStream = outtest::Open(0, 1);
    int32_t count = 0;
    // EXPECT_EQ and not ASSERT_EQ: a fatal assertion returns from the enclosing function without a
    // value, which does not compile in a function that returns int.
    EXPECT_EQ(admParseCommand(line.c_str(), static_cast<int32_t>(line.size()), c.tokenBuffer, c.tokens, c.values,
                              &count, sizeof c.tokenBuffer),
              0);
    c.tokenCount = count;
    // Starts at a value other than 0, so the later check for 0 shows that MmsShow itself set rc.
    int rc = -7;
    const int answer = MmsShow(&c, &rc);
    // Flushed before the text is read back, and closed only after, since ReadOutput still works on
    // the open stream.
    outFlush(c.outputStream, 0, 0);
    *text = cmdtest::ReadOutput(c.outputStream);
    outCloseStream(c.outputStream);
    // rc is checked only for an accepted command; for a refused one just the answer is handed to
    // the caller.
    if (answer == 0) {
      EXPECT_EQ(rc, 0) << line;
    }
    return answer;
  }
  std::string Shown(const std::string& line) {
    std::string text;
    EXPECT_EQ(Show(line, &text), 0) << line;
    return text;
  }
  // Formats with the same %p style the expected texts rely on, where a null pointer reads (nil). A
  // 64-bit address needs at most 19 bytes: 0x, 16 digits and the terminator.
  static std::string Ptr(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return b;
  }
};

// Covers both sides of each limit: LIB is accepted and LI refused, REMIND accepted and REMIN
// refused. LIBINV must reach the inventory and not be taken for a longer spelling of LIB.
TEST_F(MmsShowTest, SubcommandWordsAreMatchedByTheirAbbreviations) {
  struct Case {
    const char* line;
    int answer;
    const char* first;  // the start of the output
  } cases[] = {
      {"SHOW LIB", 0, "MMSV->libList: head="},
      {"SHOW library lib1", 0, "MMSV->libList: head="},
      {"SHOW LIBINV", 0, "lib="},
      {"SHOW LI", -1, ""},
      {"SHOW MMS", -1, ""},
      {"SHOW MMSV", 0, "MMS Global Variables (address "},
      {"SHOW REQ", 0, "MMSV->opReqList: head=(nil), tail=(nil)"},
      {"SHOW POLL", 0, "MMSV->opPollList: head=(nil), tail=(nil)"},
      {"SHOW REMIND", 0, "MMSV->opRemList: head=(nil), tail=(nil)"},
      {"SHOW REMIN", -1, ""},
      {"SHOW CLEANDRIV LIB1 DRIVE0", -1, ""},
      {"SHOW SLOT LIB1", -1, ""},
      {"SHOW", -1, ""},
  };
  // Gives SHOW LIBINV a row to print; with an empty inventory the output would not start with
  // "lib=".
  AddVolume("VOL001", 1, 1001);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::string text;
    EXPECT_EQ(Show(k.line, &text), k.answer);
    // rfind with position 0 can match only at the start, so the result is 0 for a prefix and npos
    // otherwise. The empty prefix of the refused lines matches whatever was printed, so those rows
    // test the answer alone.
    EXPECT_EQ(text.rfind(k.first, 0), 0u) << text;
  }
}

// The empty lists are checked first, because the expected global block has (nil) for the polls,
// requests and reminders. The reservation and the request are added afterwards.
TEST_F(MmsShowTest, RequestsRemindersPollsAndTheGlobalBlock) {
  // The number is padded to three digits, and a search by number leaves out the list header that
  // the plain command prints.
  EXPECT_EQ(Shown("SHOW REQUEST 7"), "  Mount request 007 not found.\n");
  EXPECT_EQ(Shown("SHOW REQUEST"), "MMSV->opReqList: head=(nil), tail=(nil)\n  No mount requests are outstanding.\n");
  EXPECT_EQ(Shown("SHOW POLL"), "MMSV->opPollList: head=(nil), tail=(nil)\n  No polling requests are active.\n");
  EXPECT_EQ(Shown("SHOW REMINDER"), "MMSV->opRemList: head=(nil), tail=(nil)\n  No mount reminders are active.\n");

  MmsGlobals* g = MmsGetGlobals();
  EXPECT_EQ(Shown("SHOW MMSV"), "MMS Global Variables (address " + Ptr(g) + "):\n  remInterval=" +
                                    std::to_string(g->remInterval) + ", pollInterval=" +
                                    std::to_string(g->pollInterval) + ", nextReqNum=" +
                                    std::to_string(g->nextReqNum) + ",\n  libList=(" + Ptr(g->libHead) + "," +
                                    Ptr(g->libTail) + "), opPollList=((nil),(nil)),\n  opReqList=((nil),(nil)), " +
                                    "opRemList=((nil),(nil)),\n  activeVolList=((nil),(nil)):\n    *NONE*\n");
  // While the reservation is held, its row stands in the active volume list, with the third
  // argument shown as the activity.
  ASSERT_EQ(MmsReserveLibVolume("LIB1", "VOL001", 3), 0);
  EXPECT_TRUE(Has(Shown("SHOW MMSV"), "    lib=LIB1, vol=VOL001, activity=3\n"));
  MmsReleaseLibVolume("LIB1", "VOL001");

  // An outstanding request, by number and in the whole list.
  MmsLockMutex();
  OpRequest* op = nullptr;
  // The mutex is held while the request is made and its number is read, and is given back before
  // the SHOW commands run.
  ASSERT_EQ(OpReqStart(2, DEVTYPE_LTO, 0, "VOL009", 6, 1, 60, 1003, nullptr, lib, nullptr, &op), 0);
  const int number = op->reqNum;
  MmsUnlockMutex();
  char n[8];
  // Pads as the output does, so request 5 is expected as 005, while the command line below passes
  // the plain number.
  std::snprintf(n, sizeof n, "%.3d", number);
  const std::string one = "OpRequest at " + Ptr(op) + " for " + PvrDevTypeString(DEVTYPE_LTO) +
                          " volume VOL009:\n  next=(nil) (*NONE*), reqNum=" + n +
                          ", type=2, mode=R/W,\n  cancelled=0, complete=0, replied=0, rc=0,\n  mountWait=60, " +
                          "elapsed time=00:00:00\n  labelPrompt=                              \n";
  std::string text = Shown("SHOW REQUEST " + std::to_string(number));
  // Compared only up to the elapsed time, which may have moved on from 00:00:00 by the time the
  // text is printed. The label prompt follows the time and is therefore checked separately.
  EXPECT_EQ(text.substr(0, text.find("elapsed")), one.substr(0, one.find("elapsed"))) << text;
  EXPECT_TRUE(Has(text, "  labelPrompt=                              \n")) << text;
  text = Shown("SHOW REQUEST");
  // With a single request outstanding, head and tail are the same address, and the request itself
  // follows the header directly.
  EXPECT_EQ(text.rfind("MMSV->opReqList: head=" + Ptr(op) + ", tail=" + Ptr(op) + "\nOpRequest at " + Ptr(op), 0),
            0u)
      << text;
  MmsLockMutex();
  OpReqStop(op);
  MmsUnlockMutex();
}

TEST_F(MmsShowTest, LibrariesDrivesAndTheCleaningMark) {
  // An unknown library still gets the list header and an answer of 0; the failure shows only in
  // the text.
  EXPECT_EQ(Shown("SHOW LIBRARY NOSUCH"),
            "MMSV->libList: head=" + Ptr(lib) + ", tail=" + Ptr(lib) + "\n  Library NOSUCH was not found.\n");
  EXPECT_EQ(Shown("SHOW CLEANDRIVE LIB1"), "You must supply Library Name and Drive Name.\n");
  // An unknown drive prints nothing at all and still answers 0.
  EXPECT_EQ(Shown("SHOW CLEANDRIVE LIB1 NODRIVE"), "");
  EXPECT_EQ(Shown("SHOW CLEANDRIVE lib1 drive1"), "  Drive DRIVE1 in Library LIB1 now needs to be Cleaned.\n");
  // Only the named drive is marked. The mark stays set and shows up again as needsClean=1 in the
  // DRIVE1 part of the listing below.
  EXPECT_EQ(drives[1]->needsClean, 1);
  EXPECT_EQ(drives[0]->needsClean, 0);

  // Distinct values in one read and one write counter show that each reaches its own label: 4
  // under the total read errors, 1 under the uncorrected write errors.
  drives[0]->readLogSense[2] = 4;
  drives[0]->writeLogSense[6] = 1;
  auto* s = static_cast<ScsiDriveState*>(drives[1]->libTypeData);
  std::snprintf(s->loadedVolume, sizeof s->loadedVolume, "VOL004");
  s->loadedHome = 1004;
  // With this type the listing gives the class as REMOTE and leaves out the bracketed format lists
  // that DRIVE0 has.
  drives[1]->devType = 0xFFFF;  // not known yet: its path tests good
  const std::string text = Shown("SHOW LIB LIB1");
  const std::vector<std::string> expected = {
      "\nLibrary LIB1 (type SCSI):\n  reference count = 0, online = 1, borrowed drives = 0, update count = 0\n",
      "   basicCfgBuilt = 1, libInfoBuild = 1, definingPathToLibrary = 0\n   addLibPath = 0, driveListBusy = 0\n",
      "  library extension at " + Ptr(lib->libraryExtension) + "\n  autochanger list:\n",
      "\n  drive list:\n    DRIVE0:\n      Device Class = " + std::string(PvrDevTypeString(kRow)) + ",\n",
      "      RD Capabilities = 00000000,\n      (),\n      WR Capabilities = 00000000,\n      (),\n",
      "      Drive state: EMPTY, Drive Descriptor state = NO PENDING CHANGES,\n",
      "      Log sense counters last dismount:\n       Read:  total errors                  4 \n"
      "       Write: uncorrected errors            1 \n",
      "    SCSI-specific fields:\n      element=500\n",
      "    DRIVE1:\n      Device Class = REMOTE,\n      RD Capabilities = 00000000,\n      WR Capabilities",
      "      Clean Freq(GB)=-1, Bytes Proc(KB)=0, needsClean=1.\n    SCSI-specific fields:\n      element=501\n"
      "      isTwoSided=0, whichside=0\n      loaded volume home slot=1004\n      loaded volume name=VOL004\n\n",
  };
  // Moves past each match, so the parts must appear in this order, with other text allowed between
  // them. A part that is not found leaves it in place, and the later parts are still searched for
  // from the last match.
  size_t at = 0;
  for (const std::string& part : expected) {
    const size_t found = text.find(part, at);
    EXPECT_NE(found, std::string::npos) << part << "\n---\n" << text;
    if (found != std::string::npos) at = found + part.size();
  }
  s->loadedHome = SCSI_NO_HOME;
}

TEST_F(MmsShowTest, TheInventoryRowsWithTheirBinaryColumns) {
  EXPECT_EQ(Shown("SHOW LIBINVENTORY"), "No inventory entries were found.\n");
  // 0x0102 has two different bytes, so the printed column shows their order: 02.01, the low byte
  // first.
  AddVolume("VOL001", 1, 0x0102);
  const std::string row = Shown("SHOW LIBINV LIB1");
  EXPECT_EQ(row,
            "lib=LIB1, vol=VOL001, stat=1, use=0, mounts=0, swap=0\n"
            "          data=02.01.00.00.00.00.00.00.65.00.00.00.\n"
            "        data2=00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00."
            "00.00.00.00.00.00.\n")
      << row;
  EXPECT_EQ(Shown("SHOW LIBINV OTHER"), "No inventory entries were found.\n");
}

// Builds the whole expected table. The busy form differs in one place, where a message replaces
// the device line; the drives, slots and barcodes after it are the same, so a busy changer must
// not cost the operator the table.
std::string SlotsGolden(bool busy) {
  std::string t =
      "PVR slot information for library LIB1.\n"
      "Library          : LIB1 \n"
      "Product Id       : Scalar 24        \n"
      "Support module   : 0 \n\n"
      "Mount count      : 0 \n\n"
      "Drives           : 2 \n"
      "Slots            : 10 \n"
      "Changers         : 1 \n"
      "Import/Exports   : 1 \n\n";
  t += busy ? "Library LIB1 is busy.\n" : "Device           : /sim/lib0 \n\n";
  t += "Drive   0, element 500 \nDrive   1, element 501 \n\nChanger 0, element 0 \n\nImpExp 0, element number 10 \n";
  // An empty entry stands for a slot without a barcode. Index 6 gives "Slot 6, status Full,
  // element number 1006, barcode not present, barcode value <>". Nine rows are expected although
  // the header counts ten slots and the range ends at 1009.
  const char* barcodes[] = {"VOL000", "VOL001", "VOL002", "VOL003", "VOL004", "VOL005", "", "LONGTAG", ""};
  for (int i = 0; i < 9; ++i)
    t += "Slot " + std::to_string(i) + ", status Full, element number " + std::to_string(1000 + i) + ", barcode " +
         (barcodes[i][0] != '\0' ? "present" : "not present") + ", barcode value <" + barcodes[i] + ">\n";
  t += "\nslot element range 1000 - 1009 \n";
  return t;
}

TEST_F(MmsShowTest, TheSlotTableAlsoWhenTheChangerIsBusy) {
  EXPECT_EQ(Shown("SHOW SLOTS"), "Wrong number of parameters.\nUsage: SHOW SLOT libname\n");
  EXPECT_EQ(Shown("SHOW SLOTS NOSUCH"), "PVR slot information for library NOSUCH.\nInvalid library name NOSUCH \n");
  ASSERT_EQ(ValidateSlotInfo(lib, 1, 1), 0);
  std::string text = Shown("SHOW SLOTS lib1");
  EXPECT_EQ(text, SlotsGolden(false)) << text;
  // The command must give back any reference it took on the library, or the count would stay above
  // 0.
  EXPECT_EQ(lib->referenceCount, 0);
  MmsAutoDesc* held = nullptr;
  // Takes the library's only changer, so the SHOW that follows finds it in use. It is released
  // with the matching close function before the texts are compared.
  ASSERT_EQ(MmsAcquireAuto(lib, 1, OpenAutoDevice, &held), 0);
  text = Shown("SHOW SLOTS LIB1");
  MmsReleaseAuto(held, CloseAutoDevice);
  EXPECT_EQ(text, SlotsGolden(true)) << text;
  // Without built library information the command stops after the title and a message. The flag is
  // set back afterwards, so the library is left as it was found.
  lib->libInfoBuild = 0;
  EXPECT_EQ(Shown("SHOW SLOTS LIB1"), "PVR slot information for library LIB1.\nNo library information for library "
                                      "name LIB1 \n");
  lib->libInfoBuild = 1;
}

TEST_F(MmsShowTest, TheSlotTableIsCopiedWhileARefreshRebuildsIt) {
  ASSERT_EQ(ValidateSlotInfo(lib, 1, 1), 0);
  // Both are shared between the test thread and the refresh thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> rebuilt{0};
  std::thread refresh([&] {
    while (!stop) {
      // Counts only rounds in which both steps succeeded; a failed round is simply tried again.
      if (BuildConfig(lib) == 0 && ValidateSlotInfo(lib, 1, 1) == 0) ++rebuilt;
    }
  });
  int shown = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Asks for 20 tables and 3 rebuilds, since the tables alone might all be printed before the
  // first rebuild ends. The deadline turns a stalled refresh into a failed check below instead of
  // an endless loop.
  while ((shown < 20 || rebuilt < 3) && std::chrono::steady_clock::now() < limit) {
    const std::string text = Shown("SHOW SLOTS LIB1");
    // A table caught between its rebuild and its refresh has its slots
    // unread; any copy is whole.
    int lines = 0;
    // The newline in front and the blank behind keep the "Slots" header line out of the count.
    for (size_t at = text.find("\nSlot "); at != std::string::npos; at = text.find("\nSlot ", at + 1)) ++lines;
    EXPECT_TRUE(lines == 9 || lines == 10) << text;
    EXPECT_TRUE(Has(text, "Slots            : 10 \n")) << text;
    EXPECT_TRUE(Has(text, "\nslot element range 1000 - 1009 \n")) << text;
    ++shown;
  }
  // The thread must be told to stop and then joined before the test returns, because destroying a
  // joinable std::thread ends the process. For the same reason the loop above uses only non-fatal
  // checks.
  stop = true;
  refresh.join();
  EXPECT_GE(rebuilt.load(), 3);
  EXPECT_EQ(lib->referenceCount, 0);
}

TEST_F(MmsShowTest, FormatListsAndDescriptorStates) {
  // The last buffer starts with text in it, so an empty result proves that the list function wrote
  // the terminator.
  char lto[512], native[512], none[512] = "x";
  MmsDevSupFormatList(DEVTYPE_LTO, 0xFFFFFFFFu, lto, sizeof lto);
  ASSERT_NE(lto[0], '\0');
  // The native driver's type is listed as the open format's.
  MmsGenerateFormatList(DEVTYPE_LTO_NATIVE, 0xFFFFFFFFu, native, sizeof native);
  EXPECT_STREQ(native, lto);
  EXPECT_NE(native[std::strlen(native) - 1], ',');
  // An unknown device type and, below, a known type with no format bits both give an empty list.
  MmsGenerateFormatList(99, 0xFFFFFFFFu, none, sizeof none);
  EXPECT_STREQ(none, "");
  MmsGenerateFormatList(DEVTYPE_LTO, 0, none, sizeof none);
  EXPECT_STREQ(none, "");
  const char* states[] = {"NO PENDING CHANGES", "PENDING DRIVE UPDATE CHANGES", "PENDING DRIVE DELETE CHANGES",
                          "UNKNOWN"};
  // Index 3 is the first value past the named states; it and the negative value must fall back to
  // UNKNOWN.
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(getDriveDescStateStr(i), states[i]) << i;
  EXPECT_STREQ(getDriveDescStateStr(-1), "UNKNOWN");
}

}  // namespace
}  // namespace scsitest
