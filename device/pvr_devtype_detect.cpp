// Identification of a drive's device type: the FILE and REMOVABLEFILE
// pseudo-drives by name and file system, then the device's own answers
// offered to each candidate device type's GetModel service, the maker's
// own types first. A descriptor opened here is closed on every exit. See
// device/README.md ("Drive identification").
#include <cctype>
#include <cstring>
#include <memory>

#include "device/pvr_int.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

constexpr int32_t kDetect = 0xFFFF;
constexpr int kBusy = 5;
constexpr int kAttempts = 4;
constexpr int kNotFound = -1;  // the other list found nothing: go on

const int kMakerList[] = {DEVTYPE_LTO_NATIVE, DEVTYPE_6720, DEVTYPE_6730, DEVTYPE_CARTRIDGE, DEVTYPE_6742,
                          DEVTYPE_END};
const int kOtherList[] = {DEVTYPE_LTO_OTHER, DEVTYPE_8MM, 1, DEVTYPE_OPTICAL, 5, DEVTYPE_4MM,
                          DEVTYPE_QIC, DEVTYPE_DLT, DEVTYPE_WORM, DEVTYPE_WORM12, DEVTYPE_DTF, DEVTYPE_WORM14,
                          DEVTYPE_SERVER, DEVTYPE_RETIRED, DEVTYPE_ECARTRIDGE, DEVTYPE_END};

void Mismatch(int requested, const char* device) {
  TRACE(TR_PVRVOL, "Caller requested verification of device type %d.  Did not match for device %s.\n", requested,
        device);
}

// The GetModel service of a row: 0 recognised, non-zero not (also for a
// row without the service).
int TryRow(int row, PvrModelRecord* probe, bool* hasService) {
  const PvrCallVectorGen* gen = PvrGenRow(row);
  *hasService = gen != nullptr && gen->GetModel != nullptr;
  return *hasService ? gen->GetModel(probe) : 30;
}

int Search(const int* list, PvrModelRecord* probe, int32_t* devType, int mismatchCode, int notFoundCode) {
  const int32_t requested = *devType;
  const int folded = PvrConvertIfOpenFormat(requested);
  bool matched = false;
  for (const int* c = list; *c != DEVTYPE_END; ++c) {
    if (!(requested == kDetect || requested == *c || folded == PvrConvertIfOpenFormat(*c))) continue;
    if (requested == *c) matched = true;
    bool hasService = false;
    if (TryRow(*c, probe, &hasService) == 0 && hasService) {
      if (probe->readFormats != 0 && probe->writeFormats != 0) {
        *devType = *c;
        return 0;
      }
      TRACE(TR_PVRVOL, "Unable to obtain the Read/Write Capabilities for device %s.\n", probe->deviceName);
      return 46;
    }
    if (matched) break;
  }
  if (matched) {
    Mismatch(requested, probe->deviceName);
    return mismatchCode;
  }
  return notFoundCode;
}

struct Request {
  int (*issue)(PvrModelRecord*);
  const char* name;
};
const Request kRequests[] = {{PvrTapeIssueIOCINFO, "IOCINFO"},
                             {PvrTapeGetDevInfo, "ORVA_DDIOC_GET_DEVICE_INFO"},
                             {PvrTapeGetInquiryInfo, "ORVA_DDIOC_INQUIRY"}};

// Step of the identity requests: 0 all answered, 1 one failed (go on
// without them), 30 the driver stayed busy (after message 8838).
int IdentityRequests(PvrModelRecord* probe) {
  for (const Request& r : kRequests) {
    int rc = kBusy;
    for (int attempt = 0; attempt < kAttempts && rc == kBusy; ++attempt) rc = r.issue(probe);
    if (rc == kBusy) {
      TRACE(TR_PVRVOL, "IOCTL (%s) failed on drive %s - retried for %d times.\n", r.name, probe->deviceName,
            kAttempts);
      outMountMsgf(8838, probe->deviceName);
      return 30;
    }
    if (rc != 0) {
      TRACE(TR_PVRVOL, "IOCTL (%s) failed on drive %s.\n", r.name, probe->deviceName);
      return 1;
    }
  }
  return 0;
}

// The answer, with a descriptor opened here closed.
class OpenedHere {
 public:
  explicit OpenedHere(PvrModelRecord* probe) : probe_(probe) {}
  ~OpenedHere() { Close(); }
  OpenedHere(const OpenedHere&) = delete;
  OpenedHere& operator=(const OpenedHere&) = delete;
  void Mark() { opened_ = true; }
  void Close() {
    if (opened_ && probe_->handle >= 0) PvrCloseDevice(probe_->handle);
    if (opened_) probe_->handle = -1;
    opened_ = false;
  }

 private:
  PvrModelRecord* probe_;
  bool opened_ = false;
};

