// QUERY LIBRARY and QUERY LIBVOLUME from the catalogue rows, QUERY DRIVE
// from the drive descriptors (collected under the media-management mutex and
// written after it is released). See library/README.md ("Queries").
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/wildcard.h"
#include "library/mm_int.h"
#include "table/tb.h"

namespace {

// Answers four queries by filtering names against wildcard patterns and printing one output table
// line per match. Three of them walk a catalogue table through Scan and open the output table at
// the first matching row, so a query that matches nothing prints no headings and returns
// MMS_RC_NO_MATCH. MmsQueryDrive reads the in-memory descriptors instead, copying them into
// DriveLine records under the mutex and printing afterwards. MmsQueryDriveDb joins both sources,
// taking the mutex briefly for each matching row. Format 1 selects the short layout and other
// values the detailed one.
constexpr const char* kLibraries = "MMS.Libraries";
constexpr const char* kInventory = "MMS.Lib.Inventory";
constexpr const char* kDrives = "MMS.Drives";

bool Present(const ColumnVector& c) { return c.type != TB_COL_NULL; }
// The column's value field holds the length of a string, so the text is copied by length and needs
// no terminator. Null and non-string columns come back empty, which lets callers print them as
// blank cells without a test.
std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}
// A null pattern means the operand was not given and matches each name.
bool Matches(const std::string& name, const char* pattern) {
  return pattern == nullptr ||
         Match(name.data(), static_cast<int>(name.size()), pattern, static_cast<int>(std::strlen(pattern))) != 0;
}
void Str(OutputStream* out, int column, const std::string& text) {
  outTabString(out, column, text.c_str(), static_cast<int>(text.size()));
}
using mm::MessageText;
// Maps 1 and 0 to their own messages and other numbers, such as 2 or -1, to a third. Callers
// handle null columns themselves, because the default differs by column.
int YesNoText(int value) { return value == 1 ? 23401 : value == 0 ? 23402 : 23400; }

// Scans a table under the shared universe lock, handing each row to `each`.
template <typename Each>
int Scan(tmTxnDesc* t, const char* table, Each each) {
  // The callback returns 0 for each row, so `each` cannot report a failure; a nonzero result comes
  // from ScanTable itself. A plain return inside `each` just skips to the next row.
  return mm::ScanTable(t, table, [&](const ColumnVector* row) {
    each(row);
    return 0;
  });
}

