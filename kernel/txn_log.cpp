// The transaction manager's pieces of the server role: its recovery-log
// records (108 bytes, little-endian) and their display, the restart record
// of slot 4, restart analysis, resurrection of logged transactions, and the
// completion of a distributed commit. The storage agent never enters them.
// See kernel/README.md ("Transactions and locks").
#include <cstdio>
#include <cstring>

#include "kernel/op_vector.h"
#include "kernel/out.h"
#include "kernel/tm_int.h"
#include "kernel/tr.h"

namespace {

void Lock(TMV* tmv) { pkAcquireMutex(&tmv->mutex); }
void Unlock(TMV* tmv) { pkReleaseMutex(&tmv->mutex); }

// The shifts fix the byte order whatever the host's own is, so a record written on one platform
// reads back the same on another: 0x01020304 is stored as 04 03 02 01.
void PutLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Only the low 16 bits are kept; a value of 65537 would be stored as 1.
void PutLE16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

uint32_t GetLE32(const unsigned char* p) {
  // Each byte is widened to uint32_t before its shift. Left as a promoted int, a byte of 0x80 or
  // more shifted by 24 would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t GetLE16(const unsigned char* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

// Log record layout.
constexpr int kOffTsn = 0;
constexpr int kOffSuperior = 12;
constexpr int kOffType = 16;
constexpr int kOffNumSubs = 18;
// The entries are indexed by participant id and not packed, so 11 of them end at 20 + 11 * 8 =
// 108, the record length. Each holds a defined flag and then a node id, four bytes apiece.
constexpr int kOffEntries = 20;
constexpr int kEntrySize = 8;

// The empty slots: the log and the volume manager not started.
int NoLogWrite(int, const void*, int, HiLo64* lsn) {
  // The LSN is zeroed although the result 1 reports failure, so a caller never reads an unset one.
  // WriteRecord turns the 1 into a message and -1.
  if (lsn != nullptr) *lsn = HiLo64{0, 0};
  return 1;
}
void NoLogForce(HiLo64) {}
// tmFormat takes a nonzero result as failure, so formatting before the real call is set ends with
// -1.
int NoWriteRestart(int, const void*, int) { return 20; }

pk::OpVector<TmLogVector> gLogVector;

// Writes one record (mutex held, released around the log calls).
int WriteRecord(TMV* tmv, tmTxnDesc* t, int type, int force) {
  unsigned char record[TM_LOG_RECORD_LENGTH];
  // The record and the TSN text are both built while the mutex is held. The log calls then run
  // without it, other threads may work on the manager meanwhile, and nothing after the release
  // reads t.
  txnmgr::EncodeLogRecord(t, type, record);
  char tsn[TM_TSN_TEXT_SIZE];
  txnmgr::TxnText(t, tsn);
  Unlock(tmv);
  HiLo64 lsn{0, 0};
  // One copy of the calls serves both the write and the force, so the two belong together even if
  // SetLogCalls replaces the vector in between.
  const txnmgr::LogCalls log = txnmgr::Log();
  int rc = log.write(TM_LOG_OWNER, record, TM_LOG_RECORD_LENGTH, &lsn);
  // Only a written record has an LSN to force, hence the test of rc first. TmForceCommitRecord
  // asks for the force, TmSpoolEndRecord does not.
  if (rc == 0 && force != 0) log.force(lsn);
  // The mutex is taken again before the result is looked at, so both returns leave it held, as the
  // caller had it.
  Lock(tmv);
  if (rc != 0) {
    OUT_DIAG("Unable to write the %s record of transaction %s to the recovery log.~",
             type == TM_LOG_COMMIT ? "Commit" : "End", tsn);
    return -1;
  }
  return 0;
}

}  // namespace

namespace txnmgr {

LogCalls SetLogCalls(const LogCalls* calls) { return gLogVector.Set(calls); }

// The fallbacks stand in for the slots that are not set, which is why callers use the returned
// pointers without a null test.
LogCalls Log() { return gLogVector.GetFilled({NoLogWrite, NoLogForce, NoWriteRestart}); }

}  // namespace txnmgr

TmLogVector tmSetLogVector(const TmLogVector* vector) { return txnmgr::SetLogCalls(vector); }

namespace txnmgr {

void EncodeLogRecord(const tmTxnDesc* t, int type, unsigned char* record) {
  // Clearing first makes the entries of undefined participants read as zero, which tmShowLogRecord
  // takes as absent.
  std::memset(record, 0, TM_LOG_RECORD_LENGTH);
  PutLE32(record + kOffTsn, t->tsn.node);
  PutLE32(record + kOffTsn + 4, t->tsn.high);
  PutLE32(record + kOffTsn + 8, t->tsn.low);
  PutLE32(record + kOffSuperior, t->superior);
  record[kOffType] = static_cast<unsigned char>(type);
  record[kOffType + 1] = 0;
  PutLE16(record + kOffNumSubs, static_cast<uint32_t>(t->numParts));
  for (int id = 0; id < TM_MAX_PARTICIPANTS; ++id) {
    const TxnParticipant& p = t->participant[id];
    if (p.defined == 0) continue;
    // The entry of id 3 starts at 20 + 3 * 8 = 44: the flag is at 44 and the node at 48.
    PutLE32(record + kOffEntries + id * kEntrySize, 1);
    PutLE32(record + kOffEntries + id * kEntrySize + 4, p.node);
  }
}

// The same encoder fills the image kept in the TMV and the record tmFormat writes, so both share
// one layout: version at 0, length at 2, then node, high and low of the mark at 4, 8 and 12.
void EncodeRestartRecord(uint16_t versId, uint16_t recLen, Tsn hwm, unsigned char* record) {
  std::memset(record, 0, TM_RESTART_RECORD_LENGTH);
  PutLE16(record, versId);
  PutLE16(record + 2, recLen);
  PutLE32(record + 4, hwm.node);
  PutLE32(record + 8, hwm.high);
  PutLE32(record + 12, hwm.low);
}

// The mutex must be held on entry and is held again on return, but WriteRecord releases it in
// between, so the caller must not rely on manager state it read before the call.
int TmForceCommitRecord(TMV* tmv, tmTxnDesc* t) {
  tmTxnDesc* txnP = t;
  PK_ASSERT(txnP->resurrected == 0, "TMREC2945");
  char tsn[TM_TSN_TEXT_SIZE];
  TRACE(TR_TXN, "Forcing \"Commit\" record for transaction %s.\n", TxnText(t, tsn));
  return WriteRecord(tmv, t, TM_LOG_COMMIT, 1);
}

int TmSpoolEndRecord(TMV* tmv, tmTxnDesc* t) {
  tmTxnDesc* txnP = t;
  PK_ASSERT(txnP->resurrected == 0, "TMREC8256");
  char tsn[TM_TSN_TEXT_SIZE];
  TRACE(TR_TXN, "Spooling \"End\" record for transaction %s.\n", TxnText(t, tsn));
  return WriteRecord(tmv, t, TM_LOG_END, 0);
}

}  // namespace txnmgr

// ===========================================================================
// Restart record and restart hooks
// ===========================================================================

int tmFormat() {
  TMV* tmv = txnmgr::Tmv();
  Tsn hwm{0, 0, 0};
  unsigned char record[TM_RESTART_RECORD_LENGTH];
  // Formatting also works before tmInit; the mark written is then all zeros.
  if (tmv != nullptr) {
    Lock(tmv);
    // The mark is copied under the mutex and the write runs without it, so slow I/O does not hold
    // up transactions.
    hwm = tmv->hwmTsn;
    Unlock(tmv);
  }
  txnmgr::EncodeRestartRecord(1, TM_RESTART_RECORD_LENGTH, hwm, record);
  if (txnmgr::Log().writeRestartRecord(TM_RESTART_SLOT, record, TM_RESTART_RECORD_LENGTH) != 0) {
    OUT_DIAG("Error writing tm restart record.~");
    return -1;
  }
  if (tmv != nullptr) {
    Lock(tmv);
    // The image in memory is replaced only after the write succeeded, so a failed format leaves it
    // as it was.
    std::memcpy(tmv->restartRecord, record, sizeof(record));
    Unlock(tmv);
  }
  TRACE(TR_TXN, "Transaction manager format complete.\n");
  return 0;
}

void tmCheckpoint() {}

void tmAnalysis(const unsigned char* record) {
  // A null record is treated as type 0 and takes the same range test as a real one.
  int type = record != nullptr ? record[kOffType] : 0;
  if (type >= TM_LOG_PREPARE && type <= TM_LOG_END) return;
  OUT_DIAG("Unknown TM log record type read during analysis pass; type = %.2X\n", static_cast<unsigned>(type));
  pkAbort("TMREC001");
}

Tsn tmShowLogRecord(OutputStream* stream, const unsigned char* record, int quiet) {
  if (record == nullptr) return Tsn{0, 0, 0};
  Tsn tsn{GetLE32(record + kOffTsn), GetLE32(record + kOffTsn + 4), GetLE32(record + kOffTsn + 8)};
  // Quiet callers want only the TSN, so nothing is printed and stream is not used.
  if (quiet != 0) return tsn;
  int type = record[kOffType];
  const char* typeName = type == TM_LOG_PREPARE ? "Prepare" : type == TM_LOG_COMMIT ? "Commit" : "End";
  char text[TM_TSN_TEXT_SIZE];
  outPrintf(stream, "Tsn=%s, type=%s, superior=%u, numSubs=%d~", tmPrtTsn(tsn.node, tsn.high, tsn.low, text),
            typeName, GetLE32(record + kOffSuperior), static_cast<int>(GetLE16(record + kOffNumSubs)));
  for (int id = 0; id < TM_MAX_PARTICIPANTS; ++id) {
    const unsigned char* entry = record + kOffEntries + id * kEntrySize;
    if (GetLE32(entry) == 0) continue;
    outPrintf(stream, "  %s: nodeId=%u~", tmParticipantId(id), GetLE32(entry + 4));
  }
  return tsn;
}

// ===========================================================================
// Resurrection and distributed completion
// ===========================================================================

int tmResurrect(uint32_t node, uint32_t high, uint32_t low, tmTxnDesc** transaction) {
  if (transaction == nullptr) return TM_NO_TXN;
  *transaction = nullptr;
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr) return TM_NO_TXN;
  Lock(tmv);
  // Two descriptors with one TSN could not be told apart by a lookup, so a number already in the
  // hash table stops the program. The node takes no part in this test.
  if (txnmgr::TmLookup(tmv, high, low) != nullptr)
    pkLogicAbort("tmGetTransId( tsn ) == NULL", __FILE__, __LINE__, "TMTXN8933");
  Tsn tsn{node, high, low};
  tmTxnDesc* t = txnmgr::TmGetTxnDesc(tmv, tsn);
  if (t == nullptr) {
    Unlock(tmv);
    return TM_NO_TXN;
  }
  t->resurrected = 1;
  LocalDate(&t->startTime);
  t->startSeconds = pkNow();
  // New sequence numbers must come after every logged one, or a new
  // transaction could take the number of a resurrected one.
  if (txnmgr::TsnCompare(tsn, tmv->lastTsn) > 0) {
    tmv->lastTsn.high = high;
    tmv->lastTsn.low = low;
    // With the last TSN and the mark both at 0.0, resurrecting 0.5000 makes the last TSN 0.5000
    // and the mark 0.6024. A mark already above the last TSN stays.
    if (txnmgr::TsnCompare(tmv->lastTsn, tmv->hwmTsn) >= 0) {
      // The low half wraps from 4294966272 on and the carry goes into high: low 4294966300 gives a
      // low mark of 28 and high + 1.
      tmv->hwmTsn.high = high + (low >= 4294967296u - 1024u ? 1u : 0u);
      tmv->hwmTsn.low = low + 1024u;
      txnmgr::EncodeRestartRecord(tmv->versId, tmv->recLen, tmv->hwmTsn, tmv->restartRecord);
    }
  }
  char text[TM_TSN_TEXT_SIZE];
  TRACE(TR_TXN, "Transaction %s has been resurrected.\n", txnmgr::TxnText(t, text));
  Unlock(tmv);
  *transaction = t;
  return TM_OK;
}

