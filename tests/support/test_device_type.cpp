// The device type of the tests (tests/support/test_device_type.h).
#include "tests/support/test_device_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "device/pvr_int.h"
#include "kernel/pk.h"
#include "kernel/wildcard.h"
#include "library/mm.h"

namespace testdev {
namespace {

// Backs volumes with plain files and answers the volume operations and attribute services on them,
// so that a test decides capacity, delays and failures. The constructor of TestDeviceType makes
// the one State and its destructor deletes it; the functions in the two vectors are plain
// functions, so they reach it through gState. A volume operation first builds an Entry, which
// counts it, holds it and picks its fault, and then works on the Vol hung on the mount point,
// which Open makes and Dismount frees. The mutex guards the counters, faults, records and list of
// open volumes, while settings such as the capacity are plain fields outside it.
struct State {
  std::string directory;
  // In bytes, 1048576 by default, and applied to each side's file on its own.
  uint64_t capacity = 1 << 20;
  int endOfVolumeRc = kEndOfVolume;
  bool twoSided = false;
  int mountDelayMs = 0;
  mutable std::mutex mutex;
  std::condition_variable cv;
  // The arrays are indexed by the operation's slot number, so an operation passed to Entry, Hold
  // or Started must lie in 0 to 15.
  bool held[16] = {};
  int started[16] = {};
  int running[16] = {};
  int most[16] = {};
  // Counts requests that got past the hold, where started counts those that arrived; the
  // difference is the number still waiting.
  int calls[16] = {};
  struct Fault {
    // An absolute threshold compared with calls[op]: InjectFault adds the calls already made.
    int afterCalls;
    int rc;
    bool persistent;
    // A fault meant to strike once stays in the map after it has fired, and this flag keeps it
    // quiet.
    bool spent;
  };
  std::map<int, Fault> faults;
  int injected = 0;
  int scratchCount = 0;
  std::vector<std::string> deleted, rejected;
  // Untyped because Vol is declared further down. Whatever is still listed when the instance ends
  // is closed and freed by the destructor.
  std::vector<void*> open;  // volumes mounted now (Vol*)
};
// Null except while an instance lives; every volume operation dereferences it, so the vectors may
// be called only during that time.
State* gState = nullptr;

// One open volume on a mount point.
struct Vol {
  std::string name;
  // 1 or 2 here, while callers and mp->side use 0 and 1; Open and AccessSide convert.
  int side;
  int fd;
  // The volume's own position. Reads and writes use pread and pwrite, so the descriptor's file
  // offset plays no part.
  uint64_t pos;
};

std::string PathOf(const std::string& name, int side) {
  return gState->directory + "/" + name + (side == 2 ? ".B" : ".A");
}

// Every request passes here: counts, held requests, injected faults.
class Entry {
 public:
  // Counting comes before the hold, so a test can see through Started that a request has arrived
  // while it waits. The fault is looked up after the hold, so one injected meanwhile still strikes
  // the held request. The mutex is free again when the constructor ends, which lets operations
  // overlap.
  explicit Entry(int op) : op_(op) {
    std::unique_lock<std::mutex> g(gState->mutex);
    ++gState->started[op];
    ++gState->running[op];
    gState->most[op] = std::max(gState->most[op], gState->running[op]);
    gState->cv.notify_all();
    // Waiting gives up the mutex, so other requests and Release can get in. The result is not
    // looked at: after 30 seconds the request goes on even if it is still held.
    gState->cv.wait_for(g, std::chrono::seconds(30), [&] { return !gState->held[op]; });
    int n = ++gState->calls[op];
    auto it = gState->faults.find(op);
    // With 5 calls made, InjectFault(op, 2, rc, false) stores 7: calls 6 and 7 pass, the 8th fails
    // and later ones pass again. A persistent fault also fails the 9th and on.
    if (it != gState->faults.end() && n > it->second.afterCalls && !it->second.spent) {
      fault_ = it->second.rc;
      ++gState->injected;
      if (!it->second.persistent) it->second.spent = true;
    }
  }
  // Runs on every return path of an operation, so a faulted request leaves the running count as
  // well.
  ~Entry() {
    std::lock_guard<std::mutex> g(gState->mutex);
    --gState->running[op_];
  }
  int fault() const { return fault_; }

