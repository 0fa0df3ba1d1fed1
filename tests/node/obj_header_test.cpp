// The self-describing object headers: golden bytes of the two backup forms
// as a store lays them, the rewriters of a restore (in place, rebuilt,
// converted between the forms) and the refusal of malformed stored headers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/pk.h"
#include "node/node_int.h"

namespace {

using Bytes = std::vector<unsigned char>;
using node::NhText;

// The result points into s and copies nothing, so s must outlive it unchanged; a temporary string
// passed here would leave a dangling pointer.
NhText T(const std::string& s) { return {s.data(), static_cast<uint32_t>(s.size())}; }

// Field values that outlive the builders' calls.
struct Names {
  // One letter per name makes the variable area readable as "NPDCMFHLI"; the owner and field74
  // stay empty so that zero-length pairs are laid too.
  std::string node = "N", platform = "P", domain = "D", cg = "C", mc = "M", fs = "F", hl = "H", ll = "L", owner,
              objInfo = "I", field74;
};

node::NhBackupFields FieldsOf(const Names& n) {
  node::NhBackupFields f{};
  f.node = T(n.node);
  f.platform = T(n.platform);
  f.domain = T(n.domain);
  f.cg = T(n.cg);
  f.mc = T(n.mc);
  f.fs = T(n.fs);
  f.hl = T(n.hl);
  f.ll = T(n.ll);
  f.owner = T(n.owner);
  f.objInfo = T(n.objInfo);
  f.field74 = T(n.field74);
  f.objType = 1;
  // The first member is the low word: the header carries this size at 46 as 00 00 00 01 0A 0B 0C
  // 0D, high word first.
  f.size = HiLo64{0x0A0B0C0D, 0x01};
  const unsigned char date[7] = {0x07, 0xEA, 12, 28, 1, 2, 3};
  std::memcpy(f.date, date, 7);
  f.byte61 = 0x61;
  f.byte62 = 2;
  return f;
}

Bytes Lay(int code, const Names& n, int alignment) {
  // The 0xEE fill exposes bytes the builder does not write: a fixed or pad byte left alone
  // compares unequal to the expected zero. A refused build returns 0 and ends as an empty vector.
  Bytes out(node::NH_MAX_197 + 8, 0xEE);
  uint32_t length = node::NhLayBackup(code, FieldsOf(n), alignment, out.data());
  out.resize(length);
  return out;
}

// Reads a name through its (offset, length) pair; the offset counts from the end of the fixed
// part, whose size depends on the code at byte 2. In a plain header the pair (6, 1) at 22 gives
// the byte at 66 + 6 = 72. The pair must lie inside the header, as nothing is checked here.
std::string FieldText(const unsigned char* h, int position) {
  uint32_t fixed = h[2] == node::NH_BACKINSNORM ? 66 : h[2] == node::NH_BACKINSNORM_ENH ? 104 : 73;
  uint32_t offset = GetTwo(h + position), length = GetTwo(h + position + 2);
  return std::string(reinterpret_cast<const char*>(h + fixed + offset), length);
}

TEST(ObjectHeaders, ABackInsNormIsLaidByteByByte) {
  Bytes h = Lay(node::NH_BACKINSNORM, Names(), 0);
  Bytes expected(66, 0);
  expected[0] = 0;
  expected[1] = 75;
  expected[2] = 143;
  expected[3] = 0xA5;
  expected[4] = 1;
  // Pairs (offset, length) in the order the variable area is laid: node,
  // platform, domain, copy group, class, file space, names, owner, info.
  const struct {
    // An empty field takes the offset reached so far and moves nothing: the owner is (8, 0) and
    // the info after it also starts at 8.
    int position, offset, length;
  } pairs[] = {{5, 0, 1},  {9, 1, 1},  {13, 2, 1}, {30, 3, 1}, {34, 4, 1},
               {17, 5, 1}, {22, 6, 1}, {26, 7, 1}, {38, 8, 0}, {42, 8, 1}};
  for (const auto& p : pairs) {
    expected[p.position + 1] = static_cast<unsigned char>(p.offset);
    expected[p.position + 3] = static_cast<unsigned char>(p.length);
  }
  expected[21] = 1;
  const unsigned char size[8] = {0, 0, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D};
  std::memcpy(&expected[46], size, 8);
  const unsigned char date[7] = {0x07, 0xEA, 12, 28, 1, 2, 3};
  std::memcpy(&expected[54], date, 7);
  expected[61] = 0x61;
  expected[62] = 2;
  for (char c : std::string("NPDCMFHLI")) expected.push_back(static_cast<unsigned char>(c));
  EXPECT_EQ(h, expected);
  EXPECT_EQ(node::NhCheckStoredHeader(h.data(), static_cast<uint32_t>(h.size())), 0);
}

TEST(ObjectHeaders, AnEnhancedHeaderStoredWithAnInsertIsPaddedToAMultipleOfFour) {
  // Padding is added even when the length is a multiple of four already: "XYZ" uses 104 + 9 + 3 =
  // 116 bytes and grows to 120, while "XY" uses 115 and gets a single byte.
  struct Case {
    std::string field74;
    uint32_t length;  // 104 + variable bytes + 1 to 4 pad bytes
  } cases[] = {{"X", 116}, {"XY", 116}, {"XYZ", 120}, {"XYZW", 120}, {"", 116}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field74);
    Names n;
    n.field74 = c.field74;
    Bytes h = Lay(node::NH_BACKINSNORM_ENH, n, 4);
    ASSERT_EQ(h.size(), c.length);
    EXPECT_EQ(GetTwo(h.data()), c.length);
    EXPECT_EQ(h.size() % 4, 0u);
    uint32_t used = 104 + 9 + static_cast<uint32_t>(c.field74.size());
    EXPECT_GE(c.length - used, 1u);
    EXPECT_LE(c.length - used, 4u);
    for (uint32_t i = used; i < c.length; ++i) EXPECT_EQ(h[i], 0) << i;
    EXPECT_EQ(FieldText(h.data(), node::NP_FIELD74), c.field74);
    EXPECT_EQ(h[2], 197);
    EXPECT_EQ(node::NhCheckStoredHeader(h.data(), static_cast<uint32_t>(h.size())), 0);
  }
}

