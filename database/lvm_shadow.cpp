// The database page shadow file: each batch of database pages is written
// there, with a header and a trailer, and forced to stable storage before it
// goes to the volumes; at start-up the last batch repairs pages that are
// older or unreadable. The state hangs off LVMV and is used under its mutex.
// See database/README.md ("Page shadow file").
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "database/lvm.h"
#include "database/lvm_disk.h"
#include "database/lvm_io.h"
#include "database/lvm_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

// Layout of the file (integers 32-bit little-endian).
constexpr int kVersionAt = 0;
// The version and the sequence lie at these same offsets in the trailer page, where they are
// written a second time.
constexpr int kSequenceAt = 4;
constexpr int kCountAt = 8;
// The page table has room for (268 - 12) / 4 = 64 numbers of 4 bytes before the first key. A
// larger batch limit would run into the keys unless these offsets moved too.
constexpr int kPagesAt = 12;
constexpr int kKey1At = 268;
constexpr int kKey2At = 272;
// The token takes the full width of its field and need not end in a zero byte, so it is read back
// through TokenText.
constexpr int kTokenAt = 276;
constexpr int kTokenBytes = LVM_SHADOW_TOKEN_LENGTH;
// Images carry the torn-write stamp over 8 sectors of 512 bytes, whatever
// the sector size of the database volumes.
constexpr int kStampSector = 512;
// 8 sectors of 512 bytes cover 4096 bytes of the image. Saving and restoring must use the same
// pair of values, or an intact image would be taken for a torn one.
constexpr int kStampSectors = 8;

// One instance exists per LVMV. It starts out zero-filled, which means no file, no buffer, not
// enabled and no error.
struct ShadowState {
  FILE* file;
  int enabled;
  // Set while the start-up check reads the file. LvmShadowDbBatch then skips shadowing, so no
  // batch overwrites the images still being examined.
  int validating;
  // Set when opening, the test write or a batch write fails. Shadowing then stays off until
  // LvmCheckDBPageShadowOp opens the file again or LvmCloseDBPageShadow clears the flag.
  int inError;
  // Number for the next batch. It is only compared for equality between header and trailer, so
  // starting again at 0 or wrapping around does no harm.
  uint32_t sequence;
  unsigned char* buffer;  // LVM_SHADOW_FILE_BYTES
  int disabledMessage;    // message 291 issued
  // The keys are zero until lvmValidateDBPageShadowFile stores them; DoPageShadow copies them into
  // the header of later batches.
  uint32_t key1;
  uint32_t key2;
};

// The state, created at first need. LVMV mutex held.
ShadowState* State() {
  if (LVMV == nullptr) return nullptr;
  auto* st = static_cast<ShadowState*>(LVMV->shadow.state);
  if (st == nullptr) {
    st = static_cast<ShadowState*>(PK_ALLOC(sizeof(ShadowState)));
    if (st == nullptr) return nullptr;
    std::memset(st, 0, sizeof(*st));
    LVMV->shadow.state = st;
  }
  return st;
}

// Missing server options count as the option being off.
bool OptionOn() {
  const ServerOptions* o = optServerOptions();
  return o != nullptr && o->dbPageShadow != 0;
}

// Returns a copy, so the name can be used after the mutex is released.
std::string FileName() {
  const ServerOptions* o = optServerOptions();
  if (o == nullptr || o->dbPageShadowFile[0] == '\0') return LVM_SHADOW_DEFAULT_FILE;
  return o->dbPageShadowFile;
}

// Whether the database needs the shadow: not mirrored throughout, or its
// mirrors written in parallel. LVMV mutex held.
bool ShadowNeeded() {
  if (!GetDBMirrorStatus(LVMV)) {
    TRACE(TR_LVM, "Setting page shadow enabled - no mirrors available.\n");
    return true;
  }
  const ServerOptions* o = optServerOptions();
  if (o != nullptr && o->dbMirrorWrite == 1) {
    TRACE(TR_LVM, "Setting page shadow enabled - no sequential write to mirrors.\n");
    return true;
  }
  return false;
}

