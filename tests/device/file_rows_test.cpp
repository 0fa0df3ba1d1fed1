// The rows of the device types that keep volumes as files: which slots each
// fills, so that an empty slot is answered by the layer, never called.
#include <gtest/gtest.h>

#include <string>

#include "device/pvr.h"
#include "device/pvr_int.h"

namespace {

// Renders a row as text, one character for each slot: x when filled, a dot when null. A mismatch
// then shows at a glance which slot changed.
std::string IOSlots(const PvrCallVectorIO* r) {
  // The order of this list, not that of the structure, gives each character its position; moving
  // an entry means changing the expected strings too. The first eleven end at QueryWaste, and the
  // last five run from AccessSide to SetPos.
  const void* slots[] = {reinterpret_cast<const void*>(r->Open),         reinterpret_cast<const void*>(r->Reopen),
                         reinterpret_cast<const void*>(r->GetHomePos),   reinterpret_cast<const void*>(r->GetPos),
                         reinterpret_cast<const void*>(r->Pos),          reinterpret_cast<const void*>(r->Read),
                         reinterpret_cast<const void*>(r->Write),        reinterpret_cast<const void*>(r->Flush),
                         reinterpret_cast<const void*>(r->Dismount),     reinterpret_cast<const void*>(r->SeekAppendPos),
                         reinterpret_cast<const void*>(r->QueryWaste),   reinterpret_cast<const void*>(r->AccessSide),
                         reinterpret_cast<const void*>(r->SkipForward),  reinterpret_cast<const void*>(r->PrepareClose),
                         reinterpret_cast<const void*>(r->ForceEOD),     reinterpret_cast<const void*>(r->SetPos)};
  std::string out;
  for (const void* s : slots) out += s != nullptr ? 'x' : '.';
  return out;
}

// Works as IOSlots does, for the eighteen general slots, with its own order.
std::string GenSlots(const PvrCallVectorGen* r) {
  const void* slots[] = {
      reinterpret_cast<const void*>(r->ResolveVolName), reinterpret_cast<const void*>(r->MatchVolName),
      reinterpret_cast<const void*>(r->ValidateAttribs), reinterpret_cast<const void*>(r->ExtractAttribs),
      reinterpret_cast<const void*>(r->DeleteVolume),    reinterpret_cast<const void*>(r->RejectVolume),
      reinterpret_cast<const void*>(r->GetDriveName),    reinterpret_cast<const void*>(r->GetModel),
      reinterpret_cast<const void*>(r->TestReady),       reinterpret_cast<const void*>(r->EjectVolume),
      reinterpret_cast<const void*>(r->ReadLabel),       reinterpret_cast<const void*>(r->WriteLabel),
      reinterpret_cast<const void*>(r->AutoLoadScratch), reinterpret_cast<const void*>(r->DisplayMessage),
      reinterpret_cast<const void*>(r->GetVolInfo),      reinterpret_cast<const void*>(r->ConvVolAttr),
      reinterpret_cast<const void*>(r->DecodeSense),     reinterpret_cast<const void*>(r->ErrorHandler)};
  std::string out;
  for (const void* s : slots) out += s != nullptr ? 'x' : '.';
  return out;
}

TEST(FileRows, EachTypeFillsItsSlots) {
  struct Case {
    int devType;
    const char* io;
    const char* gen;
  };
  // In the gen strings, position 7 is GetDriveName, empty for all three types. FILE fills GetModel
  // and TestReady at 8 and 9, REMOVABLEFILE adds EjectVolume and ReadLabel at 10 and 11, and
  // SERVER has only ConvVolAttr, at 16, after the common first six.
  const Case cases[] = {
      {DEVTYPE_FILE, "xxxxxxxxxxx.....", "xxxxxx.xx........."},
      {DEVTYPE_REMOVABLEFILE, "xxxxxxxxxxx.....", "xxxxxx.xxxx......."},
      {DEVTYPE_SERVER, "xxxxxxxxxxx.....", "xxxxxx.........x.."},
  };
  for (const Case& c : cases) {
    // Both rows must exist before the helpers read through them; a missing one ends the test,
    // while a differing string lets the remaining types be checked.
    ASSERT_NE(PvrIORow(c.devType), nullptr) << c.devType;
    ASSERT_NE(PvrGenRow(c.devType), nullptr) << c.devType;
    EXPECT_EQ(IOSlots(PvrIORow(c.devType)), c.io) << c.devType;
    EXPECT_EQ(GenSlots(PvrGenRow(c.devType)), c.gen) << c.devType;
  }
}

}  // namespace