TEST(ObjectHeaders, TheLargestEnhancedHeaderFitsTheBuilderAndItsWindow) {
  Names n;
  n.node = std::string(64, 'n');
  n.platform = std::string(16, 'p');
  n.domain = std::string(30, 'd');
  n.cg = std::string(30, 'c');
  n.mc = std::string(30, 'm');
  n.fs = std::string(1024, 'f');
  n.hl = std::string(1024, 'h');
  n.ll = std::string(512, 'l');
  n.owner = std::string(64, 'o');
  n.objInfo = std::string(512, 'i');
  n.field74 = std::string(node::NH_FIELD74_MAX, 'x');
  Bytes h = Lay(node::NH_BACKINSNORM_ENH, n, 4);
  ASSERT_FALSE(h.empty());
  EXPECT_LE(h.size(), node::NH_MAX_197);
  EXPECT_EQ(node::NhCheckStoredHeader(h.data(), static_cast<uint32_t>(h.size())), 0);
  n.field74.push_back('x');
  EXPECT_TRUE(Lay(node::NH_BACKINSNORM_ENH, n, 4).empty());
}

// Every pair of a header lies inside its variable area, without overlap
// when laid without gaps.
void ExpectConsistent(const unsigned char* h, uint32_t length) {
  EXPECT_EQ(node::NhCheckStoredHeader(h, length), 0);
  EXPECT_EQ(GetTwo(h), length);
}

// n has to stay declared before h: members are initialised in declaration order, and h is laid
// from the finished n.
struct Stored {
  Names n;
  Bytes h;
  explicit Stored(int code) : h(Lay(code, n, 0)) {}
  Stored(int code, const Names& names) : n(names), h(Lay(code, n, 0)) {}
};

// The texts point into static strings, so they stay valid after the return, but the next call
// overwrites them: only the latest result may be in use.
node::NhCurrent CurrentOf(const Names& n, const std::string& mc) {
  static std::string keep[8];
  keep[0] = n.hl, keep[1] = n.ll, keep[2] = n.owner, keep[3] = n.objInfo, keep[4] = mc, keep[5] = n.cg;
  node::NhCurrent c{};
  c.hl = T(keep[0]);
  c.ll = T(keep[1]);
  c.owner = T(keep[2]);
  c.objInfo = T(keep[3]);
  c.mc = T(keep[4]);
  c.cg = T(keep[5]);
  c.invType = 2;
  c.state = 2;
  return c;
}

