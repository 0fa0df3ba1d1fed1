// The device-driver trace: the flag word, the 1,000,000-byte ring with its
// text control block and dump area, line output and the trace request. The
// formatter is in dd_trace_sprintf.cpp; see san/README.md, "Device-driver
// code".
#include <cstdio>
#include <cstring>

#include "san/dd.h"
#include "san/dd_int.h"

// Changed by dd_trace_cmd, and by dd_trace_dump, which adds the dumped bit.
// dd_trace_restart_for_test puts the same starting value back.
uint32_t dd_trace_flags = 0x44;

namespace {

constexpr uint32_t kCap = DD_TRACE_CAPACITY;
// An entry adds four bytes to its text and stores its size in two hex digits, so 250 gives at most
// 254 (0xFE), which still fits.
constexpr uint32_t kMaxText = 250;
const char kNext[] = "19ORVA TRACE NEXT ENTRY";  // with its NUL: 24 bytes
// The marker stands after the newest entry and is overwritten by the next one. Its 24 bytes are
// counted in usage once, when the first entry is stored.
constexpr uint32_t kNextSpace = 24;

uint8_t trace_mem[kCap];
// While entries exist, first_offset is the oldest and last_offset the start of the newest. usage
// is the sum of the entry sizes plus the marker. total_entry keeps counting when old entries are
// evicted.
uint32_t usage, entry_count, first_offset, last_offset, total_entry, lap_count;
char trace_mem_init_flag = 'N';

// The control block: each label and its value, each with its terminator.
char control[400];
// The offset is found by LayOutControl while it writes the text. The first value stands at 45,
// after the 32-byte heading and the 13-character label.
struct Field {
  const char* label;
  int offset;  // of the value
};
// SetField addresses these by index, so the order here must match the numbers used in
// dd_trace_refresh_counters and dd_trace_reset_buffer.
Field fields[] = {{"Initialized: ", 0},       {"Trace Memory Address: ", 0}, {"Capacity: ", 0},
                  {"Usage: ", 0},             {"Entry Count: ", 0},          {"Last Entry Offset: ", 0},
                  {"First Entry Offset: ", 0}};
bool controlLaidOut = false;

uint8_t dd_trace_dump_space[DD_TRACE_DUMP_SIZE];
int dd_trace_dump_flag = 0;
// The first four bytes of the area are kept for the end offset that dd_trace_dump stores, so text
// starts at 4.
uint32_t dumpOffset = 4;

void Append(int* at, const char* text) {
  size_t n = std::strlen(text) + 1;
  std::memcpy(control + *at, text, n);
  *at += static_cast<int>(n);
}

// Runs its body once, and callers may call it freely. The values have fixed widths, one character
// for the first field and eight hex digits for the others, so later updates overwrite them in
// place.
void LayOutControl() {
  if (controlLaidOut) return;
  controlLaidOut = true;
  int at = 0;
  Append(&at, "ORVA TRACE BUFFER CONTROL BEGIN");
  for (Field& f : fields) {
    std::memcpy(control + at, f.label, std::strlen(f.label));
    at += static_cast<int>(std::strlen(f.label));
    f.offset = at;
    if (f.label[0] == 'I') {
      control[at++] = trace_mem_init_flag;
      control[at++] = '\0';
    } else {
      Append(&at, "00000000");
    }
  }
  Append(&at, "ORVA TRACE BUFFER CONTENT BEGIN");
  Append(&at, "ORVA TRACE BUFFER CONTENT END");
}

// Writes exactly eight digits and leaves the terminator from the layout standing. Index 0 is a
// single character and must not be set through here.
void SetField(int index, uint32_t value) {
  LayOutControl();
  dd_trace_ultohca(value, control + fields[index].offset);
}

void dd_trace_refresh_counters() {
  SetField(3, usage);
  SetField(4, entry_count);
  SetField(5, last_offset);
  SetField(6, first_offset);
}

// Byte copy and fill inside the ring, wrapping at its end.
void dd_trace_memcpy(uint32_t offset, const uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) trace_mem[(offset + i) % kCap] = bytes[i];
}
void dd_trace_memset(uint32_t offset, uint8_t value, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) trace_mem[(offset + i) % kCap] = value;
}

