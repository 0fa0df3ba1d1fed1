// Optical volumes: the volume operations of the four optical rows (open,
// positions, buffered reads and writes, sides, dismount). See device/odsk.h
// and device/README.md ("Optical volumes").
#include <cstdio>
#include <cstring>

#include "device/odsk.h"
#include "device/pvr_calls.h"
#include "device/pvr_int.h"
#include "device/pvr_tape.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"
#include "san/dd.h"

using namespace odsk;

namespace {

// Both storage-pool uses count alike. WantedBuffer and Open rely on this test to decide whether
// the volume attributes may be read.
bool BitFileUse(int use) { return use == MPUSE_BITFILE || use == MPUSE_BITFILE_NBH; }

// The buffer size the attributes ask for: the default, or the attributes'
// for storage-pool data on a volume that is not empty.
uint32_t WantedBuffer(int empty, int use, const char* attr) {
  // The attribute block is touched only for a non-empty volume with a bit file use. In every other
  // case attr is never dereferenced here, so the default comes first.
  if (empty != 0 || !BitFileUse(use)) return kDefaultBuffer;
  const uint32_t size = GetFour(attr + 8);
  // A stored size of zero means none was recorded and falls back to the default.
  return size != 0 ? size : kDefaultBuffer;
}

// Releases the buffer before the descriptor that points to it, then clears mp->volume, so a second
// call finds nothing and returns at once.
void FreeVolume(pvrMountDesc* mp) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr) return;
  if (v->buffer != nullptr) PK_FREE(v->buffer);
  PK_FREE(v);
  mp->volume = nullptr;
}

// Forgets position, buffered data and error state but keeps the buffer memory, the header, the
// format and eovSector. With lastOp at kNone, Read, Write, SkipForward and SetPos all refuse to
// work until Pos has been called.
void ResetDescriptor(ODskVolDesc* v) {
  v->lastOp = kNone;
  v->eov = v->error = v->remoteWriteFailed = 0;
  v->nextBlock = v->bufBlock = kUnknown;
  v->cursor = 0;
  v->valid = 0;
}

int DevType(const pvrMountDesc* mp) { return mp->devClass != nullptr ? mp->devClass->devType : DEVTYPE_OPTICAL; }

// The format and estimated capacity of the medium, the class's estimated
// capacity preferred.
void Capacity(pvrMountDesc* mp, ODskVolDesc* v, uint32_t* format, HiLo64* estCapacity) {
  // The 64-bit byte count is split low word first: 5000000000 bytes become low 705032704 and high
  // 1. The format comes from the medium in every case; only the capacity can be overridden by the
  // class, and only when its attribute bit is set.
  uint64_t bytes = 0;
  ODskDefaultCapacity(DevType(mp), &v->info, format, &bytes);
  HiLo64 estimate{static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes >> 32)};
  const pvrClassDesc* c = mp->devClass;
  if (c != nullptr && (c->attrMask & PvrAttrBit(PVR_ATTR_ESTCAPACITY)) != 0) estimate = c->estCapacity;
  if (estCapacity != nullptr) *estCapacity = estimate;
}

// The end-of-volume sector itself is a legal place to stand, but only at offset 0. With eovSector
// 999 and 2048-byte sectors, 998.2047 and 999.0 pass while 999.1 and 1000.0 fail. A negative
// eovSector, meaning no usable limit, rejects every position.
bool IllegalPosition(const ODskVolDesc* v, uint32_t sector, uint32_t offset) {
  return v->eovSector < 0 || offset >= v->info.sectorSize || static_cast<int64_t>(sector) > v->eovSector ||
         (static_cast<int64_t>(sector) == v->eovSector && offset != 0);
}

