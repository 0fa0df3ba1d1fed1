// The simulated SCSI tape target (see sim_scsi_target.h). State files:
//   drive-<name>    "key value" lines: product, serial, naa, type, cartridge,
//                   position, blocksize, holder, attention, prevent, loader,
//                   display, lastsense, and one "fault ..." line per fault;
//   cart-<volume>   header lines (capacity, early, protect, tag, density,
//                   medium) up to "DATA", then entries: 'R' with a 4-byte
//                   length and the bytes, 'F' a filemark, 'S' a setmark;
//   cdb-<name>.log  one line per command: the direction flag, the data
//                   length and the CDB in hexadecimal.
// Each command holds an exclusive lock on drive-<name>.lock and writes its
// files (through a renamed temporary file; records written at the end of a
// cartridge's data are appended to its file; a drive's state of at most a
// page is written over its file in one write) before it answers: a process
// killed at any point leaves the files as they were before or after it (a
// record cut short at the end of a cartridge file is not read).
#include "tests/support/sim_scsi_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace zoztest {

namespace {

// A cartridge is a flat list of these entries, and a drive's position is an index into it: 0 is
// the beginning of the tape and entries.size() the end of data. Execute ties the file together. It
// locks the drive, loads drive and cartridge, looks for a scripted fault, a reservation and a unit
// attention, hands the CDB to a function working on a Command, and saves the cartridge before the
// drive. Because the state lives in files, several processes can work on one target.
struct Entry {
  char type;  // 'R', 'F', 'S'
  std::string data;
};

struct Cart {
  SimCartridge medium;
  std::vector<Entry> entries;
  // What a command changed: the header, and the first entry changed (the
  // entries before it are as they were loaded).
  bool headerChanged = false;
  // SIZE_MAX stands for no change; otherwise this is the lowest index touched, which tells
  // SaveCartChanges whether appending is enough.
  size_t firstChanged = SIZE_MAX;
  void Changed(size_t from) { firstChanged = from < firstChanged ? from : firstChanged; }
};

// What a drive or changer remembers is text under a key, so a new key needs no change to the file
// format. A key must hold no space, and neither key nor value a newline, since LoadDrive splits
// there. The order of faults matters: Execute takes the first that matches.
struct Drive {
  std::map<std::string, std::string> values;
  std::vector<SimFault> faults;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  // A missing key counts as 0, but stoll throws on empty text, so a key read here must hold a
  // number or be absent.
  long long Num(const std::string& key) const { return std::stoll(Get(key, "0")); }
  void Set(const std::string& key, const std::string& value) { values[key] = value; }
  // Integer arguments, even a literal 0, pick this overload, because an integer conversion ranks
  // above building a string.
  void Set(const std::string& key, long long value) { values[key] = std::to_string(value); }
};

// The old file stays untouched until the rename replaces it whole. The temporary name is fixed, so
// two writers of the same path must be kept apart by the caller.
bool WriteFileAtomic(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from what is done.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *bytes = s.str();
  return true;
}

std::string FaultLine(const SimFault& f) {
  std::ostringstream s;
  // The order of the fields has to match the order LoadDrive reads them in. The casts make the
  // stream print the byte-sized fields as numbers and not as characters.
  s << "fault " << f.opcode << ' ' << f.count << ' ' << static_cast<int>(f.kind) << ' ' << int(f.keyBits) << ' '
    << int(f.asc) << ' ' << int(f.ascq) << ' ' << int(f.byte28) << ' ' << (f.autosense ? 1 : 0) << ' ' << f.value
    << ' ' << f.information << ' ' << (f.informationValid ? 1 : 0);
  return s.str();
}

bool LoadDrive(const std::string& path, Drive* d) {
  std::string text;
  if (!ReadFile(path, &text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    // Without a space, find gives npos and the whole line becomes the key, with an empty value.
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "fault") {
      std::istringstream f(value);
      SimFault fault;
      int kind, keyBits, asc, ascq, b28, autosense, valid;
      f >> fault.opcode >> fault.count >> kind >> keyBits >> asc >> ascq >> b28 >> autosense >> fault.value >>
          fault.information >> valid;
      fault.kind = static_cast<SimFaultKind>(kind);
      fault.keyBits = static_cast<uint8_t>(keyBits);
      fault.asc = static_cast<uint8_t>(asc);
      fault.ascq = static_cast<uint8_t>(ascq);
      fault.byte28 = static_cast<uint8_t>(b28);
      fault.autosense = autosense != 0;
      fault.informationValid = valid != 0;
      d->faults.push_back(fault);
    } else if (!key.empty()) {
      d->values[key] = value;
    }
  }
  return true;
}

// A drive's state is saved at every command. A text of at most a page goes
// over the file in place, in one write of a page at most, padded with empty
// lines (which loading skips) to the file's length: a process killed at any
// point leaves the file before or after that write, as with a renamed
// temporary file, whose rename over the old file makes the file system
// write the new one out at once and costs milliseconds a command. A longer
// text, or a file that is not there yet, goes through the renamed file.
bool SaveDrive(const std::string& path, const Drive& d) {
  std::ostringstream s;
  for (const auto& [key, value] : d.values) s << key << ' ' << value << '\n';
  for (const SimFault& f : d.faults) s << FaultLine(f) << '\n';
  std::string text = s.str();
  constexpr size_t kPage = 4096;
  // Without O_CREAT a missing file fails to open, which leads to the renamed file below.
  int fd = text.size() <= kPage ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    struct stat st;
    bool fits = ::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) <= kPage;
    // Without the padding the tail of a longer old text would stay behind and be read as lines:
    // 300 bytes over a file of 420 get 120 newlines.
    if (fits && text.size() < static_cast<size_t>(st.st_size))
      text.append(static_cast<size_t>(st.st_size) - text.size(), '\n');
    bool written = fits && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written) return true;
  }
  // Takes the text afresh, without the padding added above.
  return WriteFileAtomic(path, s.str());
}

// The header only, when `headerOnly`. A record cut short at the end (the
// writing process was killed in the middle of it) was never written.
bool LoadCart(const std::string& path, Cart* c, bool headerOnly = false) {
  std::string bytes;
  if (headerOnly) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line) && line != "DATA") bytes += line + "\n";
    // Gives the parser below the same end mark as a full read, with no entries after it.
    bytes += "DATA\n";
  } else if (!ReadFile(path, &bytes)) {
    return false;
  }
  size_t at = 0;
  for (;;) {
    size_t end = bytes.find('\n', at);
    // A file that ends before its DATA line is not a cartridge.
    if (end == std::string::npos) return false;
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (line == "DATA") break;
    size_t space = line.find(' ');
    std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "capacity") c->medium.capacity = std::stoull(value);
    else if (key == "early") c->medium.earlyWarning = std::stoull(value);
    else if (key == "protect") c->medium.writeProtected = value == "1";
    else if (key == "tag") c->medium.volumeTag = value;
    else if (key == "density") c->medium.density = static_cast<uint8_t>(std::stoi(value));
    else if (key == "medium") c->medium.mediumType = static_cast<uint8_t>(std::stoi(value));
  }
  while (at < bytes.size()) {
    char type = bytes[at++];
    Entry e{type, ""};
    if (type == 'R') {
      if (at + 4 > bytes.size()) break;
      uint32_t n;
      // The length is in the machine's own byte order, as AppendEntries writes it.
      std::memcpy(&n, bytes.data() + at, 4);
      at += 4;
      if (at + n > bytes.size()) break;
      e.data = bytes.substr(at, n);
      at += n;
    }
    c->entries.push_back(std::move(e));
  }
  return true;
}

// Gives the entries their form in the file: a record of 3 bytes takes 8 (type, length, data) and a
// mark takes 1. SaveCart passes 0 for the whole medium, SaveCartChanges the first entry that is
// not in the file yet.
void AppendEntries(const Cart& c, size_t from, std::string* s) {
  for (size_t i = from; i < c.entries.size(); ++i) {
    const Entry& e = c.entries[i];
    *s += e.type;
    if (e.type == 'R') {
      uint32_t n = static_cast<uint32_t>(e.data.size());
      s->append(reinterpret_cast<const char*>(&n), 4);
      *s += e.data;
    }
  }
}

bool SaveCart(const std::string& path, const Cart& c) {
  // The header lines may come in any order when read, but DATA has to be the last, as all that
  // follows it is binary.
  std::string s = "capacity " + std::to_string(c.medium.capacity) + "\nearly " + std::to_string(c.medium.earlyWarning) +
                  "\nprotect " + (c.medium.writeProtected ? "1" : "0") + "\ntag " + c.medium.volumeTag + "\ndensity " +
                  std::to_string(c.medium.density) + "\nmedium " + std::to_string(c.medium.mediumType) + "\nDATA\n";
  AppendEntries(c, 0, &s);
  return WriteFileAtomic(path, s);
}

