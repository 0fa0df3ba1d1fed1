// The function symbol table: every function symbol of the executable with a
// size, read from its ELF64 symbol table at start-up, sorted by address, with
// C++ names demangled; PkGetFuncName looks an address up in it for the
// diagnostics (SHOW THREADS names the functions that took mutexes).
//
// Part of the thread package (kernel/threads.cpp builds the table in
// PkThreadInit); see kernel/README.md ("Threads, shutdown and signal traps").
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"

namespace {

constexpr size_t kHeaderSize = 64;         // ELF64 file header
constexpr size_t kSectionHeaderSize = 64;  // ELF64 section header
constexpr size_t kSymbolSize = 24;         // ELF64 symbol
constexpr unsigned kFunctionType = 2;      // low four bits of a symbol's info byte

// Little-endian fields of the file (x86_64 writes its own byte order).
uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const unsigned char* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

struct Section {
  uint32_t name;
  uint64_t offset;
  uint64_t size;
};

class ElfFile {
 public:
  explicit ElfFile(int fd) : fd_(fd) {
    struct stat st;
    fileSize_ = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  ~ElfFile() {
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // Reads `size` bytes at `offset`, all inside the file.
  bool FetchFileData(uint64_t offset, uint64_t size, std::vector<unsigned char>* out) const {
    if (offset > fileSize_ || size > fileSize_ - offset) return false;
    out->resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < size) {
      ssize_t n = pread(fd_, out->data() + done, static_cast<size_t>(size) - done, static_cast<off_t>(offset + done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t fileSize_ = 0;
};

// The section whose name in the section-name table is `name`; a name offset
// beyond that table does not match.
const Section* FindElfSection(const std::vector<Section>& sections, const std::vector<unsigned char>& names,
                              const char* name) {
  size_t wanted = std::strlen(name);
  for (const Section& s : sections) {
    if (s.name >= names.size() || names.size() - s.name < wanted + 1) continue;
    if (std::memcmp(names.data() + s.name, name, wanted + 1) == 0) return &s;
  }
  return nullptr;
}

bool CompareSymbols(const pk::SymbolEntry& a, const pk::SymbolEntry& b) { return a.start < b.start; }

// The readable name of a symbol: demangled when it is a C++ name.
std::string Demangle(const char* name) {
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) {
    std::free(readable);
    return name;
  }
  std::string result = readable;
  std::free(readable);
  return result;
}

// The table of the process, published once it is complete.
pk::SymbolTable gTable;
std::atomic<bool> gTableReady{false};

// Where the running executable was loaded (its first object in the list of
// loaded objects).
int FirstObject(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = static_cast<uintptr_t>(info->dlpi_addr);
  return 1;
}

bool SameFile(const char* a, const char* b) {
  struct stat sa;
  struct stat sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

namespace pk {

int ReadSymbolTable(const char* path, uintptr_t bias, SymbolTable* table) {
  *table = SymbolTable();
  int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    OUT_DIAG("Unable to open file %s for symbol table access.~", path != nullptr ? path : "");
    return SYMBOLS_NO_FILE;
  }
  ElfFile file(fd);
  std::vector<unsigned char> header;
  if (!file.FetchFileData(0, kHeaderSize, &header) || header[EI_MAG0] != ELFMAG0 || header[EI_MAG1] != ELFMAG1 ||
      header[EI_MAG2] != ELFMAG2 || header[EI_MAG3] != ELFMAG3 || header[EI_CLASS] != ELFCLASS64 ||
      header[EI_DATA] != ELFDATA2LSB) {
    OUT_DIAG("Missing/invalid ELF header in file %s.~", path);
    return SYMBOLS_BAD_HEADER;
  }
  uint64_t sectionTable = Get64(&header[40]);
  uint16_t entrySize = Get16(&header[58]);
  uint16_t count = Get16(&header[60]);
  uint16_t namesIndex = Get16(&header[62]);

  std::vector<unsigned char> raw;
  if (count == 0 || entrySize < kSectionHeaderSize ||
      !file.FetchFileData(sectionTable, static_cast<uint64_t>(count) * entrySize, &raw)) {
    OUT_DIAG("Unable to fetch ELF section headers.~");
    return SYMBOLS_NO_SECTIONS;
  }
  std::vector<Section> sections(count);
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* p = raw.data() + static_cast<size_t>(i) * entrySize;
    sections[i] = {Get32(p), Get64(p + 24), Get64(p + 32)};
  }

  std::vector<unsigned char> names;
  if (namesIndex >= count || !file.FetchFileData(sections[namesIndex].offset, sections[namesIndex].size, &names)) {
    OUT_DIAG("Unable to read ELF section names.~");
    return SYMBOLS_NO_SECTION_NAMES;
  }
  const Section* symtab = FindElfSection(sections, names, ".symtab");
  std::vector<unsigned char> symbols;
  if (symtab == nullptr || !file.FetchFileData(symtab->offset, symtab->size, &symbols)) {
    OUT_DIAG("Unable to find/read ELF symbol table.~");
    return SYMBOLS_NO_SYMTAB;
  }
  const Section* strtab = FindElfSection(sections, names, ".strtab");
  std::vector<unsigned char> strings;
  if (strtab == nullptr || !file.FetchFileData(strtab->offset, strtab->size, &strings)) {
    OUT_DIAG("Unable to find/read ELF string table.~");
    return SYMBOLS_NO_STRTAB;
  }

  // Every function with a size whose name lies inside the string table.
  struct Found {
    uint64_t value;
    uint64_t size;
    std::string name;
  };
  std::vector<Found> found;
  size_t nameBytes = 0;
  for (size_t at = 0; at + kSymbolSize <= symbols.size(); at += kSymbolSize) {
    const unsigned char* p = symbols.data() + at;
    uint32_t nameOffset = Get32(p);
    unsigned type = p[4] & 0x0F;
    uint64_t value = Get64(p + 8);
    uint64_t size = Get64(p + 16);
    if (type != kFunctionType || size == 0 || nameOffset >= strings.size()) continue;
    const char* start = reinterpret_cast<const char*>(strings.data()) + nameOffset;
    size_t length = strnlen(start, strings.size() - nameOffset);
    if (length == strings.size() - nameOffset) continue;  // not terminated inside the table
    found.push_back({value, size, Demangle(start)});
    nameBytes += found.back().name.size() + 1;
  }

  char* block = static_cast<char*>(PK_ALLOC(nameBytes > 0 ? nameBytes : 1));
  if (block == nullptr) {
    OUT_DIAG("No memory for symbol strings.~");
    return SYMBOLS_NO_MEMORY_NAMES;
  }
  auto* entries = static_cast<SymbolEntry*>(PK_ALLOC(found.empty() ? sizeof(SymbolEntry) : found.size() * sizeof(SymbolEntry)));
  if (entries == nullptr) {
    PK_FREE(block);
    OUT_DIAG("No memory for symbol table.~");
    return SYMBOLS_NO_MEMORY_TABLE;
  }
  char* next = block;
  for (size_t i = 0; i < found.size(); ++i) {
    std::memcpy(next, found[i].name.c_str(), found[i].name.size() + 1);
    entries[i] = {static_cast<uintptr_t>(found[i].value + bias), found[i].size, next};
    next += found[i].name.size() + 1;
  }
  std::sort(entries, entries + found.size(), CompareSymbols);
  table->entries = entries;
  table->count = found.size();
  table->names = block;
  return SYMBOLS_OK;
}

const char* LookupSymbol(const SymbolTable& table, const void* address) {
  uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
  size_t low = 0;
  size_t high = table.count;
  // The last entry that starts at or below the address.
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (table.entries[middle].start <= wanted)
      low = middle + 1;
    else
      high = middle;
  }
  // Functions may overlap (aliases); look back over those that start at the
  // same place or earlier while one of them may still hold the address.
  for (size_t i = low; i > 0; --i) {
    const SymbolEntry& e = table.entries[i - 1];
    if (wanted - e.start < e.size) return e.name;
    if (i - 1 + 8 < low) break;
  }
  return nullptr;
}

void FreeSymbolTable(SymbolTable* table) {
  if (table->entries != nullptr) PK_FREE(table->entries);
  if (table->names != nullptr) PK_FREE(table->names);
  *table = SymbolTable();
}

int BuildSymbolTable(const char* executablePath) {
  if (gTableReady.load()) return SYMBOLS_OK;
  // A position-independent executable runs where it was loaded: its symbols
  // are moved by the load address. Another file keeps the addresses it holds.
  uintptr_t bias = 0;
  if (SameFile(executablePath, "/proc/self/exe")) dl_iterate_phdr(FirstObject, &bias);
  SymbolTable table;
  int rc = ReadSymbolTable(executablePath, bias, &table);
  if (rc != SYMBOLS_OK) return rc;
  gTable = table;
  gTableReady.store(true);
  return SYMBOLS_OK;
}

}  // namespace pk

const char* PkGetFuncName(void* codeAddress) {
  if (gTableReady.load()) {
    const char* name = pk::LookupSymbol(gTable, codeAddress);
    if (name != nullptr) return name;
  }
  return "*UNKNOWN*";
}
