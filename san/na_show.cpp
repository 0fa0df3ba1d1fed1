// SHOW DATAMOVER, PATH, PATHQ, DISK and SAN: the listed data movers, paths
// and disks, a library manager's answer about a path, and a SAN discovery.
// No output shows a data mover's password.
#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>

#include "kernel/out.h"
#include "san/na_int.h"

namespace {

// Returns an upper-case copy, and an empty string for null, so the callers may pass an argument
// that was not given. Example: "nas1" gives "NAS1".
std::string Upper(const char* text) {
  std::string s(text != nullptr ? text : "");
  // The cast to unsigned char comes first because toupper is undefined for negative values other
  // than EOF, which a byte above 127 would be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Null and "" both count as not given. The list functions then drop that filter, while naShowPathQ
// refuses the command.
bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

const char* YesNo(int value) { return value != 0 ? "YES" : "NO"; }

}  // namespace

// Lists the movers chained from the component's variables, or just the one named. The result is 0
// in every case; an empty outcome is told in the output alone.
int naShowDataMover(OutputStream* out, const char* name) {
  naVars* v = NaGetVars();
  const std::string wanted = Upper(name);
  int printed = 0;
  if (v != nullptr) {
    // The mutex is held over the whole walk, printing included, so code that takes it cannot
    // change the chain or a mover's attributes between two rows.
    pkAcquireMutex(&v->mutex);
    for (narEngineAdr* m = v->movers; m != nullptr; m = m->next) {
      // An exact comparison with the upper-cased argument: "nas1" finds a mover stored as "NAS1",
      // but a name stored in lower case would not match.
      if (Given(name) && wanted != m->attr.name) continue;
      ++printed;
      const NaMoverAttr& a = m->attr;
      outPrintf(out,
                "~Data Mover(%s): Type=%d, handle=%08X, port=%d, bus=%d, target=%d, LUN=%d, %d, %d, %d, WWN=%s, "
                "serial=%s, copyThreads=%d, HLAddress=%s, LLAddress=%d, user=%s, dataFormat=%d, online=%s~~",
                a.name, static_cast<int>(a.type), m->handle, static_cast<int>(m->port), static_cast<int>(m->bus),
                static_cast<int>(m->target), static_cast<int>(m->lun[0]), static_cast<int>(m->lun[1]),
                static_cast<int>(m->lun[2]), static_cast<int>(m->lun[3]), a.wwn, a.serial,
                static_cast<int>(a.copyThreads), a.hlAddress, static_cast<int>(a.llAddress), a.userId,
                static_cast<int>(a.dataFormat), YesNo(a.online));
      // Starts as zeros, so a mover without a capabilities record still prints its line, with
      // 0x00000000 in all eleven places. The copy takes sizeof w, 44 bytes, so words must hold at
      // least eleven 32-bit values in the order of the labels below.
      uint32_t w[11] = {};
      if (m->capabilities != nullptr) std::memcpy(w, m->capabilities->words, sizeof w);
      outPrintf(out,
                "Capabilities:max target count=0x%08X, max segment count=0x%08X, max descriptor list "
                "length=0x%08X, max segment length=0x%08X, max inline data length=0x%08X, max held data "
                "length=0x%08X, max concurrent copies=0x%08X, data segment granularity=0x%08X, inline data "
                "granularity=0x%08X, held data granularity=0x%08X, implemented descriptor list length=0x%08X~~",
                w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]);
    }
    pkReleaseMutex(&v->mutex);
  }
  // Reached with a count of 0 when the list is empty, when the name matched nothing, and when the
  // component has no variables yet.
  if (printed == 0) outPrintf(out, "~No data mover have been defined.~~");
  return 0;
}