// Stops at the first zero byte or after kTokenBytes, whichever comes first, so a field without a
// terminator is not read past its end. A null token gives an empty text.
std::string TokenText(const char* token) {
  if (token == nullptr) return std::string();
  size_t n = 0;
  while (n < static_cast<size_t>(kTokenBytes) && token[n] != '\0') ++n;
  return std::string(token, n);
}

// A page to be rewritten from its image.
struct ReplaceEntry {
  ReplaceEntry* next;
  uint32_t page;
  // Zero-based position in the batch. The image lies at page index + 1 of the buffer, because page
  // 0 is the header.
  int32_t index;
};

void FreeList(ReplaceEntry* head) {
  while (head != nullptr) {
    // The link must be read before the entry holding it is freed.
    ReplaceEntry* next = head->next;
    PK_FREE(head);
    head = next;
  }
}

}  // namespace

// Works in two passes. The first checks all images and lists the pages to be rewritten; the second
// writes them. A bad image found in the first pass ends the call before a single database page has
// been changed. LVM_READ_FAILED for the file itself means that it could not be opened, while
// unusable contents give LVM_BAD_ARGUMENT.
int ValidateLastDbBatch(const char* fileName, uint32_t key1, uint32_t key2, const char* token) {
  TRACE(TR_LVM, "Validating last db batch from page shadow file.\n");
  FILE* f = fileName != nullptr ? psSysFopen(fileName, "rb") : nullptr;
  if (f == nullptr) {
    TRACE(TR_LVM, "Error opening file %s.\n", fileName != nullptr ? fileName : "");
    return LVM_READ_FAILED;
  }
  auto* buffer = static_cast<unsigned char*>(PK_ALLOC(LVM_SHADOW_FILE_BYTES));
  auto* shadowPage = static_cast<unsigned char*>(pkAllocPage());
  auto* dbPage = static_cast<unsigned char*>(pkAllocPage());
  ReplaceEntry* toReplace = nullptr;
  // Exits after this point go through here. The captures are by reference, so the list and the
  // file handle are seen as they stand at the time of the call.
  auto finish = [&](int rc) {
    FreeList(toReplace);
    if (dbPage != nullptr) pkFreePage(dbPage);
    if (shadowPage != nullptr) pkFreePage(shadowPage);
    if (buffer != nullptr) PK_FREE(buffer);
    if (f != nullptr) std::fclose(f);
    return rc;
  };
  if (buffer == nullptr || shadowPage == nullptr || dbPage == nullptr) {
    TRACE(TR_LVM, "Error allocating %d bytes for I/O buffer.\n", LVM_SHADOW_FILE_BYTES);
    return finish(LVM_NO_MEMORY);
  }
  // A short file leaves zeros behind the bytes read, so the trailer check below never looks at
  // leftover memory.
  std::memset(buffer, 0, LVM_SHADOW_FILE_BYTES);
  TRACE(TR_LVM, "Positioning in page shadow file for validation read.\n");
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    TRACE(TR_LVM, "Error %d seeking in file.\n", errno);
    return finish(LVM_BAD_ARGUMENT);
  }
  TRACE(TR_LVM, "Reading max possible size from file.\n");
  size_t got = std::fread(buffer, 1, LVM_SHADOW_FILE_BYTES, f);
  TRACE(TR_LVM, "Return code from page shadow file read %d.\n", static_cast<int>(got));
  if (got == 0) {
    TRACE(TR_LVM, "Error validating page shadow file - misread of %d.~", static_cast<int>(got));
    return finish(LVM_BAD_ARGUMENT);
  }
  TRACE(TR_LVM, "Validating header and trailer.\n");
  uint32_t hVersion = lvm::Get32(buffer + kVersionAt), hSequence = lvm::Get32(buffer + kSequenceAt);
  uint32_t tVersion = lvm::Get32(buffer + LVM_SHADOW_TRAILER + kVersionAt);
  uint32_t tSequence = lvm::Get32(buffer + LVM_SHADOW_TRAILER + kSequenceAt);
  uint32_t count = lvm::Get32(buffer + kCountAt);
  // A file cut short holds only the images that lie wholly in what was read.
  bool imagesRead = static_cast<uint64_t>(count + 1) * LVM_PAGE_SIZE <= got;
  // Header and trailer agree only if the write got from the first page to the last: batch 7
  // interrupted over batch 6 can leave 7 in the header and 6 in the trailer. The images need count
  // + 1 pages, so 3 images need 4 pages read. A count of 0xFFFFFFFF wraps that sum to 0 but is
  // refused by the limit; this also rejects a file holding just the 0xFF fill of the first test
  // write, whose header and trailer do match.
  if (hSequence != tSequence || hVersion != tVersion || count > LVM_SHADOW_MAX_PAGES || !imagesRead) {
    TRACE(TR_LVM, "Error validating header and trailer: (H=%d %d) (T=%d %d) (PageCount %d)\n",
          static_cast<int>(hSequence), static_cast<int>(hVersion), static_cast<int>(tSequence),
          static_cast<int>(tVersion), static_cast<int>(count));
    return finish(LVM_BAD_ARGUMENT);
  }
  TRACE(TR_LVM, "Using validation keys as final check.\n");
  uint32_t fKey1 = lvm::Get32(buffer + kKey1At), fKey2 = lvm::Get32(buffer + kKey2At);
  std::string fileToken = TokenText(reinterpret_cast<const char*>(buffer + kTokenAt));
  std::string runToken = TokenText(token);
  // A well-formed file is still refused unless both keys and the token equal the caller's, so
  // images belonging to another database or start are not written back.
  if (fKey1 != key1 || fKey2 != key2 || fileToken != runToken) {
    TRACE(TR_LVM, "Failing page shadow file validation for key1 %d vs %d, key2 %d vs %d, and token '%s' vs '%s'.\n",
          static_cast<int>(fKey1), static_cast<int>(key1), static_cast<int>(fKey2), static_cast<int>(key2),
          fileToken.c_str(), runToken.c_str());
    return finish(LVM_BAD_ARGUMENT);
  }
  std::fclose(f);
  // Cleared so that finish does not close the file a second time. The images are all in the buffer
  // by now.
  f = nullptr;

  for (uint32_t i = 0; i < count; ++i) {
    uint32_t p = lvm::Get32(buffer + kPagesAt + 4 * i);
    const unsigned char* image = buffer + static_cast<size_t>(i + 1) * LVM_PAGE_SIZE;
    // The stamp is removed on a copy. The image in the buffer keeps its stamp, which the second
    // pass checks again.
    std::memcpy(shadowPage, image, LVM_PAGE_SIZE);
    TRACE(TR_LVM, "Validating page %d(index=%d) at address %x from beginning of i/o buffer %x.\n",
          static_cast<int>(p), static_cast<int>(i), static_cast<unsigned>((i + 1) * LVM_PAGE_SIZE), 0u);
    uint32_t actual = LvmGetPageAddr(shadowPage);
    // The table entry and the address inside the image must name the same page, otherwise the
    // image could be written over an unrelated page.
    if (actual != p) {
      TRACE(TR_LVM, "Page address mismatch between table and page.  Table %u actual %u.\n", p, actual);
      return finish(LVM_BAD_ARGUMENT);
    }
    if (LvmRestoreUserBits(shadowPage, kStampSector, kStampSectors) != 0) {
      TRACE(TR_LVM, "Partial write detected against db page shadow file %s for page %d.\n", fileName,
            static_cast<int>(p));
      return finish(LVM_BAD_ARGUMENT);
    }
    uint16_t checkBit = 0;
    int rc = lvmRead(LVM_DB, p, dbPage, &checkBit);
    bool replace = false;
    if (rc == LVM_OK) {
      // The first 8 bytes of a page hold its LSN. With 500 in the image and 480 in the database
      // the page never received the batch and is replaced; with 480 against 500 the database page
      // is newer and stays; equal values need no action.
      uint64_t shadowLsn = lvm::Get64(shadowPage), dbLsn = lvm::Get64(dbPage);
      if (shadowLsn > dbLsn) {
        TRACE(TR_LVM, "LSN for shadow page greater than real db page for page %d.\n", static_cast<int>(p));
        replace = true;
      } else if (shadowLsn < dbLsn) {
        TRACE(TR_LVM, "LSN for shadow page less than real db page for page %d.\n", static_cast<int>(p));
      }
    } else if (rc == LVM_READ_FAILED || rc == LVM_INVALID_DATA) {
      TRACE(TR_LVM, "Page %d set to be replaced from db page shadow file %s.\n", static_cast<int>(p), fileName);
      replace = true;
    } else {
      // Other read errors say nothing about the page contents, so the check is given up before
      // anything is written.
      TRACE(TR_LVM, "Error %d reading page %d from db - returning on error.\n", rc, static_cast<int>(p));
      return finish(rc);
    }
    if (!replace) continue;
    auto* entry = static_cast<ReplaceEntry*>(PK_ALLOC(sizeof(ReplaceEntry)));
    if (entry == nullptr) {
      TRACE(TR_LVM, "Failure allocating %d memory for tracking page %d.\n", static_cast<int>(sizeof(ReplaceEntry)),
            static_cast<int>(p));
      return finish(LVM_NO_MEMORY);
    }
    *entry = ReplaceEntry{toReplace, p, static_cast<int32_t>(i)};
    // Entries are added at the front, so pages are rewritten in reverse order: images 0, 2 and 5
    // are written as 5, 2, 0.
    toReplace = entry;
  }

  if (toReplace != nullptr) {
    outMsgf(288);
    TRACE(TR_LVM, "Attempting corrective action using page shadow file %s.\n", fileName);
    bool ok = true;
    for (ReplaceEntry* e = toReplace; e != nullptr && ok; e = e->next) {
      std::memset(shadowPage, 0, LVM_PAGE_SIZE);
      TRACE(TR_LVM, "Attempting to replace db page %d with page shadow file contents.\n", static_cast<int>(e->page));
      std::memcpy(shadowPage, buffer + static_cast<size_t>(e->index + 1) * LVM_PAGE_SIZE, LVM_PAGE_SIZE);
      // The same bytes passed this test in the first pass, so a mismatch now means that the buffer
      // changed in memory.
      if (LvmGetPageAddr(shadowPage) != e->page) {
        pkAbort("SHADOW01");
        ok = false;
        break;
      }
      if (LvmRestoreUserBits(shadowPage, kStampSector, kStampSectors) != 0) {
        TRACE(TR_LVM, "Partial write detected against db page shadow file %s for page %d.\n", fileName,
              static_cast<int>(e->page));
        ok = false;
        break;
      }
      TRACE(TR_LVM, "Writing page %d to database.\n", static_cast<int>(e->page));
      int rc = lvmWrite(LVM_DB, e->page, shadowPage, 0);
      if (rc != LVM_OK) {
        TRACE(TR_LVM, "Error %d writing page %d to database.\n", rc, static_cast<int>(e->page));
        // Clearing ok ends the loop, so the pages left on the list are not attempted after a
        // failed write.
        ok = false;
      }
    }
    // 289 is issued when the whole list was written, 290 when the loop stopped early.
    outMsgf(ok ? 289 : 290);
    TRACE(TR_LVM, "Cleaning up for toReplace list %x.\n", 0u);
  }
  TRACE(TR_LVM, "Finished validating last batch of pages.\n");
  return finish(LVM_OK);
}