// The cartridge files this process read last, kept while the file is as it
// left them (same inode, size and modification time), so that a command
// does not read the whole medium again; guarded by the mutex, each
// cartridge by the lock of the drive that holds it.
struct CartFileKey {
  ino_t inode = 0;
  // No file has size -1, so a default key matches none.
  off_t size = -1;
  int64_t mtimeNs = -1;
  bool operator==(const CartFileKey& o) const { return inode == o.inode && size == o.size && mtimeNs == o.mtimeNs; }
};

bool KeyOf(const std::string& path, CartFileKey* key) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  key->inode = st.st_ino;
  key->size = st.st_size;
  // The nanoseconds tell apart two changes within one second that leave the size the same.
  key->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

std::mutex gCartCacheMutex;
std::map<std::string, std::pair<CartFileKey, std::shared_ptr<Cart>>> gCartCache;

// Hands out the cached cartridge itself, not a copy. What a command changes in it is changed in
// the cache at once, so the command must end in SaveCartChanges, which brings the file and the key
// back into step.
std::shared_ptr<Cart> LoadCartCached(const std::string& path) {
  CartFileKey key;
  if (!KeyOf(path, &key)) return nullptr;
  {
    std::lock_guard<std::mutex> lock(gCartCacheMutex);
    auto it = gCartCache.find(path);
    if (it != gCartCache.end() && it->second.first == key) return it->second.second;
  }
  auto cart = std::make_shared<Cart>();
  // The load runs outside the cache mutex, so one long cartridge does not hold up the other
  // drives. The key is then taken anew for the entry.
  if (!LoadCart(path, cart.get()) || !KeyOf(path, &key)) return nullptr;
  std::lock_guard<std::mutex> lock(gCartCacheMutex);
  gCartCache[path] = {key, cart};
  return cart;
}

// Writes what the command changed: nothing, the entries appended after
// the `loaded` ones, or the whole file.
void SaveCartChanges(const std::string& path, Cart& c, size_t loaded) {
  // A command that only reads or moves the tape ends here, with no access to the file.
  if (!c.headerChanged && c.firstChanged == SIZE_MAX) return;
  bool saved = false;
  // Appending works only when no loaded entry was touched. With 10 entries loaded, a write at
  // position 10 sets firstChanged to 10 and its records are appended; a write at position 4 cuts
  // the list there, sets it to 4, and the file is written anew.
  if (!c.headerChanged && c.firstChanged >= loaded) {
    std::string s;
    AppendEntries(c, loaded, &s);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    saved = fd >= 0;
    for (size_t done = 0; saved && done < s.size();) {
      ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      saved = n > 0;
      if (saved) done += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  }
  // This is also the way out of an append that stopped halfway: the new file replaces whatever the
  // append had left at the end.
  if (!saved) saved = SaveCart(path, c);
  c.headerChanged = false;
  c.firstChanged = SIZE_MAX;
  CartFileKey key;
  std::lock_guard<std::mutex> lock(gCartCacheMutex);
  auto it = gCartCache.find(path);
  if (it == gCartCache.end()) return;
  // The cached cartridge equals the file just written, so it takes over that file's key and the
  // next command need not read it. If the save or the stat failed, the entry is dropped and the
  // next command loads from the file.
  if (saved && KeyOf(path, &key)) it->second.first = key;
  else gCartCache.erase(it);
}

std::string Hex(const uint8_t* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02X", p[i]);
    s += b;
  }
  return s;
}

// The flock belongs to the open file, and each DriveLock opens its own, so it keeps out other
// threads as well as other processes. For the same reason a thread that asks again for a lock it
// holds waits for ever: code that runs under Execute's lock must not call UpdateDrive for that
// same drive.
class DriveLock {
 public:
  explicit DriveLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DriveLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  int fd_;
};

// SCSI fields have the high byte first: 0x010400 is stored as 01 04 00, and bits above 24 are
// dropped.
void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  Put24(p + 1, v);
}
// The count is in two's complement: FF FF FE reads as 0xFFFFFE, and less 0x1000000 that is -2, two
// steps backwards.
int32_t Signed24(const uint8_t* p) {
  int32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
  if (v & 0x800000) v -= 0x1000000;
  return v;
}

// One command's execution on loaded state.
struct Command {
  // The command functions change drive and cart in place and report a failure through check and
  // sense alone. They leave this drive's files to Execute, which saves them at the end; only the
  // changer functions write other drives, through UpdateDrive.
  Drive& drive;
  Cart* cart;  // null: no cartridge
  const std::string& initiator;
  DdExecRequest* request;
  DdExecReply* reply;
  uint8_t sense[32] = {};
  bool check = false;

  const uint8_t* c() const { return request->cdb; }
  // Builds fixed-format sense data. keyBits is byte 2 as a whole: the sense key in the low four
  // bits, with 0x80 for a filemark, 0x40 for the end of the medium and 0x20 for a wrong length
  // above it. So 0x4D is a volume overflow at the end of the medium. A second call replaces the
  // first.
  void Check(uint8_t keyBits, uint8_t asc, uint8_t ascq, uint32_t info = 0, bool valid = false, uint8_t b28 = 0) {
    std::memset(sense, 0, sizeof(sense));
    sense[0] = static_cast<uint8_t>(0x70 | (valid ? 0x80 : 0));
    sense[2] = keyBits;
    Put32(sense + 3, info);
    // The number of bytes after byte 7; with the first 8 it makes up the 32 of the array.
    sense[7] = 24;
    sense[12] = asc;
    sense[13] = ascq;
    sense[28] = b28;
    check = true;
  }
  // Copies data to the initiator: at most the request's length.
  void DataIn(const uint8_t* bytes, size_t n) {
    if (request->scsi_data_address == nullptr) return;
    // Execute lowers scsi_data_length for a kShortTransfer fault, and this is where the data is
    // then cut.
    size_t room = request->scsi_data_length > 0 ? static_cast<size_t>(request->scsi_data_length) : 0;
    std::memcpy(request->scsi_data_address, bytes, n < room ? n : room);
  }
  // Each entry costs one byte beyond its data, so marks use up capacity too: two records of 100
  // bytes and a filemark come to 203.
  uint64_t UsedBefore(size_t position) const {
    uint64_t used = 0;
    for (size_t i = 0; i < position && i < cart->entries.size(); ++i) used += cart->entries[i].data.size() + 1;
    return used;
  }
};

void Inquiry(Command& x) {
  uint8_t d[56] = {};
  const uint8_t type = static_cast<uint8_t>(x.drive.Num("type"));
  // This bit asks for a vital product data page instead of the standard data.
  if (x.c()[1] & 0x01) {
    uint8_t page = x.c()[2];
    d[0] = type;
    d[1] = page;
    // The dash stands for a page that was not set. An empty value cannot do so, because SetVpdPage
    // with no bytes means that the drive refuses the page.
    const std::string given = x.drive.Get("vpd" + std::to_string(page), "-");
    if (given != "-") {
      if (given.empty()) {
        x.Check(0x05, 0x24, 0x00);
        return;
      }
      for (size_t i = 0; i + 1 < given.size() && i / 2 < sizeof(d); i += 2)
        d[i / 2] = static_cast<uint8_t>(std::stoi(given.substr(i, 2), nullptr, 16));
      x.DataIn(d, sizeof(d));
      return;
    }
    if (page == 0x80) {
      std::string serial = x.drive.Get("serial");
      if (serial.size() > 36) serial.resize(36);
      d[3] = static_cast<uint8_t>(serial.size());
      std::memcpy(d + 4, serial.data(), serial.size());
    } else if (page == 0x83) {
      uint64_t naa = std::stoull(x.drive.Get("naa", "0"));
      d[3] = 12;
      d[4] = 0x01;  // binary
      d[5] = 0x03;  // NAA
      d[7] = 8;
      for (int i = 0; i < 8; ++i) d[8 + i] = static_cast<uint8_t>(naa >> (56 - 8 * i));
    } else {
      x.Check(0x05, 0x24, 0x00);
      return;
    }
    x.DataIn(d, sizeof(d));
    return;
  }
  d[0] = type;
  d[1] = 0x80;
  d[2] = 3;
  d[3] = 2;
  // The bytes that follow byte 4, which makes 56 in all, the size of the array.
  d[4] = 51;
  std::memcpy(d + 8, "ZOZSIM  ", 8);
  std::string product = x.drive.Get("product");
  // The field has a fixed width: a shorter product is filled up with blanks and a longer one cut.
  // SimOpenDevice works out the model from this reply.
  product.resize(16, ' ');
  std::memcpy(d + 16, product.data(), 16);
  std::memcpy(d + 32, "0001", 4);
  d[36] = ' ';
  x.DataIn(d, sizeof(d));
}