// Prints one library row, preceded by the headings when `first` is nonzero. The same three flags
// gate headings and values, so a column added to one part must be added to the other under the
// same condition, and to the count.
void ShowLibLine(OutputStream* out, int format, int first, const ColumnVector* row) {
  const bool detailed = format != 1;
  const bool categories = MmsShowCategoriesOnLibQuery() != 0;
  const bool media = MmsShowMediaTypeOnLibQuery() != 0;
  if (first != 0) {
    // The count must equal the outTabColumn calls below. The short layout with both options off
    // gives 10 - 2 - 1 = 7; the detailed one with both on gives 10 + 6 = 16.
    int columns = 10 - (categories ? 0 : 2) - (media ? 0 : 1) + (detailed ? 6 : 0);
    outBeginTable(out, columns);
    outTabColumn(out, 12, 0, 28482);
    outTabColumn(out, 10, 0, 28483);
    outTabColumn(out, 3, 0, 28496);
    if (categories) {
      outTabColumn(out, 8, 0, 28492);
      outTabColumn(out, 8, 0, 28491);
    }
    outTabColumn(out, 14, 0, 28493);
    if (media) outTabColumn(out, 10, 0, 28497);
    outTabColumn(out, 6, 0, 28753);
    outTabColumn(out, 7, 0, 28760);
    outTabColumn(out, 18, 0, 28761);
    if (detailed) {
      outTabColumn(out, 23, 0, 28758);
      outTabColumn(out, 14, 0, 23738);
      outTabColumn(out, 14, 0, 23739);
      outTabColumn(out, 14, 0, 28762);
      outTabColumn(out, 12, 0, 23187);
      outTabColumn(out, 18, 2, 23188);
    }
  }
  int type = tbIntColumn(row[1], 0);
  // Folded before the type name is looked up, so both legacy codes print alike.
  if (type == MMS_LIBTYPE_LEGACY_LINE) type = MMS_LIBTYPE_LEGACY;
  // Cells are numbered as they are written. An absent value must still write a blank cell, or the
  // later values would move under the wrong headings.
  int c = 1;
  Str(out, c++, Text(row[0]));
  outTabText(out, c++, ReturnLibTypeValue(type));
  auto number = [&](int column) {
    if (Present(row[column])) outTabInt(out, c++, tbIntColumn(row[column], 0));
    else Str(out, c++, "");
  };
  // The cast brings back values above 32767 that were read as negative: -25536 prints as 40000.
  auto unsigned16 = [&](int column) {
    if (Present(row[column])) outTabUint(out, c++, static_cast<uint16_t>(tbIntColumn(row[column], 0)));
    else Str(out, c++, "");
  };
  number(9);
  if (categories) {
    unsigned16(4);
    unsigned16(20);
  }
  Str(out, c++, Text(row[8]));
  if (media) Str(out, c++, Text(row[10]));
  // A null here reads as 0 does.
  outTabText(out, c++, Present(row[11]) ? YesNoText(tbIntColumn(row[11], 0)) : 23402);
  // These two cells apply to external libraries alone. Their null defaults are opposite: a missing
  // row[14] reads as 0 does, a missing row[15] as 1 does.
  if (type == MMS_LIBTYPE_EXTERNAL) {
    outTabText(out, c++, Present(row[14]) ? YesNoText(tbIntColumn(row[14], 0)) : 23402);
    outTabText(out, c++, Present(row[15]) ? YesNoText(tbIntColumn(row[15], 0)) : 23401);
  } else {
    Str(out, c++, "");
    Str(out, c++, "");
  }
  if (!detailed) return;
  Str(out, c++, Text(row[12]));
  Str(out, c++, Text(row[16]));
  Str(out, c++, Text(row[17]));
  if (Present(row[18])) {
    int v = tbIntColumn(row[18], 0);
    // This column has a third valid value, 2, so YesNoText does not fit it.
    outTabText(out, c++, v == 0 ? 23402 : v == 1 ? 23401 : v == 2 ? 28733 : 23400);
  } else {
    Str(out, c++, "");
  }
  Str(out, c++, Text(row[6]));
  // The bytes are decoded only when the length is exactly that of a packed date; otherwise the
  // cell stays blank. The year is held as an offset from 1900, so 124 prints as 2024.
  if (row[5].type == TB_COL_STRING && row[5].value == PACKED_DATE_LENGTH) {
    PackedDate d = DateFromBytes(static_cast<const unsigned char*>(row[5].pointer));
    outTabDateTime(out, c++, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
  } else {
    Str(out, c++, "");
  }
}

}  // namespace

int MmsQueryLib(tmTxnDesc* t, OutputStream* out, int format, const char* pattern) {
  int shown = 0;
  int rc = Scan(t, kLibraries, [&](const ColumnVector* row) {
    if (!Matches(Text(row[0]), pattern)) return;
    // `shown` is still 0 at the first match, which is what asks for the headings. It counts
    // matching rows, not scanned ones.
    ShowLibLine(out, format, shown == 0 ? 1 : 0, row);
    ++shown;
  });
  if (rc != 0) return rc;
  if (shown == 0) return MMS_RC_NO_MATCH;
  outEndTable(out);
  return 0;
}

// ---------------------------------------------------------------------------
// QUERY LIBVOLUME
// ---------------------------------------------------------------------------

