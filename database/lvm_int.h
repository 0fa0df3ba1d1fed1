// Internals of the logical volume manager shared by its files
// (database/lvm_tables.cpp, database/lvm_ondisk.cpp,
// database/lvm_volume_list.cpp): little-endian fields, the volume list file
// text, and the calls through which the tables reach the disk servers. See
// database/README.md ("Logical volumes").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/lvm.h"

namespace lvm {

// Little-endian fields of the fixed area.
inline void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Put64(unsigned char* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const unsigned char* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// The disk server calls of the tables; tests put their own in place while
// the disk servers are not there.
struct DiskServerCalls {
  int (*start)(LvmDiskDesc* disk);
  int (*kill)(LvmDiskDesc* disk);
};
extern DiskServerCalls diskServer;

// Frees LVMV with every table, descriptor and latch record and empties
// anchor slot 4 (tests; nothing may hold a latch).
void ReleaseForTest();

// A new copy table entry, zeroed, with its latch created: null after message
// 132, naming the caller's place, when there is no room for it.
LvmCopyEntry* NewCopyEntry(const char* file, int line);

// ---------------------------------------------------------------------------
// The volume list file
// ---------------------------------------------------------------------------

// The longest line of the file.
constexpr size_t kVolumeListLine = 4096;

// Reads the text of a volume list file: the volume names in order (white
// space stripped, a name already listed skipped, at most 500) and, from a
// comment line with "page_shadow_token:", the 13 characters after it into
// `token` (zero-padded and terminated; left alone without such a line).
void ParseVolumeList(const std::string& text, std::vector<std::string>* names, char token[LVM_SHADOW_TOKEN_LENGTH + 1]);
// The text of a rewritten volume list file: the old file's comment lines
// (first blank-delimited token containing "#dsk_comment#") as they stood,
// except that the token line carries `newToken`; a token line after them
// when the old file had none; then one line per name.
std::string FormatVolumeList(const std::string& oldText, const char* newToken, const std::vector<std::string>& names);
// Replaces the file with `text` so that a crash leaves the old or the new
// file whole: a new file beside it (mode 0644), forced to stable storage and
// renamed over it. 0, or -1 with errno set.
int WriteVolumeListFile(const char* path, const std::string& text);
// The two steps of WriteVolumeListFile. The first writes `text` to a new
// file beside `path` and forces it (its name in `temporary`); the second
// renames that file over `path` and forces the directory (a failed rename
// removes the new file). 0, or -1 with errno set.
int WriteVolumeListBeside(const char* path, const std::string& text, std::string* temporary);
int PutVolumeListInPlace(const char* path, const std::string& temporary);
// The two halves of PutVolumeListInPlace: the rename (0, or -1 with errno
// set and the new file removed) and the force of the directory.
int RenameVolumeListInPlace(const char* path, const std::string& temporary);
void ForceVolumeListDirectory(const char* path);
// Waits until the directory force that the start-up left to a thread of its
// own (FinishDefFile with `forceLater`) has ended; at once when none runs.
// A shadowed database batch, which carries the new list's token, the next
// rewrite of the list and the halt wait for it.
void AwaitVolumeListForced();

// A rewrite of the volume list file (LvmWriteDefFile) in its steps, so that
// the start-up can write and force the new file while its checkpoint is
// forced, and put it in place only after the checkpoint. PrepareDefFile
// (LVMV mutex held) reads the old file and builds the new text with a new
// token: LVM_OK, or LVM_WRITE_FAILED when the name holds no volume list.
// WriteDefFileBeside writes and forces the new file (it takes nothing of
// LVMV, so it may run on a thread of its own). FinishDefFile (LVMV mutex
// held) gives the messages of a failed step (`prepared` is the first
// step's result) or renames the new file into place and takes its token:
// LVM_OK or LVM_WRITE_FAILED; with `forceLater` the directory is forced on
// a thread of its own (see AwaitVolumeListForced). DropDefFile removes a
// new file not put in place.
struct DefFileWrite {
  std::string text;
  std::string temporary;
  char token[LVM_SHADOW_TOKEN_LENGTH + 1] = {};
  int readResult = 0;
  int written = -1;
  int error = 0;
  int thread = 0;
};
int PrepareDefFile(DefFileWrite* list);
void WriteDefFileBeside(DefFileWrite* list);
int FinishDefFile(DefFileWrite* list, int prepared, bool forceLater = false);
void DropDefFile(DefFileWrite* list);

// The full checkpoint of the start-up (LvmCheckpoint of LVM_CKPT_ALL), except
// that a copy which holds every page of the tables already, byte for byte
// apart from the pages' checkpoint numbers and stamps, gets only its restart
// page: one forced write instead of two. LVMV mutex held.
int CheckpointAtStart();

// ---------------------------------------------------------------------------
// Diagnostics
// ---------------------------------------------------------------------------

// The page shadow line of SHOW LVM (LVMV mutex held).
void ShowPageShadow(OutputStream* out);

}  // namespace lvm
