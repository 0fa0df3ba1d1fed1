// An administrative session that signs off in the middle of an import: the
// import state that the import verbs keep between verbs is freed with the
// session (no tracked block of the import verbs outlives it).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "identity/ident.h"
#include "kernel/pk.h"
#include "kernel/pk_int.h"
#include "kernel/tm.h"
#include "contract/sm.h"
#include "contract/sm_console.h"
#include "tests/session/admin_test_support.h"
#include "tests/session/import_session_support.h"

namespace {

using zoztest::Bytes;

constexpr uint8_t kXIAuth = 115;
constexpr uint8_t kPing = 0x18;

// An access-rule import verb (fixed part of 37 bytes) for `node` and `fs`
// within the transaction `tsn`: each text goes to the data area and its
// offset and length pair to its place in the fixed part.
Bytes AuthVerb(const std::string& node, const std::string& fs, const Bytes& tsn) {
  Bytes fixed(37);
  Bytes data;
  auto text = [&](size_t at, const Bytes& bytes) {
    zoztest::PutTwo(fixed, at, static_cast<uint32_t>(data.size()));
    zoztest::PutTwo(fixed, at + 2, static_cast<uint32_t>(bytes.size()));
    data.insert(data.end(), bytes.begin(), bytes.end());
  };
  text(4, zoztest::ToBytes(node));
  text(21, zoztest::ToBytes(fs));
  text(33, tsn);
  Bytes body(fixed.begin() + 4, fixed.end());
  body.insert(body.end(), data.begin(), data.end());
  return zoztest::ShortVerb(kXIAuth, body);
}

int SystemAuthority(tmTxnDesc*, const char*, int32_t, uint16_t* mask) {
  *mask |= 8;
  return 0;
}

// Live tracked blocks allocated by the import verbs.
int ImportBlocks() {
  static pk::AllocGroup groups[pk::PK_ALLOC_TABLE_ENTRIES];
  bool ranOut = false;
  int n = pk::CollectAllocGroups(groups, pk::PK_ALLOC_TABLE_ENTRIES, &ranOut);
  EXPECT_FALSE(ranOut);
  int count = 0;
  for (int i = 0; i < n; ++i) {
    std::string file = groups[i].file != nullptr ? groups[i].file : "";
    if (file.find("import_verbs.cpp") != std::string::npos) count += groups[i].count;
  }
  return count;
}

class AdminImportTearDown : public admintest::AdminImportSessionTest {
 protected:
  void SetUp() override { SetUpImport(SystemAuthority); }
};

TEST_F(AdminImportTearDown, ASignOffInTheMiddleOfAnImportFreesItsState) {
  int before = ImportBlocks();
  Start(SM_SESS_ADMIN, SmAdminSession);
  // An insert within a transaction gives the session its import state; the
  // session then signs off without ending the import.
  tmTxnDesc* own = nullptr;
  ASSERT_EQ(tmBegin(&own), 0);
  Bytes tsn(TM_TSN_WIRE_LENGTH);
  ASSERT_EQ(tmNormalizeTxnId(own, tsn.data(), TM_TSN_WIRE_LENGTH), 0);
  ASSERT_TRUE(client_->Send(AuthVerb("NODE1", "/home", tsn)));
  ASSERT_TRUE(client_->Send(zoztest::ShortVerb(kPing)));
  std::optional<zoztest::Verb> answer = client_->Receive(admintest::kBoundMs);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->code(), kPing);
  EXPECT_GT(ImportBlocks(), before);  // the state is held between verbs
  ASSERT_TRUE(client_->Send(zoztest::ShortVerb(0x14)));  // SignOff
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(ImportBlocks(), before);
  tmAbort(own);
}

}  // namespace