// Reads the next buffer: 0 (nothing read at the end-of-volume sector), 3
// when the first sector is blank, 30, or 31 (skip).
int FetchBlock(pvrMountDesc* mp, ODskVolDesc* v) {
  // Standing exactly on the end-of-volume sector is a normal end, not an error. Read tells it from
  // real data by eov being set with valid at zero.
  if (v->nextBlock == v->eovSector) {
    v->eov = 1;
    v->valid = 0;
    return 0;
  }
  const uint32_t ss = v->info.sectorSize;
  uint32_t sectors = v->bufSize / ss;
  const int64_t left = static_cast<int64_t>(v->eovSector) - v->nextBlock;
  // The last read is cut short so that it stops before eovSector. With a 65536-byte buffer,
  // 2048-byte sectors, nextBlock 990 and eovSector 999, 9 sectors are read instead of 32. A
  // position beyond the limit gives zero sectors and ends in 30.
  if (left < sectors) sectors = left > 0 ? static_cast<uint32_t>(left) : 0;
  if (sectors == 0) {
    v->eov = 1;
    v->nextBlock = kUnknown;
    return 30;
  }
  const int32_t block = v->nextBlock;
  uint32_t got = 0;
  int fours = 0;
  // A zero from ErrorHandler means try again. The seek is repeated each time because a failed read
  // leaves the head position uncertain, and the round limit ends the loop after at most 17
  // attempts. The fours counter lives outside the loop so that it carries over between attempts.
  for (int round = 0;; ++round) {
    v->info.lba = static_cast<uint32_t>(block);
    int rc = SeekPos(mp->drive, static_cast<uint64_t>(block) * ss);
    if (rc == 0) rc = ReadBlock(mp->drive, &v->info, v->buffer, sectors * ss, &got);
    if (rc == 0) break;
    rc = ErrorHandler(mp, rc, &fours);
    if (rc == 0 && round < 16) continue;
    v->nextBlock = kUnknown;
    // Once retries are used up, or the handler answers 30, the caller gets 31, the skip code;
    // other handler codes pass through unchanged.
    return rc == 30 || rc == 0 ? 31 : rc;
  }
  // Positions are kept in whole sectors, so a read ending inside a sector would make nextBlock
  // wrong. It is refused and the position is marked unknown.
  if (got % ss != 0) {
    v->nextBlock = kUnknown;
    return 30;
  }
  if (got == 0) {
    // Nothing recorded from here on.
    v->valid = 0;
    return 3;
  }
  // After a successful read bufBlock names the first buffered sector and nextBlock the one after
  // the last. Reading 32 sectors at 100 leaves bufBlock 100 and nextBlock 132.
  v->bufBlock = block;
  v->nextBlock = block + static_cast<int32_t>(got / ss);
  v->valid = got;
  return 0;
}

// Writes the buffered data out, padded to a whole sector: 0, 30 or a code
// of the error handler.
int DumpBlock(pvrMountDesc* mp, ODskVolDesc* v) {
  if (v->bufBlock == kUnknown || v->cursor <= 0) {
    v->bufBlock = kUnknown;
    return 0;
  }
  const uint32_t ss = v->info.sectorSize;
  // Rounds the byte count up to whole sectors, since the device is written in sectors: with
  // 2048-byte sectors, a cursor of 5000 gives 3 sectors or 6144 bytes.
  const uint32_t length = (static_cast<uint32_t>(v->cursor) + ss - 1) / ss * ss;
  int fulls = 0, fours = 0;
  for (int round = 0;; ++round) {
    int rc = SeekPos(mp->drive, static_cast<uint64_t>(v->bufBlock) * ss);
    if (rc == 0) rc = WriteBlock(mp->drive, v->buffer, length);
    if (rc == 0) break;
    if (rc == kFull) {
      OUT_DIAG("DumpBlock: Encountered Unexpected disk-full condition on drive %s.~", DriveString(mp->drive));
      v->eov = 1;
      // The first disk-full answer is tried once more, the second ends in 30. The eov flag stays
      // set even if the retry works, so Write accepts no further data.
      if (++fulls < 2) continue;
      rc = 30;
    } else if (rc == kWriteProtected) {
      outMsgf(8463, TypeName(mp), mp->volName);
      rc = 30;
    } else if (rc == kShort) {
      rc = 30;
    } else {
      rc = ErrorHandler(mp, rc, &fours);
      if (rc == 0 && round < 16) continue;
      if (rc == 0) rc = 30;
    }
    // After a failed write the place on the medium is no longer known. The unknown nextBlock makes
    // later Write calls return 21 until a new position is set.
    v->nextBlock = kUnknown;
    return rc;
  }
  v->nextBlock = v->bufBlock + static_cast<int32_t>(length / ss);
  v->bufBlock = kUnknown;
  v->cursor = 0;
  v->valid = 0;
  return 0;
}