// Lists the paths that pass both filters. Either may be left out: with a source alone, that
// source's paths to all destinations are shown.
int naShowPath(OutputStream* out, const char* sourceName, const char* destination) {
  naVars* v = NaGetVars();
  const std::string source = Upper(sourceName), dest = Upper(destination);
  int printed = 0;
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    for (narTargetInfo* p = v->paths; p != nullptr; p = p->next) {
      const NaPathAttr& a = p->attr;
      if (Given(sourceName) && source != a.sourceName) continue;
      if (Given(destination) && dest != a.destName) continue;
      ++printed;
      outPrintf(out,
                "~Source=%s,  Source type=%d, Destination=%s, Destination type=%d, Handle=%08X, Block Length=%d, "
                "Library=%s, device=%s, initiator Id=%d, directory=%s, online=%s, inUse=%s~",
                a.sourceName, static_cast<int>(a.sourceType), a.destName, static_cast<int>(a.destType), p->handle,
                static_cast<int>(p->blockLength), a.libraryOrNode, a.device, static_cast<int>(a.initiatorId),
                a.directory, YesNo(a.online), YesNo(p->inUse));
      // A path may have no scope record. It is then treated as format 0 and ends in the "Unknown
      // scope format" line, so s is not dereferenced.
      const narScopeIdentifier* s = p->scope;
      const int format = s != nullptr ? s->format : 0;
      if (format == 1) {
        // Two 32-bit words at eight hex digits each, plus the terminator, make 17 characters.
        // Words 0x50000000 and 0x1A print as 500000000000001A; the zero padding keeps the digits
        // of the second word in place.
        char target[17], initiator[17];
        std::snprintf(target, sizeof target, "%08X%08X", s->targetWwn[0], s->targetWwn[1]);
        std::snprintf(initiator, sizeof initiator, "%08X%08X", s->initiator[0], s->initiator[1]);
        outPrintf(out, "WWN LUN Init Format: Type=%d WWN=%s, LUN=%d, %d, %d, %d, PortId=%d, Initiator=%s~~",
                  static_cast<int>(s->scopeClass), target, static_cast<int>(s->lun[0]), static_cast<int>(s->lun[1]),
                  static_cast<int>(s->lun[2]), static_cast<int>(s->lun[3]), static_cast<int>(s->portId), initiator);
      } else if (format == 2) {
        char target[17];
        std::snprintf(target, sizeof target, "%08X%08X", s->targetWwn[0], s->targetWwn[1]);
        outPrintf(out, "Dev Id Format: Type=%d WWN=%s, PortId=%d, codeSet=%X,  Assoc/Id Type=%X, length=%d identifier=%s~~",
                  static_cast<int>(s->scopeClass), target, static_cast<int>(s->portId),
                  static_cast<unsigned>(s->codeSet), static_cast<unsigned>(s->association),
                  static_cast<int>(s->identifierLength), s->identifier);
      } else if (format == 4) {
        outPrintf(out, "UNC Format: Type=%d, UNC Name=%s, length=%d~~", static_cast<int>(s->scopeClass), s->unc,
                  static_cast<int>(s->uncLength));
      } else {
        // Formats other than 1, 2 and 4 end here. The path's own line is already printed, so this
        // one just closes its entry.
        outPrintf(out, "Unknown scope format~~");
      }
    }
    pkReleaseMutex(&v->mutex);
  }
  if (printed == 0) outPrintf(out, "~No paths have been defined.~~");
  return 0;
}

// Asks a library manager, through naAskManagerForPath, whether it knows a path. Unlike the lists,
// all three names are required; they are tested in order, and the first one missing ends the
// command with its own message.
int naShowPathQ(OutputStream* out, const char* sourceName, const char* drive, const char* libraryManager) {
  if (!Given(sourceName)) {
    outPrintf(out, "Source name needed~");
    return 0;
  }
  if (!Given(drive)) {
    outPrintf(out, " Destination name needed~");
    return 0;
  }
  if (!Given(libraryManager)) {
    outPrintf(out, "Library Server name needed~");
    return 0;
  }
  const std::string source = Upper(sourceName), dest = Upper(drive), server = Upper(libraryManager);
  int found = 0;
  const int rc = naAskManagerForPath(server.c_str(), source.c_str(), dest.c_str(), &found);
  // Tested before the general failure so that a missing session gets its own text.
  // naAskManagerForPath also gives this code when no library client has been registered.
  if (rc == NA_MANAGER_NO_SESSION) {
    outPrintf(out, "~Failure opening library manager session for %s~", dest.c_str());
    return 0;
  }
  if (rc != 0) {
    // The session opened but the question got no answer: no verdict.
    outPrintf(out, "~Path query to %s failed, rc=%d~~", server.c_str(), rc);
    return 0;
  }
  // The flag has meaning here because rc was 0; on a failure it would still be 0 and read as a
  // false "not found".
  if (found == 0) outPrintf(out, "~Path not found.~~");
  else outPrintf(out, "~Path found for %s %s. on %s~~", dest.c_str(), source.c_str(), server.c_str());
  return 0;
}

