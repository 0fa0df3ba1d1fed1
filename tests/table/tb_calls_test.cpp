// The table calls' backend vector: installing one while other threads call
// through it. Each call reaches a whole installed vector (never an empty
// slot between two), and the vector in force before comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "table/tb.h"

namespace {

int FetchOne(TableHandle*, ColumnVector*, void*, int) { return 101; }
int FetchTwo(TableHandle*, ColumnVector*, void*, int) { return 102; }

TEST(TbBackendVector, CallsWhileInstallingReachAWholeVector) {
  TbBackendVector one{}, two{};
  one.fetch = FetchOne;
  two.fetch = FetchTwo;
  TbBackendVector before = tbSetBackendVector(&one);
  std::atomic<bool> done{false};
  std::thread installer([&] {
    for (int i = 0; i < 20000; ++i) tbSetBackendVector(i % 2 == 0 ? &two : &one);
    done = true;
  });
  int calls = 0, wrong = 0;
  while (!done.load() || calls < 1000) {
    int rc = tbFetch(nullptr, nullptr, nullptr, 0);
    if (rc != 101 && rc != 102) ++wrong;
    ++calls;
  }
  installer.join();
  EXPECT_EQ(wrong, 0);
  TbBackendVector last = tbSetBackendVector(&two);
  EXPECT_EQ(last.fetch, FetchOne);  // the installer's last was `one`
  EXPECT_EQ(tbFetch(nullptr, nullptr, nullptr, 0), 102);
  tbSetBackendVector(nullptr);
  EXPECT_EQ(tbFetch(nullptr, nullptr, nullptr, 0), TB_NO_SESSION);
  tbSetBackendVector(&before);
}

int NextOne(TableHandle*, ColumnVector* row, void*, int) {
  row[0] = tbInt32Column(1);
  return 0;
}
int PrevEnd(TableHandle*, ColumnVector*, void*, int) { return TB_NOT_FOUND; }

// A backend without a read of several rows (the database-server client)
// gives one row a call through its next and previous reads.
TEST(TbBackendVector, SeveralRowsFallBackToOneRowACall) {
  TbBackendVector v{};
  v.fetchNext = NextOne;
  v.fetchPrev = PrevEnd;
  TbBackendVector before = tbSetBackendVector(&v);
  ColumnVector rows[3 * 2]{};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  int count = -1;
  EXPECT_EQ(tbFetchRows(nullptr, 1, rows, 2, ~0ull, 3, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(rows[0].value, 1u);
  EXPECT_EQ(tbFetchRows(nullptr, -1, rows, 2, ~0ull, 3, buffer, sizeof buffer, &count), TB_NOT_FOUND);
  EXPECT_EQ(count, 0);
  // In two steps: the row comes whole, with nothing left for its rest.
  TbRowRest rests[3];
  std::memset(rests, 0xA5, sizeof rests);
  rows[0] = ColumnVector{};
  EXPECT_EQ(tbFetchRowsInTwo(nullptr, 1, rows, 2, 0, ~0ull, 3, buffer, sizeof buffer, rests, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(rows[0].value, 1u);
  EXPECT_EQ(rests[0].key, nullptr);
  int length = -1;
  EXPECT_EQ(tbRestKey(&rests[0], 1, &length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(tbDecodeRest(&rests[0], ~0ull, rows, nullptr, 0), 0);
  EXPECT_EQ(rows[0].value, 1u);
  tbSetBackendVector(nullptr);
  EXPECT_EQ(tbFetchRows(nullptr, 1, rows, 2, ~0ull, 3, buffer, sizeof buffer, &count), TB_NO_SESSION);
  tbSetBackendVector(&before);
}

// A fetch that finds the even keys: the row's second column is the key
// doubled, and the buffer is marked so that each row's own is seen.
int FetchEven(TableHandle*, ColumnVector* row, void* buffer, int size) {
  uint32_t key = row[0].value;
  if (key % 2 != 0) return TB_NOT_FOUND;
  row[1] = tbInt32Column(static_cast<int32_t>(key * 2));
  if (buffer != nullptr && size > 0) static_cast<unsigned char*>(buffer)[0] = static_cast<unsigned char>(key);
  return 0;
}

// A backend without fetches of several keys answers each key by its own
// fetch, in order, each row with its own part of the buffers.
TEST(TbBackendVector, SeveralKeysFallBackToOneFetchAKey) {
  TbBackendVector v{};
  v.fetch = FetchEven;
  TbBackendVector before = tbSetBackendVector(&v);
  constexpr int kKeys = 5, kColumns = 3, kSize = 16;
  ColumnVector rows[kKeys * kColumns]{};
  for (int i = 0; i < kKeys; ++i) rows[i * kColumns] = tbInt32Column(10 + i);
  unsigned char buffers[kKeys * kSize] = {};
  int codes[kKeys];
  ASSERT_EQ(tbFetchKeys(nullptr, rows, kColumns, kKeys, buffers, kSize, codes), 0);
  for (int i = 0; i < kKeys; ++i) {
    bool even = (10 + i) % 2 == 0;
    EXPECT_EQ(codes[i], even ? 0 : TB_NOT_FOUND) << i;
    EXPECT_EQ(rows[i * kColumns + 1].value, even ? static_cast<uint32_t>(2 * (10 + i)) : 0u) << i;
    EXPECT_EQ(buffers[i * kSize], even ? 10 + i : 0) << i;
  }
  // Bad arguments fetch nothing; no fetch slot answers every key 7.
  EXPECT_EQ(tbFetchKeys(nullptr, rows, kColumns, 0, buffers, kSize, codes), TB_BAD_COUNTS);
  EXPECT_EQ(tbFetchKeys(nullptr, nullptr, kColumns, kKeys, buffers, kSize, codes), TB_BAD_COUNTS);
  EXPECT_EQ(tbFetchKeys(nullptr, rows, kColumns, kKeys, nullptr, kSize, codes), TB_BAD_COUNTS);
  tbSetBackendVector(nullptr);
  ASSERT_EQ(tbFetchKeys(nullptr, rows, kColumns, 2, nullptr, 0, codes), 0);
  EXPECT_EQ(codes[0], TB_NO_SESSION);
  EXPECT_EQ(codes[1], TB_NO_SESSION);
  tbSetBackendVector(&before);
}

}  // namespace