namespace {

// Picks the message from the status and a 16-bit word at offset 8 of the data column. For words
// 102 and 103 only status 0 is told apart from the rest; otherwise 0, 1 and other values each have
// a message. Data shorter than 12 bytes leaves the word at 0 and so takes the general messages.
int StatusText(int status, const ColumnVector& data) {
  int media = 0;
  if (data.type == TB_COL_STRING && data.value >= 12 && data.pointer != nullptr) {
    const auto* b = static_cast<const unsigned char*>(data.pointer);
    uint16_t word = 0;
    // Copied with memcpy because the column bytes need not be aligned for a uint16_t. The word is
    // in the machine's own byte order.
    std::memcpy(&word, b + 8, 2);
    media = word;
  }
  if (media == 102) return status == 0 ? 28706 : 28707;
  if (media == 103) return status == 0 ? 28708 : 28709;
  return status == 0 ? 28394 : status == 1 ? 28395 : 28752;
}
// Returns 0 for use 0, which the caller prints as a blank cell and not as a message number. Uses 2
// and 8 share a message, and unlisted values such as 1 or 3 fall to the last one.
int UseText(int use) {
  if (use == 0) return 0;
  if (use == 2 || use == 8) return 28722;
  if (use == 4) return 28397;
  if (use == 5) return 28398;
  if (use == 10) return 28319;
  return 28396;
}

}  // namespace

// Decodes an inventory row into printable values without filtering or printing. The home,
// cleaningsLeft and owner values mean something only when their matching Shown flag is set; home
// and cleaningsLeft are not written otherwise.
int mm::LibVolumeFields(const ColumnVector* row, LibVolumeValues* v) {
  v->library = Text(row[0]);
  v->volume = Text(row[1]);
  int status = tbIntColumn(row[2], 0);
  v->statusText = StatusText(status, row[4]);
  v->owner.clear();
  v->ownerShown = false;
  // An owner is given only for status 1 in a shared library. The name is cut to 30 characters for
  // the lookup alone; v->library keeps its full text.
  if (status == 1 && MmsTestLibraryShared(v->library.substr(0, 30).c_str()) != 0) {
    v->ownerShown = true;
    if (Present(row[8])) {
      v->owner = Text(row[8]).substr(0, 64);
    } else {
      // With no owner recorded, the volume counts as this server's own. The buffer holds 64
      // characters and a terminator, the same limit applied to a recorded owner.
      char own[65] = "";
      admup::admGetServerName(own);
      v->owner = own;
    }
  }
  v->useText = UseText(tbIntColumn(row[3], 0));
  // The home value is the first two bytes of the data column, so two bytes are enough here
  // although StatusText needs twelve.
  v->homeShown = row[4].type == TB_COL_STRING && row[4].value >= 2 && row[4].pointer != nullptr;
  if (v->homeShown) {
    uint16_t home = 0;
    std::memcpy(&home, row[4].pointer, 2);
    v->home = home;
  }
  v->cleaningsShown = row[7].type == TB_COL_STRING && row[7].value >= 8 && row[7].pointer != nullptr;
  if (v->cleaningsShown) {
    int32_t left = 0;
    // The count is the second 32-bit word of the column, bytes 4 to 7, hence the minimum length of
    // 8.
    std::memcpy(&left, static_cast<const unsigned char*>(row[7].pointer) + 4, 4);
    v->cleaningsLeft = left;
  }
  v->cleaner = status == 2;
  return 0;
}

