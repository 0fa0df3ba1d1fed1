// Path names of the device layer: the expansion of a name into an absolute,
// normalised path (volume names without a device class, database and
// recovery log volumes), and the check of a server name. The directory test
// of DIRECTORY values is a platform answer (device/pvr_platform.cpp). See
// device/README.md ("Volume names").
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "kernel/tr.h"

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kMaxComponents = 32;

}  // namespace

int PvrIsAbsolutePath(const char* path) { return path != nullptr && path[0] == '/' ? 1 : 0; }

int PvrExpandPath(const char* path, char* buffer, size_t bufferLength) {
  if (path == nullptr || buffer == nullptr) return 0;
  std::string prefix;
  const char* rest = path;
  if (rest[0] == '/') {
    while (*rest == '/') ++rest;
  } else {
    char cwd[kPathMax + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    prefix = cwd[0] == '/' ? cwd + 1 : cwd;
  }
  if (prefix.size() + std::strlen(rest) + 1 > kPathMax) return 0;
  std::string work = prefix.empty() ? std::string(rest) : prefix + "/" + rest;

  // Components at "/", a run of slashes being one separator. A path of more
  // than 32 components is refused: cutting it would name another path.
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < work.size()) {
    if (parts.size() == kMaxComponents) return 0;
    size_t slash = work.find('/', at);
    if (slash == std::string::npos) slash = work.size();
    parts.push_back(work.substr(at, slash - at));
    at = slash;
    while (at < work.size() && work[at] == '/') ++at;
  }
  std::vector<std::string> kept;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    if (part.empty()) return 0;
    kept.push_back(part);
  }
  size_t needed = 1;
  for (const std::string& part : kept) needed += part.size() + 1;
  if (kept.empty()) needed = 2;
  if (bufferLength < needed) return 0;
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  if (out.empty()) out = "/";
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return 1;
}

int ValidServerName(const char* name) { return name != nullptr ? 1 : 0; }