// The order matters: the End record is spooled once the acknowledgements are in, and the locks go
// only after the commit callbacks have run. The descriptor is discarded at the end, so the caller
// must not use t afterwards.
int TmCommitBackground(tmTxnDesc* t) {
  TMV* tmv = txnmgr::Tmv();
  if (tmv == nullptr || t == nullptr) return 0;
  Lock(tmv);
  // Only remote participants acknowledge; a transaction without one has all
  // its acknowledgements.
  bool remote = false;
  for (const auto& p : t->participant)
    if (p.defined != 0 && p.node != tmv->localNodeId) remote = true;
  if (remote) {
    // The condition is created on first use and destroyed by TmDiscardTxn. The flag is tested
    // again after each wake, because a wait can end without it being set.
    if (t->acksCondition == nullptr) pkCreateCondition(&t->acksCondition);
    while (t->allAcksReceived == 0) pkWaitCondition(&t->acksCondition, &tmv->mutex);
  }
  txnmgr::TmSpoolEndRecord(tmv, t);
  txnmgr::DoCommitCallbacks(tmv, t);
  txnmgr::TmReleaseTxnLocks(tmv, t);
  if (TR_ENABLED(TR_INSTR)) {
    // The duration is taken from t in seconds, so 3 seconds count as 3000 ms. It has to be sampled
    // before the discard, which may free t.
    double ms = static_cast<double>(pkNow() - t->startSeconds) * 1000.0;
    Sample(ms, &tmv->distributedDuration);
  }
  txnmgr::TmDiscardTxn(tmv, t);
  Unlock(tmv);
  return 0;
}