void ModeSense(Command& x) {
  // The reply is a header of 4 bytes, a block descriptor of 8 unless the CDB declines it, and then
  // the pages. n is the length so far and so the place of the next page.
  uint8_t d[255] = {};
  int n = 4;
  const bool dbd = (x.c()[1] & 0x08) != 0;
  d[1] = x.cart ? x.cart->medium.mediumType : 0;
  // The top bit tells the initiator that the medium is write-protected.
  d[2] = static_cast<uint8_t>(0x10 | (x.cart && x.cart->medium.writeProtected ? 0x80 : 0));
  if (!dbd) {
    d[3] = 8;
    d[4] = x.cart ? x.cart->medium.density : 0;
    Put24(d + 9, static_cast<uint32_t>(x.drive.Num("blocksize")));
    n += 8;
  }
  const uint8_t page = x.c()[2] & 0x3F;
  auto addPage = [&](uint8_t code) {
    uint8_t length = code == 0x1C ? 10 : 14;
    d[n] = code;
    d[n + 1] = length;
    if (code == 0x0F) d[n + 2] = 0xC0;  // compression enabled and capable
    if (code == 0x1C) {
      // Gives back what ModeSelect last stored, or zeros before that.
      d[n + 2] = static_cast<uint8_t>(x.drive.Num("dexcpt") ? 0x08 : 0);
      d[n + 3] = static_cast<uint8_t>(x.drive.Num("mrie"));
    }
    n += length + 2;
  };
  if (page == 0x0F || page == 0x10 || page == 0x1C) addPage(page);
  else if (page == 0x3F) {
    addPage(0x0F);
    addPage(0x10);
    addPage(0x1C);
  } else if (page != 0) {
    x.Check(0x05, 0x24, 0x00);
    return;
  }
  // The length byte does not count itself: header, descriptor and page 0x1C make 4 + 8 + 12 = 24,
  // reported as 23.
  d[0] = static_cast<uint8_t>(n - 1);
  x.DataIn(d, static_cast<size_t>(n));
}

void ModeSelect(Command& x) {
  const uint8_t* p = x.request->scsi_data_address;
  int n = x.request->scsi_data_length;
  if (p == nullptr || n < 4) return;
  int descriptor = p[3];
  if (descriptor >= 8 && n >= 12) {
    uint32_t block = (p[9] << 16) | (p[10] << 8) | p[11];
    x.drive.Set("blocksize", static_cast<long long>(block));
    // Density 0 keeps the medium as it is. An equal density is not a change either, which spares
    // the rewrite of the whole cartridge file that headerChanged brings.
    if (x.cart && p[4] != 0 && x.cart->medium.density != p[4]) {
      x.cart->medium.density = p[4];
      x.cart->headerChanged = true;
    }
  }
  int at = 4 + descriptor;
  // Goes from page to page by their length bytes. Only page 0x1C is kept, for ModeSense to return;
  // other pages are accepted and dropped.
  while (at + 2 <= n) {
    uint8_t code = p[at] & 0x3F, length = p[at + 1];
    if (code == 0x1C && at + 3 < n) {
      x.drive.Set("dexcpt", (p[at + 2] & 0x08) ? 1 : 0);
      x.drive.Set("mrie", p[at + 3] & 0x0F);
    }
    at += length + 2;
  }
}

// A caller has to return on false, since it goes on to use x.cart, which is null then. The sense
// is NOT READY, medium not present.
bool NeedCartridge(Command& x) {
  if (x.cart) return true;
  x.Check(0x02, 0x3A, 0x00);
  return false;
}