 private:
  int op_;
  int fault_ = 0;
};

// Writes the offset as eight bytes, highest first, and zeroes the rest, so position must have room
// for PVR_POSITION_SIZE bytes. Offset 300 (0x12C) ends in the bytes 01 2C after six zeros.
void PutOffset(char* position, int* length, uint64_t offset) {
  std::memset(position, 0, PVR_POSITION_SIZE);
  for (int i = 0; i < 8; ++i) position[i] = static_cast<char>(offset >> (56 - 8 * i));
  *length = 8;
}
uint64_t GetOffset(const char* position, int length) {
  uint64_t v = 0;
  // The cast keeps bytes of 0x80 and above from being sign-extended into the higher bits. A length
  // of 0 yields offset 0.
  for (int i = 0; i < 8 && i < length; ++i) v = (v << 8) | static_cast<unsigned char>(position[i]);
  return v;
}
uint64_t SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}
// The low half comes first: 4294967301 (2^32 + 5) becomes {5, 1}.
HiLo64 To64(uint64_t v) { return HiLo64{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }
// Null both for a missing mount point and for one with no volume mounted, so callers need a single
// test.
Vol* V(pvrMountDesc* mp) { return mp != nullptr ? static_cast<Vol*>(mp->volume) : nullptr; }

int OpenSide(Vol* v) {
  // There is no O_TRUNC, so mounting a volume again finds its earlier data. O_CLOEXEC keeps the
  // descriptor out of programs the test starts.
  v->fd = ::open(PathOf(v->name, v->side).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  v->pos = 0;
  return v->fd >= 0 ? 0 : 30;
}

// Only takes the volume off the list; the caller still closes and deletes it. Without this step
// the destructor would free it a second time.
void Forget(Vol* v) {
  std::lock_guard<std::mutex> g(gState->mutex);
  auto& open = gState->open;
  for (auto it = open.begin(); it != open.end(); ++it)
    if (*it == v) {
      open.erase(it);
      return;
    }
}

// A name length of 0 asks for a scratch volume. A request for side 1 of a type that is not
// two-sided gets side A.
int Open(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int, int, int, int, int* twoSided,
         HiLo64* estCapacity, char*, int*, const char*, int, int) {
  Entry e(AGENT_OPEN);
  // The delay comes before the fault is answered, so a failing mount takes as long as a good one.
  // The mutex is not held, so mounts can overlap.
  if (gState->mountDelayMs > 0) pkDelayThread(gState->mountDelayMs);
  if (e.fault() != 0) return e.fault();
  // Built from the given length, so volName needs no terminating null.
  std::string name(volName, static_cast<size_t>(volNameLen));
  if (volNameLen == 0) {
    // A scratch volume gets the next name, recorded in the mount point.
    std::lock_guard<std::mutex> g(gState->mutex);
    char text[16];
    // The width is a minimum: the first name is SCR0001 and the 10000th would be SCR10000.
    // Numbering restarts with each instance, so in a directory used before, the name can meet an
    // existing file and its data.
    std::snprintf(text, sizeof text, "SCR%04d", ++gState->scratchCount);
    name = text;
    std::snprintf(mp->volName, sizeof mp->volName, "%s", text);
    mp->volNameLen = static_cast<int32_t>(name.size());
  }
  // Sides as the device types number them: 0 side A, 1 side B (the files
  // are named .A and .B).
  auto* v = new Vol{name, gState->twoSided && whichSide == 1 ? 2 : 1, -1, 0};
  // The volume is listed and hung on the mount point only after its file is open, so a failure
  // leaves nothing to dismount.
  if (OpenSide(v) != 0) {
    delete v;
    return 30;
  }
  {
    std::lock_guard<std::mutex> g(gState->mutex);
    gState->open.push_back(v);
  }
  mp->volume = v;
  *twoSided = gState->twoSided ? 1 : 0;
  *estCapacity = To64(gState->capacity);
  return 0;
}
// Keeps the mounted file and its position, and only reports the sides and capacity again.
int Reopen(pvrMountDesc* mp, int, int, int, int, int* twoSided, HiLo64* estCapacity, char*, int*) {
  Entry e(AGENT_REOPEN);
  if (e.fault() != 0) return e.fault();
  if (V(mp) == nullptr) return 30;
  *twoSided = gState->twoSided ? 1 : 0;
  *estCapacity = To64(gState->capacity);
  return 0;
}
int GetHomePos(pvrMountDesc*, char* position, int* length) {
  Entry e(AGENT_GETHOMEPOS);
  if (e.fault() != 0) return e.fault();
  // The home position is offset 0 on any volume, so no mounted volume is needed.
  PutOffset(position, length, 0);
  return 0;
}
int GetPos(pvrMountDesc* mp, char* position, int* length) {
  Entry e(AGENT_GETPOS);
  if (e.fault() != 0) return e.fault();
  if (V(mp) == nullptr) return 30;
  PutOffset(position, length, V(mp)->pos);
  return 0;
}
int Pos(pvrMountDesc* mp, const char* position, int length, HiLo64* bytesToSkip) {
  Entry e(AGENT_POS);
  if (e.fault() != 0) return e.fault();
  Vol* v = V(mp);
  if (v == nullptr) return 30;
  uint64_t skip = bytesToSkip != nullptr ? (static_cast<uint64_t>(bytesToSkip->hi) << 32 | bytesToSkip->lo) : 0;
  // The target is cut to the end of the data: position 300 with 50 to skip in a file of 320 bytes
  // gives 320.
  v->pos = std::min(GetOffset(position, length) + skip, SizeOf(v->fd));
  // Tells the caller that no skipping is left to do, also when the end of the data cut it short.
  if (bytesToSkip != nullptr) *bytesToSkip = HiLo64{0, 0};
  return 0;
}
int Read(pvrMountDesc* mp, void* buffer, int numBytes, int* bytesRead) {
  Entry e(AGENT_READ);
  *bytesRead = 0;
  // The byte count is cleared before this test, so a faulted read reports 0 bytes.
  if (e.fault() != 0) return e.fault();
  Vol* v = V(mp);
  if (v == nullptr) return 30;
  ssize_t n = pread(v->fd, buffer, static_cast<size_t>(numBytes), static_cast<off_t>(v->pos));
  if (n < 0) return 30;
  v->pos += static_cast<uint64_t>(n);
  *bytesRead = static_cast<int>(n);
  // At the end of the data this is still 0, with 0 bytes read; the caller tells the end by the
  // count.
  return 0;
}
int Write(pvrMountDesc* mp, const void* buffer, int numBytes, int* bytesWritten) {
  Entry e(AGENT_WRITE);
  *bytesWritten = 0;
  if (e.fault() != 0) return e.fault();
  Vol* v = V(mp);
  if (v == nullptr) return 30;
  // The comparison avoids an unsigned wrap when a test lowers the capacity below the current
  // position.
  uint64_t room = gState->capacity > v->pos ? gState->capacity - v->pos : 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(room, static_cast<uint64_t>(numBytes)));
  ssize_t w = n > 0 ? pwrite(v->fd, buffer, n, static_cast<off_t>(v->pos)) : 0;
  if (w < 0) return 30;
  v->pos += static_cast<uint64_t>(w);
  *bytesWritten = static_cast<int>(w);
  // With capacity 1000 and position 900, a write of 300 bytes stores 100 and answers
  // endOfVolumeRc; the next one stores none and answers the same. When that result is set to 0,
  // only the byte count shows the shortfall.
  return static_cast<size_t>(w) < static_cast<size_t>(numBytes) ? gState->endOfVolumeRc : 0;
}
int Flush(pvrMountDesc* mp) {
  Entry e(AGENT_FLUSH);
  if (e.fault() != 0) return e.fault();
  return V(mp) != nullptr && fsync(V(mp)->fd) == 0 ? 0 : 30;
}
int Dismount(pvrMountDesc* mp) {
  Entry e(AGENT_DISMOUNT);
  // A fault returns before anything is released, so the volume stays mounted and a later dismount
  // can still succeed.
  if (e.fault() != 0) return e.fault();
  Vol* v = V(mp);
  if (v != nullptr) {
    Forget(v);
    ::close(v->fd);
    delete v;
    mp->volume = nullptr;
  }
  // Dismounting an empty mount point also succeeds.
  return 0;
}
int SeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted) {
  Entry e(AGENT_SEEKAPPENDPOS);
  if (e.fault() != 0) return e.fault();
  Vol* v = V(mp);
  if (v == nullptr) return 30;
  // The real append point is the end of the data; the bytes between the
  // position reached and it are wasted space.
  const uint64_t from = v->pos;
  // Moves the volume to the append point as well as reporting it: from position 700 in a file of
  // 1000 bytes it goes to 1000, with 300 wasted.
  v->pos = SizeOf(v->fd);
  PutOffset(position, length, v->pos);
  *wasted = To64(v->pos > from ? v->pos - from : 0);
  return 0;
}
// The bytes after a recorded position are wasted space.
int QueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted) {
  Entry e(AGENT_QUERYWASTE);
  if (e.fault() != 0) return e.fault();
  Vol* v = V(mp);
  if (v == nullptr) return 30;
  // Measures from the position passed in and leaves the volume's own position alone. A position
  // past the end gives 0.
  uint64_t at = GetOffset(position, length), size = SizeOf(v->fd);
  *wasted = To64(size > at ? size - at : 0);
  return 0;
}
int AccessSide(pvrMountDesc* mp, int whichSide) {
  Entry e(AGENT_ACCESSSIDE);
  if (e.fault() != 0) return e.fault();
  Vol* v = V(mp);
  // Everything is checked before the current file is closed, so a refused request leaves the
  // present side usable.
  if (v == nullptr || !gState->twoSided || (whichSide != 0 && whichSide != 1)) return 21;
  ::close(v->fd);
  v->side = whichSide == 1 ? 2 : 1;
  mp->side = whichSide;
  // Opening puts the position back to 0, even when the side asked for is the one already in use.
  return OpenSide(v);
}
int SkipForward(pvrMountDesc* mp, uint32_t low, uint32_t high) {
  Entry e(AGENT_SKIPFORWARD);
  if (e.fault() != 0) return e.fault();
  Vol* v = V(mp);
  if (v == nullptr) return 30;
  // The two halves form one 64-bit count, so high 1 and low 0 skip 4 GiB, cut to the end of the
  // data.
  v->pos = std::min(v->pos + (static_cast<uint64_t>(high) << 32 | low), SizeOf(v->fd));
  return 0;
}
int SetPos(pvrMountDesc*, int action, uint32_t, uint32_t) {
  Entry e(AGENT_SETPOS);
  if (e.fault() != 0) return e.fault();
  // Action 0 is accepted and changes nothing; other actions are refused.
  return action == 0 ? 0 : 30;
}

