// Fuzz target of the readers of file-space, access-rule and object records:
// each input is an option byte and the raw bytes of an import stream. The
// records are framed as the import driver frames them and handed to their
// readers, which talk to a peer on the import's in-memory connection that
// answers each verb as the server's handlers would (insert answers with a
// result taken from the option byte, file-space queries that find a name a
// few times and then none, EndTxn for the rest). A read or write past any
// buffer is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exportimport/ex.h"
#include "exportimport/ex_int.h"
#include "fuzz/fuzz_support.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "contract/sm_desc.h"

namespace {

// What the peer answers with: the insert result.
int g_result = 0;

void Put2(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

int SendEndTxn(void* e, int vote, int reason) {
  unsigned char v[6] = {0, 6, 19, 0xA5, static_cast<unsigned char>(vote), static_cast<unsigned char>(reason)};
  return xiSend(e, v, 6) == 0 && xiFlush(e) == 0 ? 0 : -1;
}

int Peer(void* e) {
  std::vector<unsigned char> verb(65536);
  int queries = 0;
  for (;;) {
    if (xiRecv(e, verb.data(), 4) != 0) break;
    uint32_t length = (static_cast<uint32_t>(verb[0]) << 8) | verb[1];
    if (length < 4 || (length > 4 && xiRecv(e, verb.data() + 4, static_cast<int32_t>(length - 4)) != 0)) break;
    int code = verb[2];
    int rc = 0;
    if (code == 113 && length > 90 && verb[90] != 0) {
      unsigned char a[51 + 16] = {};
      a[2] = 125;
      a[3] = 0xA5;
      Put2(a + 6, 51);
      a[36] = static_cast<unsigned char>(g_result);
      Put2(a + 26, 8);
      Put2(a + 45, 8);
      Put2(a + 47, 8);
      uint32_t estimate = (static_cast<uint32_t>(verb[53]) << 8) | verb[54];
      Put2(a + 49, (estimate + 8 + 3) & ~3u);
      std::memcpy(a + 51, "FILEPOOLSTANDARD", 16);
      Put2(a, sizeof(a));
      rc = xiSend(e, a, sizeof(a)) | xiFlush(e);
    } else if (code == 112 || code == 113 || code == 114) {
      unsigned char a[33 + 8] = {};
      a[2] = 117;
      a[3] = 0xA5;
      a[32] = static_cast<unsigned char>(g_result);
      Put2(a + 22, 8);
      std::memcpy(a + 33, "FILEPOOL", 8);
      Put2(a, sizeof(a));
      rc = xiSend(e, a, sizeof(a)) | xiFlush(e);
    } else if (code == 179) {
      if (++queries % 4 != 0) {
        unsigned char a[34] = {};
        a[2] = 181;
        a[3] = 0xA5;
        Put2(a, sizeof(a));
        rc = xiSend(e, a, sizeof(a)) | SendEndTxn(e, 1, 0);
      } else {
        rc = SendEndTxn(e, 2, 2);
      }
    } else if (code == 124 || code == 53) {
      rc = SendEndTxn(e, code == 124 ? 1 : 2, code == 124 ? 0 : 2);
    }
    if (rc != 0) break;
  }
  xiEndSessionSide(e);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return FuzzInitKernel() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[1];
  FuzzInput in{data + 2, size - 2, 0};
  SessionDescriptor* session = FuzzInputSession(&in);
  XiParms* r = XiCreateRecord("IMPORT", "IMPORT");
  r->session = session;
  r->version = static_cast<int16_t>(2 + data[0] % 11);
  r->preview = options & 1;
  r->mergeFileSpaces = (options >> 1) & 1;
  r->fileData = 1 + (options >> 2) % 6;
  r->datesRelative = (options >> 5) & 1;
  r->relativeOffset = 86400;
  static const int results[] = {0, 24, 32, 7};
  g_result = results[(options >> 6) & 3];
  r->fsPatterns = AddString("\x18", nullptr);
  r->uniFsPatterns = AddString("\x18", nullptr);
  r->ioBuffer = static_cast<unsigned char*>(PK_ALLOC(XI_IO_BUFFER_SIZE));
  XiImportInfoRec* info = AllocImportInfoRec();
  void* endpoint = xiInitSessionWith("IMPORT", Peer);
  std::vector<unsigned char> record(XI_MAX_RECORD_SIZE);
  for (int n = 0; endpoint != nullptr && n < 32; n++) {
    if (XiReadImportData(r, record.data(), 4) != 0) break;
    uint32_t length = 0;
    int type = 0;
    if (XiCheckRecordHeader(record.data(), XI_MAX_RECORD_SIZE, &length, &type) != XI_HDR_OK) break;
    if (length > 4 && XiReadImportData(r, record.data() + 4, length - 4) != 0) break;
    int rc = 0;
    switch (type) {
      case XI_FileSpaceRec: rc = XiProcessFileSpaceDefRec(endpoint, r, record.data(), info); break;
      case XI_FSAuthRec: rc = XiProcessAuthorizationRec(endpoint, r, record.data(), info); break;
      case XI_ArchiveRec: rc = XiProcessArchiveDataRec(endpoint, r, record.data(), info); break;
      case XI_BackupRec: rc = XiProcessBackupDataRec(endpoint, r, record.data(), info); break;
      case XI_SMFileRec: rc = XiProcessSpaceManageDataRec(endpoint, r, record.data(), info); break;
      default: break;
    }
    if (rc != 0) break;
  }
  if (endpoint != nullptr) xiAbort(endpoint);
  FreeImportInfoRec(nullptr, r, info);
  PK_FREE(r->fsPatterns);
  PK_FREE(r->uniFsPatterns);
  r->fsPatterns = r->uniFsPatterns = nullptr;
  XiFreeRecord(r);
  std::free(session);
  return 0;
}