// The current position: buffered data, else the next block.
bool CurrentPosition(const ODskVolDesc* v, uint32_t* sector, uint32_t* offset, bool withCursor) {
  const uint32_t ss = v->info.sectorSize;
  if (v->bufBlock != kUnknown) {
    const uint32_t cursor = v->cursor > 0 ? static_cast<uint32_t>(v->cursor) : 0;
    if (cursor >= v->bufSize) {
      *sector = static_cast<uint32_t>(v->bufBlock) + v->bufSize / ss;
      *offset = 0;
    } else {
      *sector = static_cast<uint32_t>(v->bufBlock) + cursor / ss;
      *offset = cursor % ss;
    }
    return true;
  }
  if (v->nextBlock == kUnknown) return false;
  *sector = static_cast<uint32_t>(v->nextBlock);
  *offset = withCursor && v->cursor > 0 ? static_cast<uint32_t>(v->cursor) : 0;
  return true;
}

// Waste is counted in whole sectors from nextBlock, so both a known nextBlock and a position with
// offset 0 are required.
int QueryWasteCheck(pvrMountDesc* mp, ODskVolDesc* v, const char* position, int length, uint32_t* sector) {
  if (v->nextBlock == kUnknown) return pvr::NextBlockUnknown(mp->volName);
  if (length != kPositionLength) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, kPositionLength);
    return 21;
  }
  uint32_t offset = 0;
  DecodePos(position, sector, &offset);
  if (offset != 0) {
    OUT_DIAG("Offset %u not expected value: expected = 0.~", offset);
    return 21;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

int GetHomePos(pvrMountDesc* mp, char* position, int* length) {
  ODskVolDesc* v = Vol(mp);
  // The zero check guards the division below, as header.start is a byte address and the position
  // wants a sector.
  if (v == nullptr || v->info.sectorSize == 0) return 30;
  BuildPos(position, length, v->header.start / v->info.sectorSize, 0);
  return 0;
}

int GetPos(pvrMountDesc* mp, char* position, int* length) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || v->error != 0) return 30;
  uint32_t sector = 0, offset = 0;
  if (!CurrentPosition(v, &sector, &offset, false)) return 30;
  BuildPos(position, length, sector, offset);
  return 0;
}

// Moves to a sector and leaves the byte offset in the cursor, where the next Read picks it up. A
// successful move also clears eov and error, which makes the volume usable again after a failed
// operation.
int Pos(pvrMountDesc* mp, const char* position, int length, HiLo64*) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || position == nullptr) return 30;
  if (length != kPositionLength) {
    OUT_DIAG("Position value %d not expected size (%d).~", length, kPositionLength);
    return 30;
  }
  uint32_t sector = 0, offset = 0;
  DecodePos(position, &sector, &offset);
  v->lastOp = kPos;
  if (IllegalPosition(v, sector, offset)) {
    OUT_DIAG("Illegal position or length for ODSK volume %s: %lu.%lu., blksize = %lu, EOV = %lu.~", mp->volName,
             static_cast<unsigned long>(sector), static_cast<unsigned long>(offset),
             static_cast<unsigned long>(v->info.sectorSize), static_cast<unsigned long>(v->eovSector));
    return 30;
  }
  // The cursor is set only after the old buffer has been dropped, because from here on it refers
  // to the sector being moved to.
  DropBuffer(v);
  v->cursor = static_cast<int32_t>(offset);
  int rc = MoveToBlock(mp, static_cast<int32_t>(sector));
  if (rc == 0) v->eov = v->error = 0;
  v->lastOp = kPos;
  return rc;
}