// Not const, because SetSkipForwardSlot empties and refills one slot. Empty slots are operations
// this type does not offer.
PvrCallVectorIO kIO = {
    .Open = Open, .Reopen = Reopen, .GetHomePos = GetHomePos, .GetPos = GetPos, .Pos = Pos, .Read = Read,
    .Write = Write, .Flush = Flush, .Dismount = Dismount, .SeekAppendPos = SeekAppendPos,
    .QueryWaste = QueryWaste, .AccessSide = AccessSide, .SkipForward = SkipForward, .PrepareClose = nullptr,
    .ForceEOD = nullptr, .SetPos = SetPos,
};

// ---------------------------------------------------------------------------
// Services and attribute rules
// ---------------------------------------------------------------------------

int ResolveVolName(pvrClassDesc*, const char* name, char* out, int size) {
  // The name goes out as it came, cut to size - 1 characters when it is longer.
  std::snprintf(out, static_cast<size_t>(size), "%s", name);
  return 1;
}
int MatchVolName(pvrClassDesc*, const char* name, const char* pattern) {
  std::string p = pattern;
  // Encoding works in a writable copy, since the caller's pattern is const. Match is given the
  // same length, so the encoding must not change it.
  EncodePattern(p.data(), static_cast<int>(p.size()));
  return Match(name, static_cast<int>(std::strlen(name)), p.data(), static_cast<int>(p.size()));
}

