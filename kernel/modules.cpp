// Loadable modules, the files of the server directory and the function
// address map.
//
// pkLoadModule loads a shared library from the server directory (ZOZUZAR_DIR)
// or the installation directory and resolves routines in it by name; the
// openers find web pages and images, message repositories and help files
// under the server directory; the address map names the function that holds
// a code address, from the executable's symbol table (kernel/symbols.cpp
// reads it). See kernel/README.md ("Loadable modules, files by directory and
// the address map").
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/pk_thread_int.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

namespace {

// ---------------------------------------------------------------------------
// Loadable modules
// ---------------------------------------------------------------------------

constexpr const char* kDefaultInstallDir = "/usr/lib/zozuzar";
constexpr size_t kLoaderTextMax = 2047;  // the loader's error text is cut to this

std::mutex gInstallDirMutex;
std::string gInstallDir = kDefaultInstallDir;

// The real path of a directory, or empty when it cannot be resolved.
std::string RealDirectory(const std::string& path) {
  if (path.empty()) return std::string();
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

// True when `path` is `root` or lies below it.
bool IsWithin(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Checks the module file `resolved` (a real path) against the allowed
// directories: it must lie below one of them, be a regular file, and neither
// it nor any directory from that root down to it may be writable by group or
// others. Returns null when it may be loaded, else the reason.
const char* CheckModuleFile(const std::string& resolved, const std::vector<std::string>& roots) {
  const std::string* root = nullptr;
  for (const std::string& r : roots) {
    if (IsWithin(resolved, r)) {
      root = &r;
      break;
    }
  }
  if (root == nullptr) return "The module is not in the server directory or the installation directory.";
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "The module is not a regular file.";
  if (WritableByOthers(st)) return "The module file is writable by group or others.";
  // Every directory from the module's own up to the root of the search.
  std::string dir = resolved.substr(0, resolved.rfind('/'));
  if (dir.empty()) dir = "/";
  for (;;) {
    if (stat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (WritableByOthers(st)) return "The module directory is writable by group or others.";
    if (dir.size() <= root->size()) break;
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
  }
  return nullptr;
}

// Issues the failure message, when there is one, with the path and the text.
void LoadFailed(int failureMessage, const std::string& path, const char* text) {
  if (failureMessage > 0) outMsgf(failureMessage, path.c_str(), text);
}

bool HasDotDotComponent(const char* name) {
  const char* p = name;
  while (*p != '\0') {
    const char* end = std::strchr(p, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Files of the server directory
// ---------------------------------------------------------------------------

// A language name that may become part of a file name: not empty, no
// directory part, no "..".
bool IsPlainLanguage(const char* language) {
  if (language == nullptr || language[0] == '\0') return false;
  if (std::strchr(language, '/') != nullptr || std::strchr(language, '\\') != nullptr) return false;
  return std::strstr(language, "..") == nullptr;
}

std::string ServerDirectory() {
  char buffer[4096 + 2] = "";
  pkGetDirVar(buffer);
  return buffer;
}

// A path that already holds the server directory is opened as it stands;
// pkFopen would put a relative one under the directory a second time.
FILE* OpenBuiltPath(const std::string& path) { return psSysFopen(path.c_str(), "rb"); }

bool EqualNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return *a == *b;
}

// ---------------------------------------------------------------------------
// The platform source of function names: the executable's symbol table
// ---------------------------------------------------------------------------

std::once_flag gSymbolsOnce;
pk::SymbolTable gSymbols;

int FirstObject(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = static_cast<uintptr_t>(info->dlpi_addr);
  return 1;
}

const pk::SymbolTable& Symbols() {
  std::call_once(gSymbolsOnce, [] {
    // The running executable: its symbols are moved by its load address.
    uintptr_t bias = 0;
    dl_iterate_phdr(FirstObject, &bias);
    if (pk::ReadSymbolTable("/proc/self/exe", bias, &gSymbols) != pk::SYMBOLS_OK) gSymbols = pk::SymbolTable();
  });
  return gSymbols;
}

void FreeEntries(MapEntry** entries, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (entries[i] == nullptr) continue;
    std::free(entries[i]->name);
    std::free(entries[i]);
  }
}

}  // namespace

// ===========================================================================
// Loadable modules
// ===========================================================================

const char* pkGetModuleInstallDir() {
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lock(gInstallDirMutex);
  copy = gInstallDir;
  return copy.c_str();
}

const char* pkSetModuleInstallDir(const char* directory) {
  {
    std::lock_guard<std::mutex> lock(gInstallDirMutex);
    if (directory == nullptr || directory[0] != '/')
      gInstallDir = kDefaultInstallDir;
    else
      gInstallDir = directory;
  }
  return pkGetModuleInstallDir();
}

int pkLoadModule(const char* moduleName, const char* const* routineNames, void** addresses, int count,
                 int failureMessage, int successMessage) {
  if (addresses != nullptr)
    for (int i = 0; i < count; ++i) addresses[i] = nullptr;
  TRACE(TR_SPI, "pkLoadModule entered, modName: %s\n", moduleName != nullptr ? moduleName : "(null)");
  if (moduleName == nullptr || moduleName[0] == '\0' || count < 0 || (count > 0 && (routineNames == nullptr ||
                                                                                   addresses == nullptr))) {
    LoadFailed(failureMessage, moduleName != nullptr ? moduleName : "", "No module name or routine list given.");
    return -1;
  }

  const char* dirVar = std::getenv("ZOZUZAR_DIR");
  std::string serverDir = dirVar != nullptr ? dirVar : "";
  std::string installDir = pkGetModuleInstallDir();
  std::vector<std::string> roots;
  if (std::string r = RealDirectory(serverDir); !r.empty()) roots.push_back(r);
  if (std::string r = RealDirectory(installDir); !r.empty()) roots.push_back(r);

  // The first place looked at: the server directory, or the installation
  // directory when none is set. An absolute name stands as it is and must
  // lie in one of the two.
  std::string path;
  bool absolute = moduleName[0] == '/';
  if (absolute)
    path = moduleName;
  else if (!serverDir.empty())
    path = serverDir + "/" + moduleName;
  else
    path = installDir + "/" + moduleName;
  if (HasDotDotComponent(moduleName)) {
    TRACE(TR_SPI, "Error loading module %s: %s\n", path.c_str(), "The module name holds a \"..\" component.");
    LoadFailed(failureMessage, path, "The module name holds a \"..\" component.");
    return -1;
  }
  if (!absolute && !serverDir.empty() && access(path.c_str(), F_OK) != 0) {
    TRACE(TR_SPI, "File %s does not exist.  Using install path\n", path.c_str());
    path = installDir + "/" + moduleName;
  }

  char resolvedBuffer[PATH_MAX];
  if (realpath(path.c_str(), resolvedBuffer) == nullptr) {
    const char* text = std::strerror(errno);
    TRACE(TR_SPI, "Error loading module %s: %s\n", path.c_str(), text);
    LoadFailed(failureMessage, path, text);
    return -1;
  }
  std::string resolved = resolvedBuffer;
  if (const char* refusal = CheckModuleFile(resolved, roots)) {
    TRACE(TR_SPI, "Error loading module %s: %s\n", path.c_str(), refusal);
    LoadFailed(failureMessage, path, refusal);
    return -1;
  }

  TRACE(TR_SPI, "Attempting to open module '%s'\n", resolved.c_str());
  errno = 0;
  void* handle = dlopen(resolved.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    int savedErrno = errno;
    const char* loaderText = dlerror();
    std::string text = loaderText != nullptr ? loaderText : "Unknown dlopen() error";
    if (text.size() > kLoaderTextMax) text.resize(kLoaderTextMax);
    TRACE(TR_SPI, "Error loading module %s: %s\n", path.c_str(), text.c_str());
    if (savedErrno == ENOEXEC) text = "Exec format error";
    LoadFailed(failureMessage, path, text.c_str());
    return -1;
  }

  for (int i = 0; i < count; ++i) {
    dlerror();
    void* address = routineNames[i] != nullptr ? dlsym(handle, routineNames[i]) : nullptr;
    if (routineNames[i] == nullptr || dlerror() != nullptr) {
      TRACE(TR_SPI, "Routine %s not found in library %s\n", routineNames[i] != nullptr ? routineNames[i] : "(null)",
            path.c_str());
      for (int j = 0; j < count; ++j) addresses[j] = nullptr;
      dlclose(handle);
      return -1;
    }
    addresses[i] = address;
  }
  TRACE(TR_SPI, "Module %s loaded\n", path.c_str());
  if (successMessage > 0) outMsgf(successMessage, path.c_str());
  return 0;
}

// ===========================================================================
// Files of the server directory
// ===========================================================================

FILE* pkOpenHttpFile(const char* language, const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0' || fileName[0] == '/' || HasDotDotComponent(fileName))
    return nullptr;
  const char* dot = std::strrchr(fileName, '.');
  const char* extension = dot != nullptr ? dot + 1 : "";
  std::string dir = ServerDirectory();

  if (EqualNoCase(extension, "gif")) {
    if (FILE* f = pkFopen(fileName, "rb")) return f;
    return OpenBuiltPath(dir + "../webimages/" + fileName);
  }
  if (EqualNoCase(extension, "html") || EqualNoCase(extension, "js")) {
    if (IsPlainLanguage(language)) {
      if (FILE* f = OpenBuiltPath(dir + "../webhelp/" + language + "/" + fileName)) return f;
    }
    if (FILE* f = OpenBuiltPath(dir + "webhelp/en_US/" + fileName)) return f;
    if (FILE* f = OpenBuiltPath(dir + "../webhelp/" + fileName)) return f;
    return pkFopen(fileName, "rb");
  }
  return pkFopen(fileName, "rb");
}

FILE* pkOpenLanguage(const char* language) {
  if (!IsPlainLanguage(language)) return nullptr;
  std::string name = "kvo";
  for (const char* p = language; *p != '\0'; ++p)
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  name += ".txt";
  return pkFopen(name.c_str(), "rb");
}

FILE* pkOpenHelp(const char* language) {
  std::string dir = ServerDirectory();
  if (IsPlainLanguage(language)) {
    if (FILE* f = OpenBuiltPath(dir + language + "/kvo" + language + ".hlp")) return f;
  }
  // The server role has a help file of its own (its commands are not the
  // storage agent's); without it the general one answers.
  if (pkIsServerRole() != 0) {
    if (FILE* f = OpenBuiltPath(dir + "kvosrvr.hlp")) return f;
  }
  // The program's general help file; older installations name it after the
  // program itself.
  if (FILE* f = OpenBuiltPath(dir + "kvoserv.hlp")) return f;
  return OpenBuiltPath(dir + "zozuzar.hlp");
}

// ===========================================================================
// The function address map
// ===========================================================================

int extInitialize() {
  const pk::SymbolTable& table = Symbols();
  return table.count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(table.count);
}

int extGetNameAndAddress(int index, uintptr_t* address, char* name) {
  const pk::SymbolTable& table = Symbols();
  if (index < 0 || static_cast<size_t>(index) >= table.count || address == nullptr || name == nullptr) return -1;
  const pk::SymbolEntry& entry = table.entries[index];
  *address = entry.start;
  std::snprintf(name, MAP_NAME_SIZE, "%s", entry.name != nullptr ? entry.name : "");
  return 0;
}

void mapPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

int mapCompareAddress(const MapEntry* a, const MapEntry* b) {
  if (a->address < b->address) return -1;
  return a->address > b->address ? 1 : 0;
}

MapTable* mapLoadBinaryTable() {
  int functions = extInitialize();
  if (functions <= 0) {
    mapPrintf("The table contains no entries\n");
    return nullptr;
  }
  auto* table = static_cast<MapTable*>(std::calloc(1, sizeof(MapTable)));
  auto* entries = static_cast<MapEntry**>(std::calloc(static_cast<size_t>(functions) + 1, sizeof(MapEntry*)));
  if (table == nullptr || entries == nullptr) {
    mapPrintf("could not allocate memory for main table\n");
    std::free(table);
    std::free(entries);
    return nullptr;
  }
  std::vector<char> name(MAP_NAME_SIZE);
  size_t stored = 0;
  for (int i = 0; i < functions; ++i) {
    uintptr_t address = 0;
    if (extGetNameAndAddress(i, &address, name.data()) != 0) {
      mapPrintf("could not load entry %d\n", i);
      continue;
    }
    auto* entry = static_cast<MapEntry*>(std::calloc(1, sizeof(MapEntry)));
    if (entry == nullptr) {
      mapPrintf("could not allocate memory for table entry\n");
      FreeEntries(entries, stored);
      std::free(entries);
      std::free(table);
      return nullptr;
    }
    entry->address = address;
    entry->name = strdup(name.data());
    if (entry->name == nullptr) {
      mapPrintf("could not allocate memory for table entry name\n");
      std::free(entry);
      FreeEntries(entries, stored);
      std::free(entries);
      std::free(table);
      return nullptr;
    }
    entries[stored++] = entry;
  }
  if (stored == 0) {
    mapPrintf("The table contains no entries\n");
    std::free(entries);
    std::free(table);
    return nullptr;
  }
  std::sort(entries, entries + stored,
            [](const MapEntry* a, const MapEntry* b) { return mapCompareAddress(a, b) < 0; });
  auto* sentinel = static_cast<MapEntry*>(std::calloc(1, sizeof(MapEntry)));
  if (sentinel == nullptr) {
    mapPrintf("could not allocate memory for table entry\n");
    FreeEntries(entries, stored);
    std::free(entries);
    std::free(table);
    return nullptr;
  }
  table->count = static_cast<uint32_t>(stored);
  table->lowest = entries[0]->address;
  table->highest = entries[stored - 1]->address;
  sentinel->address = table->highest + 1;
  entries[stored] = sentinel;
  table->entries = entries;
  table->probes = 0;
  table->one = 1;
  return table;
}

int mapFreeTable(MapTable* table) {
  if (table == nullptr) return 0;
  FreeEntries(table->entries, static_cast<size_t>(table->count) + 1);
  std::free(table->entries);
  std::free(table);
  return 0;
}

const char* mapGetFunctionName(MapTable* table, uintptr_t address) {
  if (table == nullptr || table->count == 0 || address < table->lowest || address > table->highest) return "???";
  table->probes = 0;
  // Invariant: entries[low] starts at or below the address and
  // entries[high] above it (the sentinel at first).
  size_t low = 0;
  size_t high = table->count;
  for (;;) {
    size_t middle = low + (high - low) / 2;
    ++table->probes;
    if (address < table->entries[middle]->address)
      high = middle;
    else if (address < table->entries[middle + 1]->address)
      return table->entries[middle]->name;
    else
      low = middle;
  }
}

int mapDumpTable(MapTable* table, const char* fileName) {
  if (table == nullptr) return -1;
  FILE* out = stdout;
  if (fileName != nullptr) {
    out = std::fopen(fileName, "w");
    if (out == nullptr) {
      mapPrintf("Could not open %s\n", fileName);
      return -1;
    }
  }
  for (uint32_t i = 0; i < table->count; ++i)
    std::fprintf(out, "Entry(%u): %lx, %s\n", i, static_cast<unsigned long>(table->entries[i]->address),
                 table->entries[i]->name);
  if (out != stdout)
    std::fclose(out);
  else
    std::fflush(stdout);
  return 0;
}
