// FILE libraries of shared FILE device classes: the names of their FILE
// drives, the directory a server reaches a SHARED library's FILE volumes
// through (its drive mapping) and the deletion of a FILE drive's paths. The
// libraries and drives that DEFINE DEVCLASS and UPDATE DEVCLASS of such a
// class add are the administration's (devadmin/pvr_filelib_admin.cpp). See
// device/README.md ("FILE libraries of shared FILE classes").
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr_file.h"
#include "device/pvr_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "device/pvr_media.h"
#include "san/na.h"

namespace {

constexpr int kNameMax = 30;  // library and drive names

}  // namespace

void PvrFileDriveName(const char* library, int number, char* out) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", number);
  const size_t d = std::strlen(digits);
  size_t keep = strnlen(library, kNameMax);
  if (keep + d > static_cast<size_t>(kNameMax)) keep = d >= 29 ? 0 : 29 - d;
  std::snprintf(out, kNameMax + 1, "%.*s%s", static_cast<int>(keep), library, digits);
}

int PvrGetDriveMappingDir(pvrClassDesc* cls, char* out, size_t outSize) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
  if (cls == nullptr || out == nullptr || outSize == 0 || cls->library[0] == '\0') return 0;
  char server[OPT_SERVER_NAME_SIZE + 1] = "";
  admup::admGetServerName(server);
  std::string found;
  std::string foundDrive;
  pvrlib::MmsLockMutex();
  MmsLibDesc* lib = pvrlib::MmsFindLibDesc(cls->library, 1);
  if (lib != nullptr && lib->libType == MMS_LIBTYPE_SHARED) {
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
      if (d->mappingDir[0] == '\0') continue;
      if (!found.empty() && found != d->mappingDir) outMsgf(8932, server, cls->library, d->name, d->mappingDir);
      found = d->mappingDir;
      foundDrive = d->name;
    }
  }
  pvrlib::MmsUnlockMutex();
  if (found.empty() || found.size() >= outSize) return 0;
  TRACE(TR_PVRFILE,
        "GetDriveMappingDir: In device class %s found directory %s to replace %s due to drivemapping for server %s "
        "library %s drive %s\n",
        cls->name != nullptr ? cls->name : "", found.c_str(), cls->directory, server, cls->library,
        foundDrive.c_str());
  std::memcpy(out, found.c_str(), found.size() + 1);
  return 1;
}

// Deletes every path of this server to a FILE drive (each in a transaction
// of the path layer's own; the caller's is not used): 0, or the path
// layer's code translated by the library layer (251: there was none).
int PvrDeleteDrivePaths(tmTxnDesc*, const char* library, const char* drive) {
  if (library == nullptr || drive == nullptr) return pvrlib::MmsTranslateNaRc(NA_RC_FAILED);
  return pvrlib::MmsTranslateNaRc(naDeleteAllDrivePaths(drive, library));
}