enum Group { kTape, kOptical, kNas, kFile };
// A code without a case of its own gets the tape rules.
Group GroupOf(int devType) {
  switch (devType) {
    case DEVTYPE_OPTICAL: case DEVTYPE_WORM: case DEVTYPE_WORM12: case DEVTYPE_WORM14: return kOptical;
    case DEVTYPE_NAS: return kNas;
    case DEVTYPE_FILE: return kFile;
    default: return kTape;
  }
}
// The mask of attributes a group accepts. PREFIX, for example, is taken for tape and NAS but
// refused for optical and file.
uint32_t Allowed(Group g) {
  auto b = PvrAttrBit;
  uint32_t common = b(PVR_ATTR_DEVTYPE) | b(PVR_ATTR_NONE);
  switch (g) {
    case kTape:
      return common | b(PVR_ATTR_FORMAT) | b(PVR_ATTR_MOUNTWAIT) | b(PVR_ATTR_MOUNTLIMIT) |
             b(PVR_ATTR_MOUNTRETENTION) | b(PVR_ATTR_ESTCAPACITY) | b(PVR_ATTR_PREFIX) | b(PVR_ATTR_LIBRARY);
    case kOptical:
      return common | b(PVR_ATTR_FORMAT) | b(PVR_ATTR_MOUNTWAIT) | b(PVR_ATTR_MOUNTLIMIT) |
             b(PVR_ATTR_MOUNTRETENTION) | b(PVR_ATTR_ESTCAPACITY) | b(PVR_ATTR_LIBRARY);
    case kNas:
      return common | b(PVR_ATTR_MOUNTWAIT) | b(PVR_ATTR_MOUNTLIMIT) | b(PVR_ATTR_MOUNTRETENTION) |
             b(PVR_ATTR_ESTCAPACITY) | b(PVR_ATTR_PREFIX) | b(PVR_ATTR_LIBRARY);
    case kFile:
      return common | b(PVR_ATTR_FORMAT) | b(PVR_ATTR_MOUNTLIMIT) | b(PVR_ATTR_MAXCAPACITY) |
             b(PVR_ATTR_LIBRARY) | b(PVR_ATTR_DIRECTORY) | b(PVR_ATTR_SHARED);
  }
  return common;
}
// Copies the bytes instead of casting the pointer, so the value needs no alignment. A length other
// than 4 reads as 0.
int32_t IntOf(const DevClassAttrib& a) {
  int32_t v = 0;
  if (a.length == 4) std::memcpy(&v, a.value, 4);
  return v;
}