// Returns LVM_OK whatever the check finds; the outcome is told only by messages, so an unusable
// shadow file does not stop start-up here.
int lvmValidateDBPageShadowFile(uint32_t key1, uint32_t key2) {
  if (LVMV == nullptr) return LVM_OK;
  std::string name = FileName();
  bool option = OptionOn();
  bool enabled = false;
  char token[LVM_SHADOW_TOKEN_LENGTH + 1];
  if (option) {
    pkAcquireMutex(&LVMV->mutex);
    ShadowState* st = State();
    enabled = st != nullptr && ShadowNeeded();
    if (st != nullptr) {
      st->enabled = enabled ? 1 : 0;
      st->validating = enabled ? 1 : 0;
    }
    // Copied under the mutex, terminator included, because the check itself runs after the mutex
    // is released.
    std::memcpy(token, LVMV->shadow.tokenRead, sizeof(token));
    pkReleaseMutex(&LVMV->mutex);
    TRACE(TR_LVM, "Validating last db batch.\n");
  }
  // The token has been filled in whenever this is true, since enabled can only be set in the
  // branch that copies it.
  if (enabled) {
    int rc = ValidateLastDbBatch(name.c_str(), key1, key2, token);
    if (rc == LVM_OK) {
      outMsgf(285, name.c_str());
    } else if (rc == LVM_READ_FAILED) {
      outMsgf(292, name.c_str());
      TRACE(TR_LVM, "DB Page Shadow File (%s) contents are not used.\n", name.c_str());
    } else {
      outMsgf(287, name.c_str());
      outMsgf(285, name.c_str());
      TRACE(TR_LVM, "DB Page Shadow File (%s) contents are not used.\n", name.c_str());
    }
  } else if (option) {
    outMsgf(285, name.c_str());
  }
  pkAcquireMutex(&LVMV->mutex);
  if (ShadowState* st = State()) {
    // The keys are kept even when the option is off or the check failed, because the headers of
    // later batches need them.
    st->key1 = key1;
    st->key2 = key2;
    st->validating = 0;
  }
  pkReleaseMutex(&LVMV->mutex);
  TRACE(TR_LVM, "Returning from lvmValidateDBPageShadowFile\n");
  return LVM_OK;
}

