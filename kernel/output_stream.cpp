// The output service: its record, its languages as streams see them, output
// streams (queues of 640-byte blocks with the 32000-byte writer limit, catch
// options, cancel), the broadcast of records to the streams that admit them,
// and the console sink. Messages and texts are put by kernel/out_message.cpp,
// tables by kernel/out_format.cpp. See kernel/README.md ("Output service").
#include <cctype>
#include <cstdio>
#include <cstring>

#include "kernel/msg_int.h"
#include "kernel/op_vector.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

constexpr int kTraceAddMsg = 167;  // trace class ADDMSG
// A stream in OUT_RE_LIMIT_Q mode takes writes without waiting until QueueData finds at most 31999
// bytes buffered after a write; then the flag is cleared and the usual limit holds again.
constexpr int kReLimitBelow = 31999;

// The answers of event logging before it starts: CONSOLE (bit 0), ADMIN
// (bit 1) and ACTLOG (bit 2).
constexpr unsigned char kInitialReceivers = 0x80 | 0x40 | 0x20;

int InitialEventEnabled(int receiver, int, int) {
  return receiver >= RECEIVER_CONSOLE && receiver <= RECEIVER_ACTLOG ? 1 : 0;
}

// Fills the two-byte set with 0xE0 and 0, the three receivers above. It also serves the enabled
// query, where the message number is ignored.
int InitialReceivers(unsigned char* receivers) {
  if (receivers == nullptr) return 0;
  receivers[0] = kInitialReceivers;
  receivers[1] = 0;
  return 0;
}

int InitialEnabledReceivers(int, unsigned char* receivers) { return InitialReceivers(receivers); }

pk::OpVector<OutReceiverVector> gQueries;

// Block allocations left before the test fault, -1 for none.
int gBlockAllocBudget = -1;

DataBlock* AllocDataBlock() {
  // A budget of 2 lets two blocks through and fails the third and those after it; -1 passes both
  // tests and counts nothing.
  if (gBlockAllocBudget == 0) return nullptr;
  if (gBlockAllocBudget > 0) --gBlockAllocBudget;
  auto* block = static_cast<DataBlock*>(PK_ALLOC(sizeof(DataBlock)));
  if (block == nullptr) return nullptr;
  block->next = nullptr;
  // `free` counts the unwritten bytes at the end of the block and `bytesPending` the written ones
  // not yet read; outGetNext works out its read position from the two.
  block->bytesPending = 0;
  block->free = out::BLOCK_DATA_SIZE;
  return block;
}

// Unlinks and frees the first block of a stream.
void OutPopDataBlock(OutputStream* stream) {
  // Leaves `buffered` alone: outGetNext has already lowered it by what it read, and FreeBlocks
  // sets it to 0 after its loop. Clearing lastBlock keeps the next write from using the freed
  // block.
  DataBlock* block = stream->firstBlock;
  if (block == nullptr) return;
  stream->firstBlock = block->next;
  if (stream->lastBlock == block) stream->lastBlock = nullptr;
  PK_FREE(block);
}

void FreeBlocks(OutputStream* stream) {
  while (stream->firstBlock != nullptr) OutPopDataBlock(stream);
  stream->buffered = 0;
}

bool ReceiverBit(const unsigned char* set, int receiver) {
  if (receiver < 0 || receiver >= 16) return false;
  return (set[receiver / 8] & (0x80 >> (receiver % 8))) != 0;
}

// The LANGUAGE server option's value, or null.
const char* LanguageOption() {
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  if (options == nullptr) return nullptr;
  return options->language[0] != '\0' ? options->language : nullptr;
}

// Finds or loads a language (mutex held). Returns 0 and the language, or the
// load error.
int FindOrLoad(const char* name, LanguageRecord** language) {
  *language = nullptr;
  if (name == nullptr || name[0] == '\0') return OUT_NO_LANGUAGE;
  LanguageRecord* found = out::FindLanguage(name);
  if (found != nullptr) {
    *language = found;
    return 0;
  }
  int rc = out::AddLanguage(name, 2);
  if (rc != 0) return rc;
  *language = out::FindLanguage(name);
  return *language != nullptr ? 0 : OUT_NO_LANGUAGE;
}

}  // namespace