int MmsQueryLibVolume(tmTxnDesc* t, OutputStream* out, int format, const char* libraryPattern,
                      const char* volumePattern) {
  int shown = 0;
  const bool detailed = format != 1;
  // The volumes of a FILE library are recorded by the full paths of their
  // files: a pattern given for one is resolved the same way.
  char resolved[MMS_VOLNAME_SIZE] = "";
  // Resolving needs both operands. When it returns null the pattern is used as typed. `resolved`
  // is declared outside the block because volumePattern may point into it for the whole scan.
  if (libraryPattern != nullptr && volumePattern != nullptr &&
      MmsResolveFileName(t, libraryPattern, volumePattern, resolved) != nullptr)
    volumePattern = resolved;
  int rc = Scan(t, kInventory, [&](const ColumnVector* row) {
    mm::LibVolumeValues v;
    // The row is decoded before the filter because the names to match come from it.
    mm::LibVolumeFields(row, &v);
    if (!Matches(v.library, libraryPattern) || !Matches(v.volume, volumePattern)) return;
    if (shown++ == 0) {
      outBeginTable(out, detailed ? 7 : 6);
      outTabColumn(out, 12, 0, 28482);
      outTabColumn(out, 11, 0, 28488);
      outTabColumn(out, 10, 0, 28489);
      outTabColumn(out, 10, 0, 25184);
      outTabColumn(out, 9, 0, 28490);
      outTabColumn(out, 12, 0, 28498);
      if (detailed) outTabColumn(out, 18, 0, 28499);
    }
    int c = 1;
    Str(out, c++, v.library);
    Str(out, c++, v.volume);
    outTabText(out, c++, v.statusText);
    Str(out, c++, v.owner);
    if (v.useText != 0) outTabText(out, c++, v.useText);
    else Str(out, c++, "");
    if (v.homeShown) outTabUint(out, c++, v.home);
    else Str(out, c++, "");
    if (detailed) {
      // Cleanings are printed for status 2 volumes only, even if another row has a long enough
      // column.
      if (v.cleaner && v.cleaningsShown) outTabInt(out, c++, v.cleaningsLeft);
      else Str(out, c++, "");
    }
  });
  if (rc != 0) return rc;
  if (shown == 0) return MMS_RC_NO_MATCH;
  outEndTable(out);
  return 0;
}

// ---------------------------------------------------------------------------
// QUERY DRIVE
// ---------------------------------------------------------------------------

namespace {

// A copy of what one drive line needs, so no descriptor is touched once the mutex is released. An
// empty dateTime means the online message stands alone.
struct DriveLine {
  std::string library, drive, devType, onlineText, dateTime, element, state, allocated, cleanFreq;
  int onlineMsg = 0;
  bool elementIsAcs = false;
};

// The columns of QUERY DRIVE: 4, or 10 detailed (12 with the world-wide
// name and serial number of the rows).
void DriveHeadings(OutputStream* out, bool detailed, bool acs, bool identities) {
  outBeginTable(out, !detailed ? 4 : identities ? 12 : 10);
  outTabColumn(out, 12, 0, 28482);
  outTabColumn(out, 12, 0, 28484);
  outTabColumn(out, 11, 0, 28470);
  outTabColumn(out, 19, 0, 29309);
  if (!detailed) return;
  // One heading serves the whole column, so the caller chooses it from the first line printed.
  outTabColumn(out, 5, 0, acs ? 28495 : 28487);
  outTabColumn(out, 16, 0, 28601);
  outTabColumn(out, 12, 0, 25185);
  outTabColumn(out, 12, 0, 23187);
  outTabColumn(out, 18, 0, 23188);
  outTabColumn(out, 5, 0, 29313);
  if (!identities) return;
  outTabColumn(out, 16, 0, 23738);
  outTabColumn(out, 16, 0, 23739);
}

// 0xFFFF marks a device type that is not known and is answered before the PVR lookup.
std::string DevTypeName(const MmsDriveDesc* d) {
  if (d->devType == 0xFFFF) return "UNKNOWN";
  return PvrDevTypeString(d->devType);
}

}  // namespace

