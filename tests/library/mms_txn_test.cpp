// Media management as a transaction participant: its descriptor, the vote,
// the end routines in the order of the outcome, with the program's own
// transaction manager.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/tm.h"
#include "library/mm.h"
#include "tests/library/mms_test_support.h"

namespace {

// Runs transactions whose end routines have been replaced by one recorder, then compares the
// recorded strings to check which routines ran, in which order and with which outcome. The fixture
// builds a transaction with chosen action codes, and tmEnd or tmAbort then drives the recorder.
// All tests share one static vector, so it is cleared in SetUp and again before a test reuses it
// after entries were recorded.
std::vector<std::string>& Ran() {
  static std::vector<std::string> ran;
  return ran;
}

void Record(mmsAction* item, int abort) {
  // An entry is the code, then c for commit or u for undo, then the item's position: code 4 in
  // second place gives "4c2" when committed and "4u2" when aborted.
  Ran().push_back(std::to_string(item->code) + (abort != 0 ? "u" : "c") +
                  std::to_string(reinterpret_cast<intptr_t>(item->data[0])));
}

class MmsTxn : public mmstest::MmsFixture {
 protected:
  void SetUp() override {
    mmstest::MmsFixture::SetUp();
    if (HasFatalFailure()) return;
    savedRole_ = pkIsServerRole();
    pkSetServerRole(1);
    Ran().clear();
    // Codes start at 1, so saved_[0] stays unused. The setter hands back the routine it replaces,
    // which TearDown needs to restore the table.
    for (int code = 1; code <= MMS_ACTION_CODES; ++code) saved_[code] = MmsSetEndRoutineForTest(code, Record);
  }
  void TearDown() override {
    for (int code = 1; code <= MMS_ACTION_CODES; ++code) MmsSetEndRoutineForTest(code, saved_[code]);
    pkSetServerRole(savedRole_);
    mmstest::MmsFixture::TearDown();
  }
  // A transaction with items of these codes (data[0] their position).
  tmTxnDesc* WithItems(const std::vector<int>& codes) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    mmsTxnDesc* desc = MmsParticipate(t);
    EXPECT_NE(desc, nullptr);
    EXPECT_EQ(MmsParticipate(t), desc) << "one descriptor per transaction";
    intptr_t n = 0;
    for (int code : codes) {
      mmsAction* item = MmsAllocAction(desc, code);
      EXPECT_NE(item, nullptr);
      // The pointer field carries a plain number, not an address; Record casts it back and nothing
      // may dereference it.
      if (item != nullptr) item->data[0] = reinterpret_cast<void*>(++n);
    }
    return t;
  }
  int savedRole_ = 0;
  MmsEndRoutine saved_[MMS_ACTION_CODES + 1] = {};
};

TEST_F(MmsTxn, CommitCarriesOutOldestFirstAndAbortUndoesYoungestFirst) {
  tmTxnDesc* t = WithItems({1, 4, 7});
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"1c1", "4c2", "7c3"}));
  Ran().clear();
  t = WithItems({2, 5, 6});
  tmAbort(t);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"6u3", "5u2", "2u1"}));
}

TEST_F(MmsTxn, AFailedChangeForcesAbortAndAReadOnlyPartHasNothingToEnd) {
  tmTxnDesc* t = WithItems({3, 4});
  // The flag on the descriptor turns the commit into an abort: tmEnd returns 2 and the items are
  // undone youngest first.
  MmsParticipate(t)->failed = 1;
  // The console text accumulates, so only what follows this length belongs to the call under test.
  size_t before = Console().size();
  EXPECT_EQ(tmEnd(t), 2);
  std::string text = Console().substr(before);
  EXPECT_NE(text.find("MMS commit prohibited"), std::string::npos) << text;
  EXPECT_EQ(Ran(), (std::vector<std::string>{"4u2", "3u1"}));
  Ran().clear();
  t = WithItems({});
  EXPECT_EQ(tmEnd(t), 0);
  EXPECT_TRUE(Ran().empty());
  // An unknown code is reported and the others still run.
  t = WithItems({1, 9});
  before = Console().size();
  EXPECT_EQ(tmEnd(t), 0);
  text = Console().substr(before);
  EXPECT_NE(text.find("Undefined MMS action code"), std::string::npos) << text;
  EXPECT_EQ(Ran(), (std::vector<std::string>{"1c1"}));
}

}  // namespace