namespace out {

OUTV* Outv() { return static_cast<OUTV*>(pkGetAnchor(ANCHOR_OUTPUT)); }

bool IsRegistered(OUTV* outv, OutputStream* stream) {
  if (outv == nullptr || stream == nullptr) return false;
  // The handle is compared and not read, so one that has been freed can be passed. The caller must
  // hold the mutex, and the answer holds just until the mutex is released, be it by a wait.
  for (OutputStream* s = outv->streams; s != nullptr; s = s->next)
    if (s == stream) return true;
  return false;
}

void SetReceiverQueries(const ReceiverQueries* queries) { outSetReceiverVector(queries); }
ReceiverQueries Receivers() {
  // Callers use the returned functions without a null test, so the three initial answers go in as
  // defaults.
  return gQueries.GetFilled({InitialEventEnabled, InitialEnabledReceivers, InitialReceivers});
}

void SetBlockAllocFailAfter(int count) { gBlockAllocBudget = count; }

LanguageRecord* DefaultLanguage() { return DefLangP; }

char NewlineChar(const LanguageRecord* language) {
  if (language == nullptr || language->newlineChar == '\0') return '~';
  return language->newlineChar;
}

void UpperCase(char* text, int length) {
  for (int i = 0; i < length; ++i)
    text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
}

int QueueData(OutputStream* stream, const void* bytes, int length) {
  OUTV* outv = Outv();
  // Called with the mutex held. Returns 0 when the whole record was queued and 1 when none of it
  // was. The wait below releases the mutex, so the stream list may have changed by the time this
  // returns.
  if (stream == nullptr || outv == nullptr || length <= 0) return 1;
  if (stream->cancelled) {
    pkBroadcastCondition(&stream->dataCondition);
    return 1;
  }
  auto limited = [stream] { return (stream->catchOptions & (OUT_NO_LIMIT_Q | OUT_RE_LIMIT_Q)) == 0; };
  // The test looks at what is already buffered, not at the new record: with a limit of 32000 and
  // exactly 32000 buffered, a record of 1000 bytes still goes in, and at 33000 the next writer
  // waits. `limited` is evaluated anew on each wake because outSetStreamAttr can change the
  // options during the wait.
  if (limited() && stream->buffered > OUT_STREAM_LIMIT) {
    // A stream that catches default messages never holds up its writer.
    if (stream->catchOptions & OUT_CATCH_DEFAULT) return 1;
    // outCloseStream waits for this count to reach 0 before it frees the stream.
    ++stream->waitingWriters;
    while (limited() && stream->buffered > OUT_STREAM_LIMIT && !stream->cancelled)
      pkWaitCondition(&stream->spaceCondition, &outv->mutex);
    // A closer may be waiting for the last writer to leave.
    if (--stream->waitingWriters == 0) pkBroadcastCondition(&stream->spaceCondition);
    if (stream->cancelled) return 1;
  }

  // Reserve every block the record needs before any byte is queued, so that
  // a failed allocation never leaves part of a record in the stream.
  int room = stream->lastBlock != nullptr ? stream->lastBlock->free : 0;
  // With 100 bytes free in the last block, a record of 1000 needs 900 more; at 640 bytes a block
  // the loop reserves two (900, 260, -380).
  int needed = length - room;
  DataBlock* reserved = nullptr;
  DataBlock* reservedLast = nullptr;
  while (needed > 0) {
    DataBlock* block = AllocDataBlock();
    if (block == nullptr) {
      while (reserved != nullptr) {
        DataBlock* next = reserved->next;
        PK_FREE(reserved);
        reserved = next;
      }
      std::fputs("Warning: insufficient memory to buffer output data; data discarded.\n",
                 outv->consoleFile != nullptr ? outv->consoleFile : stdout);
      return 1;
    }
    if (reservedLast == nullptr) reserved = block; else reservedLast->next = block;
    reservedLast = block;
    needed -= BLOCK_DATA_SIZE;
  }

  const auto* in = static_cast<const unsigned char*>(bytes);
  int left = length;
  while (left > 0) {
    DataBlock* block = stream->lastBlock;
    // The reservation above covers the whole record, so a new block is at hand whenever the last
    // one is full or missing. A reserved block is linked in at the moment bytes go into it.
    if (block == nullptr || block->free == 0) {
      block = reserved;
      reserved = reserved->next;
      block->next = nullptr;
      if (stream->lastBlock == nullptr) stream->firstBlock = block; else stream->lastBlock->next = block;
      stream->lastBlock = block;
    }
    int n = left < block->free ? left : block->free;
    // Writing starts behind the used part: with 640 bytes and 40 of them free, at offset 600.
    std::memcpy(block->data + (BLOCK_DATA_SIZE - block->free), in, n);
    block->free -= n;
    block->bytesPending += n;
    stream->buffered += n;
    in += n;
    left -= n;
  }
  pkBroadcastCondition(&stream->dataCondition);
  if ((stream->catchOptions & OUT_RE_LIMIT_Q) && stream->buffered <= kReLimitBelow)
    stream->catchOptions &= static_cast<uint8_t>(~OUT_RE_LIMIT_Q);
  return 0;
}

void BroadcastQueueData(int catchClass, const void* bytes, int length, int number,
                        const unsigned char* receivers) {
  OUTV* outv = Outv();
  if (outv == nullptr) return;
  unsigned char active[2] = {0, 0};
  Receivers().getActiveReceivers(active);
  unsigned char none[2] = {0, 0};
  if (receivers == nullptr) receivers = none;
  for (OutputStream* s = outv->streams; s != nullptr; s = s->next) {
    bool admitted;
    // ADMIN streams skip the receiver test. Number 0 marks free text, which goes to ACTLOG streams
    // besides; another number needs the owner's bit in both the given and the active set, so null
    // `receivers` leaves the ADMIN streams alone.
    if (s->owner == RECEIVER_ADMIN)
      admitted = true;
    else if (number == 0)
      admitted = s->owner == RECEIVER_ACTLOG;
    else
      admitted = ReceiverBit(receivers, s->owner) && ReceiverBit(active, s->owner);
    if (admitted && (s->catchOptions & catchClass) != 0) QueueData(s, bytes, length);
  }
}

int QueueRecord(OutputStream* stream, const void* bytes, int length) {
  OUTV* outv = Outv();
  if (outv == nullptr) return OUT_BAD_STREAM;
  pkAcquireMutex(&outv->mutex);
  // The comma expression drops QueueData's result: 0 says that the stream was registered, not that
  // the record was kept, which it is not on a cancelled stream.
  int rc = IsRegistered(outv, stream) ? (QueueData(stream, bytes, length), 0) : OUT_BAD_STREAM;
  pkReleaseMutex(&outv->mutex);
  return rc;
}

void PutOutBuf(const char* line, int more) {
  OUTV* outv = Outv();
  if (outv == nullptr || line == nullptr) return;
  int stamp = GetConsoleTSOption();
  auto file = [outv] { return outv->consoleRedirected ? outv->consoleFile : stdout; };
  auto dropRedirect = [outv](const char* text) {
    // The redirection is cleared before the failure is reported. The caller of this lambda then
    // writes the failed line again to stdout, so it is not lost.
    outv->consoleRedirected = 0;
    outv->consoleFile = stdout;
    outError(text, outv->redirectName);
  };
  if (psPuts(line, file(), 0, 0, stamp) < 0 && outv->consoleRedirected) {
    dropRedirect("Message re-direction to file %s failed - Messages will  be issued to console.~");
    psPuts(line, stdout, 0, 0, stamp);
  }
  size_t length = std::strlen(line);
  // A wrapped line with more to follow gets its newline here, put without a stamp. After the last
  // line nothing is added, so PutConsoleMsg and PutConsoleText decide how it ends.
  if (more && length > 0 && std::isprint(static_cast<unsigned char>(line[length - 1]))) {
    if (psPuts("\n", file(), 0, 0, 0) < 0 && outv->consoleRedirected) {
      dropRedirect("Message re-direction to file %s failed - Messages will be issued to console.~");
      psPuts("\n", stdout, 0, 0, 0);
    }
  }
  if (TR_ENABLED(kTraceAddMsg)) {
    // The mutex is let go around the trace call, so a caller must expect that other threads may
    // have run during PutOutBuf.
    pkReleaseMutex(&outv->mutex);
    TRACE(kTraceAddMsg, "%s\n", line);
    pkAcquireMutex(&outv->mutex);
  }
}

int ConsoleWidth() {
  int width = pkGetConsoleLineWidth();
  return width < 50 ? 50 : width;
}

void OutTerm() {
  OUTV* outv = Outv();
  if (outv == nullptr) return;
  pkAcquireMutex(&outv->mutex);
  while (outv->streams != nullptr) {
    OutputStream* s = outv->streams;
    outv->streams = s->next;
    FreeBlocks(s);
    pkDestroyCondition(&s->spaceCondition);
    pkDestroyCondition(&s->dataCondition);
    PK_FREE(s);
  }
  MsgTerm();
  pkReleaseMutex(&outv->mutex);
  // The anchor is cleared and the message side is given a null mutex before the mutex is destroyed
  // and the record freed, so neither is left with a pointer into it.
  pkSetAnchor(ANCHOR_OUTPUT, nullptr);
  MsgInit(nullptr, MSG_DEFAULT_CACHE);
  pkDestroyMutex(&outv->mutex);
  PK_FREE(outv);
  outSetReceiverVector(nullptr);
  gBlockAllocBudget = -1;
}

}  // namespace out