// Copies from the buffer and refills it through FetchBlock until enough bytes are delivered. At
// the end of the volume it returns 0 with a short count; on an error bytesRead still tells how
// much was copied before it.
int Read(pvrMountDesc* mp, void* buffer, int wanted, int* bytesRead) {
  *bytesRead = 0;
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || v->error != 0) return 30;
  if (v->nextBlock == kUnknown || (v->lastOp != kRead && v->lastOp != kPos)) return 21;
  // After a Pos with nothing buffered the cursor is an offset into data not fetched yet and must
  // survive the first fetch. After a SkipForward inside the buffer, bufBlock is known and the
  // cursor is already valid as it stands.
  bool keepCursor = v->lastOp == kPos && v->bufBlock == kUnknown;
  v->lastOp = kRead;
  auto* out = static_cast<uint8_t*>(buffer);
  int copied = 0;
  while (copied < wanted) {
    // SetPos leaves the cursor at -1, which fails this test and forces a fetch.
    if (v->bufBlock != kUnknown && v->cursor >= 0 && static_cast<uint32_t>(v->cursor) < v->valid) {
      const uint32_t n = std::min(v->valid - static_cast<uint32_t>(v->cursor), static_cast<uint32_t>(wanted - copied));
      std::memcpy(out + copied, v->buffer + v->cursor, n);
      v->cursor += static_cast<int32_t>(n);
      copied += static_cast<int>(n);
      continue;
    }
    if (v->eov != 0) break;
    // Saved before the buffer is dropped and refilled. After Pos to 50.100, the fetch starts at
    // sector 50 and copying begins at byte 100; later fetches start at byte 0.
    const int32_t cursor = v->cursor;
    DropBuffer(v);
    int rc = FetchBlock(mp, v);
    if (rc != 0) {
      *bytesRead = copied;
      return rc;
    }
    if (v->eov != 0 && v->valid == 0) break;
    if (keepCursor) {
      keepCursor = false;
      if (cursor < 0 || static_cast<uint32_t>(cursor) > v->valid) {
        OUT_DIAG("Illegal block offset for ODSK volume %s: pos=%u.%u, size=%u.~", mp->volName,
                 static_cast<unsigned>(v->bufBlock), static_cast<unsigned>(cursor), static_cast<unsigned>(v->valid));
        *bytesRead = copied;
        return 30;
      }
      v->cursor = cursor;
    } else {
      v->cursor = 0;
    }
  }
  *bytesRead = copied;
  return 0;
}

// Collects data in the buffer and dumps it when full. A byte counts as taken once it is buffered,
// so a device error may surface only in a later Write or in Flush. A return of 0 with fewer bytes
// taken than offered means the end of the volume was reached.
int Write(pvrMountDesc* mp, const void* data, int bytes, int* taken) {
  *taken = 0;
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || v->error != 0) return 30;
  if (v->nextBlock == kUnknown) return 21;
  if (v->lastOp != kWrite && v->lastOp != kPos) return pvr::NotAfterOps(mp->volName, "POS/WRITE");
  // Writing starts on a sector boundary only, since DumpBlock writes whole sectors and would
  // overwrite the bytes before the offset.
  if (v->lastOp == kPos && v->cursor != 0) {
    OUT_DIAG("Not positioned at offset 0 for volume %s.~", mp->volName);
    return 21;
  }
  // Only after Pos is the buffer stale. After a Write it holds data not yet on the medium and must
  // be kept.
  if (v->lastOp == kPos) DropBuffer(v);
  v->lastOp = kWrite;
  const bool eovBefore = v->eov != 0;
  const uint32_t ss = v->info.sectorSize;
  const auto* in = static_cast<const uint8_t*>(data);
  int done = 0;
  int rc = 0;
  while (done < bytes && v->eov == 0) {
    if (v->bufBlock == kUnknown) {
      v->bufBlock = v->nextBlock;
      v->cursor = 0;
    }
    // A full buffer is dumped only when more data arrives, so an exactly full one waits for the
    // next Write or for Flush.
    if (static_cast<uint32_t>(v->cursor) >= v->bufSize) {
      rc = DumpBlock(mp, v);
      if (rc != 0) break;
      continue;
    }
    int64_t amount = std::min<int64_t>(v->bufSize - static_cast<uint32_t>(v->cursor), bytes - done);
    // The last sector this piece would touch. With bufBlock 100, cursor 0, 65536 bytes and
    // 2048-byte sectors it is 131. If eovSector is 120, the amount shrinks to 20 sectors or 40960
    // bytes, filling 100 to 119 and leaving 120 untouched.
    const int64_t lastSector = v->bufBlock + (v->cursor + amount + ss - 1) / ss - 1;
    if (lastSector >= v->eovSector) {
      v->eov = 1;
      amount = static_cast<int64_t>(v->eovSector - v->bufBlock) * ss - v->cursor;
    }
    const PlatformOptions* p = psPlatformOptions();
    // Ends the volume early when the option is set. This test does not shorten the amount: the
    // current piece is still buffered before the loop stops.
    if (p != nullptr && p->eotBlock != 0 && lastSector > p->eotBlock) {
      TRACE(TR_PVRODSK, "Setting EOV flag because undocumented eotBlock option specified: eotBlock = %d.\n",
            static_cast<int>(p->eotBlock));
      v->eov = 1;
    }
    // The amount turns negative when the buffer starts beyond eovSector; copying would then use a
    // huge unsigned length.
    if (amount < 0) {
      OUT_DIAG("ODskWrite: amtThisTime < 0 error.~");
      *taken = done;
      return 21;
    }
    std::memcpy(v->buffer + v->cursor, in + done, static_cast<size_t>(amount));
    v->cursor += static_cast<int32_t>(amount);
    done += static_cast<int>(amount);
  }
  // Runs only in the call that first meets the end, so the message appears once and the partly
  // filled buffer goes out without waiting for Flush.
  if (rc == 0 && v->eov != 0 && !eovBefore) {
    outMsgf(v->header.side != 0 ? 8341 : 8462, TypeName(mp), mp->volName);
    rc = DumpBlock(mp, v);
  }
  *taken = done;
  return rc;
}