// The caller holds the LVMV mutex, as DoPageShadow does. The return value is LVM_OK even on
// failure; the result is to be read from enabled, inError and file.
int LvmCheckDBPageShadowOp() {
  ShadowState* st = State();
  if (st == nullptr) return LVM_OK;
  if (st->buffer == nullptr) {
    TRACE(TR_LVM, "Allocating page shadow IO buffer.\n");
    st->buffer = static_cast<unsigned char*>(PK_ALLOC(LVM_SHADOW_FILE_BYTES));
    if (st->buffer == nullptr) {
      TRACE(TR_LVM, "Error allocating I/O buffer for page shadow file.\n");
      return LVM_OK;
    }
    std::memset(st->buffer, 0xFF, LVM_SHADOW_FILE_BYTES);
  }
  bool option = OptionOn();
  // Worked out afresh on each call, so a change in mirror status takes effect here.
  st->enabled = option && ShadowNeeded() ? 1 : 0;
  std::string name = FileName();
  if (st->enabled && st->file == nullptr) {
    // This mode empties an existing file. The last batch must therefore have been validated before
    // this point, or its images are lost.
    st->file = psSysFopen(name.c_str(), "wb+");
    // A successful open also clears an error left by an earlier failure.
    st->inError = st->file == nullptr ? 1 : 0;
  }
  TRACE(TR_LVM, "LVM running with page shadowing %s, Error %s, File Handle %x, and ioBuffer %x.\n",
        st->enabled ? "TRUE" : "FALSE", st->inError ? "TRUE" : "FALSE", st->file != nullptr ? 1u : 0u,
        st->buffer != nullptr ? 1u : 0u);
  TRACE(TR_LVM, "Page shadow options: option %s with file %s.\n", option ? "True" : "False", name.c_str());
  if (st->file != nullptr && !st->inError && st->enabled && st->buffer != nullptr) {
    TRACE(TR_LVM, "Performing test write to file to check for valid handle and fs space.\n");
    size_t wrote = std::fwrite(st->buffer, 1, LVM_SHADOW_FILE_BYTES, st->file);
    TRACE(TR_LVM, "Check value from test write %d.\n", static_cast<int>(wrote));
    // The library may hold written bytes in its own buffer, so a full file system can show up only
    // at the flush.
    if (wrote < static_cast<size_t>(LVM_SHADOW_FILE_BYTES) || std::fflush(st->file) != 0) {
      std::fclose(st->file);
      st->file = nullptr;
      st->inError = 1;
    }
  }
  // Working again, so a later failure may issue message 291 once more.
  if (!st->inError && st->file != nullptr) st->disabledMessage = 0;
  TRACE(TR_LVM, "Completed CheckDBPageShadowOp.\n");
  return LVM_OK;
}