// Answers 42 for an attribute the group does not take, 41 for a bad value and 40 for a missing
// one, with its code in *bad. The first problem found ends the check. A null existing means a new
// class; otherwise the items change that class.
int ValidateAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* bad) {
  Group g = GroupOf(devType);
  uint32_t given = 0;
  bool drivesLimit = false;
  for (int i = 0; i < *count; ++i) {
    const DevClassAttrib& a = items[i];
    if ((Allowed(g) & PvrAttrBit(a.index)) == 0) {
      *bad = a.index;
      return 42;
    }
    given |= PvrAttrBit(a.index);
    if (a.index == PVR_ATTR_FORMAT) {
      uint32_t code = static_cast<uint32_t>(IntOf(a));
      // File classes take only format 0; for the others a zero from PvrDensityFormatMatch means
      // that the code does not fit the device type.
      if (g == kFile ? code != 0 : PvrDensityFormatMatch(devType, code) == 0) {
        *bad = a.index;
        return 41;
      }
    }
    if (a.index == PVR_ATTR_MOUNTRETENTION && g == kNas && IntOf(a) != 0) {
      *bad = a.index;
      return 41;
    }
    // Only noted here, because the library that makes it acceptable may come later in the list.
    if (a.index == PVR_ATTR_MOUNTLIMIT && IntOf(a) == PVR_MOUNTLIMIT_DRIVES) drivesLimit = true;
  }
  if (g == kFile && drivesLimit) {
    bool library = false;
    for (int i = 0; i < *count; ++i)
      if (items[i].index == PVR_ATTR_LIBRARY && items[i].length > 0) library = true;
    // A library that the existing class already has is enough, so an update need not repeat it.
    if (!library && (existing == nullptr || existing->library[0] == '\0')) {
      *bad = PVR_ATTR_MOUNTLIMIT;
      return 41;
    }
  }
  // Required attributes are asked for only when a class is defined; an update may leave them out.
  if (existing == nullptr) {
    uint32_t required = g == kFile ? 0 : PvrAttrBit(PVR_ATTR_LIBRARY);
    // Together with the check above, a new NAS class must give its mount retention explicitly, and
    // as 0.
    if (g == kNas) required |= PvrAttrBit(PVR_ATTR_ESTCAPACITY) | PvrAttrBit(PVR_ATTR_MOUNTRETENTION);
    // Going up by code reports the lowest missing attribute first. Required attributes must have
    // codes from 1 to 16 to be seen.
    for (int index = 1; index <= 16; ++index) {
      if ((required & PvrAttrBit(index)) != 0 && (given & PvrAttrBit(index)) == 0) {
        *bad = index;
        return 40;
      }
    }
  }
  return 0;
}