int Flush(pvrMountDesc* mp) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || v->error != 0) return 30;
  // Only written data may be dumped. After a Read the buffer also has a known bufBlock and a
  // positive cursor, and DumpBlock would write it back to the medium.
  return v->lastOp == kWrite ? DumpBlock(mp, v) : 0;
}

// Checks the label, then dismounts. A different name on the medium only produces a message and
// does not stop the dismount. Nothing here dumps buffered writes, so Flush has to come first.
int Dismount(pvrMountDesc* mp) {
  ODskVolDesc* v = Vol(mp);
  MmsDriveDesc* d = mp->drive;
  if (v != nullptr && d != nullptr && mp->mountMode == 1 && v->error == 0 && d->state == MMS_DRIVE_LOADED) {
    outMsgf(8336, TypeName(mp), mp->volName, DriveString(d));
    HeaderImage h{};
    int rc = kRecoverable;
    for (int attempt = 0; attempt < 4 && rc == kRecoverable; ++attempt) rc = ReadHeader(d, &v->info, &h);
    char name[kNameSize + 1] = "";
    HeaderName(h, name);
    if (rc == 0 && std::strncmp(name, mp->volName, kNameSize) != 0)
      outMsgf(8339, TypeName(mp), mp->volName, DriveString(d), name);
  }
  const int rc = pvrlib::MmsDismountVolume(d, mp->volName, mp);
  // A failed dismount keeps the descriptor and drive so that the call can be repeated. Once
  // dismountRetries has reached 5 they are given up even though the code returned is still the
  // failure.
  if (rc == 0 || mp->dismountRetries >= 5) {
    FreeVolume(mp);
    mp->drive = nullptr;
  }
  return rc;
}

int QueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || position == nullptr) return 21;
  uint32_t sector = 0;
  int rc = QueryWasteCheck(mp, v, position, length, &sector);
  if (rc != 0) return rc;
  // With nextBlock 200, position 203 and 2048-byte sectors the waste is 6144 bytes. While writes
  // are buffered, nextBlock still names the first buffered sector.
  const int64_t bytes = (static_cast<int64_t>(sector) - v->nextBlock) * v->info.sectorSize;
  const uint64_t value = static_cast<uint64_t>(bytes);
  if (wasted != nullptr) *wasted = HiLo64{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  if (v->lastOp == kWrite) DropBuffer(v);
  return 0;
}

int SeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || v->error != 0) return 30;
  int32_t append = v->nextBlock;
  // On write-once media the drive is asked where writing can continue: the record carries
  // nextBlock in at byte 4 and the answer out at byte 8. Other media simply append at nextBlock.
  if (v->info.worm != 0) {
    uint8_t record[kAppendRecordSize] = {};
    std::memcpy(record + 4, &v->nextBlock, 4);
    if (PvrODskIoctl(mp->drive->fd, ORVA_OPIOC_SEEK_APPEND_POS, record) != 0) {
      DetermineResult(mp->drive, "SEEK_APPEND_POS", nullptr);
      return 30;
    }
    std::memcpy(&append, record + 8, 4);
  }
  if (append == kUnknown) return 30;
  BuildPos(position, length, static_cast<uint32_t>(append), 0);
  // Must run before the move, because the waste is the distance from the old nextBlock to the
  // append sector.
  int rc = QueryWaste(mp, position, *length, wasted);
  if (rc != 0) return rc;
  if (append != v->nextBlock) return MoveToBlock(mp, append);
  return 0;
}