int MmsQueryDrive(tmTxnDesc*, OutputStream* out, int format, const char* libraryPattern, const char* drivePattern) {
  const bool detailed = format != 1;
  std::vector<DriveLine> lines;
  MmsGlobals* g = MmsGetGlobals();
  if (g == nullptr) return MMS_RC_NO_MATCH;
  // Held across the whole walk, since both the library and the drive lists are followed through
  // their next pointers. Leaving the loops early would need an unlock.
  MmsLockMutex();
  for (MmsLibDesc* lib = g->libHead; lib != nullptr; lib = lib->next) {
    if (!Matches(lib->name, libraryPattern)) continue;
    for (MmsDriveDesc* d = lib->driveHead; d != nullptr; d = d->next) {
      if (!Matches(d->name, drivePattern)) continue;
      DriveLine l;
      l.library = lib->name;
      l.drive = d->name;
      l.devType = DevTypeName(d);
      if (d->online != 0) {
        l.onlineMsg = 23401;
      } else if (d->offlineDate.year == 0) {
        l.onlineMsg = 23402;
      } else {
        l.onlineMsg = d->polled != 0 ? 29306 : 29307;
        char date[DATE_TEXT_SIZE] = "", time[DATE_TEXT_SIZE] = "";
        outFmtDate(out, date, d->offlineDate.year + 1900, d->offlineDate.mon, d->offlineDate.day);
        outFmtTime(out, time, d->offlineDate.hour, d->offlineDate.min, d->offlineDate.sec);
        l.dateTime = std::string(date) + " " + time;
      }
      bool acs = true;
      // The four-part id counts as present only if no part is 0xFFFF.
      for (int i = 0; i < 4; ++i) acs = acs && d->acsDriveId[i] != 0xFFFF;
      // The element address wins over the four-part id. Parts 0, 0, 10 and 1 print as "0,0,10,1";
      // with neither present the cell is blank.
      if (d->element != 0xFFFF) {
        l.element = std::to_string(d->element);
      } else if (acs) {
        l.elementIsAcs = true;
        l.element = std::to_string(d->acsDriveId[0]) + "," + std::to_string(d->acsDriveId[1]) + "," +
                    std::to_string(d->acsDriveId[2]) + "," + std::to_string(d->acsDriveId[3]);
      }
      l.state = MmsGetDriveStateStr(d->state);
      // Only shared libraries show an allocation. A recorded name comes first; without one, this
      // server is named unless the drive is unknown, empty or unavailable.
      if (lib->shared != 0) {
        if (d->allocatedTo[0] != '\0') {
          l.allocated = d->allocatedTo;
        } else if (d->state != MMS_DRIVE_UNKNOWN && d->state != MMS_DRIVE_EMPTY &&
                   d->state != MMS_DRIVE_UNAVAILABLE) {
          char own[65] = "";
          admup::admGetServerName(own);
          l.allocated = own;
        }
      }
      if (lib->libType == MMS_LIBTYPE_MANUAL || lib->libType == MMS_LIBTYPE_SCSI)
        l.cleanFreq = d->cleanFreq == -1 ? "NONE" : d->cleanFreq == 0 ? "ASNEEDED" : std::to_string(d->cleanFreq);
      lines.push_back(std::move(l));
    }
  }
  MmsUnlockMutex();
  if (lines.empty()) return MMS_RC_NO_MATCH;
  DriveHeadings(out, detailed, lines.front().elementIsAcs, false);
  for (const DriveLine& l : lines) {
    Str(out, 1, l.library);
    Str(out, 2, l.drive);
    Str(out, 3, l.devType);
    if (l.dateTime.empty()) outTabText(out, 4, l.onlineMsg);
    else Str(out, 4, MessageText(l.onlineMsg) + " " + l.dateTime);
    if (!detailed) continue;
    Str(out, 5, l.element);
    Str(out, 6, l.state);
    Str(out, 7, l.allocated);
    // Columns 8 and 9 stay blank here; MmsQueryDriveDb fills them from row[7] and row[6].
    Str(out, 8, "");
    Str(out, 9, "");
    Str(out, 10, l.cleanFreq);
  }
  outEndTable(out);
  return 0;
}

// ---------------------------------------------------------------------------
// QUERY DRIVE from the rows
// ---------------------------------------------------------------------------

mm::DriveRowState mm::DescribeDriveRow(const std::string& library, const std::string& drive) {
  DriveRowState s;
  if (MmsGetGlobals() == nullptr) return s;
  MmsLockMutex();
  if (MmsDriveDesc* d = MmsFindDriveDesc(library.c_str(), drive.c_str())) {
    s.found = true;
    s.online = d->online != 0;
    s.state = d->state;
  }
  // Looked up apart from the drive, so a row whose drive has no descriptor can still learn that
  // its library is shared.
  if (MmsLibDesc* l = MmsFindLibDesc(library.c_str(), 0)) s.shared = l->shared != 0;
  MmsUnlockMutex();
  return s;
}