void CopyText(char* out, size_t size, const DevClassAttrib& a) {
  // Keeps one byte for the null: a 10-byte text in an 8-byte field leaves 7 characters. The size
  // must be at least 1.
  size_t n = std::min(static_cast<size_t>(a.length), size - 1);
  std::memcpy(out, a.value, n);
  out[n] = '\0';
}

// Defaults go in first and the given items over them, so a given value wins. The record's devType
// must be set beforehand, since it selects the defaults. Bits are only added to attrMask, so those
// already there stay.
int ExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* r, int defaults) {
  Group g = GroupOf(r->devType);
  auto b = PvrAttrBit;
  if (defaults != 0) {
    r->format = 0;
    r->mountLimit = g == kFile ? 1 : PVR_MOUNTLIMIT_DRIVES;
    r->library[0] = '\0';
    r->attrMask |= b(PVR_ATTR_FORMAT) | b(PVR_ATTR_MOUNTLIMIT) | b(PVR_ATTR_LIBRARY);
    // The estimated capacity gets no default in any group, and its mask bit is set only when it is
    // given.
    if (g != kFile) {
      r->mountWait = 60;
      r->mountRetention = 60;
      r->attrMask |= b(PVR_ATTR_MOUNTWAIT) | b(PVR_ATTR_MOUNTRETENTION);
    }
    if (g == kTape || g == kNas) {
      std::strcpy(r->prefix, "ORVA");
      r->attrMask |= b(PVR_ATTR_PREFIX);
    }
    if (g == kFile) {
      r->maxCapacity = To64(4194304);
      r->directory[0] = '\0';
      r->attrMask |= b(PVR_ATTR_MAXCAPACITY) | b(PVR_ATTR_DIRECTORY);
    }
  }
  for (int i = 0; i < count; ++i) {
    const DevClassAttrib& a = items[i];
    switch (a.index) {
      case PVR_ATTR_FORMAT: r->format = IntOf(a); break;
      case PVR_ATTR_MOUNTWAIT: r->mountWait = IntOf(a); break;
      case PVR_ATTR_MOUNTLIMIT: r->mountLimit = IntOf(a); break;
      case PVR_ATTR_MOUNTRETENTION: r->mountRetention = IntOf(a); break;
      case PVR_ATTR_ESTCAPACITY: if (a.length == 8) std::memcpy(&r->estCapacity, a.value, 8); break;
      case PVR_ATTR_MAXCAPACITY: if (a.length == 8) std::memcpy(&r->maxCapacity, a.value, 8); break;
      case PVR_ATTR_PREFIX: CopyText(r->prefix, sizeof r->prefix, a); break;
      case PVR_ATTR_LIBRARY: CopyText(r->library, sizeof r->library, a); break;
      case PVR_ATTR_DIRECTORY: CopyText(r->directory, sizeof r->directory, a); break;
      case PVR_ATTR_SHARED: r->shared = IntOf(a); break;
      case PVR_ATTR_TWOSIDED: r->twoSided = IntOf(a); break;
      case PVR_ATTR_RETRYPERIOD: r->retryPeriod = IntOf(a); break;
      case PVR_ATTR_RETRYINTERVAL: r->retryInterval = IntOf(a); break;
      case PVR_ATTR_SERVERNAME: CopyText(r->serverName, sizeof r->serverName, a); break;
      case PVR_ATTR_DRIVELETTER: CopyText(r->driveLetter, sizeof r->driveLetter, a); break;
      // This continues the for loop, so an unknown attribute skips the mask update below.
      default: continue;
    }
    r->attrMask |= b(a.index);
  }
  return 0;
}

