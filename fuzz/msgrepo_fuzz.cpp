// Fuzz target of the message repository reader with message formatting. An
// input is a selector and a repository file:
//   byte 0      bit 0: the fast path (typed insert items) is on
//   bytes 1-8   four 16-bit indexes into the message information table
//   the rest    the bytes of kvoameng.txt
// Each input is written as the repository of a fresh language, which is then
// loaded (control record, the three event texts) and asked for the four
// selected messages with inserts of the kinds the program passes, and for the
// same messages raw, whose stored texts then take typed insert items made
// from the input (the path of events received from other servers).
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/msg_int.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "kernel/tr.h"

namespace {

std::string gDir;
bool gFastPath = false;

int EventEnabled(int, int, int) { return 0; }
int EnabledReceivers(int, unsigned char* receivers) {
  receivers[0] = receivers[1] = 0;
  return 0;
}
int ActiveReceivers(unsigned char* receivers) {
  receivers[0] = receivers[1] = 0;
  if (gFastPath) receivers[RECEIVER_EVENTSERVER / 8] |= static_cast<unsigned char>(0x80 >> (RECEIVER_EVENTSERVER % 8));
  return 0;
}
const out::ReceiverQueries kQueries{EventEnabled, EnabledReceivers, ActiveReceivers};

bool InitOnce() {
  char pattern[] = "/tmp/msgrepo-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  gDir = pattern;
  setenv("ZOZUZAR_DIR", gDir.c_str(), 1);
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  TrInitMem();
  out::SetReceiverQueries(&kQueries);
  // The repository's complaints about damaged entries go to standard output
  // and error: run with -close_fd_mask=3 to keep the fuzzer's lines readable.
  return true;
}

// Arguments of every kind at once: the program's inserts are ints, longs and
// pointers in the integer registers and on the stack, doubles in the vector
// registers, so a message of up to 12 inserts (at most 8 of them doubles)
// reads valid values whatever the order of its kinds.
MessageRecord* Retrieve(LanguageRecord* lang, int number, int* nullFlag, ...) {
  va_list args;
  va_start(args, nullFlag);
  MessageRecord* rec = out::OutGetMsg(number, lang, &args, nullFlag, 0);
  va_end(args);
  return rec;
}

const char kWord[] = "fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) std::abort();
  if (size < 9) return 0;
  gFastPath = (data[0] & 1) != 0;
  int selected[4];
  for (int k = 0; k < 4; ++k) {
    unsigned index = static_cast<unsigned>(data[1 + 2 * k]) | (static_cast<unsigned>(data[2 + 2 * k]) << 8);
    selected[k] = VEK_msgInfoTable[index % static_cast<unsigned>(VEK_msgInfoCount)].number;
  }
  std::string path = gDir + "/kvoameng.txt";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data + 9, 1, size - 9, file);
  std::fclose(file);

  out::MsgTerm();
  if (out::AddLanguage("AMENG", 0) == 0) {
    LanguageRecord* lang = out::FindLanguage("AMENG");
    const char* w = kWord;
    for (int number : selected) {
      int nullFlag = 0;
      MessageRecord* rec = Retrieve(lang, number, &nullFlag, w, w, w, w, w, w, w, w, w, w, w, w, 1.5, 2.5, 3.5,
                                    4.5, 5.5, 6.5, 7.5, 8.5);
      if (rec != nullptr) PK_FREE(rec);
      rec = out::OutGetMsg(number, lang, nullptr, &nullFlag, 1);
      if (rec != nullptr && nullFlag == 0) {
        // Typed insert items from the selector and the file's first bytes.
        unsigned char items[64];
        int length = 0;
        int count = 0;
        for (size_t at = 9; at + 4 <= size && length + 8 <= static_cast<int>(sizeof items) && count < 6; at += 4) {
          int type = 1 + data[at] % 5;  // char, unsigned, int, long, string
          int dataLength = type == 1 ? 1 : type == 2 ? 2 : type == 3 || type == 4 ? 4 : 1 + data[at + 1] % 3;
          SetTwo(items + length, static_cast<uint32_t>(dataLength + 4));
          SetTwo(items + length + 2, static_cast<uint32_t>(type));
          std::memcpy(items + length + 4, data + at, static_cast<size_t>(dataLength));
          length += 4 + dataLength;
          ++count;
        }
        MessageRecord* event =
            out::OutOrderEventInsert(rec->text, rec->textLength, number, rec->severity, count, items, length);
        if (event != nullptr) PK_FREE(event);
      }
      if (rec != nullptr) PK_FREE(rec);
    }
  }
  return 0;
}