// Lists the disks, or those whose name matches. The same disk name may appear under several nodes,
// as the filter looks at the disk name alone.
int naShowDisk(OutputStream* out, const char* diskName) {
  naVars* v = NaGetVars();
  int printed = 0;
  if (v != nullptr) {
    pkAcquireMutex(&v->mutex);
    for (naDiskDesc* d = v->disks; d != nullptr; d = d->next) {
      // Disk names keep their case: the name given matches in any case.
      if (Given(diskName) && strcasecmp(diskName, d->attr.diskName) != 0) continue;
      ++printed;
      outPrintf(out, "~Data Disk(%s %s): handle=%08X, Block Length=%d, WWN=%s, serial=%s, online=%s~~",
                d->attr.nodeName, d->attr.diskName, d->handle, static_cast<int>(d->blockLength), d->attr.wwn,
                d->attr.serial, YesNo(d->attr.online));
    }
    // Showing disks is more than a read: it also signals discoveryWake, while the mutex is still
    // held, whether or not a disk was printed.
    pkSignalCondition(&v->discoveryWake);
    pkReleaseMutex(&v->mutex);
  }
  if (printed == 0) outPrintf(out, "~No disks have been defined.~~");
  return 0;
}

// Runs a discovery, prints a block of lines for each device found and gives the list back. The
// list belongs to this function once GetSANList has filled it.
int naShowSan(OutputStream* out) {
  naVars* v = NaGetVars();
  naSanInfo* list = nullptr;
  // The discovery is serialised by its own mutex (another one running gives
  // message 1745).
  int rc = v != nullptr ? GetSANList(&list) : 0;
  // The list is released on failure too, since a discovery that failed midway may have left
  // entries in it.
  if (rc != 0) {
    outPrintf(out, "~Error %d trying to determine SAN configuration~", rc);
    naReleaseSanDesc(&list);
    return 0;
  }
  // Also the outcome when the component has no variables: the discovery is skipped, rc stays 0 and
  // the list stays null.
  if (list == nullptr) {
    outPrintf(out, "~No SAN devices found~");
    return 0;
  }
  for (naSanInfo* d = list; d != nullptr; d = d->next) {
    char type[OUT_MAX_MESSAGE + 1];
    // The known names are padded to 13 characters. With the blank in the row's format that makes
    // 14, the width of "Device Type" and its blanks in the heading, so the vendor starts under its
    // title.
    switch (d->deviceType) {
      case 0: std::snprintf(type, sizeof type, "%s", "DISK         "); break;
      case 1: std::snprintf(type, sizeof type, "%s", "TAPE         "); break;
      case 8: std::snprintf(type, sizeof type, "%s", "LIBRARY      "); break;
      case 12: std::snprintf(type, sizeof type, "%s", "GATEWAY      "); break;
      // The mask keeps one byte, so a negative type in a signed field does not print as eight
      // digits: -1 gives "Unknown (0xFF)" and 5 gives "Unknown (0x05)".
      default: std::snprintf(type, sizeof type, "Unknown (0x%02X)", static_cast<unsigned>(d->deviceType) & 0xFFu);
    }
    outPrintf(out, "~Device Type   Vendor      Product          Serial       DataMover  San Attached~");
    outPrintf(out, "%s %-8s    %-16s %-12s   %s        %s~", type, d->vendor, d->product, d->serial,
              d->isDataMover != 0 ? "Yes" : "No", d->fromMapping != 0 ? "Yes" : "No");
    outPrintf(out, "  FC ID        Node WWN             Port WWN            Lun~");
    outPrintf(out, "  %08X     %s     %s     %d~", static_cast<unsigned>(d->fcId), d->nodeWwn, d->portWwn,
              static_cast<int>(d->lun));
    outPrintf(out, "  SCSI Port   SCSI Bus   SCSI Target   SCSI Lun~");
    outPrintf(out, "    %u           %u          %u            %u~", static_cast<unsigned>(d->scsiPort),
              static_cast<unsigned>(d->scsiBus), static_cast<unsigned>(d->scsiTarget), static_cast<unsigned>(d->lun));
  }
  // Must follow the loop, which reads the entries in place.
  naReleaseSanDesc(&list);
  return 0;
}