// Deleting and rejecting volumes are recorded; the slots release the
// PVRV mutex and the class latch they are entered with.
int Record(pvrClassDesc* cls, const char* name, bool reject) {
  // The caller enters with both locks and must not release them again. They are given up before
  // the State mutex is taken, so no device-layer lock is held while waiting for it.
  pvr::Unlatch(cls);
  pkReleaseMutex(&pvrVars()->mutex);
  std::lock_guard<std::mutex> g(gState->mutex);
  (reject ? gState->rejected : gState->deleted).push_back(name);
  return 0;
}
int DeleteVolume(pvrClassDesc* cls, const char* name) { return Record(cls, name, false); }
int RejectVolume(pvrClassDesc* cls, const char* name) { return Record(cls, name, true); }

// The braces zero the whole vector, so services not assigned here stay null.
const PvrCallVectorGen kGen = [] {
  PvrCallVectorGen g{};
  g.DeleteVolume = DeleteVolume;
  g.RejectVolume = RejectVolume;
  g.ResolveVolName = ResolveVolName;
  g.MatchVolName = MatchVolName;
  g.ValidateAttribs = ValidateAttribs;
  g.ExtractAttribs = ExtractAttribs;
  return g;
}();

// ---------------------------------------------------------------------------
// The Device Support Table while an instance lives
// ---------------------------------------------------------------------------

// Both formats, lowest first; the second named 0x40 by older definitions.
DevSupFormat kFormats[] = {{kFormat1, 0, "TD1", 0, 0, 0}, {kFormat2, 0x40, "TD2", 0, 0, 0}};
// The table in force before the instance, used as the source of the copy and put back at the end.
DevSupInfoTable* gSavedTable = nullptr;
std::vector<DevSupInfoTable> gTable;
const PvrCallVectorIO* gSavedIO = nullptr;
// Holds what each replaced row contained, so the destructor can restore all of them, also those
// added by ServeAttributesFor.
std::map<int, const PvrCallVectorGen*> gSavedGen;

// An entry of the test type's attributes under another device type and name.
DevSupInfoTable TestEntry(int devType, const char* name, int minAbbrev) {
  DevSupInfoTable e{};
  e.devType = devType;
  // Copying one byte less than the field, over zeroed memory, keeps the name terminated.
  std::strncpy(e.name, name, sizeof e.name - 1);
  e.minAbbrev = minAbbrev;
  e.libKinds = 0xFFFFFFFFu;
  e.platforms = DEVSUP_PLATFORM_HERE;
  // Must agree with the number of elements in kFormats.
  e.formatCount = 2;
  e.formats = kFormats;
  e.idleMounts = 1;
  return e;
}

// The copy of media management's table with the entries added, before the
// end mark, put in force in the media-management block.
void AddEntry(const DevSupInfoTable& entry) {
  // Needs the end mark to be there already, since end() - 1 is its place; the mark moves up by
  // one.
  gTable.insert(gTable.end() - 1, entry);
  // Installed again after each insertion, because a vector that grows past its reserve moves its
  // entries and leaves the former pointer dangling.
  MmsSetDevSupInfoTableForTest(gTable.data());
}

}  // namespace

TestDeviceType::TestDeviceType(const std::string& directory) {
  // Must exist before the vectors are installed, because a request can arrive from then on.
  gState = new State;
  gState->directory = directory;
  // The device layer and media management with its table are started once.
  if (pvrVars() == nullptr) pvrInitPart1(0);
  else if (pkGetAnchor(ANCHOR_MEDIA) == nullptr) MmsInitPart1(0);
  // The setter hands back the table it replaces; the null stands only until AddEntry installs the
  // copy.
  gSavedTable = MmsSetDevSupInfoTableForTest(nullptr);
  gTable.clear();
  gTable.reserve(64);
  const DevSupInfoTable* e = gSavedTable;
  // Stops before the end mark, which is added separately so that AddEntry can insert ahead of it.
  for (; e != nullptr && e->devType != DEVTYPE_END; ++e) gTable.push_back(*e);
  DevSupInfoTable end{};
  if (e != nullptr) end = *e;  // the real end mark, its records included
  end.devType = DEVSUP_END;
  gTable.push_back(end);
  AddEntry(TestEntry(kRow, kName, 5));
  gSavedIO = PvrSetIORowForTest(kRow, &kIO);
  gSavedGen[kRow] = PvrSetGenRowForTest(kRow, &kGen);
  rows_.push_back(kRow);
}