void Read(Command& x) {
  if (!NeedCartridge(x)) return;
  const bool fixed = x.c()[1] & 0x01;
  // Bytes of one record in variable mode, a number of blocks in fixed mode; the residues below are
  // in the same unit.
  const uint32_t count = (x.c()[2] << 16) | (x.c()[3] << 8) | x.c()[4];
  const uint32_t block = static_cast<uint32_t>(x.drive.Num("blocksize"));
  size_t position = static_cast<size_t>(x.drive.Num("position"));
  auto& entries = x.cart->entries;
  if (!fixed) {
    if (position >= entries.size()) {
      // A blank check for the end of data. The position stays, so the same read gives the same
      // answer again.
      x.Check(0x08, 0x00, 0x05, count, true);
      return;
    }
    const Entry& e = entries[position];
    // Moved on before the type is looked at: a mark is passed as it is reported, and the next read
    // starts behind it.
    x.drive.Set("position", static_cast<long long>(position + 1));
    if (e.type != 'R') {
      x.Check(e.type == 'F' ? 0x80 : 0x80, 0x00, e.type == 'F' ? 0x01 : 0x03, count, true);
      return;
    }
    x.DataIn(reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size() < count ? e.data.size() : count);
    // The residue is the request less the record: 1000 asked of a record of 400 gives 600, and of
    // a record of 1600 gives -600 in two's complement. The rest of a longer record is lost to the
    // reader, as the position is already past it.
    if (e.data.size() != count)
      x.Check(0x20, 0x00, 0x00, static_cast<uint32_t>(static_cast<int64_t>(count) - static_cast<int64_t>(e.data.size())),
              true);
    return;
  }
  uint32_t done = 0;
  std::string data;
  while (done < count) {
    if (position >= entries.size()) {
      x.drive.Set("position", static_cast<long long>(position));
      x.DataIn(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      // The blocks not delivered: 8 asked with 5 left before the end of data gives 3. Those 5 have
      // been copied out above.
      x.Check(0x08, 0x00, 0x05, count - done, true);
      return;
    }
    const Entry& e = entries[position++];
    if (e.type != 'R') {
      x.drive.Set("position", static_cast<long long>(position));
      x.DataIn(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      x.Check(0x80, 0x00, e.type == 'F' ? 0x01 : 0x03, count - done, true);
      return;
    }
    data += e.data.substr(0, block);
    ++done;
    // A record of another size ends the command. It is already counted in done, so when the second
    // of 4 blocks is the odd one, the residue is 2.
    if (e.data.size() != block) {
      x.drive.Set("position", static_cast<long long>(position));
      x.DataIn(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      x.Check(0x20, 0x00, 0x00, count - done, true);
      return;
    }
  }
  x.drive.Set("position", static_cast<long long>(position));
  x.DataIn(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

bool Writable(Command& x) {
  if (!NeedCartridge(x)) return false;
  // The sense is DATA PROTECT, write protected.
  if (x.cart->medium.writeProtected) {
    x.Check(0x07, 0x27, 0x00);
    return false;
  }
  return true;
}

// Appends entries at the position (what lay beyond is gone): false after a
// CHECK CONDITION for the physical end.
void Append(Command& x, const std::vector<Entry>& added, uint32_t count) {
  size_t position = static_cast<size_t>(x.drive.Num("position"));
  auto& entries = x.cart->entries;
  if (position < entries.size()) {
    // The cut comes ahead of the capacity check, so what lay beyond the position is gone even when
    // the new entries are then refused.
    entries.resize(position);
    x.cart->Changed(position);
  }
  uint64_t used = x.UsedBefore(position);
  uint64_t adding = 0;
  for (const Entry& e : added) adding += e.data.size() + 1;
  // The entries go in together or not at all: with 700 of 1000 bytes used, three records of 100
  // need 303 and none is written.
  if (used + adding > x.cart->medium.capacity) {
    x.Check(0x4D, 0x00, 0x02, count, true);  // volume overflow, not written
    return;
  }
  x.cart->Changed(entries.size());
  for (const Entry& e : added) entries.push_back(e);
  x.drive.Set("position", static_cast<long long>(entries.size()));
  // A check on a write that succeeded: the entries are on the tape and the position has moved. The
  // end-of-medium bit with sense key 0 and a valid residue of 0 says that nothing was left
  // unwritten.
  if (used + adding > x.cart->medium.earlyWarning) x.Check(0x40, 0x00, 0x00, 0, true);
}

void Write(Command& x) {
  if (!Writable(x)) return;
  const bool fixed = x.c()[1] & 0x01;
  const uint32_t count = (x.c()[2] << 16) | (x.c()[3] << 8) | x.c()[4];
  const uint32_t block = static_cast<uint32_t>(x.drive.Num("blocksize"));
  const char* data = reinterpret_cast<const char*>(x.request->scsi_data_address);
  const uint32_t available = x.request->scsi_data_length > 0 ? static_cast<uint32_t>(x.request->scsi_data_length) : 0;
  std::vector<Entry> added;
  if (!fixed) {
    // The record holds no more than the data the request really carries.
    uint32_t n = count < available ? count : available;
    added.push_back({'R', std::string(data ? data : "", data ? n : 0)});
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      // The same limit for each block: 2 blocks of 512 with only 1000 bytes of data make records
      // of 512 and 488.
      uint32_t at = i * block, n = at < available ? (available - at < block ? available - at : block) : 0;
      added.push_back({'R', std::string(data ? data + at : "", data ? n : 0)});
    }
  }
  Append(x, added, count);
}

void WriteMarks(Command& x) {
  if (!Writable(x)) return;
  const uint32_t count = (x.c()[2] << 16) | (x.c()[3] << 8) | x.c()[4];
  // No marks: the drive's buffer is written out; the tape stays as it is.
  if (count == 0) return;
  // The bit asks for setmarks in place of filemarks.
  std::vector<Entry> added(count, Entry{(x.c()[1] & 0x02) ? 'S' : 'F', ""});
  Append(x, added, count);
}

void Space(Command& x) {
  if (!NeedCartridge(x)) return;
  const uint8_t code = x.c()[1] & 0x07;
  int32_t count = Signed24(x.c() + 2);
  long long position = x.drive.Num("position");
  const auto& entries = x.cart->entries;
  const long long size = static_cast<long long>(entries.size());
  // Goes to the end of data whatever the count, which is where an appending write starts.
  if (code == 3) {
    x.drive.Set("position", size);
    return;
  }
  // 0 means that records are counted. Then a mark stops the command early, while a search for
  // marks passes over the other entries without counting them.
  const char mark = code == 1 ? 'F' : code == 4 ? 'S' : 0;
  int32_t remaining = count < 0 ? -count : count;
  while (remaining > 0) {
    if (count > 0) {
      if (position >= size) {
        x.drive.Set("position", position);
        // The residue is what was not spaced over: 5 filemarks asked with 3 left on the tape gives
        // 2.
        x.Check(0x08, 0x00, 0x05, static_cast<uint32_t>(remaining), true);
        return;
      }
      // The position lies between two entries. Going forward takes the entry after it and then
      // steps; going backward steps first and takes the entry before.
      const Entry& e = entries[static_cast<size_t>(position++)];
      if (mark == 0) {
        if (e.type != 'R') {
          // The mark has been crossed and the position is behind it, so a read from here gets the
          // data that follows.
          x.drive.Set("position", position);
          x.Check(0x80, 0x00, e.type == 'F' ? 0x01 : 0x03, static_cast<uint32_t>(remaining), true);
          return;
        }
        --remaining;
      } else if (e.type == mark) {
        --remaining;
      }
    } else {
      if (position <= 0) {
        x.drive.Set("position", 0);
        // The beginning of the tape: the end-of-medium bit with sense key 0, and the steps still
        // owed as the residue.
        x.Check(0x40, 0x00, 0x04, static_cast<uint32_t>(remaining), true);
        return;
      }
      const Entry& e = entries[static_cast<size_t>(--position)];
      if (mark == 0) {
        if (e.type != 'R') {
          // Backward the mark has been crossed too, so the position is in front of it and a read
          // from here meets it again.
          x.drive.Set("position", position);
          x.Check(0x80, 0x00, e.type == 'F' ? 0x01 : 0x03, static_cast<uint32_t>(remaining), true);
          return;
        }
        --remaining;
      } else if (e.type == mark) {
        --remaining;
      }
    }
  }
  x.drive.Set("position", position);
}

void LoadUnload(Command& x) {
  const bool load = x.c()[4] & 0x01;
  if (load) {
    // An empty drive takes the first volume of its loader: "A,B" loads A and leaves B. With a
    // cartridge already in, a load is just a rewind.
    if (x.drive.Get("cartridge").empty()) {
      std::string loader = x.drive.Get("loader");
      if (loader.empty()) {
        x.Check(0x02, 0x3A, 0x00);
        return;
      }
      size_t comma = loader.find(',');
      x.drive.Set("cartridge", loader.substr(0, comma));
      x.drive.Set("loader", comma == std::string::npos ? "" : loader.substr(comma + 1));
    }
    x.drive.Set("position", 0);
    return;
  }
  if (!NeedCartridge(x)) return;
  // Set by opcode 0x1E, and cleared by it or by Reset; until then an unload is refused.
  if (x.drive.Num("prevent")) {
    x.Check(0x05, 0x53, 0x02);
    return;
  }
  // Only the drive lets go here. A changer's own record still has the volume in the drive element,
  // and that is what allows TakeFrom to move it away.
  x.drive.Set("cartridge", "");
  x.drive.Set("position", 0);
}

void ReadPosition(Command& x) {
  if (!NeedCartridge(x)) return;
  uint8_t d[20] = {};
  long long position = x.drive.Num("position");
  if (position == 0) d[0] |= 0x80;
  Put32(d + 4, static_cast<uint32_t>(position));
  // First and last block location are the same, as writes go straight to the medium and no block
  // waits in a buffer.
  Put32(d + 8, static_cast<uint32_t>(position));
  x.DataIn(d, sizeof(d));
}

}  // namespace

SimScsiTarget::SimScsiTarget(std::string directory) : directory_(std::move(directory)) {
  ::mkdir(directory_.c_str(), 0700);
}

SimScsiTarget::~SimScsiTarget() {
  // The pointers were handed out as executor contexts, so the target has to outlive the device
  // records bound to it.
  for (SimInitiator* i : initiators_) delete i;
}

bool SimScsiTarget::AddDrive(const std::string& drive, const std::string& productId, const std::string& serial,
                             uint64_t naa, uint8_t deviceType) {
  DriveLock lock(directory_ + "/drive-" + drive + ".lock");
  // Starts from an empty record, so a drive added again under its name loses its cartridge,
  // reservation and faults.
  Drive d;
  d.Set("product", productId);
  d.Set("serial", serial);
  // Stored as text, because a uint64_t may be too large for the long long overload; Inquiry reads
  // it back with stoull.
  d.Set("naa", std::to_string(naa));
  d.Set("type", deviceType);
  d.Set("position", 0);
  d.Set("blocksize", 0);
  return SaveDrive(directory_ + "/drive-" + drive, d);
}

bool SimScsiTarget::CreateCartridge(const std::string& volume, const SimCartridge& cartridge) {
  Cart c;
  c.medium = cartridge;
  if (c.medium.volumeTag.empty()) c.medium.volumeTag = volume;
  return SaveCart(directory_ + "/cart-" + volume, c);
}

namespace {

// Loads, changes and saves under the drive's lock, so that a change from a test or a changer and a
// command of another process do not undo each other. If the drive has no file, change is not
// called and the answer is false.
template <typename F>
bool UpdateDrive(const std::string& dir, const std::string& drive, F change) {
  DriveLock lock(dir + "/drive-" + drive + ".lock");
  Drive d;
  if (!LoadDrive(dir + "/drive-" + drive, &d)) return false;
  change(d);
  return SaveDrive(dir + "/drive-" + drive, d);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The simulated medium changer. Its state is the "drive" file of its name
// (type 8): the layout under "l." keys, "el.<address>" the volume an
// element holds, "src.<address>" where it came from, "exc.<address>" an
// exception's ASC and ASCQ.

struct Element {
  uint8_t type;       // 1 transport, 2 slot, 3 import/export, 4 drive
  uint16_t address;
  std::string drive;  // for drives: the simulated drive
};

// An empty text gives an empty list and not one empty name, so a changer without drives has no
// drive elements.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size() && !list.empty()) {
    size_t comma = list.find(',', at);
    out.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Built from the layout keys at each command. A drive's address follows from its place in
// l.drives: with l.firstDrive 256, the second name is at 257.
std::vector<Element> Elements(const Drive& c) {
  std::vector<Element> out;
  // A rapid changer has no transport element, only its drive at address 0 and the slots 1 to 6
  // that AddChanger gives it.
  if (!c.Num("l.rapid")) out.push_back({1, static_cast<uint16_t>(c.Num("l.transport")), ""});
  for (long long i = 0; i < c.Num("l.slots"); ++i)
    out.push_back({2, static_cast<uint16_t>(c.Num("l.firstSlot") + i), ""});
  for (long long i = 0; i < c.Num("l.ieports"); ++i)
    out.push_back({3, static_cast<uint16_t>(c.Num("l.firstIe") + i), ""});
  std::vector<std::string> drives = SplitList(c.Get("l.drives"));
  for (size_t i = 0; i < drives.size(); ++i)
    out.push_back({4, static_cast<uint16_t>(c.Num("l.firstDrive") + static_cast<long long>(i)), drives[i]});
  return out;
}

// The first match wins, so address ranges should not overlap. The result points into the caller's
// vector and is good only as long as that lives.
const Element* FindElement(const std::vector<Element>& all, uint16_t address) {
  for (const Element& e : all)
    if (e.address == address) return &e;
  return nullptr;
}

std::string Key(const char* prefix, uint16_t address) { return std::string(prefix) + std::to_string(address); }

std::string TagOf(const std::string& dir, const std::string& volume) {
  Cart cart;
  // Reads the header alone, so a status report over many slots does not load whole cartridges. A
  // volume without a file goes by its own name.
  if (volume.empty() || !LoadCart(dir + "/cart-" + volume, &cart, true)) return volume;
  return cart.medium.volumeTag.empty() ? volume : cart.medium.volumeTag;
}

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void ReadElementStatus(Command& x, const std::string& dir) {
  const Drive& c = x.drive;
  const uint8_t* cdb = x.c();
  const uint8_t wanted = cdb[1] & 0x0F;
  const bool tags = (cdb[1] & 0x10) != 0;
  const uint16_t start = static_cast<uint16_t>((cdb[2] << 8) | cdb[3]);
  int count = (cdb[4] << 8) | cdb[5];
  const uint32_t allocation = (static_cast<uint32_t>(cdb[7]) << 16) | (cdb[8] << 8) | cdb[9];
  if (wanted > 4) {
    x.Check(0x05, 0x24, 0x00);
    return;
  }
  const int lengths[5] = {0, static_cast<int>(c.Num("l.tlen")), static_cast<int>(c.Num("l.slen")),
                          static_cast<int>(c.Num("l.ilen")), static_cast<int>(c.Num("l.dlen"))};
  std::vector<Element> all = Elements(c);
  // Room for the report header, which is filled in at the end, when the totals are known.
  std::vector<uint8_t> out(8, 0);
  int reported = 0;
  uint16_t first = 0xFFFF;
  for (uint8_t type = 1; type <= 4; ++type) {
    if (wanted != 0 && wanted != type) continue;
    std::vector<const Element*> chosen;
    // The count limits the whole report, not each type: reported covers the earlier pages and
    // chosen this one. A count of 10 over 1 transport and 20 slots gives the transport and 9
    // slots.
    for (const Element& e : all)
      if (e.type == type && e.address >= start && reported + static_cast<int>(chosen.size()) < count)
        chosen.push_back(&e);
    if (chosen.empty()) continue;
    const int length = lengths[type];
    std::vector<uint8_t> page(8 + chosen.size() * static_cast<size_t>(length), 0);
    page[0] = type;
    page[1] = tags ? 0x80 : 0;
    Put16(page.data() + 2, static_cast<uint32_t>(length));
    Put24(page.data() + 5, static_cast<uint32_t>(chosen.size() * static_cast<size_t>(length)));
    for (size_t i = 0; i < chosen.size(); ++i) {
      const Element& e = *chosen[i];
      // Never under 64 bytes, so the fixed fields, which reach up to byte 43 with the tag, can be
      // filled in whatever the layout says; only length bytes are copied to the page.
      std::vector<uint8_t> d(static_cast<size_t>(length < 64 ? 64 : length), 0);
      Put16(d.data(), e.address);
      if (e.address < first) first = e.address;
      const std::string volume = c.Get(Key("el.", e.address));
      // Starts as accessible; 0x01 marks the element full, and an exception sets 0x04 and takes
      // the access bit away.
      uint8_t flags = 0x08;
      if (!volume.empty()) flags |= 0x01;
      if (type == 3) flags |= 0x32;
      std::string exc = c.Get(Key("exc.", e.address));
      if (!exc.empty()) {
        flags |= 0x04;
        flags &= static_cast<uint8_t>(~0x08);
        size_t comma = exc.find(',');
        d[4] = static_cast<uint8_t>(std::stoi(exc.substr(0, comma)));
        d[5] = static_cast<uint8_t>(std::stoi(exc.substr(comma + 1)));
      }
      d[2] = flags;
      if (type == 4) {
        d[6] = 0x30;
        d[7] = static_cast<uint8_t>(e.address - c.Num("l.firstDrive"));
      }
      std::string source = c.Get(Key("src.", e.address));
      // The source is reported only with a volume that was moved here; one placed by PutInElement
      // has none recorded.
      if (!volume.empty() && !source.empty()) {
        d[9] = 0x80;
        Put16(d.data() + 10, static_cast<uint32_t>(std::stoul(source)));
      }
      if (tags && !volume.empty()) {
        std::string tag = TagOf(dir, volume);
        tag.resize(32, ' ');
        std::memcpy(d.data() + 12, tag.data(), 32);
      }
      if (type == 4) {
        Drive drive;
        std::string serial = "NOSERIAL";
        if (LoadDrive(dir + "/drive-" + e.drive, &drive)) serial = drive.Get("serial");
        // l.soff is the offset in a descriptor with tags. Without tags the 36 bytes of the tag
        // field are missing and what follows moves up, so 84 becomes 48.
        const long long offset = c.Num("l.soff") - (tags ? 0 : 36);
        const long long n = c.Num("l.serlen");
        serial.resize(static_cast<size_t>(n), ' ');
        // A serial that would not lie wholly inside the descriptor is left out.
        if (offset >= 0 && offset + n <= length) std::memcpy(d.data() + offset, serial.data(), static_cast<size_t>(n));
      }
      std::memcpy(page.data() + 8 + i * static_cast<size_t>(length), d.data(), static_cast<size_t>(length));
    }
    reported += static_cast<int>(chosen.size());
    out.insert(out.end(), page.begin(), page.end());
  }
  // With nothing to report, the header repeats the start address asked for, with a count of 0.
  Put16(out.data(), first == 0xFFFF ? start : first);
  Put16(out.data() + 2, static_cast<uint32_t>(reported));
  Put24(out.data() + 5, static_cast<uint32_t>(out.size() - 8));
  // The header gives the size of the full report even when the allocation cuts the data, so the
  // caller can tell how much there is.
  x.DataIn(out.data(), out.size() < allocation ? out.size() : allocation);
}

// Takes the cartridge out of `from`: false (with the check set) when it
// cannot be taken.
bool TakeFrom(Command& x, const std::string& dir, const Element& from, std::string* volume) {
  *volume = x.drive.Get(Key("el.", from.address));
  // Source element empty, as ILLEGAL REQUEST.
  if (volume->empty()) {
    x.Check(0x05, 0x3B, 0x0E);
    return false;
  }
  // Two records matter for a drive: the changer's "el." key says that the volume is in the
  // element, the drive's own cartridge key that it is still loaded. After an unload only the first
  // is set, and the volume can be taken.
  if (from.type == 4) {
    bool loaded = false;
    UpdateDrive(dir, from.drive, [&](Drive& d) {
      loaded = !d.Get("cartridge").empty();
    });
    if (loaded) {
      x.Check(0x05, 0x53, 0x02);  // the drive holds it: unload first
      return false;
    }
  }
  x.drive.Set(Key("el.", from.address), "");
  x.drive.Set(Key("src.", from.address), "");
  return true;
}

// Does not look whether the element is free; the callers see to that. For a drive it also loads
// the cartridge at position 0 and, unless l.quietload is set, leaves unit attention 0x28 for the
// drive's next command, as after Insert.
void PutInto(Command& x, const std::string& dir, const Element& to, const std::string& volume, uint16_t source) {
  x.drive.Set(Key("el.", to.address), volume);
  x.drive.Set(Key("src.", to.address), source);
  if (to.type == 4) {
    const bool attention = x.drive.Num("l.quietload") == 0;
    UpdateDrive(dir, to.drive, [&](Drive& d) {
      d.Set("cartridge", volume);
      d.Set("position", 0);
      if (attention) d.Set("attention", 0x28);
    });
  }
}

void MoveMedium(Command& x, const std::string& dir, uint16_t source, uint16_t destination) {
  std::vector<Element> all = Elements(x.drive);
  const Element* from = FindElement(all, source);
  const Element* to = FindElement(all, destination);
  // Invalid element address, as ILLEGAL REQUEST.
  if (from == nullptr || to == nullptr) {
    x.Check(0x05, 0x21, 0x01);
    return;
  }
  if (source == destination) {
    // A drive's unloaded cartridge put back (turned over): it loads again.
    // For an import/export port: the port opened or closed.
    const std::string volume = x.drive.Get(Key("el.", source));
    if (from->type == 4 && !volume.empty()) {
      bool loaded = false;
      UpdateDrive(dir, from->drive, [&](Drive& d) { loaded = !d.Get("cartridge").empty(); });
      if (loaded) {
        x.Check(0x05, 0x53, 0x02);
        return;
      }
      // The old source is passed on, so turning the cartridge over does not lose the slot it came
      // from.
      const std::string home = x.drive.Get(Key("src.", source));
      PutInto(x, dir, *from, volume, static_cast<uint16_t>(home.empty() ? 0 : std::stoul(home)));
    }
    return;
  }
  if (x.drive.Get(Key("el.", destination)) != "") {
    x.Check(0x05, 0x3B, 0x0D);
    return;
  }
  std::string volume;
  // The other refusals have to come before this, since TakeFrom empties the source and a volume
  // refused later would belong to no element.
  if (!TakeFrom(x, dir, *from, &volume)) return;
  // A cartridge keeps the slot it came from as its source.
  PutInto(x, dir, *to, volume, from->type == 2 ? source : source);
}

void ChangerModeSense(Command& x) {
  const uint8_t page = x.c()[2] & 0x3F;
  uint8_t d[64] = {};
  // The element address assignment page: first address and number for each element type. There is
  // no block descriptor, so it starts right behind the header.
  if (page == 0x1D) {
    d[4] = 0x1D;
    d[5] = 0x12;
    const Drive& c = x.drive;
    Put16(d + 6, static_cast<uint32_t>(c.Num("l.transport")));
    Put16(d + 8, c.Num("l.rapid") ? 0 : 1);
    Put16(d + 10, static_cast<uint32_t>(c.Num("l.firstSlot")));
    Put16(d + 12, static_cast<uint32_t>(c.Num("l.slots")));
    Put16(d + 14, static_cast<uint32_t>(c.Num("l.firstIe")));
    Put16(d + 16, static_cast<uint32_t>(c.Num("l.ieports")));
    Put16(d + 18, static_cast<uint32_t>(c.Num("l.firstDrive")));
    Put16(d + 20, static_cast<uint32_t>(SplitList(c.Get("l.drives")).size()));
    // Less the byte itself again: header, 2 bytes of page header and 18 of page make 24.
    d[0] = 23;
    x.DataIn(d, 24);
    return;
  }
  if (!x.drive.Num("l.rapid")) {
    x.Check(0x05, 0x24, 0x00);
    return;
  }
  // The rapid changer's media status page.
  d[4] = 0x20;
  d[5] = 2;
  const std::string inDrive = x.drive.Get("el.0"), home = x.drive.Get("src.0");
  if (!inDrive.empty() && !home.empty()) d[6] = static_cast<uint8_t>(std::stoi(home));
  // One bit a slot: volumes in slots 1 and 3 give 0x05.
  for (int i = 1; i <= 6; ++i)
    if (!x.drive.Get(Key("el.", static_cast<uint16_t>(i))).empty()) d[7] |= static_cast<uint8_t>(1 << (i - 1));
  if (!x.drive.Get("exc.0").empty()) d[7] |= 0x80;
  d[0] = 7;
  x.DataIn(d, 8);
}

void ChangerCommand(Command& x, const std::string& dir) {
  const uint8_t* cdb = x.c();
  switch (cdb[0]) {
    // These four answer good status and change nothing; the element record in the file is up to
    // date after each move, so there is nothing to take stock of.
    case 0x00:  // TEST UNIT READY
    case 0x07:  // INITIALIZE ELEMENT STATUS
    case 0xE7:  // INITIALIZE ELEMENT STATUS WITH RANGE
    case 0x15:  // MODE SELECT
      break;
    case 0x1E:
      x.drive.Set("prevent", cdb[4] & 0x01);
      break;
    case 0x1A:
      ChangerModeSense(x);
      break;
    case 0xB8:
      ReadElementStatus(x, dir);
      break;
    case 0xA5:
      MoveMedium(x, dir, static_cast<uint16_t>((cdb[4] << 8) | cdb[5]), static_cast<uint16_t>((cdb[6] << 8) | cdb[7]));
      break;
    case 0xA6: {  // EXCHANGE MEDIUM
      const uint16_t source = static_cast<uint16_t>((cdb[4] << 8) | cdb[5]);
      const uint16_t first = static_cast<uint16_t>((cdb[6] << 8) | cdb[7]);
      const uint16_t second = static_cast<uint16_t>((cdb[8] << 8) | cdb[9]);
      std::vector<Element> all = Elements(x.drive);
      const Element* s = FindElement(all, source);
      const Element* f = FindElement(all, first);
      const Element* t = FindElement(all, second);
      if (s == nullptr || f == nullptr || t == nullptr) {
        x.Check(0x05, 0x21, 0x01);
        break;
      }
      // The second destination may be the source itself, a plain swap. It still looks full here,
      // but the first TakeFrom empties it.
      if (second != source && !x.drive.Get(Key("el.", second)).empty()) {
        x.Check(0x05, 0x3B, 0x0D);
        break;
      }
      std::string moving, displaced;
      if (!TakeFrom(x, dir, *s, &moving)) break;
      if (!TakeFrom(x, dir, *f, &displaced)) {
        // The first volume is already out of its element, so it is put back when the second cannot
        // be taken.
        PutInto(x, dir, *s, moving, source);
        break;
      }
      PutInto(x, dir, *f, moving, source);
      // The displaced volume gets the element it was pushed out of as its source.
      PutInto(x, dir, *t, displaced, first);
      break;
    }
    case 0x2B:  // POSITION TO ELEMENT
      // Only the address is checked; no position of the robot is kept.
      if (FindElement(Elements(x.drive), static_cast<uint16_t>((cdb[4] << 8) | cdb[5])) == nullptr)
        x.Check(0x05, 0x21, 0x01);
      break;
    case 0x02: {  // the rapid changer's Move Media
      if (!x.drive.Num("l.rapid")) {
        x.Check(0x05, 0x20, 0x00);
        break;
      }
      const bool load = (cdb[1] & 0x02) != 0;
      if (load) {
        MoveMedium(x, dir, cdb[4], 0);
      } else {
        std::string home = x.drive.Get("src.0");
        if (x.drive.Get("el.0").empty()) {
          if (cdb[4] != 0) x.Check(0x05, 0x3B, 0x0E);  // an audit (no slot) of an empty drive is fine
          break;
        }
        // Back to the slot noted when it was loaded. A volume that PutInElement placed in the
        // drive has none and goes to slot 1.
        MoveMedium(x, dir, 0, static_cast<uint16_t>(std::stoi(home.empty() ? "1" : home)));
      }
      break;
    }
    default:
      x.Check(0x05, 0x20, 0x00);
      break;
  }
}

}  // namespace

bool SimScsiTarget::AddChanger(const std::string& changer, const std::string& productId,
                               const SimChangerLayout& layout, const std::string& serial, uint64_t naa) {
  DriveLock lock(directory_ + "/drive-" + changer + ".lock");
  Drive d;
  d.Set("product", productId);
  d.Set("serial", serial);
  d.Set("naa", std::to_string(naa));
  // This type makes Execute send the commands to ChangerCommand.
  d.Set("type", 8);
  SimChangerLayout l = layout;
  // The form of a rapid changer is fixed, whatever the layout says; the code for it counts on the
  // drive being at address 0 and on six slots.
  if (l.rapid) {
    l.transport = 7;
    l.firstSlot = 1;
    l.slots = 6;
    l.ieports = 0;
    l.firstDrive = 0;
    if (l.drives.size() > 1) l.drives.resize(1);
  }
  d.Set("l.transport", l.transport);
  d.Set("l.firstSlot", l.firstSlot);
  d.Set("l.slots", l.slots);
  d.Set("l.firstIe", l.firstIe);
  d.Set("l.ieports", l.ieports);
  d.Set("l.firstDrive", l.firstDrive);
  std::string drives;
  // The names are joined with commas for SplitList, so a drive's name must not contain one.
  for (const std::string& name : l.drives) drives += (drives.empty() ? "" : ",") + name;
  d.Set("l.drives", drives);
  d.Set("l.tlen", l.transportLength);
  d.Set("l.slen", l.slotLength);
  d.Set("l.ilen", l.ieLength);
  d.Set("l.dlen", l.driveLength);
  d.Set("l.soff", l.serialOffset);
  d.Set("l.serlen", l.serialLength);
  d.Set("l.rapid", l.rapid ? 1 : 0);
  // Stored the other way round, so that a missing key, which reads as 0, means that the attention
  // is given.
  d.Set("l.quietload", l.loadAttention ? 0 : 1);
  return SaveDrive(directory_ + "/drive-" + changer, d);
}

// Changes the changer's record only: it overwrites what the element held, notes no source and,
// unlike PutInto, loads nothing into a drive. An empty volume empties the element.
bool SimScsiTarget::PutInElement(const std::string& changer, uint16_t address, const std::string& volume) {
  return UpdateDrive(directory_, changer, [&](Drive& d) { d.Set(Key("el.", address), volume); });
}

bool SimScsiTarget::SetElementException(const std::string& changer, uint16_t address, uint8_t asc, uint8_t ascq) {
  return UpdateDrive(directory_, changer, [&](Drive& d) {
    // Decimal numbers with a comma, as ReadElementStatus splits them: 0x83 and 0x00 become
    // "131,0". Both 0 removes the exception.
    d.Set(Key("exc.", address), asc == 0 && ascq == 0 ? "" : std::to_string(asc) + "," + std::to_string(ascq));
  });
}

std::string SimScsiTarget::ElementVolume(const std::string& changer, uint16_t address) const {
  Drive d;
  if (!LoadDrive(directory_ + "/drive-" + changer, &d)) return "";
  return d.Get(Key("el.", address));
}

bool SimScsiTarget::Insert(const std::string& drive, const std::string& volume) {
  return UpdateDrive(directory_, drive, [&](Drive& d) {
    d.Set("cartridge", volume);
    d.Set("position", 0);
    // The first command that is neither INQUIRY nor REQUEST SENSE then fails with this attention,
    // and a test has to expect that.
    d.Set("attention", 0x28);
  });
}

bool SimScsiTarget::SetLoaderStack(const std::string& drive, const std::vector<std::string>& volumes) {
  std::string list;
  for (const std::string& v : volumes) list += (list.empty() ? "" : ",") + v;
  return UpdateDrive(directory_, drive, [&](Drive& d) { d.Set("loader", list); });
}

bool SimScsiTarget::Reset(const std::string& drive) {
  // The cartridge and the position stay; the reservation and the lock on removal go, and the next
  // command gets attention 0x29.
  return UpdateDrive(directory_, drive, [&](Drive& d) {
    d.Set("attention", 0x29);
    d.Set("holder", "");
    d.Set("prevent", 0);
  });
}

bool SimScsiTarget::SetVpdPage(const std::string& drive, uint8_t page, const std::vector<uint8_t>& bytes) {
  return UpdateDrive(directory_, drive, [&](Drive& d) { d.Set("vpd" + std::to_string(page), Hex(bytes.data(), static_cast<int>(bytes.size()))); });
}

bool SimScsiTarget::Inject(const std::string& drive, const SimFault& fault) {
  // Added behind the faults already waiting, so two faults for one opcode fire in the order they
  // were injected.
  return UpdateDrive(directory_, drive, [&](Drive& d) { d.faults.push_back(fault); });
}

bool SimScsiTarget::ClearFaults(const std::string& drive) {
  return UpdateDrive(directory_, drive, [](Drive& d) { d.faults.clear(); });
}

std::vector<SimCdb> SimScsiTarget::Cdbs(const std::string& drive) const {
  std::vector<SimCdb> out;
  std::string text;
  if (!ReadFile(directory_ + "/cdb-" + drive + ".log", &text)) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    SimCdb c;
    std::string hex;
    f >> c.flag >> c.dataLength >> hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) c.cdb.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(c);
  }
  return out;
}

std::string SimScsiTarget::DriveValue(const std::string& drive, const std::string& key) const {
  Drive d;
  if (!LoadDrive(directory_ + "/drive-" + drive, &d)) return "";
  return d.Get(key);
}

std::vector<std::string> SimScsiTarget::Records(const std::string& volume) const {
  std::vector<std::string> out;
  Cart c;
  if (!LoadCart(directory_ + "/cart-" + volume, &c)) return out;
  // A record whose data is "FM" or "SM" looks like a mark here, and SetRecords turns it into one.
  for (const Entry& e : c.entries) out.push_back(e.type == 'R' ? e.data : e.type == 'F' ? "FM" : "SM");
  return out;
}

bool SimScsiTarget::SetRecords(const std::string& volume, const std::vector<std::string>& records) {
  Cart c;
  if (!LoadCart(directory_ + "/cart-" + volume, &c)) return false;
  c.entries.clear();
  for (const std::string& r : records)
    c.entries.push_back(r == "FM" ? Entry{'F', ""} : r == "SM" ? Entry{'S', ""} : Entry{'R', r});
  // Neither the drive's lock nor the cache is involved. The renamed file has another inode, so the
  // next command sees a new key and reads it; do not call this while a command works on the
  // volume.
  return SaveCart(directory_ + "/cart-" + volume, c);
}

// Makes a new object at each call, kept until the target is destroyed. Two with the same name
// count as one initiator, since Execute compares the names.
SimInitiator* SimScsiTarget::Initiator(const std::string& drive, const std::string& initiator) {
  initiators_.push_back(new SimInitiator{this, drive, initiator});
  return initiators_.back();
}

// Answers -1 when no command could be carried out at all and 0 otherwise, with the outcome in
// reply. The order of the checks decides what hides what: a fault comes before a reservation
// conflict, and that before a unit attention, which then stays pending.
int SimScsiTarget::Execute(void* context, DdExecRequest* request, DdExecReply* reply) {
  auto* who = static_cast<SimInitiator*>(context);
  if (who == nullptr || request == nullptr || reply == nullptr || request->cdb == nullptr) return -1;
  const std::string& dir = who->target->directory_;
  DriveLock lock(dir + "/drive-" + who->drive + ".lock");
  const std::string drivePath = dir + "/drive-" + who->drive;
  Drive d;
  if (!LoadDrive(drivePath, &d)) return -1;
  const uint8_t opcode = request->cdb[0];

  // The record of every CDB, with its direction flag.
  {
    std::string line = std::to_string(request->flag) + " " + std::to_string(request->scsi_data_length) + " " +
                       Hex(request->cdb, request->cdbLength) + "\n";
    // Logged ahead of the checks, so commands that are refused or made to fail appear too.
    int fd = ::open((dir + "/cdb-" + who->drive + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, line.data(), line.size());
      (void)ignored;
      ::close(fd);
    }
  }

  const std::string volume = d.Get("cartridge");
  const std::string cartPath = dir + "/cart-" + volume;
  // Also null when the cartridge file cannot be read; the drive then answers as if it were empty.
  std::shared_ptr<Cart> loaded = volume.empty() ? nullptr : LoadCartCached(cartPath);
  Cart none;
  Cart& cart = loaded ? *loaded : none;
  const bool haveCart = loaded != nullptr;
  // Taken before the command runs, since SaveCartChanges needs the number of entries the file
  // already holds.
  const size_t loadedEntries = cart.entries.size();
  Command x{d, haveCart ? &cart : nullptr, who->initiator, request, reply};

  // Faults for this operation code.
  SimFault fault;
  bool faulted = false;
  for (size_t i = 0; i < d.faults.size(); ++i) {
    SimFault& f = d.faults[i];
    // An opcode of -1 matches any command.
    if (f.opcode != -1 && f.opcode != opcode) continue;
    // These two kinds alter one command only, LOCATE or READ; other commands pass by without using
    // up the count.
    if (f.kind == SimFaultKind::kLocateElsewhere && opcode != 0x2B) continue;
    if (f.kind == SimFaultKind::kShortTransfer && opcode != 0x08) continue;
    // Copied first, because the erase below ends the life of what f refers to.
    fault = f;
    faulted = true;
    // A count of 3 fires three times, and a count of 1 or 0 once.
    if (--f.count <= 0) d.faults.erase(d.faults.begin() + static_cast<long>(i));
    break;
  }
  // The common way out once the state is loaded. A return around it would lose the used-up fault,
  // the cleared attention or the new position.
  auto finish = [&](int rc) {
    if (x.check) {
      std::string hex = Hex(x.sense, sizeof(x.sense));
      d.Set("lastsense", hex);
    }
    // The medium first: a process killed between the two keeps the drive
    // before the medium's last change, which the next write replaces.
    if (haveCart) SaveCartChanges(cartPath, cart, loadedEntries);
    SaveDrive(drivePath, d);
    return rc;
  };
  // Without autosense the caller gets CHECK CONDITION with no sense bytes and has to send REQUEST
  // SENSE, which finds them in lastsense, where finish puts them.
  auto deliverCheck = [&](bool autosense) {
    reply->scsiStatus = DD_SCSI_CHECK_CONDITION;
    if (autosense && reply->senseAddress) {
      std::memcpy(reply->senseAddress, x.sense, sizeof(x.sense));
      reply->senseLength = sizeof(x.sense);
    } else {
      reply->senseLength = 0;
    }
  };

  if (faulted) {
    switch (fault.kind) {
      case SimFaultKind::kBusy:
        reply->scsiStatus = DD_SCSI_BUSY;
        return finish(0);
      case SimFaultKind::kReservationConflict:
        reply->scsiStatus = DD_SCSI_RESERVATION_CONFLICT;
        return finish(0);
      case SimFaultKind::kConditionMet:
        x.Check(fault.keyBits, fault.asc, fault.ascq, fault.information, fault.informationValid, fault.byte28);
        // The sense is not delivered with this status, but finish keeps it for a REQUEST SENSE.
        reply->scsiStatus = DD_SCSI_CONDITION_MET;
        return finish(0);
      case SimFaultKind::kCheck:
        x.Check(fault.keyBits, fault.asc, fault.ascq, fault.information, fault.informationValid, fault.byte28);
        deliverCheck(fault.autosense);
        return finish(0);
      case SimFaultKind::kFailedDrive:
        x.Check(0x04, 0x44, 0x00);
        deliverCheck(true);
        return finish(0);
      case SimFaultKind::kCleaning:
        x.Check(0x00, 0x00, 0x17);
        deliverCheck(true);
        return finish(0);
      case SimFaultKind::kExecutorFailure:
        // Saves the state although the call fails, so that the fault counts as used.
        finish(0);
        return -1;
      case SimFaultKind::kMoverError:
        // A value of 0 would look like no error, so 1 takes its place.
        reply->error = fault.value ? fault.value : 1;
        return finish(0);
      // These two give no answer of their own; they change how the command runs further down.
      case SimFaultKind::kShortTransfer:
      case SimFaultKind::kLocateElsewhere:
        break;
    }
  }

  // A reservation held by another initiator refuses all but a few commands.
  const std::string holder = d.Get("holder");
  // INQUIRY, REQUEST SENSE and RELEASE get through; a RELEASE from another initiator then succeeds
  // without freeing the drive.
  if (!holder.empty() && holder != who->initiator && opcode != 0x12 && opcode != 0x03 && opcode != 0x17) {
    reply->scsiStatus = DD_SCSI_RESERVATION_CONFLICT;
    return finish(0);
  }
  // A pending unit attention is the answer to the next command.
  if (d.Num("attention") != 0 && opcode != 0x12 && opcode != 0x03) {
    x.Check(0x06, static_cast<uint8_t>(d.Num("attention")), 0x00);
    // There is one flag a drive, not one for each initiator, so whoever asks first gets the
    // attention.
    d.Set("attention", 0);
    deliverCheck(true);
    return finish(0);
  }

  // INQUIRY and REQUEST SENSE work the same for a changer and go on to the switch below.
  if (d.Num("type") == 8 && opcode != 0x12 && opcode != 0x03) {
    ChangerCommand(x, dir);
    if (x.check) deliverCheck(true);
    return finish(0);
  }
  switch (opcode) {
    case 0x00:  // TEST UNIT READY
      NeedCartridge(x);
      break;
    case 0x03: {  // REQUEST SENSE
      uint8_t s[32] = {0x70, 0, 0, 0, 0, 0, 0, 24};
      std::string hex = d.Get("lastsense");
      // Lays the stored sense over an empty one. It is cleared after this, so a second REQUEST
      // SENSE reports no sense.
      for (size_t i = 0; i + 1 < hex.size() && i / 2 < sizeof(s); i += 2)
        s[i / 2] = static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16));
      d.Set("lastsense", "");
      x.DataIn(s, sizeof(s));
      SaveDrive(drivePath, d);
      if (haveCart) SaveCartChanges(cartPath, cart, loadedEntries);
      return 0;
    }
    case 0x12:
      Inquiry(x);
      break;
    case 0x1A:
      ModeSense(x);
      break;
    case 0x15:
      ModeSelect(x);
      break;
    case 0x34:
      ReadPosition(x);
      break;
    case 0x2B:
      if (NeedCartridge(x)) {
        uint32_t block = (request->cdb[3] << 24) | (request->cdb[4] << 16) | (request->cdb[5] << 8) | request->cdb[6];
        // With a value of 2, a LOCATE to block 10 ends at 12 and still reports good status.
        if (faulted && fault.kind == SimFaultKind::kLocateElsewhere) block += static_cast<uint32_t>(fault.value);
        // The end of data itself is a valid target, since appending starts there.
        if (block > cart.entries.size()) {
          d.Set("position", static_cast<long long>(cart.entries.size()));
          x.Check(0x08, 0x00, 0x05);
        } else {
          d.Set("position", static_cast<long long>(block));
        }
      }
      break;
    case 0x11:
      Space(x);
      break;
    case 0x10:
      WriteMarks(x);
      break;
    case 0x01:
      if (NeedCartridge(x)) d.Set("position", 0);
      break;
    case 0x1B:
      LoadUnload(x);
      break;
    case 0x19:
      if (Writable(x)) {
        const size_t position = std::min(cart.entries.size(), static_cast<size_t>(d.Num("position")));
        // Erases from the position to the end of the data; what lies before it stays.
        cart.entries.resize(position);
        cart.Changed(position);
      }
      break;
    case 0x08:
      if (faulted && fault.kind == SimFaultKind::kShortTransfer) {
        int32_t keep = request->scsi_data_length;
        // The reader gets fewer bytes while the record and the status stay as Read sets them. The
        // length is put back afterwards because the request belongs to the caller.
        request->scsi_data_length = fault.value < keep ? fault.value : keep;
        Read(x);
        request->scsi_data_length = keep;
      } else {
        Read(x);
      }
      break;
    case 0x0A:
      Write(x);
      break;
    case 0x05: {
      uint8_t limits[6] = {0, 0x04, 0x00, 0x00, 0x00, 0x01};  // 256 KiB, 1 byte
      x.DataIn(limits, sizeof(limits));
      break;
    }
    case 0x44: {  // REPORT DENSITY SUPPORT of the loaded medium: one descriptor
      if (!NeedCartridge(x)) break;
      uint8_t report[56] = {0, 54};
      report[4] = cart.medium.density;
      report[5] = cart.medium.density;
      report[6] = 0xA0;
      // The capacity in units of 1 MiB, rounded down: 400 MiB gives 400.
      Put32(report + 16, static_cast<uint32_t>(cart.medium.capacity >> 20));
      x.DataIn(report, sizeof(report));
      break;
    }
    case 0x4D: {
      // Repeats the page code asked for, with four zero bytes as the page.
      uint8_t page[8] = {static_cast<uint8_t>(request->cdb[2] & 0x3F), 0, 0, 4, 0, 0, 0, 0};
      x.DataIn(page, sizeof(page));
      break;
    }
    case 0x16:
      // Only a free drive or the holder itself gets this far, so a reservation is not taken from
      // another initiator.
      d.Set("holder", who->initiator);
      break;
    case 0x17:
      if (holder == who->initiator) d.Set("holder", "");
      break;
    case 0x1E:
      d.Set("prevent", request->cdb[4] & 0x01);
      break;
    case 0xC0:
    case 0x06:
      if (request->scsi_data_address && request->scsi_data_length > 0)
        d.Set("display", Hex(request->scsi_data_address, request->scsi_data_length));
      break;
    default:
      x.Check(0x05, 0x20, 0x00);
      break;
  }
  if (x.check) deliverCheck(true);
  return finish(0);
}

