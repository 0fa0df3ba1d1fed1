// Writes the seed corpus of the table fuzz target: rows of every column type
// in both forms, a pair of keys, and one valid verb for each reader, each
// behind the target's selector bytes. Usage: table_seeds <folder>.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/seed_support.h"
#include "table/tb.h"
#include "table/tb_int.h"

using namespace tb;
using Bytes = std::vector<unsigned char>;

namespace {

// Puts the two selector bytes the target reads, mode and parameter, before the body. Each is cut
// to one byte, so a value above 255 would arrive changed. With length 0 bytes is not touched and
// the file holds the selector alone.
bool Write(const std::string& folder, const std::string& name, int mode, int parameter, const unsigned char* bytes,
           int length) {
  std::FILE* f = std::fopen((folder + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  unsigned char head[2] = {static_cast<unsigned char>(mode), static_cast<unsigned char>(parameter)};
  bool ok = std::fwrite(head, 1, 2, f) == 2 && (length == 0 || std::fwrite(bytes, 1, static_cast<size_t>(length), f) ==
                                                                   static_cast<size_t>(length));
  return std::fclose(f) == 0 && ok;
}

// Views the text without copying it; the literals passed here live as long as the program, so the
// field structures may keep the pointer.
const unsigned char* U(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (!SeedFolderArgument(argc, argv, &folder)) return 2;
  // Once this turns false, the && chains below skip every later Write, while the encoders and
  // builders still run.
  bool ok = true;
  static char text[] = "CATALOGUE.ROW";
  static char longText[300];
  std::memset(longText, 'L', sizeof(longText));
  unsigned char packed[9] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x7D};
  double number = -12.5;
  ColumnVector row[9] = {};
  row[0].type = TB_COL_INT8;
  row[0].value = 200;
  row[1].type = TB_COL_INT16;
  row[1].value = static_cast<uint32_t>(-300);
  row[2].type = TB_COL_INT32;
  row[2].value = 0x12345678;
  row[3].type = TB_COL_INT64;
  row[3].high = 7;
  row[3].value = 9;
  row[4].type = TB_COL_STRING;
  row[4].pointer = text;
  // Leaves out the terminating zero, giving 13; longText has no terminator, so its full 300 bytes
  // count.
  row[4].value = sizeof(text) - 1;
  row[5].type = TB_COL_STRING;
  row[5].pointer = longText;
  row[5].value = sizeof(longText);
  row[6].type = TB_COL_NULL;
  row[7].type = TB_COL_EXTENDED;
  row[7].subtype = TB_EXT_DOUBLE;
  // The double's eight bytes are split by position, the first four into value and the last four
  // into extra. On a little-endian host -12.5 (0xC029000000000000) gives value 0 and extra
  // 0xC0290000.
  std::memcpy(&row[7].value, &number, 4);
  std::memcpy(&row[7].extra, reinterpret_cast<char*>(&number) + 4, 4);
  row[8].type = TB_COL_EXTENDED;
  row[8].subtype = TB_EXT_PACKED;
  row[8].pointer = packed;
  row[8].value = sizeof(packed);
  unsigned char out[8192];
  int n = TbEncodeCols(row, 9, out, sizeof(out));
  ok = ok && n > 0 && Write(folder, "record_row", 0, 0, out, n);
  // Encodes seven columns, leaving out the two extended ones, but the parameter asks the target
  // for 9, so its decoder also meets columns past the end of the input, which come back as nulls.
  n = tbNetEncodeCols(row, 7, out, sizeof(out));
  ok = ok && n > 0 && Write(folder, "network_row", 1, 9, out, n);
  int a = TbEncodeCols(row, 5, out, sizeof(out));
  // The second key starts one column later and is written directly behind the first. Their counts
  // are 5 and 4, so the target compares four columns, beginning with an INT8 against an INT16.
  int b = TbEncodeCols(row + 1, 4, out + a, static_cast<int>(sizeof(out)) - a);
  // The parameter is the split point, so a must fit in one byte; the five columns of the first key
  // stop short of the 300-byte string, which would not.
  ok = ok && a > 0 && b > 0 && Write(folder, "key_pair", 2, a, out, a + b);

  // One verb per reader, in the target's order (selector 3 + index).
  std::vector<std::pair<std::string, Bytes>> verbs;
  // Copies the verb at once, because every builder reuses out. A length of zero or less is stored
  // as an empty verb, which the loop at the end turns into a failure.
  auto add = [&](const char* name, int length) {
    verbs.emplace_back(name, Bytes(out, out + (length > 0 ? length : 0)));
  };
  TbOpFields op;
  op.operation = TB_OP_FETCH;
  op.name = U("Nodes");
  op.nameLength = 5;
  unsigned char netRow[256];
  int rowLength = tbNetEncodeCols(row, 5, netRow, sizeof(netRow));
  op.row1 = netRow;
  op.row1Length = static_cast<uint16_t>(rowLength);
  op.columns = 5;
  add("tbop", BuildTbOp(op, out, sizeof(out)));
  // Has to be taken here, while the table operation is still the last verb and before the batch
  // overwrites out.
  Bytes entry = verbs.back().second;
  BeginBatch(TB_BATCH_TABLE_OPS, out, sizeof(out));
  AddBatchEntry(out, sizeof(out), entry.data(), static_cast<int>(entry.size()));
  // The batch holds the same operation twice; the value returned by this second call serves as the
  // length of the whole batch.
  add("batch", AddBatchEntry(out, sizeof(out), entry.data(), static_cast<int>(entry.size())));
  add("begintxn", BuildBeginTxn(out, sizeof(out)));
  add("begintxnresp", BuildBeginTxnResp({{1, 2}, 0}, out, sizeof(out)));
  add("tmend", BuildTmEnd({{1, 2}, 1}, out, sizeof(out)));
  add("endtxn", BuildEndTxn({1, 0}, out, sizeof(out)));
  TmLockFields lock;
  // Lengths beside these literals are counted by hand without the terminator, so they must change
  // together with the text.
  lock.key = U("LOCKKEY");
  lock.keyLength = 7;
  lock.sessionFlag = 1;
  add("tmlock", BuildTmLock(lock, out, sizeof(out)));
  add("rc", BuildRC(0, out, sizeof(out)));
  TmUnLockFields unlock;
  unlock.key = U("LOCKKEY");
  unlock.keyLength = 7;
  add("tmunlock", BuildTmUnLock(unlock, out, sizeof(out)));
  add("queryoption", BuildQueryServerOption({U("TXNGROUPMAX"), 11}, out, sizeof(out)));
  QueryServerOptionRespFields resp;
  resp.name = U("SERVERNAME");
  resp.nameLength = 10;
  resp.value = U("DBSERVER");
  resp.valueLength = 8;
  add("queryoptionresp", BuildQueryServerOptionResp(resp, out, sizeof(out)));
  add("assignid", BuildAssignIdRequest({0, 32, {1, 2}}, out, sizeof(out)));
  HiLo64 ids[3] = {{1, 0}, {2, 0}, {3, 0}};
  AssignIdRespFields idResp;
  // Must agree with the number of entries in ids, which is passed without a size of its own.
  idResp.count = 3;
  add("assignidresp", BuildAssignIdResp(idResp, ids, out, sizeof(out)));
  add("pmload", BuildPmLoadDomain({{1, 2}, 4, U("STA1"), 4}, out, sizeof(out)));
  add("pmloadresp", BuildPmLoadDomainResp({{1, 2}, 4, 5, 0, 10}, out, sizeof(out)));
  add("pmunload", BuildPmUnLoadDomain({{1, 2}, 4, 2, U("STA1"), 4}, out, sizeof(out)));
  CancelOldSessionsFields cancel;
  cancel.name = U("STA1");
  cancel.nameLength = 4;
  add("canceloldsessions", BuildCancelOldSessions(cancel, out, sizeof(out)));
  add("poolqry", BuildStgPoolInfoQry({3, {1, 2}}, out, sizeof(out)));
  add("poolresp", BuildStgPoolInfoResp({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, out, sizeof(out)));
  add("poolupd", BuildStgPoolInfoUpd({3, 2}, out, sizeof(out)));
  add("refreshvolhist", BuildRefreshVolumeHistory(out, sizeof(out)));
  add("ping", BuildPing(out, sizeof(out)));
  add("timeqry", BuildTimeQry(out, sizeof(out)));
  add("timeqryresp", BuildTimeQryResp({PackedDate{126, 12, 27, 1, 2, 3}, PackedDate{126, 12, 27, 0, 2, 3}}, out,
                                      sizeof(out)));
  // The position in verbs picks the reader: ping is at index 21, is written with mode 24, and the
  // target takes 24 - 3 = 21 as its row in kVerbs. A verb added out of order would be stamped with
  // another reader's code and parsed by that reader.
  for (size_t i = 0; i < verbs.size(); ++i) {
    const Bytes& v = verbs[i].second;
    ok = ok && !v.empty() &&
         Write(folder, "verb_" + verbs[i].first, 3 + static_cast<int>(i), 0, v.data(), static_cast<int>(v.size()));
  }
  if (!ok) std::fprintf(stderr, "table_seeds: could not write the corpus\n");
  return ok ? 0 : 1;
}