// Returns 0 once the batch is on stable storage and 1 if it was not shadowed. The images are
// formatted and written outside the mutex, in the shared buffer and file, so two calls must not
// overlap.
int DoPageShadow(const LvmBatchEntry* entries, int count) {
  if (LVMV == nullptr || entries == nullptr || count < 1 || count > LVM_SHADOW_MAX_PAGES) return 1;
  pkAcquireMutex(&LVMV->mutex);
  ShadowState* st = State();
  // The first batch may find no buffer yet. The mutex is already held, as the called function
  // requires.
  if (st != nullptr && st->buffer == nullptr) LvmCheckDBPageShadowOp();
  if (st == nullptr || !st->enabled || st->file == nullptr || st->inError || st->buffer == nullptr) {
    pkReleaseMutex(&LVMV->mutex);
    return 1;
  }
  unsigned char* buffer = st->buffer;
  FILE* file = st->file;
  // Header and trailer both use this local copy, so they match even though the counter moves on.
  uint32_t sequence = st->sequence++;
  // Clears the header page only; table entries beyond the batch thus read as 0.
  std::memset(buffer, 0, LVM_PAGE_SIZE);
  lvm::Put32(buffer + kVersionAt, LVM_SHADOW_VERSION);
  lvm::Put32(buffer + kSequenceAt, sequence);
  lvm::Put32(buffer + kCountAt, static_cast<uint32_t>(count));
  lvm::Put32(buffer + kKey1At, st->key1);
  lvm::Put32(buffer + kKey2At, st->key2);
  std::memcpy(buffer + kTokenAt, LVMV->shadow.tokenWritten, kTokenBytes);
  pkReleaseMutex(&LVMV->mutex);

  // Each batch replaces the previous one from the start of the file, so the file does not grow
  // with the number of batches.
  bool ok = std::fseek(file, 0, SEEK_SET) == 0;
  if (!ok) TRACE(TR_LVM, "Error reseting position for page shadow operation.\n");
  if (ok) {
    TRACE(TR_LVM, "Processing %d pages in batch for page shadow operation.\n", count);
    // Entry i goes to offset 12 + 4 * i, for example entry 2 to offset 20.
    for (int i = 0; i < count; ++i) lvm::Put32(buffer + kPagesAt + 4 * i, entries[i].page);
    TRACE(TR_LVM, "formatting io buffer.\n");
    // Slots behind the batch are filled with 0xFF, so no image of an earlier batch remains in them
    // and the write has the same size each time.
    for (int i = 0; i < LVM_SHADOW_MAX_PAGES; ++i) {
      unsigned char* slot = buffer + static_cast<size_t>(i + 1) * LVM_PAGE_SIZE;
      if (i < count) {
        // Address, check bit and stamp are put into this copy; the caller's page stays as it is.
        std::memcpy(slot, entries[i].buffer, LVM_PAGE_SIZE);
        LvmSetPageAddr(slot, entries[i].page);
        // Only the lowest bit is kept, so a checkBit of 3 is stored as 1, in both save fields.
        lvm::Put16(slot + LVM_SAVE_A_OFFSET, entries[i].checkBit & 1u);
        lvm::Put16(slot + LVM_SAVE_B_OFFSET, entries[i].checkBit & 1u);
        // Stamping comes last, once the other changes to the image are done.
        LvmSaveUserBits(slot, kStampSector, kStampSectors);
      } else {
        std::memset(slot, 0xFF, LVM_PAGE_SIZE);
      }
    }
    TRACE(TR_LVM, "Preparing trailer for page shadow write operation.\n");
    std::memset(buffer + LVM_SHADOW_TRAILER, 0, LVM_PAGE_SIZE);
    lvm::Put32(buffer + LVM_SHADOW_TRAILER + kVersionAt, LVM_SHADOW_VERSION);
    lvm::Put32(buffer + LVM_SHADOW_TRAILER + kSequenceAt, sequence);
    TRACE(TR_LVM, "Writing page shadow file i/o buffer to file.\n");
    size_t wrote = std::fwrite(buffer, 1, LVM_SHADOW_FILE_BYTES, file);
    TRACE(TR_LVM, "RC %d from Write operation to page shadow file.\n", static_cast<int>(wrote));
    if (wrote < static_cast<size_t>(LVM_SHADOW_FILE_BYTES)) {
      TRACE(TR_LVM, "Error writing %d bytes to shadow area.\n", LVM_SHADOW_FILE_BYTES);
      ok = false;
    }
  }
  // The batch must be on stable storage before the database pages are
  // overwritten, or a crash could tear both.
  if (ok && (std::fflush(file) != 0 || fdatasync(fileno(file)) != 0)) {
    TRACE(TR_LVM, "Error flushing page shadow area.\n");
    ok = false;
  }
  if (ok) return 0;
  pkAcquireMutex(&LVMV->mutex);
  st->inError = 1;
  // The handle is withdrawn from the state before it is closed, so code taking the mutex
  // afterwards does not find a closed file.
  st->file = nullptr;
  pkReleaseMutex(&LVMV->mutex);
  std::fclose(file);
  return 1;
}