int SkipForward(pvrMountDesc* mp, uint32_t low, uint32_t high) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr) return 30;
  if (v->lastOp != kPos && v->lastOp != kRead) {
    OUT_DIAG("Last operation not a POS/READ/SKIP FORWARD operation for volume %s.~", mp->volName);
    return 30;
  }
  uint32_t sector = 0, offset = 0;
  if (v->error != 0 || !CurrentPosition(v, &sector, &offset, true)) return 30;
  const uint32_t ss = v->info.sectorSize;
  const uint64_t count = static_cast<uint64_t>(high) << 32 | low;
  // Works in absolute bytes to carry offsets across sectors. From 100.500, skipping 5000 bytes
  // with 2048-byte sectors gives 210300, which is sector 102 with remainder 1404.
  const uint64_t target = static_cast<uint64_t>(sector) * ss + offset + count;
  const uint64_t targetSector = target / ss;
  const uint32_t remainder = static_cast<uint32_t>(target % ss);
  if (targetSector > static_cast<uint64_t>(v->eovSector)) {
    OUT_DIAG("Attempt to skip past eov on ODSK volume %s: seek sector %lu, eov sector = %lu~", mp->volName,
             static_cast<unsigned long>(targetSector), static_cast<unsigned long>(v->eovSector));
    return 30;
  }
  v->lastOp = kPos;
  if (v->bufBlock != kUnknown) {
    const uint64_t start = static_cast<uint64_t>(v->bufBlock) * ss;
    // A target inside the valid buffered data needs only a new cursor and no device access. Since
    // lastOp is now kPos and bufBlock is known, the next Read copies straight from the buffer.
    if (target >= start && target < start + v->valid) {
      v->cursor = static_cast<int32_t>(target - start);
      return 0;
    }
  }
  DropBuffer(v);
  v->cursor = static_cast<int32_t>(remainder);
  return MoveToBlock(mp, static_cast<int32_t>(targetSector));
}

int SetPos(pvrMountDesc* mp, int action, uint32_t low, uint32_t) {
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr) return 21;
  if (v->lastOp != kRead && v->lastOp != kWrite && v->lastOp != kPos) {
    OUT_DIAG("Last operation not a POS/WRITE/READ operation for volume %s, last op = %d.~", mp->volName,
             static_cast<int>(v->lastOp));
    return 21;
  }
  switch (action) {
    // Steps over low sectors and sets lastOp so that a Write (0) or Read (1) may follow without a
    // new Pos. The negative cursor marks that no buffered byte is current.
    case 0:
    case 1:
      if (v->nextBlock == kUnknown) return pvr::NextBlockUnknown(mp->volName);
      v->nextBlock += static_cast<int32_t>(low);
      v->lastOp = action == 0 ? kWrite : kRead;
      DropBuffer(v);
      v->cursor = -1;
      return 0;
    case 2:
      outMsgf(8341, TypeName(mp), mp->volName);
      // Flush does nothing unless lastOp is kWrite, so this has to be set before the call.
      v->lastOp = kWrite;
      mp->dismount = 1;
      v->eov = 1;
      return Flush(mp);
    case 3:
      outMsgf(8341, TypeName(mp), mp->volName);
      v->lastOp = kRead;
      mp->dismount = 1;
      // With eov set, Read hands out what is still buffered and then stops instead of fetching
      // more.
      v->eov = 1;
      if (v->nextBlock != kUnknown) v->nextBlock += static_cast<int32_t>(low);
      return 0;
    case 4:
      // With the position unknown, Read and Write return 21 until a new one is set.
      v->nextBlock = kUnknown;
      v->remoteWriteFailed = 1;
      DropBuffer(v);
      return 0;
    default:
      OUT_DIAG("ODskSetPos: Unknown action %d.~", action);
      v->nextBlock = kUnknown;
      DropBuffer(v);
      return 0;
  }
}

