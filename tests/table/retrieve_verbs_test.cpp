// The retrieve and no-query-restore verbs byte by byte, and the agent's
// per-object decision while the lookups it depends on are not available.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "table/smbf.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes the low `width` bytes of `value` with the most significant first, so Put(b, 8, 117, 4)
// stores 0, 0, 0, 117. The access through at() makes an offset past the end throw instead of
// corrupting memory.
void Put(Bytes& b, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b.at(at + i) = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
}

// A 64-bit value from its high and low words.
HiLo64 Hl(uint32_t high, uint32_t low) {
  HiLo64 v;
  v.hi = high;
  v.lo = low;
  return v;
}

// Builds the 12-byte header that the longer verbs share, with the code at 4 and the total length
// at 8, both four bytes wide. The rest stays zero, so a test writes only the fields it expects to
// be set, from offset 13 on.
Bytes ExtHeader(size_t length, uint32_t code) {
  Bytes b(length, 0);
  b[2] = 8;
  b[3] = 0xA5;
  Put(b, 4, code, 4);
  Put(b, 8, length, 4);
  return b;
}

TEST(RetrieveVerbs, TheAgentsRetrieveOfTwoObjectsInBothForms) {
  const unsigned char clientVerb[8] = {0, 8, 72, 0xA5, 0x11, 0x22, 0, 0};
  for (int partial = 0; partial <= 1; ++partial) {
    SessionDescriptor client{};
    client.sendPartialData = partial;
    // Starts zeroed for each form, because the two calls below build up one verb: the second adds
    // its entry behind the first.
    unsigned char verb[128] = {};
    ASSERT_EQ(smAddRedirectfile(&client, 1, 2, Hl(3, 4), Hl(5, 6), clientVerb, verb, sizeof verb), 0);
    ASSERT_EQ(smAddRedirectfile(&client, 7, 8, Hl(9, 10), Hl(11, 12), clientVerb, verb, sizeof verb), 0);
    // An entry is six 4-byte words in the partial form and only the first two otherwise, giving
    // totals of 10 + 2 * 24 = 58 and 10 + 2 * 8 = 26.
    size_t entry = partial ? 24 : 8;
    Bytes want(10 + 2 * entry, 0);
    Put(want, 0, want.size(), 2);
    want[2] = partial ? 73 : 72;
    want[3] = 0xA5;
    want[4] = 0x11;
    want[5] = 0x22;
    Put(want, 8, 2 * entry, 2);
    const uint32_t words[2][6] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    for (int o = 0; o < 2; ++o)
      for (size_t w = 0; w < entry / 4; ++w) Put(want, 10 + o * entry + 4 * w, words[o][w], 4);
    EXPECT_EQ(Bytes(verb, verb + want.size()), want) << "partial " << partial;
    EXPECT_EQ(want.size(), partial ? 58u : 26u);
  }
  // An object that does not fit the verb is refused and the verb stays.
  SessionDescriptor client{};
  // Room for one short entry (10 + 8 = 18 bytes) but not for two (26), so the second call must
  // return 1 and leave the length byte at 18.
  unsigned char small[20] = {};
  ASSERT_EQ(smAddRedirectfile(&client, 0, 1, HiLo64{}, HiLo64{}, clientVerb, small, sizeof small), 0);
  EXPECT_EQ(smAddRedirectfile(&client, 0, 2, HiLo64{}, HiLo64{}, clientVerb, small, sizeof small), 1);
  EXPECT_EQ(small[1], 18);
}

TEST(RetrieveVerbs, WaitAnswerRestoreInfoAndTheServersEndObjData) {
  const char name[] = "AGENT1";
  tb::NqrWaitFields f;
  f.conditionType = 2;
  f.sessNum = 0x1234;
  f.timestamp = PackedDate{126, 12, 27, 4, 30, 59};
  f.name = reinterpret_cast<const unsigned char*>(name);
  f.nameLength = 6;
  // The 0xEE fill shows that the builder itself clears the bytes it has no field for: the
  // comparison expects zeros there.
  Bytes verb(200, 0xEE);
  ASSERT_EQ(tb::BuildNqrWait(f, verb.data(), static_cast<int>(verb.size())), 117);
  Bytes want = ExtHeader(117, 0x7300);
  Put(want, 13, 2, 2);
  Put(want, 15, 0x1234, 2);  // two bytes: the timestamp starts at 17
  const unsigned char stamp[6] = {126, 12, 27, 4, 30, 59};
  std::memcpy(want.data() + 17, stamp, 6);
  Put(want, 26, 6, 2);
  std::memcpy(want.data() + 52, name, 6);
  EXPECT_EQ(Bytes(verb.begin(), verb.begin() + 117), want);

  tb::NqrWaitFields back;
  ASSERT_EQ(tb::ReadNqrWait(want.data(), 117, &back), 0);
  EXPECT_EQ(back.conditionType, 2);
  EXPECT_EQ(back.sessNum, 0x1234);
  EXPECT_EQ(back.timestamp.sec, 59);
  EXPECT_EQ(back.nameLength, 6);
  // Lengths that lie: a short verb, a name past the end.
  EXPECT_EQ(tb::ReadNqrWait(want.data(), 116, &back), -1);
  Bytes over = want;
  // The name area runs from 52 to 117, which is 65 bytes, so a length of 66 overruns it by one.
  Put(over, 26, 66, 2);
  EXPECT_EQ(tb::ReadNqrWait(over.data(), 117, &back), -1);
  Put(over, 26, 60, 2);
  // A length of 60 would fit on its own, but starting 10 bytes in, it ends at 52 + 10 + 60 = 122,
  // past 117.
  Put(over, 24, 10, 2);
  EXPECT_EQ(tb::ReadNqrWait(over.data(), 117, &back), -1);

  Bytes resp(33, 0);
  ASSERT_EQ(tb::BuildNqrWaitResp(24, resp.data(), 33), 33);
  Bytes wantResp = ExtHeader(33, 0x7400);
  Put(wantResp, 13, 24, 4);
  EXPECT_EQ(resp, wantResp);
  int32_t code = 0;
  ASSERT_EQ(tb::ReadNqrWaitResp(resp.data(), 33, &code), 0);
  EXPECT_EQ(code, 24);
  EXPECT_EQ(tb::ReadNqrWaitResp(want.data(), 117, &code), -1);

  Bytes info(48, 0);
  ASSERT_EQ(tb::BuildRestoreObjectInfo(f.timestamp, 3, 4, info.data(), 48), 48);
  Bytes wantInfo = ExtHeader(48, 0x7200);
  Put(wantInfo, 13, 3, 2);
  Put(wantInfo, 15, 4, 2);
  // The expected date comes from the converter itself, so this checks where the date is placed,
  // not how it is encoded.
  ASSERT_EQ(SmConvertToNetDate(f.timestamp, wantInfo.data() + 17), 0);
  EXPECT_EQ(info, wantInfo);

  Bytes end(13, 0);
  ASSERT_EQ(tb::BuildServerEndObjData(0x01020304, 0x05060708, end.data(), 13), 13);
  EXPECT_EQ(end, (Bytes{0, 13, 81, 0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 2}));
}

TEST(RetrieveDecision, AnObjectWhoseLookupsFailIsReadThroughTheServer) {
  SessionDescriptor client{};
  EXPECT_EQ(smCheckRemoteBitfile(&client, nullptr, 1, 0), 1);
}

}  // namespace