void DumpAdd(const char* text, size_t n) {
  // Bounded by the end of the area.
  if (dumpOffset >= DD_TRACE_DUMP_SIZE) return;
  // Text that does not fit is cut at the end of the area, and later calls then add nothing.
  size_t room = DD_TRACE_DUMP_SIZE - dumpOffset;
  if (n > room) n = room;
  std::memcpy(dd_trace_dump_space + dumpOffset, text, n);
  dumpOffset += static_cast<uint32_t>(n);
}

void DumpText(const char* text) {
  DumpAdd(text, std::strlen(text));
  DumpAdd("\n", 2);  // newline and NUL
}

}  // namespace

char dd_trace_uctohc(uint8_t value) { return "0123456789abcdef"[value & 0x0F]; }

// A character that is not a hex digit counts as 0, so a blanked entry header reads as size 0,
// which dd_trace treats as damage.
uint8_t dd_trace_hctouc(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<uint8_t>(digit - '0');
  if (digit >= 'a' && digit <= 'f') return static_cast<uint8_t>(digit - 'a' + 10);
  if (digit >= 'A' && digit <= 'F') return static_cast<uint8_t>(digit - 'A' + 10);
  return 0;
}

// Fills from the last digit back and writes no terminator: 250 becomes "000000fa".
void dd_trace_ultohca(uint32_t value, char* digits) {
  for (int i = 7; i >= 0; --i) {
    digits[i] = dd_trace_uctohc(static_cast<uint8_t>(value & 0x0F));
    value >>= 4;
  }
}

uint32_t dd_trace_hcatoul(const char* digits) {
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 4) | dd_trace_hctouc(digits[i]);
  return value;
}

// The two size digits may lie on either side of the ring's end, so each index is wrapped on its
// own. The digits "2a" mean 42 bytes, header included.
uint32_t dd_trace_get_entry_space(uint32_t offset) {
  return static_cast<uint32_t>(dd_trace_hctouc(static_cast<char>(trace_mem[offset % kCap])) << 4) |
         dd_trace_hctouc(static_cast<char>(trace_mem[(offset + 1) % kCap]));
}

void dd_trace_reset_buffer() {
  LayOutControl();
  trace_mem_init_flag = 'Y';
  control[fields[0].offset] = 'Y';
  // The control block has room for eight digits, so only the low 32 bits of the address appear in
  // it.
  SetField(1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(trace_mem)));
  SetField(2, kCap);
  usage = entry_count = last_offset = first_offset = lap_count = total_entry = 0;
  dd_trace_refresh_counters();
  std::memset(trace_mem, ' ', kCap);
}

void dd_trace_reset_dump() {
  dd_trace_dump_flag = 0;
  std::memset(dd_trace_dump_space, ' ', sizeof(dd_trace_dump_space));
}

// Must be called before dd_trace_reset_buffer, which zeroes the counters and blanks the ring that
// are recorded here.
void dd_trace_dump(const char* message, const char* line) {
  dd_trace_flags |= DD_TRACE_DUMPED;
  dd_trace_dump_flag = 1;
  // Successive dumps are added one after another. Past 9000 bytes a further dump only sets the
  // flags, which keeps the earlier ones.
  if (dumpOffset > 9000) return;
  std::memset(dd_trace_dump_space + dumpOffset, ' ', DD_TRACE_DUMP_SIZE - dumpOffset);
  DumpText("ORVA_DUMP_BEGIN");
  DumpText("Message 1: ");
  DumpText(message ? message : "");
  DumpText("Message 2: ");
  DumpText(line ? line : "");
  char text[200];
  std::snprintf(text, sizeof(text), "Global : usage %u entry_count %u last_offset %u first_offset %u\n", usage,
                entry_count, last_offset, first_offset);
  DumpText(text);
  std::snprintf(text, sizeof(text), "Global : lap_count %u total_entry %u\n", lap_count, total_entry);
  DumpText(text);
  DumpText("First 200 bytes: ");
  DumpAdd(reinterpret_cast<const char*>(trace_mem), 200);
  DumpText("\nLast 200 bytes: ");
  DumpAdd(reinterpret_cast<const char*>(trace_mem + kCap - 200), 200);
  DumpText("\nORVA_DUMP_END------------------------------------------------");
  // Stores where the text ends, in the machine's byte order, in the four bytes reserved at the
  // front.
  std::memcpy(dd_trace_dump_space, &dumpOffset, 4);
}

