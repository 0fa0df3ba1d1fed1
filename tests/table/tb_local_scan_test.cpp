// The scans and positioning calls of the local backend checked against the
// same rows sorted by TbCmpKeyCols: bounds of 0 to 3 columns with both
// flags, next and previous, floor, ceiling and abbreviation (at the table's
// ends too), on a catalogue table, a partitioned one and temporary tables
// with a descending key column, all of several leaves and levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "database/buf.h"
#include "database/tbtree.h"
#include "table/tb_local_int.h"
#include "tests/database/db_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using localdb::Int32;
using localdb::Int64;
using localdb::Str;
using localdb::Text;

struct Key {
  std::string name;
  int32_t number;
  uint32_t big;
};

std::vector<ColumnVector> KeyVector(const Key& k) { return {Str(k.name.c_str()), Int32(k.number), Int64(0, k.big)}; }

std::vector<unsigned char> Encode(const std::vector<ColumnVector>& v, int count) {
  std::vector<unsigned char> out(TB_MAX_KEY_AND_DATA);
  int n = TbEncodeCols(v.data(), count, out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n > 0 ? n : 0));
  return out;
}

// The rows of a table in key order, as TbCmpKeyCols orders them.
struct Model {
  std::vector<Key> keys;
  std::vector<int> order;  // sort order of the key columns
  std::vector<std::vector<unsigned char>> encoded;

  void Sort() {
    std::vector<std::pair<std::vector<unsigned char>, Key>> rows;
    for (const Key& k : keys) rows.push_back({Encode(KeyVector(k), 3), k});
    const int* so = order.data();
    std::sort(rows.begin(), rows.end(), [so](const auto& a, const auto& b) {
      return TbCmpKeyCols(a.first.data(), b.first.data(), 3, so) < 0;
    });
    keys.clear();
    encoded.clear();
    for (auto& r : rows) {
      keys.push_back(r.second);
      encoded.push_back(r.first);
    }
  }
  int Cmp(size_t i, const std::vector<unsigned char>& bound, int count) const {
    return TbCmpKeyCols(encoded[i].data(), bound.data(), count, order.data());
  }
  // The keys a scan returns, in its order.
  std::vector<size_t> Scan(const std::vector<unsigned char>& low, int lowCount, int lowFlag,
                           const std::vector<unsigned char>& high, int highCount, int highFlag, bool forward) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (lowCount > 0) {
        int c = Cmp(i, low, lowCount);
        if (c < 0 || (c == 0 && lowFlag != 0)) continue;
      }
      if (highCount > 0) {
        int c = Cmp(i, high, highCount);
        if (c > 0 || (c == 0 && highFlag != 0)) continue;
      }
      out.push_back(i);
    }
    if (!forward) std::reverse(out.begin(), out.end());
    return out;
  }
  // -1 for none.
  long Floor(const std::vector<unsigned char>& prefix, int count) const {
    long found = -1;
    for (size_t i = 0; i < keys.size(); ++i)
      if (count == 0 || Cmp(i, prefix, count) <= 0) found = static_cast<long>(i);
    return found;
  }
  long Ceil(const std::vector<unsigned char>& prefix, int count) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (count == 0 || Cmp(i, prefix, count) >= 0) return static_cast<long>(i);
    return -1;
  }
  long Abbrev(const std::vector<unsigned char>& prefix, int count) const {
    long i = Ceil(prefix, count);
    return i >= 0 && (count == 0 || Cmp(static_cast<size_t>(i), prefix, count) == 0) ? i : -1;
  }
};

class TbLocalScanTest : public localdb::LocalDbFixture {
 protected:
  // Rows of four names (one empty), 40 numbers and two big numbers: 320
  // rows with 150-byte payloads, several leaves over two levels.
  static Model Rows(std::vector<int> order) {
    Model m;
    m.order = std::move(order);
    for (const char* name : {"", "ALPHA", "BRAVO", "CHARLIE"})
      for (int n = -20; n < 60; n += 2)
        for (uint32_t big : {5u, 4000000000u}) m.keys.push_back({name, n, big});
    m.Sort();
    return m;
  }
  static void Fill(TableHandle* h, const Model& m) {
    std::string payload(150, 'p');
    for (const Key& k : m.keys) {
      auto v = KeyVector(k);
      v.push_back(Str(payload.c_str()));
      v.push_back(Int32(k.number * 3));
      ASSERT_EQ(tbInsert(h, v.data()), 0) << k.name << " " << k.number;
    }
  }
  static Key Decoded(const ColumnVector* row) {
    return {Text(row[0]), static_cast<int32_t>(row[1].value), row[2].value};
  }
  static bool Same(const Key& a, const Key& b) { return a.name == b.name && a.number == b.number && a.big == b.big; }