// Returns whether the drive has a holder to show, following the rule of MmsQueryDrive but reading
// the recorded name from the row. `out` is cleared first, so it is empty whenever false is
// returned.
bool mm::DriveRowAllocatedTo(const DriveRowState& s, const ColumnVector& allocated, std::string* out) {
  out->clear();
  if (!s.shared) return false;
  if (Present(allocated)) {
    *out = Text(allocated);
    return true;
  }
  // Falling back to this server's name needs a known descriptor in a state that implies use; a
  // recorded name, handled above, needs neither.
  if (!s.found || s.state == MMS_DRIVE_UNKNOWN || s.state == MMS_DRIVE_EMPTY || s.state == MMS_DRIVE_UNAVAILABLE)
    return false;
  char own[65] = "";
  admup::admGetServerName(own);
  *out = own;
  return true;
}

int MmsQueryDriveDb(tmTxnDesc* t, OutputStream* out, int format, const char* libraryPattern,
                    const char* drivePattern) {
  const bool detailed = format != 1;
  int shown = 0;
  int rc = Scan(t, kDrives, [&](const ColumnVector* row) {
    const std::string library = Text(row[0]), drive = Text(row[1]);
    if (!Matches(library, libraryPattern) || !Matches(drive, drivePattern)) return;
    // Looked up after the filter, so the mutex is taken only for rows that will be printed.
    const mm::DriveRowState known = mm::DescribeDriveRow(library, drive);
    // The first matching row decides the element heading: the alternative one is used if it has no
    // row[5] but has row[9]. The final true adds columns 11 and 12.
    if (shown++ == 0) DriveHeadings(out, detailed, !Present(row[5]) && Present(row[9]), true);
    const int devType = Present(row[3]) ? tbIntColumn(row[3], 0xFFFF) : 0xFFFF;
    Str(out, 1, library);
    Str(out, 2, drive);
    Str(out, 3, devType == 0xFFFF ? std::string("UNKNOWN") : std::string(PvrDevTypeString(devType)));
    // Online needs both sides to agree: the row must hold 1 and a descriptor must exist and be
    // online. A drive known only to the catalogue shows as not online.
    outTabText(out, 4, tbIntColumn(row[8], 1) == 1 && known.found && known.online ? 23401 : 23402);
    if (!detailed) return;
    if (Present(row[5])) Str(out, 5, std::to_string(static_cast<uint16_t>(tbIntColumn(row[5], 0))));
    else Str(out, 5, Text(row[9]));
    Str(out, 6, known.found ? MmsGetDriveStateStr(known.state) : "UNKNOWN");
    std::string allocated;
    // The result can be ignored because an empty string prints as the blank cell wanted when there
    // is no holder.
    mm::DriveRowAllocatedTo(known, row[12], &allocated);
    Str(out, 7, allocated);
    Str(out, 8, Text(row[7]));
    if (row[6].type == TB_COL_STRING && row[6].value == PACKED_DATE_LENGTH) {
      PackedDate d = DateFromBytes(static_cast<const unsigned char*>(row[6].pointer));
      outTabDateTime(out, 9, d.year + 1900, d.mon, d.day, d.hour, d.min, d.sec);
    } else {
      Str(out, 9, "");
    }
    std::string clean;
    // A null frequency stays blank, which keeps it apart from 0, printed as ASNEEDED. The library
    // type is not consulted here, unlike in MmsQueryDrive.
    if (Present(row[10])) {
      const int f = tbIntColumn(row[10], 0);
      clean = f == 0 ? "ASNEEDED" : f == -1 ? "NONE" : std::to_string(f);
    }
    Str(out, 10, clean);
    Str(out, 11, Text(row[17]));
    Str(out, 12, Text(row[18]));
  });
  if (rc != 0) return rc;
  if (shown == 0) return MMS_RC_NO_MATCH;
  outEndTable(out);
  return 0;
}
