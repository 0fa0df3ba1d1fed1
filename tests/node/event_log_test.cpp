// The client's EventLog and the group handler's member lists read from
// verbs laid by the project's client node: what does not lie inside the verb
// or is out of range is refused with 39 before anything is issued or
// queued, and the statistics events count with saturation.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "node/node_handlers.h"
#include "node/node_int.h"
#include "contract/sm_desc.h"
#include "tests/session/signon_test_support.h"
#include "tests/support/node_client.h"
#include "tests/support/process.h"

namespace {

using zoztest::Bytes;
using zoztest::EventInsert;
using zoztest::EventLogFields;
using zoztest::ToBytes;

// Calls the verb handlers directly in this process, without a running server: SetUp builds a
// socket session and a zeroed node loop, a test lays a verb, hands it to a handler and checks the
// return code or the counters left in loop_ and s_. Those counters carry over from one Log call to
// the next within a test, so the order of the calls matters, while each test starts with a fresh
// fixture. The console stream and the session anchor outlive the fixture, so SetUp replaces them
// and TearDown puts them back.
class EventLog : public testing::Test {
 protected:
  void SetUp() override {
    signontest::EnsureKernel();
    setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
    ASSERT_EQ(outInit("AMENG", 3000), 0);
    console_ = std::fopen(dir_.file("console.txt").c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    outChangeStdOut(console_, dir_.file("console.txt").c_str());
    savedAnchor_ = pkGetAnchor(ANCHOR_SESSION);
    pkSetAnchor(ANCHOR_SESSION, signontest::TestAnchor());
    s_ = signontest::NewSocketSession(&fd_, 21);
    std::snprintf(s_->nodeName, sizeof(s_->nodeName), "%s", "NODE1");
    std::snprintf(s_->platform, sizeof(s_->platform), "%s", "Linux86");
    s_->eventVectors = static_cast<unsigned char*>(PK_ALLOC(12 * 313));
    // The allocation, this fill and the recorded size must agree on 12 * 313 = 3756 bytes;
    // changing one means changing all three.
    std::memset(s_->eventVectors, 0xFF, 12 * 313);
    s_->eventVectorsSize = 12 * 313;
    // loop_ has no initializer, so this gives the counters their zero start. It has to come before
    // loop_.s is set, or it would wipe the pointer.
    std::memset(&loop_, 0, sizeof loop_);
    loop_.s = s_;
  }
  // Output is turned away from console_ before the stream is closed, so no later message is
  // written to a closed FILE.
  void TearDown() override {
    signontest::FreeSocketSession(s_);
    pkSetAnchor(ANCHOR_SESSION, savedAnchor_);
    outChangeStdOut(nullptr, nullptr);
    if (console_ != nullptr) std::fclose(console_);
  }
  int Log(const EventLogFields& f) {
    // The handler reads the verb from a block of exactly its size, so a read
    // past it is a sanitizer report.
    Bytes v = zoztest::EventLogVerb(f);
    std::vector<unsigned char> block(v.begin(), v.end());
    return node::NdDoEventLog(&loop_, block.data());
  }
  // Well-formed inserts carry -1 as third field; the cases that need a particular length put 3 or
  // 200 there.
  static EventInsert Text(const std::string& t) { return EventInsert{5, ToBytes(t), -1}; }

  zoztest::TempDir dir_;
  FILE* console_ = nullptr;
  void* savedAnchor_ = nullptr;
  int fd_ = -1;
  SessionDescriptor* s_ = nullptr;
  node::NodeLoop loop_;
};

TEST_F(EventLog, WhatIsOutOfRangeOrLeavesTheVerbIsRefusedWith39) {
  EventLogFields eleven;
  for (int i = 0; i < 11; ++i) eleven.inserts.push_back(Text("x"));
  EventLogFields shortInsert;
  shortInsert.inserts.push_back(EventInsert{5, ToBytes("abc"), 3});
  EventLogFields longInsert;
  longInsert.inserts.push_back(EventInsert{5, ToBytes("abc"), 200});
  EventLogFields longText;
  longText.textLength = 500;
  EventLogFields farText;
  farText.textOffset = 60000;
  EventLogFields dateInsert;
  dateInsert.inserts.push_back(EventInsert{6, Bytes(7, 1), -1});
  EventLogFields badType;
  badType.inserts.push_back(EventInsert{9, Bytes(2, 1), -1});
  EventLogFields shortNumber;
  shortNumber.inserts.push_back(EventInsert{3, Bytes(2, 1), -1});
  // 13999 and 15000 lie just outside the accepted range, 14000 and 14999 just inside, so an
  // off-by-one at either end changes a result.
  EventLogFields below, above;
  below.number = 13999;
  above.number = 15000;
  EventLogFields last;
  last.number = 14999;
  EventLogFields fine;
  fine.number = 14000;
  // Three insert types in one verb, so each later insert must be found from the length of the one
  // before.
  fine.inserts = {Text("one"), EventInsert{2, Bytes{0xFF, 0xFF}, -1}, EventInsert{3, Bytes(4, 0xFF), -1}};
  struct Case {
    const char* what;
    EventLogFields fields;
    bool refused;
  } cases[] = {
      {"event 13999", below, true},
      {"event 15000", above, true},
      {"11 inserts", eleven, true},
      {"an insert length of 3", shortInsert, true},
      {"an insert past the verb", longInsert, true},
      {"a text past the verb", longText, true},
      {"a text offset past the verb", farText, true},
      {"a date insert", dateInsert, true},
      {"an unknown insert type", badType, true},
      {"a 32-bit insert of 2 bytes", shortNumber, true},
      // No policy domain is open here, so a valid event ends at the domain
      // name (1), after every insert was read.
      {"a valid event with three inserts", fine, false},
      {"the last client event", last, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = Log(c.fields);
    if (c.refused)
      EXPECT_EQ(rc, 39);
    else
      EXPECT_EQ(rc, 1);
  }
}

TEST_F(EventLog, StatisticsEventsCountPerKindAndSaturate) {
  EventLogFields failedFirst;
  failedFirst.number = 14959;
  failedFirst.inserts = {Text("5")};
  Log(failedFirst);
  // No kind is known yet, so the 5 is dropped, not held back: the same event after the backup
  // report gives 5, not 10.
  for (uint32_t n : loop_.failed) EXPECT_EQ(n, 0u) << "a failure count before any kind was reported";

  EventLogFields examined;
  examined.number = 14952;
  examined.inserts = {Text("12")};
  Log(examined);
  EventLogFields backup;
  backup.number = 14954;
  backup.inserts = {Text("1,234")};
  Log(backup);
  EXPECT_EQ(loop_.affected[node::KIND_BACKUP], 1234u);
  EXPECT_EQ(loop_.examined[node::KIND_BACKUP], 12u);
  EXPECT_EQ(s_->affinityMasterBackup, 1);
  // The 12 examined waited here until event 14954 named the kind; clearing it keeps the archive's
  // examined count at 0 later.
  EXPECT_EQ(loop_.pendingExamined, 0u);

  Log(failedFirst);
  EXPECT_EQ(loop_.failed[node::KIND_BACKUP], 5u);

  EventLogFields huge = backup;
  // 31 nines exceed even 64 bits, so the conversion itself has to saturate, not just the addition.
  huge.inserts = {Text(std::string(31, '9'))};
  Log(huge);
  EXPECT_EQ(loop_.affected[node::KIND_BACKUP], UINT32_MAX);
  // Without saturation, adding 1234 to UINT32_MAX would wrap to 1233.
  Log(backup);
  EXPECT_EQ(loop_.affected[node::KIND_BACKUP], UINT32_MAX) << "a saturated count stays";

  EventLogFields archive;
  archive.number = 14953;
  archive.inserts = {Text("7")};
  Log(archive);
  EXPECT_EQ(loop_.affected[node::KIND_ARCHIVE], 7u);
  EXPECT_EQ(loop_.examined[node::KIND_ARCHIVE], 0u);
  EXPECT_EQ(s_->affinityMasterArchive, 1);
}

TEST_F(EventLog, GroupMemberCountsThatDoNotFitTheVerbAreRefused) {
  struct Case {
    const char* what;
    int32_t count;
    std::vector<uint64_t> members;
    // Two 8-byte members need 16 bytes, so a list length of 8 covers only one. For 0x7FFFFFFF
    // members, count times 8 in 32 bits wraps to -8, which would pass a plain upper-bound check.
    int listLength;
  } cases[] = {
      {"a negative count", -1, {}, -1},
      {"more members than the verb holds", 3, {1, 2}, -1},
      {"a list length shorter than the count", 2, {1, 2}, 8},
      {"a count past any verb", 0x7FFFFFFF, {1}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int16_t action : {int16_t{5}, int16_t{6}}) {
      Bytes v = zoztest::GroupMembersVerb(action, 2, 0x100000001ull, c.count, c.members, c.listLength);
      // Sized exactly to the verb, as in Log, so an overread shows under the sanitizer.
      std::vector<unsigned char> block(v.begin(), v.end());
      int rc = action == 5 ? node::DoAssignToGroup(&loop_, block.data()) : node::DoRemoveFromGroup(&loop_, block.data());
      EXPECT_EQ(rc, 39);
    }
  }
}

}  // namespace