// The first call sets up the ring, so no separate start is needed. A stopped trace drops the line.
void dd_trace(const char* line) {
  if (trace_mem_init_flag != 'Y') {
    dd_trace_reset_buffer();
    dd_trace_reset_dump();
  }
  if (dd_trace_flags & DD_TRACE_STOPPED) return;
  uint8_t entry[kMaxText + 4];
  size_t textLength = strnlen(line ? line : "", kMaxText);
  // Two size digits, the text, a newline and a NUL: "abc" makes 7 bytes and is stored as "07abc"
  // with its two end bytes.
  uint32_t n = static_cast<uint32_t>(textLength) + 4;
  entry[0] = static_cast<uint8_t>(dd_trace_uctohc(static_cast<uint8_t>(n >> 4)));
  entry[1] = static_cast<uint8_t>(dd_trace_uctohc(static_cast<uint8_t>(n)));
  std::memcpy(entry + 2, line ? line : "", textLength);
  entry[2 + textLength] = '\n';
  entry[3 + textLength] = '\0';

  // Evicts the oldest entries until the new one fits. The marker is already counted in usage, so
  // room for the entry is room for both.
  while (kCap - usage < n) {
    if (entry_count == 0) {
      dd_trace_dump("BUG 1 entry_count 0 detected", line);
      dd_trace_reset_buffer();
      return;
    }
    uint32_t space = dd_trace_get_entry_space(first_offset);
    // A size of 0 would free nothing and the loop would never end, so the state is dumped and the
    // ring started afresh.
    if (space == 0) {
      dd_trace_dump("BUG 2 first_space 0 detected", line);
      dd_trace_reset_buffer();
      return;
    }
    if (first_offset + space >= kCap) {
      dd_trace_memset(first_offset, ' ', space);
      ++lap_count;
      // One entry takes at most 254 bytes, far less than the ring. Needing space with fewer than
      // two entries means the counters no longer agree, so the ring is reset. The other branch
      // makes the same test.
      if (entry_count < 2) {
        dd_trace_dump("BUG 3 wrap with < 2 entries", line);
        dd_trace_reset_buffer();
        return;
      }
    } else {
      dd_trace_memset(first_offset, ' ', space);
      if (entry_count < 2) {
        first_offset = 0;
        dd_trace_dump("BUG 4 need space with < 2 entries", line);
        dd_trace_reset_buffer();
        return;
      }
    }
    // With the 1,000,000-byte ring, an entry of 30 bytes at 999,990 is followed by one at offset
    // 20.
    first_offset = (first_offset + space) % kCap;
    --entry_count;
    usage -= space;
  }

  if (entry_count > 0) {
    // The new entry starts where the previous one ends, which is on top of the old marker. The
    // marker only moves, so usage grows by n alone.
    last_offset = (last_offset + dd_trace_get_entry_space(last_offset)) % kCap;
    dd_trace_memcpy(last_offset, entry, n);
    dd_trace_memcpy(last_offset + n, reinterpret_cast<const uint8_t*>(kNext), kNextSpace);
    usage += n;
  } else {
    // An empty ring starts again at offset 0 and is blanked, so text left from before a counter
    // reset cannot be taken for entries.
    first_offset = last_offset = 0;
    std::memset(trace_mem, ' ', kCap);
    dd_trace_memcpy(0, entry, n);
    dd_trace_memcpy(n, reinterpret_cast<const uint8_t*>(kNext), kNextSpace);
    usage = n + kNextSpace;
  }
  ++entry_count;
  ++total_entry;
  dd_trace_refresh_counters();
}

