// The verbs of the configuration sessions byte by byte: the layouts of
// what the builders write, the versions high word first, and the readers'
// refusal (protocol error, 5) of every field that leaves the verb or does
// not fit its receiving field.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "server/cc_int.h"
#include "contract/verb.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The high byte comes first, so 0x01 0x2C reads as 300. The index is not checked, so the size of
// the verb has to be established before its fields are read.
uint32_t Two(const Bytes& b, size_t at) { return (b[at] << 8) | b[at + 1]; }
uint32_t Four(const Bytes& b, size_t at) { return (Two(b, at) << 16) | Two(b, at + 2); }
void PutTwo(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

// A builder's -1 becomes an empty vector, which the size checks then catch. Other results are
// copied out, so the one buffer v can serve the next builder call while earlier verbs stay intact.
Bytes Sized(int length, const unsigned char* v) { return length < 0 ? Bytes() : Bytes(v, v + length); }

TEST(CcRefreshVerbs, BuildersWriteTheLayoutsByteByByte) {
  unsigned char v[600];
  const std::string name30(30, 'P');
  // A version whose low word is all ones and high word 0 travels high word
  // first and compares below high word 1.
  const HiLo64 version{0xFFFFFFFFu, 0};
  Bytes p = Sized(cc::BuildProfileObject(v, sizeof v, name30.c_str(), "desc", 1, version, 1), v);
  // A fixed part of 30 bytes, then the 30 characters of the name and the 4 of "desc", with no
  // terminating null in between or after.
  ASSERT_EQ(p.size(), 30u + 30 + 4);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[2], 8);
  EXPECT_EQ(Four(p, 4), VERB_ProfileObject);
  EXPECT_EQ(Four(p, 8), p.size());
  // Texts are described by pairs of offset and length, and offsets count from the end of the fixed
  // part: the name is (0, 30), so it starts at byte 30, and the description is (30, 4), so it
  // starts at byte 60.
  EXPECT_EQ(Two(p, 12), 0u);
  EXPECT_EQ(Two(p, 14), 30u);
  EXPECT_EQ(Two(p, 16), 30u);
  EXPECT_EQ(Two(p, 18), 4u);
  EXPECT_EQ(p[20], 1);
  EXPECT_EQ(Four(p, 21), 0u);
  EXPECT_EQ(Four(p, 25), 0xFFFFFFFFu);
  EXPECT_EQ(p[29], 1);
  EXPECT_EQ(std::string(p.begin() + 30, p.begin() + 60), name30);
  // A comparison that began with the low words would put 0xFFFFFFFF above 0 and reverse this
  // order.
  EXPECT_LT(cc::Cmp64(version, HiLo64{0, 1}), 0);

  cc::ProfileObjectFields f{};
  // The reader gets no size argument, only the verb, so its bounds have to come from the length
  // field at byte 8.
  ASSERT_EQ(cc::ReadProfileObject(p.data(), &f), 0);
  EXPECT_EQ(std::string(f.profile), name30);
  EXPECT_STREQ(f.description, "desc");
  EXPECT_EQ(f.locked, 1);
  EXPECT_EQ(cc::Cmp64(f.version, version), 0);

  // No description: the pair is (0, 0).
  Bytes bare = Sized(cc::BuildProfileObject(v, sizeof v, "P1", nullptr, 0, HiLo64{3, 2}, 0), v);
  ASSERT_EQ(bare.size(), 32u);
  // Neither two-byte value can be negative and their sum cannot wrap, so a sum of 0 proves both
  // are 0.
  EXPECT_EQ(Two(bare, 16) + Two(bare, 18), 0u);
  EXPECT_EQ(Four(bare, 21), 2u);
  EXPECT_EQ(Four(bare, 25), 3u);

  Bytes end = Sized(cc::BuildEndProfileObject(v, sizeof v, name30.c_str()), v);
  // 16 fixed bytes and the 30 of the name.
  EXPECT_EQ(end.size(), 46u);
  EXPECT_EQ(Two(end, 14), 30u);

  // A match-all association: the one byte 0x18 right after the profile.
  const char all[2] = {static_cast<char>(0x18), '\0'};
  Bytes a = Sized(cc::BuildAssoc(v, sizeof v, VERB_EndAssocObject, "PR", all, 6), v);
  // 22 fixed bytes, "PR" and the single match-all byte. The object's pair is (2, 1), which puts
  // that byte at 22 + 2 = 24.
  ASSERT_EQ(a.size(), 22u + 3);
  EXPECT_EQ(Four(a, 4), VERB_EndAssocObject);
  EXPECT_EQ(Two(a, 16), 2u);
  EXPECT_EQ(Two(a, 18), 1u);
  EXPECT_EQ(Two(a, 20), 6u);
  EXPECT_EQ(a[24], 0x18);

  Bytes c = Sized(cc::BuildConfirm(v, sizeof v, "PR", 1, HiLo64{5, 4}, 1), v);
  // 27 fixed bytes and the 2 of the name. The version starts at byte 17, an odd offset, so fields
  // are packed without alignment.
  ASSERT_EQ(c.size(), 29u);
  EXPECT_EQ(c[16], 1);
  EXPECT_EQ(Four(c, 17), 4u);
  EXPECT_EQ(Four(c, 21), 5u);
  EXPECT_EQ(Two(c, 25), 1u);
  cc::ConfirmFields cf{};
  ASSERT_EQ(cc::ReadConfirm(c.data(), &cf), 0);
  EXPECT_STREQ(cf.profile, "PR");
  EXPECT_EQ(cf.result, 1);

  Bytes code = Sized(cc::BuildCode(v, sizeof v, VERB_EndRefConfigResp, 6), v);
  ASSERT_EQ(code.size(), 14u);
  int value = 0;
  ASSERT_EQ(cc::ReadCode(code.data(), &value), 0);
  EXPECT_EQ(value, 6);
  // A name longer than the sender's buffer is not cut: nothing is built.
  EXPECT_EQ(cc::BuildProfileObject(v, 40, name30.c_str(), "d", 0, version, 0), -1);
}

