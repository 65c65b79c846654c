// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/zip_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "ostrel/testing/make_zip.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::util {
namespace {

using test::MakeZip;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Little-endian fields of an archive under surgery.
uint64_t Get(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  // Walks from the last byte down, so the byte at the highest offset ends up most significant: 34
  // 12 reads as 0x1234. Without the cast to unsigned char, a byte of 0x80 or more would be
  // sign-extended where char is signed and would set all the higher bits.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
void Put(std::string& b, size_t at, int bytes, uint64_t v) {
  // Overwrites in place, so the archive keeps its length and all other offsets stay valid. Bits of
  // `v` above the field's width are dropped.
  for (int i = 0; i < bytes; ++i, v >>= 8) b[at + i] = static_cast<char>(v & 0xff);
}
std::string Le(int bytes, uint64_t v) {
  std::string s(bytes, '\0');
  Put(s, 0, bytes, v);
  return s;
}

uint32_t Crc32(std::string_view s) {
  // The bitwise form of the CRC-32 that ZIP uses, low bit first: start from all ones, invert at
  // the end.
  uint32_t c = 0xffffffff;
  for (unsigned char b : s) {
    c ^= b;
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in just when a one is shifted out.
    for (int k = 0; k < 8; ++k) c = c >> 1 ^ (0xedb88320 & (0u - (c & 1)));
  }
  return ~c;
}

// An archive of stored entries, written record by record.
struct RawEntry {
  std::string name;
  std::string data;
  // Goes unchanged into both the local and the central header.
  std::string extra = "";
  bool descriptor = false;  // the sizes after the data, zero in the local header
};
std::string RawArchive(const std::vector<RawEntry>& entries) {
  std::string out, dir;
  for (const RawEntry& e : entries) {
    const uint64_t flags = e.descriptor ? 8 : 0;
    // CRC, compressed size, uncompressed size. The two sizes are equal because the data are
    // stored, and the same 12 bytes serve the central header, the local header and the descriptor.
    const std::string sums = Le(4, Crc32(e.data)) + Le(4, e.data.size()) + Le(4, e.data.size());
    const std::string names = Le(2, e.name.size()) + Le(2, e.extra.size());
    // Has to come before `out` grows: out.size() is at this point the offset of the entry's local
    // header. The first Le(6, 0) covers method, time and date, and method 0 means stored.
    dir += "PK\x01\x02" + Le(2, 20) + Le(2, 20) + Le(2, flags) + Le(6, 0) + sums + names +
           Le(6, 0) + Le(4, 0) + Le(4, out.size()) + e.name + e.extra;
    out += "PK\x03\x04" + Le(2, 20) + Le(2, flags) + Le(6, 0) +
           (e.descriptor ? std::string(12, '\0') : sums) + names + e.name + e.extra + e.data;
    if (e.descriptor) out += "PK\x07\x08" + sums;
  }
  // The directory follows the last entry directly, so out.size() is its offset, and the end record
  // has no comment and is 22 bytes long.
  return out + dir + "PK\x05\x06" + Le(4, 0) + Le(2, entries.size()) + Le(2, entries.size()) +
         Le(4, dir.size()) + Le(4, out.size()) + Le(2, 0);
}

// Where the records of an archive without Zip64 fields are.
struct Layout {
  size_t end = 0;  // the end record
  size_t dir = 0;
  size_t dir_size = 0;
  std::vector<size_t> central;  // each entry's central header
  std::vector<size_t> local;    // and its local header
};
Layout Parse(const std::string& b) {
  Layout l;
  // Searches from the back, so the last signature wins. The archive must have an end record, as
  // nothing here handles a missing one.
  l.end = b.rfind("PK\x05\x06");
  l.dir = Get(b, l.end + 16, 4);
  l.dir_size = Get(b, l.end + 12, 4);
  // A central header is 46 fixed bytes followed by name, extra field and comment, whose lengths
  // are at 28, 30 and 32. The loop ends by the directory's size, not by the end record's entry
  // count.
  for (size_t at = l.dir; at < l.dir + l.dir_size;
       at += 46 + Get(b, at + 28, 2) + Get(b, at + 30, 2) + Get(b, at + 32, 2)) {
    l.central.push_back(at);
    l.local.push_back(Get(b, at + 42, 4));
  }
  return l;
}

// The archive with its central directory in Zip64 form: every size and
// offset field full and the values in a Zip64 extra field, and a Zip64 end
// record with its locator before a full end record.
std::string ToZip64(const std::string& b) {
  const Layout l = Parse(b);
  // Entry data and local headers are copied as they are, so the local offsets read from `b` still
  // hold in the result.
  std::string out = b.substr(0, l.dir);
  for (const size_t at : l.central) {
    const size_t name = Get(b, at + 28, 2), extra = Get(b, at + 30, 2);
    const size_t comment = Get(b, at + 32, 2);
    std::string h = b.substr(at, 46);
    // Uncompressed size, compressed size and local header offset. A full 32-bit field tells a
    // reader to take the value from the Zip64 extra field.
    for (size_t field : {24, 20, 42}) Put(h, field, 4, 0xffffffff);
    // The added field takes 28 bytes: 2 for its id, 2 for its length and 24 for three 8-byte
    // values.
    Put(h, 30, 2, extra + 28);
    // The values are read from `b`, since those in `h` are already overwritten. Their order is
    // fixed by the format: uncompressed size, compressed size, offset. The new field goes after
    // the entry's other extra fields and before its comment.
    out += h + b.substr(at + 46, name + extra) + Le(2, 1) + Le(2, 24) + Le(8, Get(b, at + 24, 4)) +
           Le(8, Get(b, at + 20, 4)) + Le(8, Get(b, at + 42, 4)) +
           b.substr(at + 46 + name + extra, comment);
  }
  // Taken before anything more is appended: the directory ends here, and this is also where the
  // Zip64 end record will start, which the locator has to name.
  const size_t n = l.central.size(), dir_size = out.size() - l.dir, z64 = out.size();
  // 44 is the length of what follows the size field itself: 2 + 2 + 4 + 4 and four 8-byte values.
  out += "PK\x06\x06" + Le(8, 44) + Le(2, 45) + Le(2, 45) + Le(4, 0) + Le(4, 0) + Le(8, n) +
         Le(8, n) + Le(8, dir_size) + Le(8, l.dir);
  out += "PK\x06\x07" + Le(4, 0) + Le(8, z64) + Le(4, 1);
  out += "PK\x05\x06" + Le(4, 0) + Le(2, 0xffff) + Le(2, 0xffff) + Le(4, 0xffffffff) +
         Le(4, 0xffffffff) + Le(2, 0);
  return out;
}

// The bytes of every entry, in directory order, as the archive reads them.
std::vector<std::string> Contents(const ZipArchive& archive) {
  std::vector<std::string> all;
  for (uint64_t i = 0; i < archive.size(); ++i) {
    auto info = archive.Entry(i);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(info) << info.error().message();
    auto entry = archive.OpenEntry(i, info->name);
    EXPECT_TRUE(entry) << entry.error().message();
    std::string content;
    char buf[4096];
    for (;;) {
      auto n = entry->Read(buf, sizeof buf);
      EXPECT_TRUE(n) << n.error().message();
      // The entry is read until 0 comes back and not just to its known length, because the end is
      // reported only after the CRC has matched. An error ends the loop too, or it would never
      // finish.
      if (!n || *n == 0) break;
      content.append(buf, *n);
    }
    all.push_back(info->name + "=" + content);
  }
  return all;
}

class ZipCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second entry is stored, the first holds a long run of one byte. The tests damage the
    // second one, so that messages have to name the right entry.
    MakeZip(path, {{"a/first.jar", std::string(5000, 'x')}, {"b/first.jar", "second", true}});
    good = ReadFile(path);
    l = Parse(good);
    ASSERT_EQ(l.central.size(), 2u);
  }
  // The archive with `field` of the second entry's central header set to `v`.
  std::string Central(size_t field, int bytes, uint64_t v) const {
    // Works on a copy, so `good` and the offsets in `l` stay usable for the next case.
    std::string b = good;
    Put(b, l.central[1] + field, bytes, v);
    return b;
  }
  // The archive with `field` of the end record set to `v`.
  std::string End(size_t field, int bytes, uint64_t v) const {
    std::string b = good;
    Put(b, l.end + field, bytes, v);
    return b;
  }
  // Declared before `path`, whose initializer uses it.
  TempDir t;
  std::string path = t / "a.zip";
  std::string good;
  Layout l;
};