// Switches to the given side and proves it by its header: same volume name, the requested side and
// a start on a sector boundary. The caller must position with Pos afterwards, as the old position
// belongs to the other side.
int AccessSide(pvrMountDesc* mp, int whichSide) {
  ODskVolDesc* v = Vol(mp);
  if (mp == nullptr || v == nullptr) {
    OUT_DIAG("ODskAccessSide: mpP or volP is NULL.~");
    return 21;
  }
  ResetDescriptor(v);
  v->eovSector = kUnknown;
  int rc = EnsureBuffer(v, kDefaultBuffer);
  if (rc != 0) return rc;
  v->bufSize = kDefaultBuffer;
  const int mountWait = mp->devClass != nullptr ? mp->devClass->mountWait : 60;
  rc = pvrlib::MmsAccessSide(mp->drive, mp->volName, whichSide, mp->mountMode, mountWait, mp);
  HeaderImage h{};
  if (rc == 0) rc = ODskGetInfo(mp->drive, &v->info);
  if (rc == 0) rc = EnsureBuffer(v, v->bufSize);
  if (rc == 0) rc = ReadHeader(mp->drive, &v->info, &h);
  if (rc == 0) {
    char name[kNameSize + 1];
    HeaderName(h, name);
    if (std::strncmp(name, mp->volName, kNameSize) != 0) {
      OUT_DIAG("ODskAccessSide: VolNames do not compare %s %s~", name, mp->volName);
      rc = 30;
    } else if (h.side != whichSide) {
      OUT_DIAG("ODskAccessSide: whichSide %d and actual %hu conflict~", whichSide,
               static_cast<unsigned short>(h.side));
      rc = 30;
    } else if (h.start % v->info.sectorSize != 0) {
      OUT_DIAG("ODskOpen: Unusual start position encountered StartPosition: %lu, sectorPos %lu.%lu~",
               static_cast<unsigned long>(h.start), static_cast<unsigned long>(h.start / v->info.sectorSize),
               static_cast<unsigned long>(h.start % v->info.sectorSize));
      rc = 30;
    }
  }
  if (rc != 0) {
    // The error flag makes GetPos, Read, Write and Flush return 30. The old header stays in place
    // because the new one is stored only after all checks pass.
    v->error = 1;
    mp->dismount = 1;
    return rc;
  }
  v->header = h;
  v->nextBlock = static_cast<int32_t>(h.start / v->info.sectorSize);
  // Sectors count from 0, so 1000 sectors give eovSector 999. FetchBlock and Write both stop
  // before it, which makes 998 the last one to hold data.
  v->eovSector = static_cast<int32_t>(v->info.sectors) - 1;
  return 0;
}

}  // namespace

namespace odsk {

// Builds the descriptor, mounts the volume, then reads the drive information and header to fill in
// name, format and limits. Returns 21 for bad arguments, 20 for lack of memory, 3 for an unusable
// drive, header or start position, 4 for an unknown format, or the mount's own code.
int Open(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int mountMode, int use, int empty,
         int, int* twoSided, HiLo64* estCapacity, char* attr, int* attrLen, const char* poolName, int volId, int) {
  if (pvr::CheckVolAttribs(empty, use, attr, attrLen, "~") != 0) return 21;
  mp->volume = nullptr;
  if (volNameLen > kNameSize) return 21;
  const bool named = volNameLen > 0 && volName != nullptr;
  char name[MMS_VOLNAME_SIZE] = "";
  if (named) std::memcpy(name, volName, static_cast<size_t>(volNameLen));
  else pvr::DefaultVolName(use, mountMode, volId, name, sizeof name);
  auto* v = static_cast<ODskVolDesc*>(PK_ALLOC(sizeof(ODskVolDesc)));
  if (v == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "ODskVolDesc", static_cast<int>(sizeof(ODskVolDesc)));
    return 20;
  }
  std::memset(v, 0, sizeof *v);
  v->bufSize = WantedBuffer(empty, use, attr);
  if (EnsureBuffer(v, v->bufSize) != 0) {
    PK_FREE(v);
    return 20;
  }
  const bool fromAttributes = empty == 0 && BitFileUse(use);
  v->format = fromAttributes ? GetFour(attr + 4)
                             : static_cast<uint32_t>(mp->devClass != nullptr ? mp->devClass->format : 0);
  // The zeros from memset would name sector 0, a real place, so these three are set to unknown
  // explicitly.
  v->eovSector = v->nextBlock = v->bufBlock = kUnknown;
  PvrTapeBuildDSN(v->dsn, mp->devClass != nullptr ? mp->devClass->prefix : "", use, volId);
  mp->volume = v;