using out::Outv;

OutReceiverVector outSetReceiverVector(const OutReceiverVector* vector) { return gQueries.Set(vector); }

int outInit(const char* languageName, int cacheCapacity) {
  // A second call succeeds without doing anything, even if it names another language or cache
  // size.
  if (Outv() != nullptr) return 0;
  auto* outv = static_cast<OUTV*>(PK_ALLOC(sizeof(OUTV)));
  if (outv == nullptr) return OUT_NO_MEMORY;
  std::memset(outv, 0, sizeof(*outv));
  pkCreateMutex(&outv->mutex);
  outv->cacheCapacity = cacheCapacity;
  outv->consoleFile = stdout;
  pkSetAnchor(ANCHOR_OUTPUT, outv);
  out::MsgInit(&outv->mutex, cacheCapacity);

  pkAcquireMutex(&outv->mutex);
  LanguageRecord* language = nullptr;
  int rc = languageName != nullptr ? out::AddLanguage(languageName, 2) : OUT_NO_LANGUAGE;
  if (rc == 0) language = out::FindLanguage(languageName);
  if (language == nullptr) {
    pkReleaseMutex(&outv->mutex);
    pkSetAnchor(ANCHOR_OUTPUT, nullptr);
    pkDestroyMutex(&outv->mutex);
    PK_FREE(outv);
    return rc != 0 ? rc : OUT_NO_LANGUAGE;
  }
  out::DefLangP = language;
  // AMENG is loaded beside a different default language. The result is ignored, so the service
  // starts even when that load fails.
  if (std::strcmp(language->name, "AMENG") != 0) out::AddLanguage("ameng", 0);
  pkReleaseMutex(&outv->mutex);
  return 0;
}