// Returns 0 in all cases: a failed shadow write does not hold back the batch. The failure sets
// inError, and the next call reports it.
int LvmShadowDbBatch(const LvmBatchEntry* entries, int count) {
  if (LVMV == nullptr) return 0;
  pkAcquireMutex(&LVMV->mutex);
  // Read directly and not through State(), so a batch does not create the state; without one there
  // is no shadowing.
  auto* st = static_cast<ShadowState*>(LVMV->shadow.state);
  bool shadow = st != nullptr && !st->validating && st->enabled;
  if (st != nullptr && st->inError) {
    shadow = false;
    if (!st->disabledMessage) {
      // Set before the mutex is released, so that concurrent callers do not repeat the message.
      st->disabledMessage = 1;
      pkReleaseMutex(&LVMV->mutex);
      outMsgf(291);
      return 0;
    }
  }
  // Released before the wait below, and because DoPageShadow acquires the mutex itself.
  pkReleaseMutex(&LVMV->mutex);
  if (shadow) {
    // The batch carries the token of the list written at start-up: the
    // list must be on stable storage first.
    lvm::AwaitVolumeListForced();
    DoPageShadow(entries, count);
  }
  return 0;
}

// Keeps the buffer, keys and sequence. Batches are not shadowed afterwards until
// LvmCheckDBPageShadowOp enables shadowing and opens the file again. It takes no mutex itself.
void LvmCloseDBPageShadow() {
  if (LVMV == nullptr) return;
  auto* st = static_cast<ShadowState*>(LVMV->shadow.state);
  if (st == nullptr) return;
  if (st->file != nullptr) std::fclose(st->file);
  st->file = nullptr;
  st->enabled = 0;
  st->inError = 0;
}

