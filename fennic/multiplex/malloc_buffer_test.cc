// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/malloc_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fennic::multiplex {
namespace {

// Releases `b` and returns what the receiver sees, checking the NUL after the
// content (under ASan, a write past the allocation fails here).
std::string ReleaseChecked(MallocBuffer& b, size_t size) {
  char* out = b.Release();
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "(null)";
  EXPECT_EQ(out[size], '\0');
  std::string got(out, size);
  std::free(out);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 0u);
  return got;
}

TEST(MallocBufferTest, AppendsAcrossChunksAndReleasesWithTheNul) {
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
  } cases[] = {
      {"nothing appended", {}},
      {"only empty chunks", {0, 0}},
      {"one chunk", {1024}},
      // The second fills the first's doubled capacity to the last byte: the
      // NUL must still fit.
      {"content exactly at the capacity", {8, 8}},
      {"doubling then exact growth", {8, 8, 1, 100}},
      {"many small chunks", std::vector<size_t>(5000, 3)},
      {"libcurl-sized chunks", {16384, 16384, 16384, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MallocBuffer b;
    std::string want;
    for (size_t n : c.chunks) {
      std::string chunk(n, '\0');
      for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>('a' + (want.size() + i) % 26);
      ASSERT_TRUE(b.Append(chunk.data(), chunk.size()));
      want += chunk;
      ASSERT_GE(b.capacity(), b.size());
    }
    EXPECT_EQ(b.view(), want);
    EXPECT_EQ(ReleaseChecked(b, want.size()), want);
  }
}

TEST(MallocBufferTest, GrowsGeometrically) {
  MallocBuffer b;
  const std::string chunk(100, 'x');
  size_t reallocations = 0, capacity = 0;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(b.Append(chunk.data(), chunk.size()));
    if (b.capacity() != capacity) ++reallocations;
    capacity = b.capacity();
  }
  // 1 MB in 100-byte chunks: one allocation and 14 doublings.
  EXPECT_LE(reallocations, 15u);
  EXPECT_EQ(b.size(), 1000000u);
}

TEST(MallocBufferTest, ReleaseOfAnEmptyBufferIsTheEmptyStringNotNull) {
  MallocBuffer never_allocated;
  EXPECT_EQ(ReleaseChecked(never_allocated, 0), "");
  // Released once, the buffer is empty and usable again.
  MallocBuffer reused;
  ASSERT_TRUE(reused.Append("abc", 3));
  EXPECT_EQ(ReleaseChecked(reused, 3), "abc");
  EXPECT_EQ(ReleaseChecked(reused, 0), "");
  ASSERT_TRUE(reused.Append("de", 2));
  EXPECT_EQ(ReleaseChecked(reused, 2), "de");
}

TEST(MallocBufferTest, GrowthStopsAtTheGivenCapacity) {
  MallocBuffer b;
  ASSERT_TRUE(b.Append("0123456789", 10, 16));
  ASSERT_TRUE(b.Append("abcdef", 6, 16));
  EXPECT_EQ(b.capacity(), 16u);
  // Doubling would give 32; the cap holds while the bytes fit within it.
  ASSERT_TRUE(b.Append("x", 1, 20));
  EXPECT_EQ(b.capacity(), 20u);
  EXPECT_EQ(ReleaseChecked(b, 17), "0123456789abcdefx");
}

TEST(MallocBufferTest, RewriteInPlaceShortensTheContent) {
  MallocBuffer b;
  ASSERT_TRUE(b.Append("abcdef", 6));
  b.RewriteInPlace([](char* data, size_t size) {
    EXPECT_EQ(std::string_view(data, size), "abcdef");
    data[0] = 'X';
    return size_t{2};
  });
  EXPECT_EQ(ReleaseChecked(b, 2), "Xb");
}

TEST(MallocBufferTest, MovesOwnership) {
  MallocBuffer a;
  ASSERT_TRUE(a.Append("moved", 5));
  MallocBuffer b(std::move(a));
  MallocBuffer c;
  ASSERT_TRUE(c.Append("replaced", 8));
  c = std::move(b);  // frees what c held (ASan reports a leak otherwise)
  EXPECT_EQ(ReleaseChecked(c, 5), "moved");
  EXPECT_EQ(ReleaseChecked(a, 0), "");
}

TEST(MallocBufferTest, AnImpossibleSizeFailsAndKeepsTheContent) {
  MallocBuffer b;
  ASSERT_TRUE(b.Append("kept", 4));
  EXPECT_FALSE(b.Append("x", static_cast<size_t>(-1)));
  EXPECT_EQ(ReleaseChecked(b, 4), "kept");
}

}  // namespace
}  // namespace fennic::multiplex