int outSetDefaultLanguage(const char* languageName, int dateFormat, int timeFormat, int numberFormat) {
  OUTV* outv = Outv();
  if (outv == nullptr) return OUT_NO_LANGUAGE;
  pkAcquireMutex(&outv->mutex);
  LanguageRecord* language = nullptr;
  int rc = FindOrLoad(languageName, &language);
  if (rc == 0) {
    // The default changes just when the language was found or loaded. The formats are written to
    // the language record itself, so streams that use this language share them; a value of 0 or
    // less keeps the present one.
    out::DefLangP = language;
    if (dateFormat > 0) language->dateFormat = dateFormat;
    if (timeFormat > 0) language->timeFormat = timeFormat;
    if (numberFormat > 0) language->numberFormat = numberFormat;
  }
  pkReleaseMutex(&outv->mutex);
  return rc;
}

const char* outGetLanguage(OutputStream* stream) {
  OUTV* outv = Outv();
  if (outv == nullptr) return "";
  pkAcquireMutex(&outv->mutex);
  const LanguageRecord* language = out::IsRegistered(outv, stream) ? stream->langP : nullptr;
  if (language == nullptr) language = out::DefLangP;
  pkReleaseMutex(&outv->mutex);
  return language != nullptr ? language->name : "";
}

int outOpenStream(const char* languageName, int catchOptions, OutputStream** stream, int owner) {
  if (stream == nullptr) return OUT_BAD_STREAM;
  *stream = nullptr;
  OUTV* outv = Outv();
  if (outv == nullptr) return OUT_NO_LANGUAGE;
  if (catchOptions & out::CATCH_INVALID_BITS) {
    // Reported before the mutex is taken, because outDiagf ends in StdPutText, which takes it. The
    // open then goes on with reduced options: DEFAULT if given, else MOUNT, else what is left of
    // EVENT.
    outDiagf(__FILE__, __LINE__, "Output Stream Opened with Invalid Catch Options.~ ");
    if (catchOptions & OUT_CATCH_DEFAULT)
      catchOptions = OUT_CATCH_DEFAULT;
    else if (catchOptions & OUT_CATCH_MOUNT)
      catchOptions = OUT_CATCH_MOUNT;
    else
      catchOptions &= OUT_CATCH_EVENT;
  }
  auto* s = static_cast<OutputStream*>(PK_ALLOC(sizeof(OutputStream)));
  if (s == nullptr) return OUT_NO_MEMORY;
  std::memset(s, 0, sizeof(*s));
  s->catchOptions = static_cast<uint8_t>(catchOptions);
  s->owner = owner;

  pkAcquireMutex(&outv->mutex);
  LanguageRecord* language = nullptr;
  int rc = 0;
  if (languageName == nullptr || languageName[0] == '\0') {
    language = out::DefLangP;
    if (language == nullptr) rc = OUT_NO_LANGUAGE;
  } else {
    rc = FindOrLoad(languageName, &language);
  }
  // Languages are tried in order: the name asked for, or the default when none is given, then the
  // LANGUAGE option, then AMENG. A later success sets rc back to 0, so if "XYZ" cannot be loaded
  // but the option's language can, the stream opens in that one. If all fail, the first error is
  // returned.
  if (language == nullptr) {
    const char* option = LanguageOption();
    if (option != nullptr && FindOrLoad(option, &language) == 0) rc = 0;
  }
  if (language == nullptr && FindOrLoad("AMENG", &language) == 0) rc = 0;
  if (language == nullptr) {
    pkReleaseMutex(&outv->mutex);
    PK_FREE(s);
    return rc != 0 ? rc : OUT_NO_LANGUAGE;
  }
  s->langP = language;
  // Both conditions are created before the stream is linked, since a broadcast can find it as soon
  // as the mutex is released.
  pkCreateCondition(&s->spaceCondition);
  pkCreateCondition(&s->dataCondition);
  s->next = outv->streams;
  outv->streams = s;
  s->attribute = language->upperCase;
  PK_ASSERT(s->langP != nullptr, "OUT056");
  pkReleaseMutex(&outv->mutex);
  *stream = s;
  return 0;
}