  MmsMountReq request{whichSide, named ? 0 : 1, empty, use, static_cast<int32_t>(v->format), mountMode};
  int rc = pvrlib::MmsMountVolume(name, poolName, &request, mp);
  if (rc != 0) {
    FreeVolume(mp);
    return rc;
  }
  MmsDriveDesc* drive = mp->drive;
  // From here on the volume is mounted, so every failure must dismount it as well as free the
  // descriptor. Earlier failures need no dismount.
  auto fail = [&](int code) {
    pvrlib::MmsDismountVolume(drive, name, nullptr);
    FreeVolume(mp);
    mp->drive = nullptr;
    return code;
  };
  if (drive == nullptr) return fail(3);
  HeaderImage h{};
  if (ODskGetInfo(drive, &v->info) != 0 || ReadHeader(drive, &v->info, &h) != 0) return fail(3);
  if (EnsureBuffer(v, v->bufSize) != 0) return fail(20);
  v->header = h;
  uint32_t format = 0;
  Capacity(mp, v, &format, estCapacity);
  v->format = format;
  if (format == 0) return fail(4);
  char found[kNameSize + 1];
  HeaderName(h, found);
  const size_t length = std::strlen(found);
  // The name comes from the header, not from the request, because an unnamed request learns only
  // now which volume was mounted.
  std::memcpy(mp->volName, found, length + 1);
  mp->volNameLen = static_cast<int32_t>(length);
  if (h.start % v->info.sectorSize != 0) {
    OUT_DIAG("ODskOpen: Unusual start position encountered StartPosition: %lu, sectorPos %lu.%lu~",
             static_cast<unsigned long>(h.start), static_cast<unsigned long>(h.start / v->info.sectorSize),
             static_cast<unsigned long>(h.start % v->info.sectorSize));
    return fail(3);
  }
  v->nextBlock = static_cast<int32_t>(h.start / v->info.sectorSize);
  v->eovSector = static_cast<int32_t>(v->info.sectors) - 1;
  if (twoSided != nullptr) *twoSided = PvrIsTwoSidedOptical(drive);
  if (empty != 0 && attr != nullptr && attrLen != nullptr) WriteAttributes(attr, attrLen, v->format, v->bufSize);
  TRACE(TR_PVRODSK, "Opened optical volume %s: start sector %d, eov sector %d.\n", mp->volName,
        static_cast<int>(v->nextBlock), static_cast<int>(v->eovSector));
  return 0;
}

// Takes a still mounted volume into use again without a new mount, after checking that the label
// still shows the same name and side.
int Reopen(pvrMountDesc* mp, int, int use, int empty, int, int* twoSided, HiLo64* estCapacity, char* attr,
           int* attrLen) {
  if (pvr::CheckVolAttribs(empty, use, attr, attrLen, "\n") != 0) return 21;
  ODskVolDesc* v = Vol(mp);
  if (v == nullptr || mp->drive == nullptr) return 21;
  const uint32_t wanted = WantedBuffer(empty, use, attr);
  // The buffer only grows; a larger one is kept for a smaller request. Pointer and size are
  // cleared before the new allocation, so that if it fails FreeVolume does not free the old buffer
  // twice.
  if (wanted > v->bufAllocated) {
    PK_FREE(v->buffer);
    v->buffer = nullptr;
    v->bufAllocated = 0;
    if (EnsureBuffer(v, wanted) != 0) return 20;
  }
  if (wanted > v->bufSize) v->bufSize = wanted;
  ResetDescriptor(v);
  if (twoSided != nullptr) *twoSided = PvrIsTwoSidedOptical(mp->drive);
  char name[kNameSize + 1] = "";
  int side = -1;
  const int expectedSide = v->header.side;
  if (ReadLabel(mp->drive, mp, name, &side) != 0) {
    outMsgf(8355, mp->volName, DriveString(mp->drive));
    v->error = 1;
    return 30;
  }
  if (std::strncmp(name, mp->volName, kNameSize) != 0 || side != expectedSide) {
    outMsgf(8339, TypeName(mp), mp->volName, DriveString(mp->drive), name);
    v->error = 1;
    return 30;
  }
  uint32_t format = 0;
  Capacity(mp, v, &format, estCapacity);
  // The format was fixed by Open, and a medium that now reports another known one is refused.
  if (format != 0 && format != v->format) return 30;
  if (empty != 0 && attr != nullptr && attrLen != nullptr) WriteAttributes(attr, attrLen, v->format, v->bufSize);
  return 0;
}

}  // namespace odsk

// The table through which callers reach the file-local functions above. PrepareClose and ForceEOD
// are null because optical volumes have no such step here.
const PvrCallVectorIO ODskVectorIO = {
    .Open = odsk::Open,
    .Reopen = odsk::Reopen,
    .GetHomePos = GetHomePos,
    .GetPos = GetPos,
    .Pos = Pos,
    .Read = Read,
    .Write = Write,
    .Flush = Flush,
    .Dismount = Dismount,
    .SeekAppendPos = SeekAppendPos,
    .QueryWaste = QueryWaste,
    .AccessSide = AccessSide,
    .SkipForward = SkipForward,
    .PrepareClose = nullptr,
    .ForceEOD = nullptr,
    .SetPos = SetPos,
};