// Archives that other readers take whole, in layouts that libzip's own
// consistency check refuses or that are rare: accepted, and read back whole.
TEST_F(ZipCheckTest, AcceptsWhatReadersTakeWhole) {
  const std::vector<std::string> both = {"a/first.jar=" + std::string(5000, 'x'),
                                         "b/first.jar=second"};
  const struct {
    std::string name;
    std::string bytes;
    std::vector<std::string> contents;
  } cases[] = {
      {"as written", good, both},
      {"a comment after the end record", End(20, 2, 11) + "release 2.0", both},
      {"Zip64 directory and end record", ToZip64(good), both},
      {"the same name twice",
       [&] {
         std::string b = good;
         // Changes the first byte of the name in both headers, at 30 in the local and at 46 in the
         // central one. Changed in one alone, the two names would disagree and the check would
         // refuse the archive.
         for (size_t at : {l.local[1] + 30, l.central[1] + 46}) b[at] = 'a';
         return b;
       }(),
       {both[0], "a/first.jar=second"}},
      {"no entries", test::kEmptyZip, {}},
      {"data descriptors",
       RawArchive({{"a/", "", "", true}, {"a/x.jar", "one", "", true}}),
       {"a/=", "a/x.jar=one"}},
      // libzip names the entry by the field, the directory by its bytes.
      {"a Unicode path field beside a legacy name",
       [] {
         // The field holds a version byte, the CRC of the name in the header and the UTF-8 name.
         // The CRC ties it to that header name: a reader ignores the field when they do not match.
         const std::string gbk = "x\xb0\xb2.jar", field = "\x01" + Le(4, Crc32(gbk)) + "x安.jar";
         return RawArchive({{gbk, "data", Le(2, 0x7075) + Le(2, field.size()) + field}});
       }(),
       {"x安.jar=data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.bytes);
    auto archive = ZipArchive::Open(path, /*check=*/true);
    ASSERT_TRUE(archive) << archive.error().message();
    // Reading the contents as well shows that an accepted layout can really be used, through
    // libzip and down to each entry's CRC.
    EXPECT_EQ(Contents(*archive), c.contents);
  }
}

// A damaged archive is refused with what is wrong, and where.
TEST_F(ZipCheckTest, RefusesADamagedArchiveSayingWhatIsWrong) {
  // Taken from the undamaged archive. The cases that quote this size only overwrite fields, so
  // their file is exactly as long.
  const std::string size = std::to_string(good.size());
  const std::string dir = std::to_string(l.dir_size) + " bytes at offset ";
  const std::string second = std::to_string(l.central[1]);
  const std::string second_local = std::to_string(l.local[1]);
  const struct {
    std::string name;
    std::string bytes;
    // The message after "zip open PATH: ", compared whole.
    std::string reason;
  } cases[] = {
      {"cut in the data", good.substr(0, l.local[1] + 10), "Not a zip archive"},
      {"cut in the central directory", good.substr(0, l.central[1] + 10), "Not a zip archive"},
      {"cut in the end record", good.substr(0, good.size() - 1), "Not a zip archive"},
      {"end record: directory one byte further", End(16, 4, l.dir + 1),
       "end record: the central directory (" + dir + std::to_string(l.dir + 1) +
           ") runs past the end record at offset " + std::to_string(l.end)},
      {"end record: directory beyond the file", End(16, 4, good.size() + 100),
       "end record: the central directory (" + dir + std::to_string(good.size() + 100) +
           ") runs past the end record at offset " + std::to_string(l.end)},
      {"end record: one entry more",
       [&] {
         // Both counts are raised, the one for this disk at 8 and the total at 10, so that they
         // agree with each other and only the directory contradicts them.
         std::string b = End(8, 2, 3);
         Put(b, l.end + 10, 2, 3);
         return b;
       }(),
       "end record: entry count 3, but the central directory ends after 2"},
      {"end record: one entry less", End(10, 2, 1),
       "end record: entry count 1, but the central directory holds " +
           std::to_string(l.end - l.central[1]) + " bytes more"},
      {"end record: directory one byte short", End(12, 4, l.dir_size - 1),
       "central directory: entry 2 at offset " + second + " runs past its end"},
      {"central directory: a header's signature", Central(0, 1, 'Q'),
       "central directory: no header of entry 2 at offset " + second},
      {"central directory: a name's length", Central(28, 2, 200),
       "central directory: entry 2 at offset " + second + " runs past its end"},
      {"entry offset outside the file", Central(42, 4, good.size() + 100),
       "entry b/first.jar: its local header at offset " + std::to_string(good.size() + 100) +
           " lies outside the file (" + size + " bytes)"},
      {"entry offset one byte further", Central(42, 4, l.local[1] + 1),
       "entry b/first.jar: no local header at offset " + std::to_string(l.local[1] + 1)},
      {"entry offset on another entry", Central(42, 4, 0),
       "entry b/first.jar: the local header at offset 0 names a/first.jar"},
      {"local header names another entry",
       [&] {
         // Only the local header's name changes, from b/first.jar to c/first.jar; the directory
         // keeps the old one.
         std::string b = good;
         b[l.local[1] + 30] = 'c';
         return b;
       }(),
       "entry b/first.jar: the local header at offset " + second_local + " names c/first.jar"},
      {"entry data past the end of the file", Central(20, 4, good.size()),
       "entry b/first.jar: its data (" + size + " bytes at offset " +
           std::to_string(l.local[1] + 30 + 11 + Get(good, l.local[1] + 28, 2)) +
           ") run past the end of the file (" + size + " bytes)"},
      {"full size field without a Zip64 field", Central(20, 4, 0xffffffff),
       "entry b/first.jar: no Zip64 extra field for its full size or offset fields"},
      {"Zip64 locator pointing nowhere",
       [&] {
         std::string b = ToZip64(good);
         // Counted from the end: 22 bytes of end record, 20 of locator, then 8 into the locator,
         // where the Zip64 end record's offset is. Offset 5 falls inside the first local header.
         Put(b, b.size() - 22 - 20 + 8, 8, 5);
         return b;
       }(),
       "end record: no Zip64 end record at offset 5"},
      {"a second end record in the comment, of a shorter directory",
       [&] {
         // A copy of the end record that counts one entry and gives the size of the first central
         // header alone, so it is consistent in itself. It fills the 22-byte comment of the real
         // one. The entry it leads to is the same in both directories, so only the counts, 1 and
         // 2, tell them apart.
         std::string fake = good.substr(l.end);
         Put(fake, 8, 2, 1);
         Put(fake, 10, 2, 1);
         Put(fake, 12, 4, l.central[1] - l.central[0]);
         return End(20, 2, 22) + fake;
       }(),
       "end record: two central directories, of 1 and 2 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.bytes);
    auto archive = ZipArchive::Open(path, /*check=*/true);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(), "zip open " + path + ": " + c.reason);
  }
}

// Positioned reads, each one's size recorded.
class RecordingFileSystem : public common::util::PosixFileSystem {
 public:
  int ReadAt(int fd, char* buf, size_t size, off_t offset, size_t* got) override {
    const int err = PosixFileSystem::ReadAt(fd, buf, size, offset, got);
    // The size asked for, while `total` adds up the bytes that arrived.
    largest = std::max(largest, size);
    total += *got;
    return err;
  }
  size_t largest = 0;
  size_t total = 0;
};

// The check reads the directory and the local headers, in pieces, never
// the entries' data: it costs little whatever the archive's size.
TEST_F(ZipCheckTest, ReadsLittleOfALargeArchive) {
  std::vector<test::ZipItem> items;
  for (int i = 0; i < 40; ++i) {
    std::string data(100000, '\0');
    // `i` shifts the pattern, so the entries differ in content.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 7919 + i) >> 3);
    items.push_back({"lib/part" + std::to_string(i) + ".jar", data, /*store=*/true});
  }
  // Written before the recording file system is in place. Stored entries keep their full size,
  // which makes the file over 4,000,000 bytes, about ten times the limit on the total below.
  MakeZip(path, items);
  // Declared before `use`, which holds a pointer to it, and so destroyed after it.
  RecordingFileSystem recording;
  common::test::ScopedFileSystem use(&recording);
  auto archive = ZipArchive::Open(path, /*check=*/true);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->size(), 40u);
  // As large as the read ahead of the archive's source, so a full one just passes.
  EXPECT_LE(recording.largest, 256u * 1024);
  // Counts libzip's reads together with those of the check, as both go through the same open file.
  // The limit leaves room for one full read ahead of 256 KiB, but not for two.
  EXPECT_LT(recording.total, 400u * 1024) << "of " << ReadFile(path).size();
}

}  // namespace
}  // namespace ostrel::util