// Binds a device record to a simulated drive and lets an INQUIRY identify it. The result is that
// command's return code, and the open flag is set only when it succeeded.
int SimOpenDevice(dev_info* device, SimScsiTarget* target, const std::string& drive, const std::string& initiator) {
  dd_clear_device(device);
  device->model = -1;
  device->tableIndex = -1;
  device->remoteDevice = 1;
  device->slotInUse = 1;
  device->autosenseMode = 1;
  device->iorbFree = 3;
  // Has to be in place before the INQUIRY below: the driver's commands for this record run through
  // this function, with the initiator as its context.
  device->executor = &SimScsiTarget::Execute;
  device->executorContext = target->Initiator(drive, initiator);
  std::snprintf(device->identifier, sizeof(device->identifier), "%s", drive.c_str());
  DdInquiryArg inquiry{0, 56, device->inquiry};
  device->arg = &inquiry;
  int rc = dd_scsi_cmd(device, DD_INQUIRY, 2);
  // inquiry is a local variable, so the record must not keep pointing to it.
  device->arg = nullptr;
  if (rc != 0) return rc;
  device->model = dd_dev_model_stoe(device->inquiry);
  device->tableIndex = dd_set_index(device->model);
  device->flags |= DD_FLAG_OPEN;
  return 0;
}

}  // namespace zoztest