TestDeviceType::~TestDeviceType() {
  // The former row goes back first, and gState is deleted last. Requests still running would use
  // the State, so they must have ended before the instance goes.
  PvrSetIORowForTest(kRow, gSavedIO);
  // kIO outlives the instance, so a slot emptied by one test would otherwise still be empty for
  // the next.
  kIO.SkipForward = SkipForward;
  // Volumes whose dismount a test made fail stay mounted until here.
  for (void* p : gState->open) {
    auto* v = static_cast<Vol*>(p);
    ::close(v->fd);
    delete v;
  }
  for (auto& [row, saved] : gSavedGen) PvrSetGenRowForTest(row, saved);
  gSavedGen.clear();
  MmsSetDevSupInfoTableForTest(gSavedTable);
  gTable.clear();
  delete gState;
  gState = nullptr;
}

void TestDeviceType::ServeAttributesFor(int row, const char* name) {
  // Saves a row only the first time; a second call would otherwise record kGen as the former
  // content and restore that.
  if (gSavedGen.count(row) == 0) gSavedGen[row] = PvrSetGenRowForTest(row, &kGen);
  for (const DevSupInfoTable& e : gTable)
    if (e.devType == row) return;
  // The whole length of the name is passed as minAbbrev, unlike the 5 given for the test type
  // itself.
  AddEntry(TestEntry(row, name, static_cast<int32_t>(std::strlen(name))));
}

void TestDeviceType::SetCapacity(uint64_t bytes) { gState->capacity = bytes; }
void TestDeviceType::SetEndOfVolumeResult(int rc) { gState->endOfVolumeRc = rc; }
void TestDeviceType::SetSkipForwardSlot(bool filled) { kIO.SkipForward = filled ? SkipForward : nullptr; }
std::vector<std::string> TestDeviceType::Deleted() const {
  // The list is copied under the mutex, so a test can look at it while requests are still adding
  // to it.
  std::lock_guard<std::mutex> g(gState->mutex);
  return gState->deleted;
}
std::vector<std::string> TestDeviceType::Rejected() const {
  std::lock_guard<std::mutex> g(gState->mutex);
  return gState->rejected;
}
void TestDeviceType::SetTwoSided(bool twoSided) { gState->twoSided = twoSided; }
void TestDeviceType::SetMountDelayMs(int ms) { gState->mountDelayMs = ms; }

void TestDeviceType::InjectFault(int op, int afterCalls, int rc, bool persistent) {
  std::lock_guard<std::mutex> g(gState->mutex);
  // Adding the calls made so far makes afterCalls count from now. The assignment replaces an
  // earlier fault of the same operation, so each operation has at most one.
  gState->faults[op] = {afterCalls + gState->calls[op], rc, persistent, false};
}
int TestDeviceType::FaultsInjected() const {
  std::lock_guard<std::mutex> g(gState->mutex);
  return gState->injected;
}
void TestDeviceType::Hold(int op) {
  std::lock_guard<std::mutex> g(gState->mutex);
  // Applies to requests that arrive from now on; those already past the wait carry on.
  gState->held[op] = true;
}
void TestDeviceType::Release() {
  std::lock_guard<std::mutex> g(gState->mutex);
  // Frees every operation at once. The flags are cleared under the mutex before the wake-up, so
  // each waiter finds its condition met.
  for (bool& h : gState->held) h = false;
  gState->cv.notify_all();
}
int TestDeviceType::Started(int op) const {
  std::lock_guard<std::mutex> g(gState->mutex);
  return gState->started[op];
}
int TestDeviceType::MostAtOnce(int op) const {
  std::lock_guard<std::mutex> g(gState->mutex);
  // The highest count since the instance was made. Held requests count as running, so holding
  // several together raises it.
  return gState->most[op];
}
// Only builds the path; the file appears when that side is first opened.
std::string TestDeviceType::VolumePath(const std::string& volume, int side) const { return PathOf(volume, side); }

}  // namespace testdev