// Works with or without a preceding close, since closing leaves a null file pointer. The state
// pointer is cleared at the end, so a later State() builds a new zeroed state.
void LvmReleaseDBPageShadow() {
  if (LVMV == nullptr) return;
  auto* st = static_cast<ShadowState*>(LVMV->shadow.state);
  if (st == nullptr) return;
  if (st->file != nullptr) std::fclose(st->file);
  if (st->buffer != nullptr) PK_FREE(st->buffer);
  PK_FREE(st);
  LVMV->shadow.state = nullptr;
}

void lvm::ShowPageShadow(OutputStream* out) {
  // Without LVMV or a state, the flags print as False and the handle and buffer as 0; showing the
  // status does not create the state.
  const auto* st = LVMV == nullptr ? nullptr : static_cast<const ShadowState*>(LVMV->shadow.state);
  auto flag = [](int value) { return value != 0 ? "True" : "False"; };
  int handle = st != nullptr && st->file != nullptr ? fileno(st->file) : 0;
  uintptr_t buffer = st != nullptr ? reinterpret_cast<uintptr_t>(st->buffer) : 0;
  outPrintf(out,
            "DB Page Shadow:  Enabled %s, InError %s, Handle %x,Restart being attempted %s, In token %s, Out token "
            "%s, IO_Buf %x.~~",
            flag(st != nullptr ? st->enabled : 0), flag(st != nullptr ? st->inError : 0), static_cast<unsigned>(handle),
            flag(st != nullptr ? st->disabledMessage : 0), LVMV != nullptr ? LVMV->shadow.tokenRead : "",
            LVMV != nullptr ? LVMV->shadow.tokenWritten : "", static_cast<unsigned>(buffer));
}
