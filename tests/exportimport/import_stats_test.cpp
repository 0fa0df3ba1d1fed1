// The import's completion and count messages: the message that each result
// gives (preview or not), the byte total in the smallest unit that holds it
// in 32 bits, and the transaction boundary between objects of other nodes,
// file spaces, classes or copy types.
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "exportimport/ex.h"
#include "tests/exportimport/ex_test_support.h"

namespace {

// Checks import reporting and transaction grouping by calling the functions directly, with no
// session or connection started. The statistics cases fill a fresh record, print it and search the
// console text that the call added. The grouping cases are one sequence over a shared saved state,
// so each expected answer depends on the step before it. Quote doubling is checked in place on
// buffers of different sizes.
class ImportStats : public extest::ExFixture {};

TEST_F(ImportStats, CompletionMessageByResultAndBytesInTheirUnit) {
  struct Case {
    int result;
    // The same result can give another message here: a failed read expects BQX0793E with preview
    // set and BQX0794E without.
    int preview;
    uint64_t bytes;
    const char* completion;
    const char* bytesLine;
  };
  // 4294967295 still fits in 32 bits and stays in bytes; one more is divided by 1024 to 4194304
  // kilobytes. For 2^62 even gigabytes give 2^32, one too many, so terabytes are expected: 2^22 =
  // 4194304.
  const Case cases[] = {
      {0, 0, 4294967295ull, "BQX0617I", "Bytes transferred: 4294967295."},
      {XI_IMPORT_NO_FILEDATA, 1, 4294967296ull, "BQX0616I", "Kilobytes transferred: 4194304."},
      {XI_IMPORT_CANCELLED, 0, 5ull << 30, "BQX0619E", "Kilobytes transferred: 5242880."},
      {XI_IMPORT_READ_FAILED, 0, 0, "BQX0794E", "Bytes transferred: 0."},
      {XI_IMPORT_READ_FAILED, 1, 0, "BQX0793E", "Bytes transferred: 0."},
      {XI_IMPORT_DOWNLEVEL, 0, 0, "BQX0590E", "Bytes transferred: 0."},
      {XI_IMPORT_INVALID, 0, 1ull << 62, "BQX0728E", "Terabytes transferred: 4194304."},
      {XI_IMPORT_TXN_FAILED, 1, 0, "BQX0723E", "Bytes transferred: 0."},
      {XI_IMPORT_COMM_FAILED, 0, 0, "BQX0718E", "Bytes transferred: 0."},
      {4, 0, 0, "BQX0728E", "Bytes transferred: 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completion);
    XiParms* r = XiCreateRecord("IMPORT (from Server SRC)", "IMPORT");
    ASSERT_NE(r, nullptr);
    r->preview = c.preview;
    r->bytes = c.bytes;
    r->domains = 2;
    r->errors = c.result == 0 ? 0 : 3;
    // Console text accumulates over the cases, so only what follows this offset belongs to this
    // one.
    size_t before = Console().size();
    PrintImportStats(c.result, r);
    std::string out = Console().substr(before);
    XiFreeRecord(r);
    EXPECT_NE(out.find(c.completion), std::string::npos) << out;
    EXPECT_NE(out.find(c.bytesLine), std::string::npos) << out;
    EXPECT_NE(out.find("Policy domains imported: 2."), std::string::npos) << out;
    EXPECT_EQ(out.find("Errors detected") != std::string::npos, c.result != 0) << out;
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  }
}

TEST_F(ImportStats, ANewTransactionBeginsWhenAnObjectParameterChanges) {
  // Declared outside the loop because each call compares with the values the previous call left
  // here.
  XiObjectParms saved;
  XiInitObjectParms(&saved);
  struct Step {
    const char* node;
    const char* fileSpace;
    const char* mgmtClass;
    int copyType;
    int newTxn;
  };
  const Step steps[] = {
      {"N1", "/fs", "MC1", XI_COPY_BACKUP, 1},  // the first object always
      {"N1", "/fs", "MC1", XI_COPY_BACKUP, 0},
      {"N1", "/fs", "MC2", XI_COPY_BACKUP, 1},  // another class
      {"N1", "/fs", "MC2", XI_COPY_ARCHIVE, 1},
      {"N1", "/fs2", "MC2", XI_COPY_ARCHIVE, 1},
      {"N2", "/fs2", "MC2", XI_COPY_ARCHIVE, 1},
      {"N2", "/fs2", "MC2", XI_COPY_ARCHIVE, 0},
      {"N2", "/fs2x", "MC2", XI_COPY_ARCHIVE, 1},  // a longer name with the same start
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.node) + s.fileSpace + s.mgmtClass);
    EXPECT_EQ(TestCommitTxn(static_cast<int>(std::strlen(s.node)), s.node, static_cast<int>(std::strlen(s.fileSpace)),
                            s.fileSpace, static_cast<int>(std::strlen(s.mgmtClass)), s.mgmtClass, s.copyType, &saved),
              s.newTxn);
  }
}

TEST_F(ImportStats, QuotesAreDoubledOnlyWhenTheyFit) {
  char text[16] = "a\"b";
  ASSERT_EQ(DoQuotes(text, sizeof(text)), 0);
  EXPECT_STREQ(text, "a\"\"b");
  // Five bytes are just enough: four characters after doubling plus the terminator.
  char tight[5] = "a\"b";
  EXPECT_EQ(DoQuotes(tight, sizeof(tight)), 0);
  EXPECT_STREQ(tight, "a\"\"b");
  // Doubling three quotes needs seven bytes, so the call returns -1 and leaves the text unchanged,
  // not partly doubled.
  char full[4] = "\"\"\"";
  EXPECT_EQ(DoQuotes(full, sizeof(full)), -1);
  EXPECT_STREQ(full, "\"\"\"");
}

}  // namespace