TEST(CcRefreshVerbs, ReadersRefuseFieldsThatDoNotFit) {
  unsigned char v[600];
  const std::string name31(31, 'P'), desc256(256, 'd'), object65(65, 'O');
  // A case without a patch is refused as built; the others start from a well-formed verb and have
  // one field altered.
  struct Case {
    const char* what;
    Bytes verb;
    std::function<void(Bytes&)> patch;
  };
  // 33 bytes long, with the description at offset 2. A patched length of 40 would end at 30 + 2 +
  // 40 = 72.
  Bytes profile = Sized(cc::BuildProfileObject(v, sizeof v, "P1", "d", 0, HiLo64{1, 0}, 0), v);
  // 27 bytes long: an object length of 9 would end at 22 + 2 + 9 = 33.
  Bytes assoc = Sized(cc::BuildAssoc(v, sizeof v, VERB_AssocObject, "P1", "OBJ", 0), v);
  // 29 bytes long: a name length of 3 would end at 27 + 3 = 30, just one byte too far.
  Bytes confirm = Sized(cc::BuildConfirm(v, sizeof v, "P1", 0, HiLo64{1, 0}, 0), v);
  Bytes code = Sized(cc::BuildCode(v, sizeof v, VERB_EndRefConfig, 0), v);
  // The builders are bounded here by the 600-byte buffer, not by the receiving fields, so they can
  // produce the overlong and empty names. The two shortened verbs also get their length byte
  // lowered to match, so that the stated length itself is too small for the fixed part.
  const std::vector<Case> cases = {
      {"profile name of 31", Sized(cc::BuildProfileObject(v, sizeof v, name31.c_str(), nullptr, 0, {}, 0), v), {}},
      {"description of 256", Sized(cc::BuildProfileObject(v, sizeof v, "P1", desc256.c_str(), 0, {}, 0), v), {}},
      {"empty profile name", Sized(cc::BuildProfileObject(v, sizeof v, "", nullptr, 0, {}, 0), v), {}},
      {"text past the verb", profile, [](Bytes& b) { PutTwo(b, 18, 40); }},
      {"offset past the verb", profile, [](Bytes& b) { PutTwo(b, 16, 500); }},
      {"verb shorter than its fixed part", Bytes(profile.begin(), profile.begin() + 20),
       [](Bytes& b) { b[11] = 20; }},
      {"object name of 65", Sized(cc::BuildAssoc(v, sizeof v, VERB_AssocObject, "P1", object65.c_str(), 0), v), {}},
      {"association without object", Sized(cc::BuildAssoc(v, sizeof v, VERB_AssocObject, "P1", "", 0), v), {}},
      {"object past the verb", assoc, [](Bytes& b) { PutTwo(b, 18, 9); }},
      {"confirmed name past the verb", confirm, [](Bytes& b) { PutTwo(b, 14, 3); }},
      {"end verb one byte short", Bytes(code.begin(), code.begin() + 13), [](Bytes& b) { b[11] = 13; }},
  };
  // Taken by value because the patch writes into the verb and the list is const.
  for (Case c : cases) {
    // Stops before the kind is read from bytes 4 to 7, which an empty vector does not have.
    ASSERT_FALSE(c.verb.empty()) << c.what;
    if (c.patch) c.patch(c.verb);
    const uint32_t kind = (c.verb[4] << 24) | (c.verb[5] << 16) | (c.verb[6] << 8) | c.verb[7];
    int rc = -1;
    if (kind == VERB_ProfileObject) {
      cc::ProfileObjectFields f{};
      rc = cc::ReadProfileObject(c.verb.data(), &f);
    } else if (kind == VERB_AssocObject) {
      cc::AssocObjectFields f{};
      rc = cc::ReadAssoc(c.verb.data(), &f);
    } else if (kind == VERB_RefConfigConfirm) {
      cc::ConfirmFields f{};
      rc = cc::ReadConfirm(c.verb.data(), &f);
    } else {
      int value = 0;
      rc = cc::ReadCode(c.verb.data(), &value);
    }
    EXPECT_EQ(rc, cc::ABORT_PROTOCOL) << c.what;
  }
}

// 0 stays 0 and 7 becomes 3, while the other codes sampled, 2, 5 and 19, share the result 2.
TEST(CcRefreshVerbs, ComponentCodesMapToAbortCodes) {
  const int cases[][2] = {{0, 0}, {7, 3}, {2, 2}, {5, 2}, {19, 2}};
  for (const auto& c : cases) EXPECT_EQ(cc::SelectResultCode(c[0]), c[1]) << c[0];
}

}  // namespace