  // Probe keys: every row's key, and values between and beyond them.
  static std::vector<Key> Probes(const Model& m) {
    std::vector<Key> p;
    for (size_t i = 0; i < m.keys.size(); i += 7) p.push_back(m.keys[i]);
    for (const char* name : {"", "A", "ALPHA", "ALPHB", "BRAVO", "ZULU"})
      for (int n : {-100, -20, -19, 0, 1, 58, 59, 1000})
        for (uint32_t big : {0u, 5u, 6u, 4000000000u, 4294967295u}) p.push_back({name, n, big});
    return p;
  }

  // The columns of `decoded` hold the row of `k`; those outside `set` are
  // null (the others are not set yet).
  static void ExpectColumns(const ColumnVector* row, const Key& k, uint64_t decoded, uint64_t set, const char* when,
                            int c) {
    for (int col = 0; col < 5; ++col) {
      const ColumnVector& v = row[col];
      if ((decoded >> col & 1u) == 0) {
        if ((set >> col & 1u) == 0) {
          EXPECT_EQ(v.type, static_cast<uint32_t>(TB_COL_NULL)) << when << " " << col;
        }
        continue;
      }
      switch (col) {
        case 0: EXPECT_EQ(Text(v), k.name) << when << " case " << c; break;
        case 1: EXPECT_EQ(static_cast<int32_t>(v.value), k.number) << when << " case " << c; break;
        case 2: EXPECT_EQ(v.value, k.big) << when << " case " << c; break;
        case 3: EXPECT_EQ(Text(v), std::string(150, 'p')) << when << " case " << c; break;
        default: EXPECT_EQ(static_cast<int32_t>(v.value), k.number * 3) << when << " case " << c; break;
      }
    }
  }