int outSetStreamAttr(OutputStream* stream, int options) {
  OUTV* outv = Outv();
  if (outv == nullptr) return OUT_BAD_STREAM;
  if ((options & (OUT_NO_LIMIT_Q | OUT_RE_LIMIT_Q)) == 0) {
    outDiagf(__FILE__, __LINE__, "Invalid catch options passed to outSetStreamAttr.~");
    return OUT_BAD_STREAM;
  }
  pkAcquireMutex(&outv->mutex);
  if (!out::IsRegistered(outv, stream)) {
    pkReleaseMutex(&outv->mutex);
    outDiagf(__FILE__, __LINE__, "Invalid stream descriptor in outSetStreamAttr().~");
    return OUT_BAD_STREAM;
  }
  // OUT_NO_LIMIT_Q wins when both flags are given. Setting one clears the other, and the catch
  // classes of the stream stay as they are.
  if (options & OUT_NO_LIMIT_Q)
    stream->catchOptions = static_cast<uint8_t>((stream->catchOptions | OUT_NO_LIMIT_Q) & ~OUT_RE_LIMIT_Q);
  else
    stream->catchOptions = static_cast<uint8_t>((stream->catchOptions | OUT_RE_LIMIT_Q) & ~OUT_NO_LIMIT_Q);
  // Lifting the limit releases writers waiting on it.
  pkBroadcastCondition(&stream->spaceCondition);
  pkReleaseMutex(&outv->mutex);
  return 0;
}

