// Fuzz target of the row encodings and the database-server verb readers:
// what a peer sends in a TbOp or batch and what a database page holds. The
// first input byte chooses what the rest is fed to:
//   0  a record-form row: TbTestCols, TbDecodeCols, and for a well-formed
//      record the checks that it encodes back to the same bytes, that
//      TbPrefixLen covers it and that it compares equal to itself;
//   1  a network-form row: tbNetDecodeCols, and the same round trip;
//   2  two record-form keys (split at the second byte's value): the
//      comparison is antisymmetric under every sort order;
//   3+ a verb: the code of reader (byte - 3) modulo the number of readers is
//      stamped into the header with the input's own length (the transport
//      delivers exactly the declared bytes), and the reader runs; a TbOp's
//      rows are decoded, a batch's entries are walked and read as TbOps.
// Every input is copied into a heap block of exactly its size, so a read past
// it is an address-sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "table/tb.h"
#include "table/tb_int.h"

namespace {

using namespace tb;

using Reader = int (*)(const unsigned char*, int);

struct VerbKind {
  uint32_t code;
  bool extended;
  Reader read;
};

unsigned char gBuffer[8192];
ColumnVector gColumns[TB_MAX_COLUMNS + 2];
unsigned char gScratchBuffer[16];
ColumnVector gScratch[TB_MAX_COLUMNS + 2];  // decodes whose results are not looked at

int DecodeRows(const TbOpFields& f) {
  DecodeTbOpRow(f, 1, gBuffer, sizeof(gBuffer), gColumns);
  DecodeTbOpRow(f, 2, gBuffer, sizeof(gBuffer), gColumns);
  return 0;
}

int ReadOp(const unsigned char* v, int n) {
  TbOpFields f;
  if (ReadTbOp(v, n, &f) == 0) DecodeRows(f);
  return 0;
}

int ReadBatchOp(const unsigned char* v, int n) {
  TbBatchFields f;
  if (ReadBatch(v, n, &f) == 0) {
    TbBatchCursor cursor = FirstBatchEntry(f);
    const unsigned char* entry;
    int length;
    std::vector<int32_t> results;
    while (NextBatchEntry(&cursor, &entry, &length)) {
      ReadOp(entry, length);
      results.push_back(static_cast<int32_t>(length));
    }
    if (f.type == TB_BATCH_TABLE_OPS && static_cast<int>(results.size()) == f.count) {
      std::vector<unsigned char> answer(TB_BATCH_FIXED + static_cast<size_t>(f.count) * TB_BATCH_SLOT);
      int built = BuildBatchAnswer(f, results.data(), answer.data(), static_cast<int>(answer.size()));
      TbBatchFields read;
      if (built < 0 || ReadBatchAnswer(answer.data(), built, &read) != 0) abort();
      for (int i = 0; i < read.count; ++i)
        if (BatchAnswerResult(read, i) != results[static_cast<size_t>(i)]) abort();
    }
  }
  TbBatchFields answer;
  if (ReadBatchAnswer(v, n, &answer) == 0)
    for (int i = 0; i < answer.count; ++i) BatchAnswerResult(answer, i);
  return 0;
}

int ReadAssign(const unsigned char* v, int n) {
  AssignIdRespFields f;
  if (ReadAssignIdResp(v, n, &f) == 0)
    for (uint32_t i = 0; i < f.count; ++i) AssignedId(f, i);
  return 0;
}

template <typename Fields, int (*Read)(const unsigned char*, int, Fields*)>
int ReadInto(const unsigned char* v, int n) {
  Fields f;
  return Read(v, n, &f);
}

int ReadRCVerb(const unsigned char* v, int n) {
  int32_t rc;
  return ReadRC(v, n, &rc);
}

const VerbKind kVerbs[] = {
    {0x8000, true, ReadOp},
    {0x19000, true, ReadBatchOp},
    {18, false, ReadBeginTxn},
    {0x7600, true, ReadInto<BeginTxnRespFields, ReadBeginTxnResp>},
    {0x7700, true, ReadInto<TmEndFields, ReadTmEnd>},
    {19, false, ReadInto<EndTxnFields, ReadEndTxn>},
    {0x7800, true, ReadInto<TmLockFields, ReadTmLock>},
    {0x7500, true, ReadRCVerb},
    {0x7900, true, ReadInto<TmUnLockFields, ReadTmUnLock>},
    {0x7A00, true, ReadInto<QueryServerOptionFields, ReadQueryServerOption>},
    {0x7B00, true, ReadInto<QueryServerOptionRespFields, ReadQueryServerOptionResp>},
    {0x8600, true, ReadInto<AssignIdRequestFields, ReadAssignIdRequest>},
    {0x8700, true, ReadAssign},
    {0x8100, true, ReadInto<PmLoadDomainFields, ReadPmLoadDomain>},
    {0x8200, true, ReadInto<PmLoadDomainRespFields, ReadPmLoadDomainResp>},
    {0x8300, true, ReadInto<PmUnLoadDomainFields, ReadPmUnLoadDomain>},
    {0x9400, true, ReadInto<CancelOldSessionsFields, ReadCancelOldSessions>},
    {0x9500, true, ReadInto<StgPoolInfoQryFields, ReadStgPoolInfoQry>},
    {0x9600, true, ReadInto<StgPoolInfoRespFields, ReadStgPoolInfoResp>},
    {0x9700, true, ReadInto<StgPoolInfoUpdFields, ReadStgPoolInfoUpd>},
    {0x9800, true, ReadRefreshVolumeHistory},
    {24, false, ReadPing},
    {182, false, ReadTimeQry},
    {183, false, ReadInto<TimeQryRespFields, ReadTimeQryResp>},
};
constexpr int kVerbCount = sizeof(kVerbs) / sizeof(kVerbs[0]);

void Record(const unsigned char* in, int n) {
  int columns = TbTestCols(in, n);
  int decoded = TbDecodeCols(in, n, columns < 0 ? TB_MAX_COLUMNS : columns, gBuffer, sizeof(gBuffer), gColumns);
  // A short buffer and a column count past the end of the input.
  TbDecodeCols(in, n, TB_MAX_COLUMNS, gScratchBuffer, sizeof(gScratchBuffer), gScratch);
  if (columns < 0) return;
  if (decoded < 0) abort();  // a well-formed record always decodes
  // The encoder tests each column's widest form before it writes, so it
  // needs up to 8 bytes beyond the record.
  std::vector<unsigned char> again(static_cast<size_t>(n) + 8);
  int length = TbEncodeCols(gColumns, columns, again.data(), static_cast<int>(again.size()));
  if (length != n || (n > 0 && std::memcmp(again.data(), in, static_cast<size_t>(n)) != 0)) abort();
  if (TbPrefixLen(in, columns) != n) abort();
  if (TbCmpKeyCols(in, in, columns, nullptr) != 0) abort();
}

void Network(const unsigned char* in, int n, int count) {
  int decoded = tbNetDecodeCols(in, n, count, gBuffer, sizeof(gBuffer), gColumns);
  tbNetDecodeCols(in, n, count, gScratchBuffer, 8, gScratch);
  if (decoded < 0) return;
  bool sendable = true;
  for (int i = 0; i < count; ++i)
    if (gColumns[i].type == TB_COL_PLUS_INFINITY || gColumns[i].type == TB_COL_MINUS_INFINITY) sendable = false;
  std::vector<unsigned char> again(static_cast<size_t>(n) + 64);
  int length = tbNetEncodeCols(gColumns, count, again.data(), static_cast<int>(again.size()));
  if (!sendable) return;
  // The columns past the end of the input came back as nulls: one byte each.
  if (length < n || (n > 0 && std::memcmp(again.data(), in, static_cast<size_t>(n)) != 0)) abort();
  // The record form of the same columns is well formed.
  std::vector<unsigned char> record(4096);
  int recordLength = TbEncodeCols(gColumns, count, record.data(), static_cast<int>(record.size()));
  if (recordLength >= 0 && TbTestCols(record.data(), recordLength) != count) abort();
}

void Keys(const unsigned char* in, int n, int split) {
  if (split > n) split = n;
  std::vector<unsigned char> a(in, in + split);
  std::vector<unsigned char> b(in + split, in + n);
  int ca = TbTestCols(a.data(), static_cast<int>(a.size()));
  int cb = TbTestCols(b.data(), static_cast<int>(b.size()));
  if (ca <= 0 || cb <= 0) return;
  int count = ca < cb ? ca : cb;
  int orders[TB_MAX_COLUMNS];
  for (int mask = 0; mask < 4; ++mask) {
    for (int i = 0; i < count; ++i) orders[i] = (mask >> (i % 2)) & 1;
    int ab = TbCmpKeyCols(a.data(), b.data(), count, orders);
    int ba = TbCmpKeyCols(b.data(), a.data(), count, orders);
    if (ab != -ba || ab < -1 || ab > 1) abort();
  }
}

void Verb(const unsigned char* in, int n, int which) {
  const VerbKind& kind = kVerbs[which % kVerbCount];
  std::vector<unsigned char> verb(in, in + n);
  if (kind.extended && n >= 12) {
    verb[0] = 0;
    verb[1] = 0;
    verb[2] = 8;
    verb[3] = 0xA5;
    for (int i = 0; i < 4; ++i) verb[static_cast<size_t>(4 + i)] = static_cast<unsigned char>(kind.code >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i)
      verb[static_cast<size_t>(8 + i)] = static_cast<unsigned char>(static_cast<uint32_t>(n) >> (24 - 8 * i));
  } else if (!kind.extended && n >= 4) {
    verb[0] = static_cast<unsigned char>(n >> 8);
    verb[1] = static_cast<unsigned char>(n);
    verb[2] = static_cast<unsigned char>(kind.code);
    verb[3] = 0xA5;
  }
  // Exactly n bytes on the heap.
  unsigned char* exact = n > 0 ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n))) : nullptr;
  if (n > 0) std::memcpy(exact, verb.data(), static_cast<size_t>(n));
  kind.read(exact, n);
  std::free(exact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  int mode = data[0];
  int parameter = data[1];
  const unsigned char* body = data + 2;
  int n = static_cast<int>(size - 2);
  unsigned char* exact = n > 0 ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n))) : nullptr;
  if (n > 0) std::memcpy(exact, body, static_cast<size_t>(n));
  switch (mode) {
    case 0: Record(exact, n); break;
    case 1: Network(exact, n, parameter % (TB_MAX_COLUMNS + 2)); break;
    case 2: Keys(exact, n, parameter); break;
    default: Verb(exact, n, mode - 3); break;
  }
  std::free(exact);
  return 0;
}