  // Every scan and positioning case on the handle against the model.
  static void CheckAll(TableHandle* h, const Model& m) {
    std::vector<Key> probes = Probes(m);
    std::mt19937 rng(25);
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ColumnVector row[5];
    auto expectRow = [&](int rc, long index, const char* what, const Key& probe, int count) {
      if (index < 0) {
        EXPECT_EQ(rc, TB_NOT_FOUND) << what << " " << probe.name << "/" << probe.number << "/" << probe.big << " #"
                                    << count;
        return;
      }
      ASSERT_EQ(rc, 0) << what << " " << probe.name << "/" << probe.number << " #" << count;
      EXPECT_TRUE(Same(Decoded(row), m.keys[static_cast<size_t>(index)]))
          << what << " " << probe.name << "/" << probe.number << "/" << probe.big << " #" << count << " got "
          << Decoded(row).name << "/" << Decoded(row).number << "/" << Decoded(row).big;
    };
    // The same look-up with its row in the network form straight from the
    // record: the bytes of the row found, encoded, or the same code.
    auto expectNet = [&](uint8_t operation, const std::vector<ColumnVector>& v, int count, int rc) {
      ColumnVector asked[5] = {};
      std::memcpy(asked, v.data(), sizeof(ColumnVector) * 3);
      unsigned char net[TB_ROW_BUFFER_SIZE + 64], encoded[TB_ROW_BUFFER_SIZE + 64];
      int used = -1;
      int netRc = tb::TbLocalPrefixNet(h, operation, asked, count, net, sizeof net, &used);
      ASSERT_EQ(netRc, rc) << "operation " << static_cast<int>(operation) << " #" << count;
      if (rc != 0) return;
      int n = tbNetEncodeCols(row, 5, encoded, sizeof encoded);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::vector<unsigned char>(net, net + used), std::vector<unsigned char>(encoded, encoded + n))
          << "operation " << static_cast<int>(operation) << " #" << count;
    };
    // Floor, ceiling and abbreviation for every probe and prefix length.
    for (const Key& p : probes) {
      for (int count = 0; count <= 3; ++count) {
        auto v = KeyVector(p);
        auto prefix = Encode(v, count);
        std::memcpy(row, v.data(), sizeof(ColumnVector) * 3);
        int rc = tbFloor(h, row, count, buffer, sizeof(buffer));
        expectRow(rc, m.Floor(prefix, count), "floor", p, count);
        expectNet(tb::TB_OP_FLOOR, v, count, rc);
        std::memcpy(row, v.data(), sizeof(ColumnVector) * 3);
        rc = tbCeil(h, row, count, buffer, sizeof(buffer));
        expectRow(rc, m.Ceil(prefix, count), "ceil", p, count);
        expectNet(tb::TB_OP_CEIL, v, count, rc);
        std::memcpy(row, v.data(), sizeof(ColumnVector) * 3);
        rc = tbAbbrev(h, row, count, buffer, sizeof(buffer));
        expectRow(rc, m.Abbrev(prefix, count), "abbrev", p, count);
        expectNet(tb::TB_OP_ABBREV, v, count, rc);
      }
    }
    // Scans: random pairs of probes, counts and flags, both directions.
    int split = 0, whole = 0;  // rows read in two steps that came with a rest, and whole
    for (int c = 0; c < 300; ++c) {
      Key lo = probes[rng() % probes.size()], hi = probes[rng() % probes.size()];
      int lowCount = static_cast<int>(rng() % 4), highCount = static_cast<int>(rng() % 4);
      int lowFlag = static_cast<int>(rng() % 2), highFlag = static_cast<int>(rng() % 2);
      bool forward = rng() % 2 == 0;
      auto lv = KeyVector(lo), hv = KeyVector(hi);
      auto expect = m.Scan(Encode(lv, lowCount), lowCount, lowFlag, Encode(hv, highCount), highCount, highFlag,
                           forward);
      ASSERT_EQ(tbSearchBounds(h, lowCount > 0 ? lv.data() : nullptr, lowCount, lowFlag,
                               highCount > 0 ? hv.data() : nullptr, highCount, highFlag),
                0);
      std::vector<size_t> got;
      for (;;) {
        int rc = forward ? tbFetchNext(h, row, buffer, sizeof(buffer)) : tbFetchPrev(h, row, buffer, sizeof(buffer));
        if (rc != 0) {
          EXPECT_EQ(rc, TB_NOT_FOUND);
          break;
        }
        Key k = Decoded(row);
        auto it = std::find_if(m.keys.begin(), m.keys.end(), [&](const Key& x) { return Same(x, k); });
        ASSERT_NE(it, m.keys.end());
        got.push_back(static_cast<size_t>(it - m.keys.begin()));
        ASSERT_LE(got.size(), m.keys.size());
      }
      EXPECT_EQ(got, expect) << "case " << c << " low " << lo.name << "/" << lo.number << " #" << lowCount << " f"
                             << lowFlag << " high " << hi.name << "/" << hi.number << " #" << highCount << " f"
                             << highFlag << (forward ? " next" : " prev");
      // The end stays the end.
      EXPECT_EQ(forward ? tbFetchNext(h, row, buffer, sizeof(buffer)) : tbFetchPrev(h, row, buffer, sizeof(buffer)),
                TB_NOT_FOUND);
      // The same scan several rows a call: the same rows in the same order,
      // the columns asked for decoded and the others null.
      ASSERT_EQ(tbSearchBounds(h, lowCount > 0 ? lv.data() : nullptr, lowCount, lowFlag,
                               highCount > 0 ? hv.data() : nullptr, highCount, highFlag),
                0);
      int maxRows = 1 + static_cast<int>(rng() % 70);
      uint64_t wanted = c % 2 == 0 ? ~0ull : (1ull << 0 | 1ull << 1 | 1ull << 2 | 1ull << 4);
      std::vector<size_t> many;
      std::vector<ColumnVector> rows(static_cast<size_t>(maxRows) * 6);
      std::vector<unsigned char> texts(static_cast<size_t>(maxRows) * 160 + TB_ROW_BUFFER_SIZE);
      for (;;) {
        int count = -1;
        int rc = tbFetchRows(h, forward ? 1 : -1, rows.data(), 6, wanted, maxRows, texts.data(),
                             static_cast<int>(texts.size()), &count);
        if (rc != 0) {
          EXPECT_EQ(rc, TB_NOT_FOUND);
          EXPECT_EQ(count, 0);
          break;
        }
        ASSERT_GE(count, 1);
        ASSERT_LE(count, maxRows);
        for (int r = 0; r < count; ++r) {
          const ColumnVector* one = &rows[static_cast<size_t>(r) * 6];
          Key k = Decoded(one);
          auto it = std::find_if(m.keys.begin(), m.keys.end(), [&](const Key& x) { return Same(x, k); });
          ASSERT_NE(it, m.keys.end());
          many.push_back(static_cast<size_t>(it - m.keys.begin()));
          EXPECT_EQ(static_cast<int32_t>(one[4].value), k.number * 3);
          if (wanted == ~0ull) EXPECT_EQ(Text(one[3]), std::string(150, 'p'));
          else EXPECT_EQ(one[3].type, static_cast<uint32_t>(TB_COL_NULL));
        }
        ASSERT_LE(many.size(), m.keys.size());
      }
      EXPECT_EQ(many, expect) << "case " << c << " by " << maxRows;
      // Again in two steps: random columns at the call and random others
      // from each row's rest, in a buffer of the least size now and then,
      // so that a row whose stored form does not fit comes whole. Each row
      // is the one the scan of one row gives, with its stored key's bytes.
      ASSERT_EQ(tbSearchBounds(h, lowCount > 0 ? lv.data() : nullptr, lowCount, lowFlag,
                               highCount > 0 ? hv.data() : nullptr, highCount, highFlag),
                0);
      uint64_t first = rng() & 0x1F, later = rng() & 0x1F;
      int size = rng() % 2 == 0 ? TB_ROW_BUFFER_SIZE : static_cast<int>(texts.size());
      std::vector<TbRowRest> rests(static_cast<size_t>(maxRows));
      size_t given = 0;
      for (;;) {
        int count = -1;
        int rc = tbFetchRowsInTwo(h, forward ? 1 : -1, rows.data(), 6, first, later, maxRows, texts.data(), size,
                                  rests.data(), &count);
        if (rc != 0) {
          EXPECT_EQ(rc, TB_NOT_FOUND);
          EXPECT_EQ(count, 0);
          break;
        }
        ASSERT_GE(count, 1);
        ASSERT_LE(given + static_cast<size_t>(count), expect.size()) << "case " << c;
        for (int r = 0; r < count; ++r, ++given) {
          size_t index = expect[given];
          const Key& k = m.keys[index];
          ColumnVector* one = &rows[static_cast<size_t>(r) * 6];
          const TbRowRest* rest = &rests[static_cast<size_t>(r)];
          int keyLength = -1;
          const unsigned char* stored = tbRestKey(rest, 3, &keyLength);
          if (stored != nullptr) {
            ++split;
            EXPECT_EQ(std::vector<unsigned char>(stored, stored + keyLength), m.encoded[index]) << "case " << c;
          } else {
            ++whole;
            EXPECT_EQ(rest->key, nullptr) << "case " << c;
          }
          ExpectColumns(one, k, stored != nullptr ? first : first | later, first | later, "at the call", c);
          ASSERT_EQ(tbDecodeRest(rest, later, one, nullptr, 0), 0);
          ExpectColumns(one, k, first | later, first | later, "after the rest", c);
        }
      }
      EXPECT_EQ(given, expect.size()) << "case " << c << " by " << maxRows << " in two steps";
    }
    EXPECT_GT(split, 0);
    EXPECT_GT(whole, 0);
    // Open bounds: previous first gives the last row, next the first.
    ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(tbFetchPrev(h, row, buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(Same(Decoded(row), m.keys.back()));
    ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(tbFetchNext(h, row, buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(Same(Decoded(row), m.keys.front()));
    // Turning round goes back over the row before the last one returned.
    ASSERT_EQ(tbFetchNext(h, row, buffer, sizeof(buffer)), 0);
    ASSERT_EQ(tbFetchPrev(h, row, buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(Same(Decoded(row), m.keys.front()));
  }
};

TEST_F(TbLocalScanTest, CatalogueTable) {
  CreateTable("Scan.Rows", 5, 3);
  Model m = Rows({0, 0, 0});
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Scan.Rows", &h), 0);
    Fill(h, m);
    CheckAll(h, m);
  });
}

// Floor, ceiling and abbreviation of neighbouring keys asked one after the
// other (the rows of a window of objects looked up in turn) start from the
// leaf of the look-up before: about one page latch a look-up, where one
// that has to descend takes one a level. The answers stay those of the
// rows while rows come into that leaf (splitting it) and leave it between
// the look-ups, and when the keys jump about.
TEST_F(TbLocalScanTest, PrefixLookUpsOfNeighbouringKeysStartFromTheLastLeaf) {
  CreateTable("Scan.Near", 5, 3);
  Model m = Rows({0, 0, 0});
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Scan.Near", &h), 0);
    Fill(h, m);
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ColumnVector row[5];
    enum Kind { kFloor, kCeil, kAbbrev };
    // One look-up checked against the model's rows.
    auto ask = [&](Kind kind, const Key& p, int count) {
      auto v = KeyVector(p);
      auto prefix = Encode(v, count);
      std::memcpy(row, v.data(), sizeof(ColumnVector) * 3);
      int rc = kind == kFloor  ? tbFloor(h, row, count, buffer, sizeof buffer)
               : kind == kCeil ? tbCeil(h, row, count, buffer, sizeof buffer)
                               : tbAbbrev(h, row, count, buffer, sizeof buffer);
      long index = kind == kFloor ? m.Floor(prefix, count) : kind == kCeil ? m.Ceil(prefix, count) : m.Abbrev(prefix, count);
      const char* what = kind == kFloor ? "floor" : kind == kCeil ? "ceil" : "abbrev";
      if (index < 0) {
        EXPECT_EQ(rc, TB_NOT_FOUND) << what << " " << p.name << "/" << p.number << "/" << p.big << " #" << count;
        return;
      }
      ASSERT_EQ(rc, 0) << what << " " << p.name << "/" << p.number << "/" << p.big << " #" << count;
      EXPECT_TRUE(Same(Decoded(row), m.keys[static_cast<size_t>(index)]))
          << what << " " << p.name << "/" << p.number << "/" << p.big << " #" << count << " got "
          << Decoded(row).name << "/" << Decoded(row).number << "/" << Decoded(row).big;
    };
    auto latches = [] {
      uint32_t requests = 0;
      bufGetStats(nullptr, &requests, nullptr, nullptr);
      return requests;
    };
    // Keys far apart, in turn from both ends: each look-up descends, one
    // latch a level at least (the table has more than one).
    const size_t n = m.keys.size();
    uint32_t start = latches();
    for (size_t i = 0; i < 40; ++i) ask(kCeil, m.keys[i % 2 == 0 ? i : n - 1 - i], 3);
    const uint32_t far = latches() - start;
    EXPECT_GE(far, 2u * 40u);
    // In key order: each row's (name, number) abbreviated, its full key's
    // ceiling and floor, and the key just above it (between two rows).
    start = latches();
    int asked = 0;
    for (size_t i = 0; i < n; ++i) {
      const Key& k = m.keys[i];
      ask(kAbbrev, k, 2);
      ask(kCeil, k, 3);
      ask(kFloor, k, 3);
      ask(kCeil, {k.name, k.number, k.big + 1}, 3);
      asked += 4;
    }
    const uint32_t near = latches() - start;
    EXPECT_LT(near, static_cast<uint32_t>(asked) * 5 / 4) << far << " latches for 40 keys far apart";
    // Rows coming into the leaf of the last look-up and leaving it between
    // look-ups of the keys around them.
    std::string payload(150, 'n');
    for (size_t i = 0; i + 1 < m.keys.size() && i < 300; i += 3) {
      Key added{m.keys[i].name, m.keys[i].number + 1, static_cast<uint32_t>(i)};
      auto v = KeyVector(added);
      v.push_back(Str(payload.c_str()));
      v.push_back(Int32(added.number * 3));
      ASSERT_EQ(tbInsert(h, v.data()), 0);
      m.keys.push_back(added);
      if (i % 5 == 0) {
        Key gone = m.keys[i + 1];
        auto g = KeyVector(gone);
        g.resize(5);
        ASSERT_EQ(tbDelete(h, g.data(), buffer, sizeof buffer), 0);
        m.keys.erase(std::find_if(m.keys.begin(), m.keys.end(), [&](const Key& x) { return Same(x, gone); }));
      }
      m.Sort();
      for (const Key& p : {added, Key{added.name, added.number, 0}, Key{added.name, added.number - 1, 4000000001u},
                           Key{added.name, added.number + 1, 0}}) {
        for (int count = 1; count <= 3; ++count) {
          ask(kAbbrev, p, count);
          ask(kCeil, p, count);
          ask(kFloor, p, count);
        }
      }
    }
    // And every key again, forwards and backwards, after those changes.
    for (size_t i = 0; i < m.keys.size(); ++i) {
      ask(kAbbrev, m.keys[i], 3);
      ask(kFloor, m.keys[m.keys.size() - 1 - i], 2);
    }
  });
}

// Several rows a call: a change after a call is seen by the next one, a
// buffer that holds one row gives one row a call, and a first row that
// does not fit gives 10 and is passed, as with one row a call.
TEST_F(TbLocalScanTest, SeveralRowsACall) {
  CreateTable("Scan.Many", 5, 3);
  Model m = Rows({0, 0, 0});
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Scan.Many", &h), 0);
    Fill(h, m);
    std::vector<ColumnVector> rows(8 * 5);
    std::vector<unsigned char> texts(4 * TB_ROW_BUFFER_SIZE);
    int count = 0;
    ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(tbFetchRows(h, 1, rows.data(), 5, ~0ull, 8, texts.data(), static_cast<int>(texts.size()), &count), 0);
    ASSERT_EQ(count, 8);
    EXPECT_TRUE(Same(Decoded(&rows[7 * 5]), m.keys[7]));
    // A row inserted right after the last one given, and the row after it
    // deleted: the next call sees both changes.
    std::string payload(150, 'q');
    std::vector<ColumnVector> added = {Str(m.keys[7].name.c_str()), Int32(m.keys[7].number + 1), Int64(0, 6),
                                       Str(payload.c_str()), Int32(0)};
    ASSERT_EQ(tbInsert(h, added.data()), 0);
    auto gone = KeyVector(m.keys[8]);
    gone.resize(5);
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbDelete(h, gone.data(), buffer, sizeof buffer), 0);
    ASSERT_EQ(tbFetchRows(h, 1, rows.data(), 5, ~0ull, 8, texts.data(), static_cast<int>(texts.size()), &count), 0);
    ASSERT_GE(count, 2);
    EXPECT_EQ(Text(rows[0]), m.keys[7].name);
    EXPECT_EQ(static_cast<int32_t>(rows[1].value), m.keys[7].number + 1);
    EXPECT_EQ(rows[2].value, 6u);
    EXPECT_TRUE(Same(Decoded(&rows[5]), m.keys[9]));
    // Room for one row's texts: one row a call.
    ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
    ASSERT_EQ(tbFetchRows(h, 1, rows.data(), 5, ~0ull, 8, texts.data(), 200, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(Same(Decoded(&rows[0]), m.keys[0]));
    // Too little room for the first row: 10, and the scan goes on after it.
    EXPECT_EQ(tbFetchRows(h, 1, rows.data(), 5, ~0ull, 8, texts.data(), 100, &count), TB_TOO_LONG);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(tbFetchRows(h, 1, rows.data(), 5, ~0ull, 1, texts.data(), static_cast<int>(texts.size()), &count), 0);
    EXPECT_TRUE(Same(Decoded(&rows[0]), m.keys[2]));
    // A row vector narrower than the table is refused.
    EXPECT_EQ(tbFetchRows(h, 1, rows.data(), 4, ~0ull, 8, texts.data(), static_cast<int>(texts.size()), &count),
              TB_BAD_COUNTS);
  });
}

