// Archive objects of this server on another server (the target): the node
// verbs that one outbound server session runs there, the OBJINFO and FSINFO
// records, and the object lists of a volume. Only server/ files include it.
// See server/README.md ("Volumes on another server").
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "contract/sm_console.h"
#include "contract/sm_outbound.h"

namespace sv {

constexpr char kFsName[] = "ORVA.SERVER";
constexpr char kFsType[] = "ORVA_FS";
constexpr char kMatchAny = 0x18;
constexpr char kMatchOne = 0x19;
constexpr int kDataCapacity = 32768;  // the data buffer; a Data verb carries 32764 bytes
constexpr int kPartialPiece = 32768;  // the most bytes of one partial retrieve
constexpr int kInfoMax = 512;         // OBJINFO and FSINFO copied from answers
constexpr int kHlMax = 1032;
constexpr int kLlMax = 520;
constexpr int kClassMax = 65;
constexpr int kIdsPerVirtVolDel = 4063;

// The parsed OBJINFO of an object.
struct ObjInfo {
  uint64_t size;
  uint64_t firstId;
  uint64_t count;
  char className[kClassMax + 1];
  unsigned char insDate[7];
  unsigned char delDate[7];
  int marked;  // byte 10 is 1
  int attr;    // byte 9 is 1
};
// 0, or 2 after message 4374 for a record of another version or a length
// that does not hold it.
int ParseInfo(const unsigned char* record, int length, ObjInfo* out);
// Lays OBJINFO: its length.
int LayInfo(unsigned char* record, uint64_t size, uint64_t firstId, uint64_t count, const char* className,
            const unsigned char* insDate, const unsigned char* delDate, int marked);
// The network forms of "now" (local time), the maximum date and the null date.
void NetNow(unsigned char* out);
void NetMax(unsigned char* out);

// One ArchQryResp as it came.
struct ArchAnswer {
  uint32_t fsId;
  uint8_t objType;
  uint32_t field21;
  uint64_t objId;
  char hl[kHlMax + 1];
  char ll[kLlMax + 1];
  unsigned char info[kInfoMax];
  int infoLength;
};

// An object list and its entries.
struct ObjEntry {
  ObjEntry* next;
  ObjEntry* group;
  char hl[kHlMax + 1];
  char ll[kLlMax + 1];
  char className[kClassMax + 1];
  uint64_t objId;
  uint64_t size;
  uint64_t count;
  uint64_t firstId;
  PackedDate insDate;
  PackedDate delDate;
  unsigned char netIns[7];
  int marked;
  int attr;
  int first;  // object 1 of its volume
  uint32_t field21;
  uint32_t fsId;
  int objType;
};
struct ObjList {
  ObjEntry* first;
  ObjEntry* last;
  ObjEntry* cursor;
};
int AddToObjList(ObjList* list, const ArchAnswer* answer);
void MoveToObjList(ObjList* from, ObjEntry* entry, ObjList* to);
void RemoveFromObjList(ObjList* list, ObjEntry* entry);
void FreeObjList(ObjList* list);
// Calls `f` for the entry and each object of its group, in that order.
template <typename F>
void ForGroup(ObjEntry* e, F&& f) {
  if (e == nullptr) return;
  f(e);
  for (ObjEntry* g = e->group; g != nullptr; g = g->next) f(g);
}

// Transactions and the queries of a conversation's start.
int DoEndTxn(SmServSess* d, int* vote, int* reason);
int DoServerQry(SmServSess* d);
int DoPSQry(SmServSess* d);
int QueryFileSpace(SmServSess* d, uint32_t* grace);
int DoFSQry(SmServSess* d, const char* name, unsigned char* info, int* length);
int UpdateFsInfo(SmServSess* d, uint32_t grace);
int DoFSAdd(SmServSess* d, const char* name, const char* type, const unsigned char* info, int infoLength,
            int delimiter, uint64_t capacity, uint64_t occupancy);

// Archive queries: 0 and an answer, 4 at the end of the list, else 2.
int DoArchQry(SmServSess* d, const char* hl, const char* ll, const char* descr, int kind);
int NextArchQryObj(SmServSess* d, ArchAnswer* out);
// Reads every answer of the archive query sent last into `list`; after a
// failed add the rest is still read, and added no more (`traceAdds`:
// each add traced). 0, or the first failure; *added the objects added.
int CollectArchQry(SmServSess* d, ObjList* list, int* added, bool traceAdds);
int SpecificArchQry(SmServSess* d, uint64_t number, uint64_t* objId, unsigned char* info, int* infoLength);
int CheckVolExists(SmServSess* d);

// Storing.
int BeginObjectInsert(SmServSess* d);
int FlushBuffer(SmServSess* d);

// Updating, marking, renaming, deleting.
int UpdateObjInfo(SmServSess* d, uint64_t objId, uint64_t size, uint64_t firstId, uint64_t count,
                  const char* className, const unsigned char* insDate, const unsigned char* delDate, int marked);
int UpdateFirstObjInfo(SmServSess* d);
int MarkObjects(SmServSess* d, ObjEntry* group, int mark);
int MarkVolumeForDelete(SmServSess* d);
int DoArchRename(SmServSess* d, uint64_t objId, const char* newHl, const char* ll, uint32_t fsId, int objType);
int DoArchDel(SmServSess* d, uint64_t objId);
int DoVirtVolDel(SmServSess* d, ObjEntry* group);
// The update limit of one transaction of the target (4096 when it gave none).
int TxnLimit(const SmServSess* d);

// Retrieving.
int BeginFullObjRtrv(SmServSess* d, int lookup);
int BeginPartialObjRtrv(SmServSess* d, int lookup);
int FetchRtrvBuffer(SmServSess* d);
int FetchPartialRtrvBuffer(SmServSess* d);
// Reads and drops the answers to the pieces asked for ahead, so that the
// next verb sent is answered by its own answer: 0, or 2 with the session
// lost. SettleSession does it before a session of a reader ends.
int DropAhead(SmServSess* d);
void SettleSession(SmServSess* d);
int DoConfirmResp(SmServSess* d);

// Reconciliation: selecting a group of the list (class-name pattern and
// selector of the record; FindVolume also the volume-name pattern), handing
// it out (counted, checked, moved to the handed-out list) and finding a
// handed-out group by its token.
ObjEntry* GetNextVolume(SmServObjLists* lists, const SmServVolRecord* record);
ObjEntry* FindVolume(SmServObjLists* lists, const SmServVolRecord* record);
int HandOut(SmServObjLists* lists, ObjEntry* group, SmServVolRecord* record);
ObjEntry* FindVolToken(ObjList* list, uint64_t objId);
// Every object of this server's node in the target's virtual-volume file
// space into `list` (the caller frees it with FreeObjList): 0, 4 none, 8 the
// conversation could not be started, else the failure.
int SmServGetObjsForServer(const char* server, char* nodeName, size_t nodeNameSize, ObjList* list);

// The names of object `number` of the descriptor's volume.
void VolumeNames(const SmServSess* d, uint64_t number, char* hl, char* ll);
// Fills the slots of the session exchange vector that these exchanges serve.
void InstallExchanges();

}  // namespace sv

// The lists of a reconciliation handle.
struct SmServObjLists {
  sv::ObjList todo;
  sv::ObjList done;
  char lastClass[sv::kClassMax + 1];
  int hadClass;
  int lastSelector;
};