void dd_start_trace(int type, const char* text, int argumentCount, DdTraceArg a1, DdTraceArg a2, DdTraceArg a3,
                    DdTraceArg a4, DdTraceArg a5) {
  // One copy of the flags serves the whole call, so the unlock at the end matches the lock even if
  // the flags change in between.
  const uint32_t flags = dd_trace_flags;
  if (!(flags & (DD_TRACE_STDOUT | DD_TRACE_RECORD))) return;
  const DdTraceArg args[5] = {a1, a2, a3, a4, a5};
  if (text == nullptr) text = "";
  if (flags & DD_TRACE_STDOUT) {
    // The caller's text is a format of the program's own; it is formatted by
    // the trace's formatter, which reads only the arguments given.
    char line[256];
    const char* head = type == DD_TRACE_LINE_ENTRY ? "ENTRY " : type == DD_TRACE_LINE_EXIT ? "EXIT " : "";
    // Without arguments the text is printed through %s, so percent signs in it stay as they are.
    if (argumentCount == 0) {
      std::printf("%s%s\n", head, text);
    } else if (type == DD_TRACE_LINE_EXIT && argumentCount == 1) {
      std::printf("%s%s RC = 0x%p\n", head, text, reinterpret_cast<void*>(a1));
    } else if (argumentCount <= 5) {
      dd::FormatLine(line, text, argumentCount, args);
      std::printf("%s%s\n", head, line);
    }
  }
  if (!(flags & (DD_TRACE_PLATFORM | DD_TRACE_RECORD))) return;
  const bool locked = (flags & DD_TRACE_LOCK) != 0;
  // If the lock cannot be taken the line is dropped here, although the standard output part above
  // has already been printed.
  if (locked && rio_ps_spin_lock() != 0) return;
  const char* line;
  if (type == DD_TRACE_LINE_EXIT) {
    // For an exit line the text is a name and not a format, so it is passed as an argument, and a1
    // is the return code.
    line = argumentCount == 0 ? dd_trace_sprintf("EXIT %s", 1, DD_TP(text))
                              : dd_trace_sprintf("EXIT %s TRC = 0x%08X", 2, DD_TP(text), a1);
  } else {
    if (argumentCount >= 1 && argumentCount <= 5)
      line = dd_trace_sprintf(text, argumentCount, a1, a2, a3, a4, a5);
    else
      line = dd_trace_sprintf("%s", 1, DD_TP(text));
    if (type == DD_TRACE_LINE_ENTRY) {
      char copy[256];
      // The line is copied so that the second formatter call does not read from the storage the
      // first one returned. It must fit in 255 characters and a NUL.
      std::memcpy(copy, line, std::strlen(line) + 1);
      line = dd_trace_sprintf("ENTRY %s", 1, DD_TP(copy));
    }
  }
  if (flags & DD_TRACE_PLATFORM) std::printf("%s\n", line);
  if (flags & DD_TRACE_RECORD) dd_trace(line);
  if (locked) rio_ps_spin_unlock();
}

// Returns 0 when done, 1 for a request or flags it does not accept, and 12 for a read while
// recording is running.
int dd_trace_cmd(DdTraceRequest* r) {
  auto counters = [&]() {
    r->traceAddress = reinterpret_cast<uintptr_t>(trace_mem);
    r->usage = static_cast<int32_t>(usage);
    r->capacity = static_cast<int32_t>(kCap);
    r->entryCount = static_cast<int32_t>(entry_count);
    r->firstOffset = static_cast<int32_t>(first_offset);
    r->lastOffset = static_cast<int32_t>(last_offset);
    r->totalEntries = static_cast<int32_t>(total_entry);
    r->lapCount = static_cast<int32_t>(lap_count);
  };
  switch (r->subcommand) {
    case DD_TRACE_QUERY:
      r->flags = dd_trace_flags;
      counters();
      return 0;
    case DD_TRACE_SET: {
      counters();
      const uint32_t wanted = r->flags;
      if (wanted & ~(0x3FFu | DD_TRACE_DUMPED)) return 1;
      uint32_t flags = dd_trace_flags;
      // The option bits can change only as recording is switched on, since the buffers are then
      // reset. The counters are taken again after that reset; in other cases a different option is
      // refused.
      if (!(flags & DD_TRACE_RECORD) && (wanted & DD_TRACE_RECORD)) {
        flags = (flags & ~DD_TRACE_OPTION) | (wanted & DD_TRACE_OPTION);
        dd_trace_reset_buffer();
        dd_trace_reset_dump();
        counters();
      } else if ((wanted & DD_TRACE_OPTION) != (flags & DD_TRACE_OPTION)) {
        return 1;
      }
      // The low nine bits are taken from the request and the bits above them keep their present
      // state.
      flags = (flags & ~0x1FFu) | (wanted & 0x1FFu);
      dd_trace_flags = flags;
      r->flags = flags;
      return 0;
    }
    case DD_TRACE_READ: {
      // The ring must not move while it is copied, so the caller has to stop the trace or turn
      // recording off first.
      if ((dd_trace_flags & DD_TRACE_RECORD) && !(dd_trace_flags & DD_TRACE_STOPPED)) return 12;
      r->flags = dd_trace_flags;
      counters();
      r->returned = 0;
      if (r->buffer == nullptr || r->bufferLength <= 0) return 0;
      const uint32_t length = static_cast<uint32_t>(r->bufferLength);
      // The dump goes after the full ring capacity, whatever the current usage, so its place in
      // the buffer is fixed. It is left out when the buffer is shorter than 1,010,000 bytes.
      if (dd_trace_dump_flag && length > 1009999) std::memcpy(r->buffer + kCap, dd_trace_dump_space, DD_TRACE_DUMP_SIZE);
      if (entry_count > 0) {
        // Copies from the oldest entry on, so the caller gets the wrapped ring as one straight
        // run, with the marker at its end if the buffer is long enough.
        uint32_t n = length < usage ? length : usage;
        for (uint32_t i = 0; i < n; ++i) r->buffer[i] = trace_mem[(first_offset + i) % kCap];
        r->returned = static_cast<int32_t>(n);
      }
      return 0;
    }
    case DD_TRACE_RESET:
      // Only the counters are cleared. The old bytes stay until the next dd_trace call finds no
      // entries and blanks the ring.
      usage = entry_count = first_offset = last_offset = total_entry = lap_count = 0;
      return 0;
    default:
      return 1;
  }
}