// The rows of a scan in the network form straight from the leaves: each
// row's bytes are those of the row fetched alone, encoded; a call stops
// before a row that may not fit its room and before one with no network
// form (a double), the scan standing where that row is next, so that the
// row a single fetch gives then is that one. Both ways, in calls of 1, 7
// and 255 rows, with the room of many rows and of about two; in a table
// without a partition key (each row's key read in its leaf) and with one
// (each row's key put together outside the leaf).
TEST_F(TbLocalScanTest, RowsInTheNetworkFormStraightFromTheLeaves) {
  for (int parts : {0, 1}) {
    SCOPED_TRACE("partition columns " + std::to_string(parts));
    const std::string name = parts == 0 ? "Scan.Net" : "Scan.NetParts";
    CreateTable(name, 5, 3, parts);
    Model m = Rows({0, 0, 0});
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(tid, name.c_str(), &h), 0);
      Fill(h, m);
      // Every 50th row's last column a double instead.
      for (size_t i = 0; i < m.keys.size(); i += 50) {
        auto v = KeyVector(m.keys[i]);
        std::string payload(150, 'p');
        v.push_back(Str(payload.c_str()));
        ColumnVector d{};
        d.type = TB_COL_EXTENDED;
        d.subtype = TB_EXT_DOUBLE;
        double value = 2.5;
        std::memcpy(&d.value, &value, 4);
        std::memcpy(&d.extra, reinterpret_cast<const char*>(&value) + 4, 4);
        v.push_back(d);
        ASSERT_EQ(tbUpdate(h, v.data(), 4), 0) << i;
      }
      for (int direction : {1, -1}) {
        // The rows fetched alone, each encoded (empty where it has no form).
        std::vector<std::vector<unsigned char>> alone;
        ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
        for (;;) {
          ColumnVector row[5];
          unsigned char buffer[TB_ROW_BUFFER_SIZE];
          int rc =
              direction > 0 ? tbFetchNext(h, row, buffer, sizeof buffer) : tbFetchPrev(h, row, buffer, sizeof buffer);
          if (rc != 0) {
            ASSERT_EQ(rc, TB_NOT_FOUND);
            break;
          }
          std::vector<unsigned char> net(TB_ROW_BUFFER_SIZE + 64);
          int n = tbNetEncodeCols(row, 5, net.data(), static_cast<int>(net.size()));
          net.resize(static_cast<size_t>(n < 0 ? 0 : n));
          alone.push_back(net);
        }
        ASSERT_EQ(alone.size(), m.keys.size());
        for (int maxRows : {1, 7, 255}) {
          for (int room : {64 * 1024, 420}) {
            SCOPED_TRACE("direction " + std::to_string(direction) + ", calls of " + std::to_string(maxRows) +
                         ", room " + std::to_string(room));
            ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
            std::vector<unsigned char> area(static_cast<size_t>(room));
            size_t given = 0;
            int full = 0, refused = 0, most = 0;
            for (int calls = 0; calls < 4000; ++calls) {
              int count = -1, used = -1, stop = -1;
              int rc = tb::TbLocalFetchRowsNet(h, direction, maxRows, area.data(), room, &count, &used, &stop);
              if (rc != 0) {
                EXPECT_EQ(rc, TB_NOT_FOUND);
                EXPECT_EQ(count, 0);
                break;
              }
              ASSERT_LE(count, maxRows);
              most = std::max(most, count);
              int at = 0;
              for (int r = 0; r < count; ++r, ++given) {
                ASSERT_LT(given, alone.size());
                int length = GetTwo(area.data() + at);
                ASSERT_LE(at + 2 + length, used);
                EXPECT_EQ(std::vector<unsigned char>(area.begin() + at + 2, area.begin() + at + 2 + length), alone[given])
                    << "row " << given;
                at += 2 + length;
              }
              EXPECT_EQ(at, used);
              if (stop == tb::TB_NET_STOP_FULL) ++full;
              if (stop == tb::TB_NET_STOP_REFUSED) {
                // The row refused is the next a single fetch gives.
                ++refused;
                ASSERT_LT(given, alone.size());
                EXPECT_TRUE(alone[given].empty()) << "row " << given;
                ColumnVector row[5];
                unsigned char buffer[TB_ROW_BUFFER_SIZE];
                ASSERT_EQ(direction > 0 ? tbFetchNext(h, row, buffer, sizeof buffer)
                                        : tbFetchPrev(h, row, buffer, sizeof buffer),
                          0);
                EXPECT_EQ(row[4].type, static_cast<uint32_t>(TB_COL_EXTENDED));
                ++given;
              } else {
                ASSERT_GT(count, 0) << "a call that stopped for nothing gave no row";
              }
            }
            EXPECT_EQ(given, alone.size());
            EXPECT_EQ(refused, static_cast<int>((m.keys.size() + 49) / 50));
            if (room < 1000 && maxRows > 1) {
              EXPECT_GT(full, 0);
            }
            if (maxRows == 255 && room > 1000) {
              EXPECT_GT(most, 7);
            }
          }
        }
      }
    });
  }
}

