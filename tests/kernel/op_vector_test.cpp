// The kernel's operation vectors to the components above it: an empty slot
// answers as its component does before it starts, a filled slot is called,
// and the setter hands back the vector it replaces.
#include <gtest/gtest.h>

#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"

namespace {

// Empties the vectors for the length of a test and puts back what was there.
class OperationVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    comm_ = psSetCommVector(nullptr);
    context_ = pkSetContextVector(nullptr);
    values_ = sqlSetRowValueVector(nullptr);
    receivers_ = outSetReceiverVector(nullptr);
  }
  void TearDown() override {
    psSetCommVector(&comm_);
    pkSetContextVector(&context_);
    sqlSetRowValueVector(&values_);
    outSetReceiverVector(&receivers_);
  }
  PsCommVector comm_{};
  PkContextVector context_{};
  SqlRowValueVector values_{};
  OutReceiverVector receivers_{};
};

TEST_F(OperationVectors, EmptySlotsAnswerAsTheComponentsBeforeTheyStart) {
  EXPECT_EQ(psHalt(), 0);
  EXPECT_EQ(pkIsContextReportingOn(), 0);
  contextThread* list = nullptr;
  EXPECT_EQ(pkAddContextThread(1, "thread", 1, nullptr, &list, __FILE__, __LINE__, nullptr, 0), -1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(sqlRowSetTimestamp(nullptr, nullptr), -1);
  EXPECT_EQ(sqlRowSetDecimal(nullptr, HiLo64{1, 2}), -1);

  // Event logging not started: CONSOLE, ADMIN and ACTLOG only.
  const out::ReceiverQueries q = out::Receivers();
  const struct {
    int receiver;
    int enabled;
  } cases[] = {{RECEIVER_CONSOLE, 1}, {RECEIVER_ADMIN, 1},       {RECEIVER_ACTLOG, 1},
               {RECEIVER_FILE, 0},    {RECEIVER_EVENTSERVER, 0}, {RECEIVER_FILETEXT, 0}};
  for (const auto& c : cases) EXPECT_EQ(q.eventEnabled(c.receiver, 0, 2017), c.enabled) << c.receiver;
  unsigned char set[2] = {0xFF, 0xFF};
  EXPECT_EQ(q.getActiveReceivers(set), 0);
  EXPECT_EQ(set[0], 0xE0);
  EXPECT_EQ(set[1], 0);
  set[0] = set[1] = 0xFF;
  EXPECT_EQ(q.getEnabledReceivers(2017, set), 0);
  EXPECT_EQ(set[0], 0xE0);
  EXPECT_EQ(set[1], 0);
}

int gHalts = 0;
int CountingHalt() { return ++gHalts + 40; }

TEST_F(OperationVectors, AFilledSlotIsCalledAndTheSetterReturnsTheVectorItReplaces) {
  gHalts = 0;
  const PsCommVector mine = {CountingHalt};
  const PsCommVector before = psSetCommVector(&mine);
  EXPECT_EQ(before.halt, nullptr);
  EXPECT_EQ(psHalt(), 41);
  EXPECT_EQ(gHalts, 1);
  EXPECT_EQ(psSetCommVector(nullptr).halt, &CountingHalt);
  EXPECT_EQ(psHalt(), 0);
  EXPECT_EQ(gHalts, 1);

  // One receiver query filled: the others keep their answers.
  OutReceiverVector one{};
  one.eventEnabled = [](int, int, int) { return 0; };
  outSetReceiverVector(&one);
  EXPECT_EQ(out::Receivers().eventEnabled(RECEIVER_CONSOLE, 0, 2017), 0);
  unsigned char set[2] = {0, 0};
  out::Receivers().getActiveReceivers(set);
  EXPECT_EQ(set[0], 0xE0);
}

}  // namespace