TEST(ObjectHeaders, RewritersReplaceInPlaceOrRebuildWithEveryPairMoved) {
  Names base;
  base.mc = "CLASSNAME";
  base.ll = "/file.txt";
  struct Case {
    const char* what;
    std::string mc;
    std::string hl;
    // True when the header is rewritten in its own buffer. A class name no longer than the stored
    // one fits there; a longer one, or a different high-level name even of equal length (H to G),
    // yields a new header.
    bool inPlace;
  } cases[] = {
      {"same names", "CLASSNAME", "H", true},
      {"shorter class name", "CLS", "H", true},
      {"longer class name", "CLASSNAMELONGER", "H", false},
      {"shorter high-level name", "CLASSNAME", "", false},
      {"other high-level name", "CLASSNAME", "G", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stored s(node::NH_BACKINSNORM, base);
    Bytes before = s.h;
    Names now = base;
    now.hl = c.hl;
    node::NhCurrent cur = CurrentOf(now, c.mc);
    unsigned char* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(node::NhRewrite(s.h.data(), cur, "test", &out, &length), 0);
    EXPECT_EQ(out == s.h.data(), c.inPlace);
    EXPECT_EQ(FieldText(out, node::NP_MC), c.mc);
    EXPECT_EQ(FieldText(out, node::NP_HL), c.hl);
    EXPECT_EQ(FieldText(out, node::NP_LL), base.ll);
    EXPECT_EQ(FieldText(out, node::NP_NODE), base.node);
    EXPECT_EQ(FieldText(out, node::NP_FS), base.fs);
    EXPECT_EQ(FieldText(out, node::NP_OBJINFO), base.objInfo);
    EXPECT_EQ(std::memcmp(out + 46, before.data() + 46, 17), 0) << "size, date and the indicator bytes stay";
    if (c.inPlace) {
      // For "CLS" the pair's length drops to 3 while the header keeps its 91 bytes; the six bytes
      // left over belong to no pair.
      EXPECT_EQ(length, before.size()) << "the total length stays";
      EXPECT_EQ(GetTwo(out + node::NP_MC), GetTwo(before.data() + node::NP_MC)) << "the name stays where it was";
    } else {
      // Starts from nine one-letter names and corrects the three that differ: with the empty
      // high-level name 66 + 9 + 8 + 8 - 1 = 90.
      uint32_t expected = 66 + 9 + static_cast<uint32_t>(base.ll.size() - 1 + c.mc.size() - 1 + c.hl.size() - 1);
      EXPECT_EQ(length, expected);
      ExpectConsistent(out, length);
      // Only a rebuilt header is the caller's to free; in place, out points into the vector's own
      // storage.
      PK_FREE(out);
    }
  }
}

TEST(ObjectHeaders, TheEnhancedRewriterSetsTheStateAndClearsTheBaseOfAFile) {
  Names n;
  Bytes h = Lay(node::NH_BACKINSNORM_ENH, n, 4);
  // Plants the values a file must not keep: 10 at 21, 1 at 63 and a base of 77 at 68. The rewrite
  // turns them into 1, 0 and 0.
  h[21] = 10;
  h[63] = 1;
  SetFour(h.data() + 68, 77);
  node::NhCurrent cur = CurrentOf(n, n.mc);
  cur.invType = 2;
  cur.state = 2;
  unsigned char* out = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(node::NhRewrite(h.data(), cur, "test", &out, &length), 0);
  EXPECT_EQ(out, h.data());
  EXPECT_EQ(out[72], 2);
  EXPECT_EQ(out[21], 1);
  EXPECT_EQ(out[63], 0);
  EXPECT_EQ(GetFour(out + 68), 0u);
  EXPECT_EQ(length % 4, 0u) << "the padded length stays";
}

TEST(ObjectHeaders, TheBackupFormsConvertIntoEachOther) {
  Names n;
  n.owner = "OWNER";
  Stored s(node::NH_BACKINSNORM, n);
  node::NhCurrent cur = CurrentOf(n, n.mc);
  cur.state = 1;
  cur.invType = 2;
  unsigned char* enhanced = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(node::NhConvert(s.h.data(), node::NH_BACKINSNORM_ENH, cur, "test", &enhanced, &length), 0);
  // The fixed part grows from 66 to 104 bytes and no padding is added: 80 bytes become 118, which
  // is no multiple of four.
  EXPECT_EQ(length, s.h.size() + 38);
  EXPECT_EQ(enhanced[2], 197);
  EXPECT_EQ(enhanced[21], s.h[21]);
  EXPECT_EQ(enhanced[72], 1);
  EXPECT_EQ(GetTwo(enhanced + node::NP_FIELD74 + 2), 0u) << "the field at 74 is empty";
  EXPECT_EQ(std::memcmp(enhanced + 46, s.h.data() + 46, 17), 0);
  EXPECT_EQ(FieldText(enhanced, node::NP_OWNER), "OWNER");
  ExpectConsistent(enhanced, length);

  // And back: a delta's base fields are lost.
  enhanced[63] = 1;
  SetFour(enhanced + 68, 99);
  unsigned char* plain = nullptr;
  uint32_t back = 0;
  ASSERT_EQ(node::NhConvert(enhanced, node::NH_BACKINSNORM, cur, "test", &plain, &back), 0);
  EXPECT_EQ(back, s.h.size());
  EXPECT_EQ(plain[2], 143);
  EXPECT_EQ(plain[63], 0);
  EXPECT_EQ(plain[64], 0);
  EXPECT_EQ(plain[65], 0);
  ExpectConsistent(plain, back);
  PK_FREE(enhanced);
  PK_FREE(plain);
}

TEST(ObjectHeaders, MalformedStoredHeadersAreRefusedAndLeftAsTheyWere) {
  Bytes good = Lay(node::NH_BACKINSNORM, Names(), 0);
  Bytes enh = Lay(node::NH_BACKINSNORM_ENH, Names(), 4);
  struct Case {
    const char* what;
    Bytes header;
    uint32_t available;
    int expected;
  };
  std::vector<Case> cases;
  auto with = [](Bytes b, size_t at, std::vector<unsigned char> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = bytes[i];
    return b;
  };
  uint32_t n = static_cast<uint32_t>(good.size());
  cases.push_back({"not a header code", with(good, 2, {141}), n, node::NH_BAD_CODE});
  cases.push_back({"no magic", with(good, 3, {0x00}), n, node::NH_BAD_CODE});
  cases.push_back({"no variable area", with(good, 0, {0, 66}), n, node::NH_BAD_LENGTH});
  // 0x0D2D is 3373, one above 66 fixed bytes plus the 3306 bytes of names in the largest header,
  // field74 left out. As many bytes are claimed to be held, so the window alone can refuse it; the
  // vector really has 75.
  cases.push_back({"longer than the window", with(good, 0, {0x0D, 0x2D}), 0x0D2D, node::NH_BAD_LENGTH});
  cases.push_back({"longer than the bytes held", good, n - 1, node::NH_BAD_LENGTH});
  cases.push_back({"a pair past the area", with(good, 42, {0, 9, 0, 1}), n, node::NH_BAD_PAIR});
  cases.push_back({"a length past the area", with(good, 42, {0, 0, 0, 10}), n, node::NH_BAD_PAIR});
  // 0xFFFF + 1 is 0 in sixteen bits, so the end of the pair has to be computed in a wider type to
  // be seen as past the area.
  cases.push_back({"an offset that wraps", with(good, 22, {0xFF, 0xFF, 0, 1}), n, node::NH_BAD_PAIR});
  Bytes longNode = good;
  // The area grows to 80 bytes so that a 65-byte name lies inside it: the bounds hold and only the
  // name's maximum can refuse the header.
  longNode.resize(66 + 80, 'x');
  SetTwo(longNode.data(), 66 + 80);
  SetTwo(longNode.data() + node::NP_NODE + 2, 65);
  cases.push_back({"a node name over its maximum", longNode, 66 + 80, node::NH_BAD_PAIR});
  uint32_t e = static_cast<uint32_t>(enh.size());
  cases.push_back({"the enhanced field at 74 past the area", with(enh, 74, {0, 10, 0, 8}), e, node::NH_BAD_PAIR});
  // Byte 3, where the magic belongs, does not exist here, so the length has to be tested before
  // the magic is read.
  cases.push_back({"too short to hold a header", Bytes{0, 3, 143}, 3, node::NH_BAD_LENGTH});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes copy = c.header;
    EXPECT_EQ(node::NhCheckStoredHeader(c.header.data(), c.available), c.expected);
    EXPECT_EQ(c.header, copy);
  }
}

}  // namespace