// Rows deleted through another handle between two calls of a scan empty
// the leaf of the row it returned last, which a merge takes away and frees:
// the scan goes on with the first row left after (or before) that row,
// forward, backward and several rows a call, and says nothing of a page
// that is not a node (the freed page is no damage of the tree).
TEST_F(TbLocalScanTest, AScanWhoseLeafWasMergedAwayGoesOn) {
  enum Step { kNext, kPrev, kRows };
  for (Step step : {kNext, kPrev, kRows}) {
    SCOPED_TRACE(step == kNext ? "next" : step == kPrev ? "prev" : "several rows a call");
    const std::string name = "Scan.Merged" + std::to_string(static_cast<int>(step));
    CreateTable(name, 5, 3);
    Model m = Rows({0, 0, 0});
    InTransaction([&](tmTxnDesc* tid) {
      TableHandle* scan = nullptr;
      TableHandle* other = nullptr;
      ASSERT_EQ(tbOpen(tid, name.c_str(), &scan), 0);
      ASSERT_EQ(tbOpen(tid, name.c_str(), &other), 0);
      Fill(other, m);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector row[5];
      // The scan stops at row `at`.
      const size_t at = 160;
      ASSERT_EQ(tbSearchBounds(scan, nullptr, 0, 0, nullptr, 0, 0), 0);
      if (step == kPrev) {
        for (size_t i = m.keys.size(); i-- > at;) ASSERT_EQ(tbFetchPrev(scan, row, buffer, sizeof buffer), 0);
      } else {
        for (size_t i = 0; i <= at; ++i) ASSERT_EQ(tbFetchNext(scan, row, buffer, sizeof buffer), 0);
      }
      ASSERT_TRUE(Same(Decoded(row), m.keys[at]));
      const int32_t leaf = tbGetScanPage(scan);
      ASSERT_GT(leaf, 0);
      // Every row within 40 of it goes: far more than a leaf holds.
      const size_t from = at - 40, to = at + 40;
      for (size_t i = from; i <= to; ++i) {
        auto key = KeyVector(m.keys[i]);
        key.resize(5);
        ASSERT_EQ(tbDelete(other, key.data(), buffer, sizeof buffer), 0) << i;
      }
      {
        void* page = bufLatch(static_cast<uint32_t>(leaf), BUF_LATCH_SHARED);
        const bool stillALeaf = DbPageGetPageType(page) == DB_TBLEAF_PAGE && TbNodeNumRecs(page) > 0;
        bufUnlatch(static_cast<uint32_t>(leaf), 0);
        ASSERT_FALSE(stillALeaf) << "the scan's leaf was not merged away";
      }
      const Key& expected = step == kPrev ? m.keys[from - 1] : m.keys[to + 1];
      int rc = -1;
      std::vector<ColumnVector> rows(4 * 5);
      std::vector<unsigned char> texts(4 * TB_ROW_BUFFER_SIZE);
      int count = 0;
      std::string console = dbtest::ConsoleDuring([&] {
        if (step == kNext) rc = tbFetchNext(scan, row, buffer, sizeof buffer);
        if (step == kPrev) rc = tbFetchPrev(scan, row, buffer, sizeof buffer);
        if (step == kRows)
          rc = tbFetchRows(scan, 1, rows.data(), 5, ~0ull, 4, texts.data(), static_cast<int>(texts.size()), &count);
      });
      ASSERT_EQ(rc, 0);
      EXPECT_TRUE(Same(step == kRows ? Decoded(rows.data()) : Decoded(row), expected))
          << Decoded(step == kRows ? rows.data() : row).number;
      EXPECT_EQ(console.find("BQX9999D"), std::string::npos) << console;
      // The scan goes on to its end with every row left, once.
      size_t left = step == kRows ? static_cast<size_t>(count) : 1;
      for (;;) {
        if (step == kRows) {
          rc = tbFetchRows(scan, 1, rows.data(), 5, ~0ull, 4, texts.data(), static_cast<int>(texts.size()), &count);
          if (rc == 0) left += static_cast<size_t>(count);
        } else {
          rc = step == kNext ? tbFetchNext(scan, row, buffer, sizeof buffer) : tbFetchPrev(scan, row, buffer, sizeof buffer);
          if (rc == 0) ++left;
        }
        if (rc != 0) break;
      }
      EXPECT_EQ(rc, TB_NOT_FOUND);
      EXPECT_EQ(left, step == kPrev ? from : m.keys.size() - to - 1);
    });
  }
}

TEST_F(TbLocalScanTest, PartitionedTable) {
  CreateTable("Scan.Parts", 5, 3, 1);
  Model m = Rows({0, 0, 0});
  InTransaction([&](tmTxnDesc* tid) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(tid, "Scan.Parts", &h), 0);
    Fill(h, m);
    int parts = 0;
    ASSERT_EQ(tbGetAttr(h, nullptr, nullptr, &parts), 0);
    EXPECT_EQ(parts, 1);
    CheckAll(h, m);
  });
}

TEST_F(TbLocalScanTest, TemporaryTablesWithDescendingKeys) {
  for (int parts : {0, 1}) {
    int order[3] = {0, 1, 0};
    TableHandle* h = nullptr;
    ASSERT_EQ(tbCreateTemp(5, 3, parts, order, &h), 0);
    Model m = Rows({0, 1, 0});
    Fill(h, m);
    uint32_t root = 0;
    int32_t count = 0;
    ASSERT_EQ(tbGetTempAttr(h, &root, &count), 0);
    EXPECT_EQ(count, static_cast<int32_t>(m.keys.size()));
    EXPECT_GT(root, 0u);
    CheckAll(h, m);
    EXPECT_EQ(tbDestroyTemp(h), 0);
  }
}

}  // namespace