int outUpdateStreamAttr(OutputStream* stream, int attribute) {
  OUTV* outv = Outv();
  if (outv == nullptr) return OUT_BAD_STREAM;
  pkAcquireMutex(&outv->mutex);
  bool ok = out::IsRegistered(outv, stream);
  if (ok) stream->attribute = attribute;
  pkReleaseMutex(&outv->mutex);
  if (!ok) {
    outDiagf(__FILE__, __LINE__, "Invalid stream descriptor in outUpdateStreamAttr().~");
    return OUT_BAD_STREAM;
  }
  return 0;
}

int outCancelStream(OutputStream* stream) {
  OUTV* outv = Outv();
  if (outv == nullptr) return OUT_BAD_STREAM;
  pkAcquireMutex(&outv->mutex);
  bool ok = out::IsRegistered(outv, stream);
  if (ok) {
    // The queued blocks are not freed here. From now on QueueData refuses records and outGetNext
    // returns OUT_CANCELLED; both conditions are signalled because a reader or writers may be
    // waiting.
    stream->cancelled = 1;
    pkBroadcastCondition(&stream->dataCondition);
    pkBroadcastCondition(&stream->spaceCondition);
  }
  pkReleaseMutex(&outv->mutex);
  if (!ok) {
    outDiagf(__FILE__, __LINE__, "Invalid stream descriptor in outCancelStream().~");
    return OUT_BAD_STREAM;
  }
  return 0;
}

int outStreamIsCancelled(OutputStream* stream) {
  OUTV* outv = Outv();
  bool registered = false;
  // A stream that is not registered, or a service that is not started, is answered as cancelled.
  int cancelled = 1;
  if (outv != nullptr) {
    pkAcquireMutex(&outv->mutex);
    registered = out::IsRegistered(outv, stream);
    if (registered) cancelled = stream->cancelled ? 1 : 0;
    pkReleaseMutex(&outv->mutex);
  }
  if (!registered) outDiagf(__FILE__, __LINE__, "Invalid stream descriptor in outStreamIsCancelled().~");
  return cancelled;
}

