// The byte layouts of the retrieve and no-query-restore verbs exchanged with
// the database server and of the two verbs built for a client.
#include <cstring>

#include "kernel/pk.h"
#include "verb/vb.h"
#include "table/smbf.h"

namespace {

// The length at byte 8 counts the whole verb, header included, because IsExt compares it with the
// full received length. Bytes 0 and 1 stay zero.
void ExtHeader(unsigned char* out, uint32_t code, uint32_t length) {
  std::memset(out, 0, SM_EXT_VERB_HEADER_LENGTH);
  out[2] = 8;
  out[3] = SM_VERB_MAGIC;
  SetFour(out + 4, code);
  SetFour(out + 8, length);
}

// The minimum is tested first, so the short circuit keeps a verb that is too short from being read
// at all.
bool IsExt(const unsigned char* verb, int length, uint32_t code, int minimum) {
  return length >= minimum && verb[2] == 8 && GetFour(verb + 4) == code &&
         GetFour(verb + 8) == static_cast<uint32_t>(length);
}

}  // namespace

namespace tb {

int BuildNqrWait(const NqrWaitFields& f, unsigned char* out, int outSize) {
  if (outSize < NQR_WAIT_LENGTH || f.nameLength > NQR_WAIT_NAME_MAX) return -1;
  // Clearing the whole verb leaves zeros in byte 23 and behind a short name, so no old buffer
  // contents are sent.
  std::memset(out, 0, NQR_WAIT_LENGTH);
  ExtHeader(out, VERB_NQRWaitCondition, NQR_WAIT_LENGTH);
  SetTwo(out + 13, f.conditionType);
  // The session number takes two bytes: the timestamp follows at 17.
  SetTwo(out + 15, f.sessNum);
  out[17] = f.timestamp.year;
  out[18] = f.timestamp.mon;
  out[19] = f.timestamp.day;
  out[20] = f.timestamp.hour;
  out[21] = f.timestamp.min;
  out[22] = f.timestamp.sec;
  SetTwo(out + 24, 0);
  SetTwo(out + 26, f.nameLength);
  if (f.nameLength > 0) std::memcpy(out + NQR_WAIT_NAME_AT, f.name, f.nameLength);
  return NQR_WAIT_LENGTH;
}

// On success f->name points into the verb with no promise of a terminating zero: use it only with
// nameLength and while the verb's buffer lasts.
int ReadNqrWait(const unsigned char* verb, int length, NqrWaitFields* f) {
  if (!IsExt(verb, length, VERB_NQRWaitCondition, NQR_WAIT_LENGTH) || length != NQR_WAIT_LENGTH) return -1;
  f->conditionType = GetTwo(verb + 13);
  f->sessNum = GetTwo(verb + 15);
  f->timestamp = PackedDate{verb[17], verb[18], verb[19], verb[20], verb[21], verb[22]};
  uint16_t offset = GetTwo(verb + 24);
  f->nameLength = GetTwo(verb + 26);
  // Offset and length share the name area: with an offset of 4, the name may have at most
  // NQR_WAIT_NAME_MAX - 4 bytes.
  if (f->nameLength > NQR_WAIT_NAME_MAX - offset) return -1;
  f->name = verb + NQR_WAIT_NAME_AT + offset;
  return 0;
}

int BuildNqrWaitResp(int32_t code, unsigned char* out, int outSize) {
  if (outSize < NQR_WAIT_RESP_LENGTH) return -1;
  std::memset(out, 0, NQR_WAIT_RESP_LENGTH);
  ExtHeader(out, VERB_NQRWaitConditionResp, NQR_WAIT_RESP_LENGTH);
  // A code of -1 goes out as 0xFFFFFFFF, and the cast in ReadNqrWaitResp turns it back into -1.
  SetFour(out + 13, static_cast<uint32_t>(code));
  return NQR_WAIT_RESP_LENGTH;
}

int ReadNqrWaitResp(const unsigned char* verb, int length, int32_t* code) {
  if (!IsExt(verb, length, VERB_NQRWaitConditionResp, NQR_WAIT_RESP_LENGTH)) return -1;
  *code = static_cast<int32_t>(GetFour(verb + 13));
  return 0;
}

int BuildRestoreObjectInfo(PackedDate timestamp, uint16_t lanFree, uint16_t lanOnly, unsigned char* out,
                           int outSize) {
  if (outSize < RESTORE_OBJECT_INFO_LENGTH) return -1;
  std::memset(out, 0, RESTORE_OBJECT_INFO_LENGTH);
  ExtHeader(out, VERB_RestoreObjectInfo, RESTORE_OBJECT_INFO_LENGTH);
  SetTwo(out + 13, lanFree);
  SetTwo(out + 15, lanOnly);
  // A date that cannot be converted fails the build after out is partly filled, so callers must
  // test the result before sending.
  if (SmConvertToNetDate(timestamp, out + 17) != 0) return -1;
  return RESTORE_OBJECT_INFO_LENGTH;
}

// Uses the short header: a two-byte length at 0 and a one-byte code at 2, where ExtHeader writes
// neither.
int BuildServerEndObjData(uint32_t objIdHigh, uint32_t objIdLow, unsigned char* out, int outSize) {
  if (outSize < SERVER_END_OBJ_DATA_LENGTH) return -1;
  std::memset(out, 0, SERVER_END_OBJ_DATA_LENGTH);
  SetTwo(out, SERVER_END_OBJ_DATA_LENGTH);
  out[2] = VERB_EndObjData;
  out[3] = SM_VERB_MAGIC;
  SetFour(out + 4, objIdHigh);
  SetFour(out + 8, objIdLow);
  out[12] = 2;
  return SERVER_END_OBJ_DATA_LENGTH;
}

}  // namespace tb