int Detect(PvrModelRecord* probe, int32_t* devType) {
  const int32_t requested = *devType;
  // REMOVABLEFILE first, then FILE by name.
  if (requested == kDetect || requested == DEVTYPE_REMOVABLEFILE) {
    bool hasService = false;
    if (TryRow(DEVTYPE_REMOVABLEFILE, probe, &hasService) == 0 && hasService) {
      *devType = DEVTYPE_REMOVABLEFILE;
      return 0;
    }
    if (requested == DEVTYPE_REMOVABLEFILE) {
      Mismatch(requested, probe->deviceName);
      return 30;
    }
  }
  if (requested == kDetect || requested == DEVTYPE_FILE) {
    char upper[8] = "";
    size_t n = strnlen(probe->deviceName, sizeof upper);
    bool isFile = n == 4;
    for (size_t i = 0; isFile && i < n; ++i)
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(probe->deviceName[i])));
    if (isFile && std::strncmp(upper, "FILE", 4) == 0) {
      *devType = DEVTYPE_FILE;
      probe->model = 999;
      probe->readFormats = 0;
      probe->writeFormats = 0;
      return 0;
    }
    if (requested == DEVTYPE_FILE) return 30;
  }

  OpenedHere opened(probe);
  int openError = 0;
  bool openFailed = false;
  if (probe->handle < 0) {
    int value = 0;
    if (PvrOpenDevice(probe->deviceName, 0, 1, &value) != 0) {
      openFailed = true;
      openError = value;
    } else {
      probe->handle = value;
      opened.Mark();
    }
  }
  if (!openFailed) {
    int rc = PvrDetermineIfHMZDevice(probe, devType);
    if (rc == 0 || rc == 46) return rc;
    rc = IdentityRequests(probe);
    opened.Close();
    if (rc == 30) return 30;
    if (rc == 0) {
      rc = Search(kOtherList, probe, devType, 30, kNotFound);
      if (rc != kNotFound) return rc;
    }
  }
  if (requested == kDetect || requested == DEVTYPE_GENERICTAPE) {
    bool hasService = false;
    if (!openFailed && TryRow(DEVTYPE_GENERICTAPE, probe, &hasService) == 0 && hasService) {
      *devType = DEVTYPE_GENERICTAPE;
      return 0;
    }
    if (requested == DEVTYPE_GENERICTAPE) {
      Mismatch(requested, probe->deviceName);
      return 30;
    }
  }
  if (openFailed) {
    outMountMsgf(8779, probe->deviceName, openError);
    TRACE(TR_PVRVOL, "Unable to open device %s (errno = %d).\n", probe->deviceName, openError);
    return 154;
  }
  TRACE(TR_PVRVOL, "Unable to determine the device type for device %s.\n", probe->deviceName);
  return 30;
}

}  // namespace

int PvrDetermineIfHMZDevice(PvrModelRecord* probe, int32_t* devType) {
  if (probe == nullptr || devType == nullptr) return 30;
  TRACE(TR_PVRVOL, "PvrDetermineIfHMZDevice: *devTypeP=%u, convert=%u.\n", static_cast<unsigned>(*devType),
        static_cast<unsigned>(PvrConvertIfOpenFormat(*devType)));
  return Search(kMakerList, probe, devType, 46, 30);
}

int PvrGetModel(PvrModelQuery* query) {
  if (query == nullptr) return 30;
  TRACE(TR_PVRVOL, "PvrGetModel: *devTypeP=%u, convert=%u.\n", static_cast<unsigned>(query->devType),
        static_cast<unsigned>(PvrConvertIfOpenFormat(query->devType)));
  if (query->device == nullptr || query->device[0] == '\0') {
    TRACE(TR_PVRVOL, "Caller did not provide a special device file.\n");
    return 30;
  }
  auto probe = std::make_unique<PvrModelRecord>();
  if (strnlen(query->device, sizeof probe->deviceName) >= sizeof probe->deviceName) return 30;
  std::memcpy(probe->deviceName, query->device, std::strlen(query->device) + 1);
  probe->handle = query->fd;
  int32_t devType = query->devType;
  int rc = Detect(probe.get(), &devType);
  if (rc == 0) {
    query->devType = devType;
    query->model = probe->model;
    query->readFormats = probe->readFormats;
    query->writeFormats = probe->writeFormats;
    if (probe->inquiry[4] != 0 || probe->inquiry[12] != 0) {
      // The standard INQUIRY data follow the completion code: peripheral
      // type, then vendor, product and revision from byte 8.
      query->inquiryDevType = probe->inquiry[4] & 0x1F;
      std::snprintf(query->inquiry, sizeof query->inquiry, "%.28s", reinterpret_cast<const char*>(probe->inquiry + 12));
    }
  }
  return rc;
}