void outCloseStream(OutputStream* stream) {
  OUTV* outv = Outv();
  if (outv == nullptr) return;
  pkAcquireMutex(&outv->mutex);
  OutputStream** link = &outv->streams;
  while (*link != nullptr && *link != stream) link = &(*link)->next;
  OutputStream* listP = *link;
  if (listP == nullptr) pkReleaseMutex(&outv->mutex);
  PK_ASSERT(listP != nullptr, "OUT023");
  // Writers, and a reader, still waiting on the stream are released and gone
  // before it is freed (each broadcasts the space condition as it leaves).
  stream->cancelled = 1;
  pkBroadcastCondition(&stream->spaceCondition);
  pkBroadcastCondition(&stream->dataCondition);
  while (stream->waitingWriters > 0 || stream->readerWaiting) pkWaitCondition(&stream->spaceCondition, &outv->mutex);
  // Unlink again: the list may have changed while we waited.
  link = &outv->streams;
  while (*link != nullptr && *link != stream) link = &(*link)->next;
  if (*link != nullptr) *link = stream->next;
  // The stream is out of the list by now, so IsRegistered refuses its handle to whoever takes the
  // mutex next. That is why the conditions and the record can be released after the mutex.
  FreeBlocks(stream);
  pkReleaseMutex(&outv->mutex);
  pkDestroyCondition(&stream->spaceCondition);
  pkDestroyCondition(&stream->dataCondition);
  PK_FREE(stream);
}

void outPrintQueues() {
  OUTV* outv = Outv();
  if (outv == nullptr) return;
  pkAcquireMutex(&outv->mutex);
  for (OutputStream* s = outv->streams; s != nullptr; s = s->next) {
    // The five names with their blanks come to 45 characters, so 80 bytes hold them all and the
    // terminator.
    char options[80] = "";
    if (s->catchOptions & OUT_CATCH_DEFAULT) std::strcat(options, "Default ");
    if (s->catchOptions & OUT_CATCH_NUMBERED_ONLY) std::strcat(options, "NumberedOnly ");
    if (s->catchOptions & OUT_CATCH_MOUNT) std::strcat(options, "Mount ");
    if (s->catchOptions & OUT_NO_LIMIT_Q) std::strcat(options, "NoLimitQ ");
    if (s->catchOptions & OUT_RE_LIMIT_Q) std::strcat(options, "ReLimitQ ");
    std::printf("Stream at %p, Buffered: %d Catch Options: %s\n", static_cast<void*>(s), s->buffered, options);
  }
  pkReleaseMutex(&outv->mutex);
}

int outWrite(OutputStream* stream, const char* text, int length) {
  OUTV* outv = Outv();
  if (outv == nullptr || text == nullptr) return OUT_BAD_STREAM;
  if (length <= 0) return 0;
  unsigned char record[3 + OUT_TEXT_RECORD_MAX];
  pkAcquireMutex(&outv->mutex);
  if (!out::IsRegistered(outv, stream)) {
    pkReleaseMutex(&outv->mutex);
    return OUT_BAD_STREAM;
  }
  for (int at = 0; at < length; at += OUT_TEXT_RECORD_MAX) {
    // A longer text becomes several text records of at most OUT_TEXT_RECORD_MAX bytes, and the
    // last one takes the rest.
    int n = length - at < OUT_TEXT_RECORD_MAX ? length - at : OUT_TEXT_RECORD_MAX;
    record[0] = OUT_REC_TEXT;
    SetTwo(record + 1, static_cast<uint32_t>(n));
    // The caller's text stays as it is: upper-casing works on the copy.
    std::memcpy(record + 3, text + at, n);
    const LanguageRecord* language = out::DefLangP;
    if (language != nullptr && language->upperCase == 1 && stream->attribute == 1)
      out::UpperCase(reinterpret_cast<char*>(record + 3), n);
    out::QueueData(stream, record, 3 + n);
    // A writer may have waited with the mutex released: the stream must still
    // be there for the next record.
    if (!out::IsRegistered(outv, stream)) break;
  }
  pkReleaseMutex(&outv->mutex);
  return 0;
}

int outData(OutputStream* stream, const void* bytes, int length) {
  // The bytes are queued as they are, so the caller must supply complete records: the stream
  // itself keeps no boundaries between them.
  if (bytes == nullptr) return OUT_BAD_STREAM;
  if (length <= 0) return 0;
  return out::QueueRecord(stream, bytes, length);
}