namespace {

// Copying through memcpy lets a word be read from an address that is not aligned for it, in the
// machine's byte order.
int32_t Word(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void PutWord(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// Unpacks a raw record into a DdTraceRequest and packs the answer back into the same bytes. The
// last word written is at tail + 32, so the record needs 60 bytes in the wide form and 52 in the
// narrow one.
int dd_trace_cmd_record(uint8_t* record, int wide) {
  DdTraceRequest r{};
  // Offsets of the words after the two address words.
  const int tail = wide ? 24 : 16;
  r.subcommand = Word(record);
  r.flags = static_cast<uint32_t>(Word(record + 4));
  if (wide) {
    uint64_t buffer;
    std::memcpy(&buffer, record + 16, 8);
    r.buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer));
  } else if (r.subcommand == DD_TRACE_READ) {
    return 1;  // a 32-bit word cannot carry the buffer's address
  }
  r.bufferLength = Word(record + tail);
  int rc = dd_trace_cmd(&r);
  // The flags and counters are written back even when the request returned an error.
  PutWord(record + 4, static_cast<int32_t>(r.flags));
  if (wide) {
    uint64_t address = r.traceAddress;
    std::memcpy(record + 8, &address, 8);
  } else {
    // The narrow form has one 32-bit word for the ring's address, so it reports 0 instead of part
    // of a pointer.
    PutWord(record + 8, 0);
  }
  PutWord(record + tail + 4, r.returned);
  PutWord(record + tail + 8, r.usage);
  PutWord(record + tail + 12, r.capacity);
  PutWord(record + tail + 16, r.entryCount);
  PutWord(record + tail + 20, r.firstOffset);
  PutWord(record + tail + 24, r.lastOffset);
  PutWord(record + tail + 28, r.totalEntries);
  PutWord(record + tail + 32, r.lapCount);
  return rc;
}

// Gives the live storage, not a copy. Its bytes are in ring order, so the oldest entry need not be
// at the start.
const uint8_t* dd_trace_ring() { return trace_mem; }

// The label must match in full, with its colon and blank, as in "Usage: ". The result points into
// the control block, so it shows later updates; an unknown label gives null.
const char* dd_trace_control_field(const char* label) {
  LayOutControl();
  for (const Field& f : fields)
    if (std::strcmp(f.label, label) == 0) return control + f.offset;
  return nullptr;
}

const uint8_t* dd_trace_dump_area() { return dd_trace_dump_space; }

// Leaves the ring and dump bytes alone. Setting the flag to 'N' makes the next dd_trace call blank
// both, and the new layout puts the control values back to zeros.
void dd_trace_restart_for_test() {
  dd_trace_flags = 0x44;
  trace_mem_init_flag = 'N';
  usage = entry_count = first_offset = last_offset = total_entry = lap_count = 0;
  dd_trace_dump_flag = 0;
  dumpOffset = 4;
  controlLaidOut = false;
  LayOutControl();
}