int outFlush(OutputStream* stream, int code, int returnCode) {
  // The end record has 7 bytes: type, code (2) and return code (4). It is queued behind the
  // earlier data, and the call does not wait for it to be read.
  unsigned char record[7];
  record[0] = OUT_REC_END;
  SetTwo(record + 1, static_cast<uint32_t>(code));
  SetFour(record + 3, static_cast<uint32_t>(returnCode));
  return out::QueueRecord(stream, record, sizeof(record));
}

int outSetWidth(OutputStream* stream, int width) {
  unsigned char record[3];
  record[0] = OUT_REC_WIDTH;
  // The width has two bytes, so 70000 would go out as 4464.
  SetTwo(record + 1, static_cast<uint32_t>(width & 0xFFFF));
  return out::QueueRecord(stream, record, sizeof(record));
}

int outGetNext(OutputStream* stream, void* buffer, int length) {
  auto* out = static_cast<unsigned char*>(buffer);
  // The first byte is preset to the type of an end record, so a caller that looks at it after a
  // failure, before data has arrived, finds an end.
  if (out != nullptr && length > 0) out[0] = OUT_REC_END;
  if (length <= 0) return 0;
  OUTV* outv = Outv();
  if (outv == nullptr || out == nullptr) return OUT_NO_STREAM;
  pkAcquireMutex(&outv->mutex);
  if (!out::IsRegistered(outv, stream)) {
    pkReleaseMutex(&outv->mutex);
    return OUT_NO_STREAM;
  }
  int wanted = length;
  // Goes on until exactly `length` bytes are copied, across blocks and waits if need be. Record
  // boundaries play no part, so a caller has to ask for a header and then for the length it
  // states.
  while (wanted > 0) {
    if (stream->cancelled) {
      stream->buffered = 0;
      pkBroadcastCondition(&stream->spaceCondition);
      pkReleaseMutex(&outv->mutex);
      return OUT_CANCELLED;
    }
    DataBlock* block = stream->firstBlock;
    if (block == nullptr) {
      // The flag holds back outCloseStream while the reader sleeps. After the wake, `continue`
      // leads back to the cancellation test, as a cancel signals this condition just as new data
      // does.
      stream->readerWaiting = 1;
      pkWaitCondition(&stream->dataCondition, &outv->mutex);
      stream->readerWaiting = 0;
      continue;
    }
    if (block->bytesPending <= 0) pkReleaseMutex(&outv->mutex);
    PK_ASSERT(block->bytesPending > 0, "OUT019");
    int n = wanted < block->bytesPending ? wanted : block->bytesPending;
    // The unread bytes lie just before the free ones: with 640 bytes, 40 free and 150 pending,
    // reading starts at 450.
    int from = out::BLOCK_DATA_SIZE - block->free - block->bytesPending;
    std::memcpy(out + (length - wanted), block->data + from, n);
    block->bytesPending -= n;
    wanted -= n;
    stream->buffered -= n;
    // A block goes as soon as it has been read out, even with free room left in it; if it was the
    // last, the next write starts a new block.
    if (block->bytesPending == 0) OutPopDataBlock(stream);
    pkBroadcastCondition(&stream->spaceCondition);
  }
  pkReleaseMutex(&outv->mutex);
  return 0;
}

void outChangeStdOut(FILE* file, const char* name) {
  OUTV* outv = Outv();
  if (outv == nullptr) return;
  pkAcquireMutex(&outv->mutex);
  if (file != nullptr) {
    // Neither the new file nor the one it replaces is closed here; that stays with whoever opened
    // it. The name is kept for the message PutOutBuf gives when a write to the file fails.
    outv->consoleFile = file;
    outv->consoleRedirected = 1;
    std::snprintf(outv->redirectName, sizeof(outv->redirectName), "%s", name != nullptr ? name : "");
  } else {
    outv->consoleFile = stdout;
    outv->consoleRedirected = 0;
    outv->redirectName[0] = '\0';
  }
  pkReleaseMutex(&outv->mutex);
}
