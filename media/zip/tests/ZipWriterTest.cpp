// The writer: archives are parsed byte by byte here and compared with the ZIP layout the package
// files use (local headers, central directory, end record, extended-timestamp fields).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include "media/zip/ZipArchive.h"
#include "media/zip/tests/ZipTestUtil.h"

using namespace ziptest;

namespace {

// One member as Parse finds it: the central record's fields, then the local header's copies of the
// same fields, so tests can check that the two agree.
struct Entry {
  // Central record.
  uint16_t madeBy, needed, flags, method, time, date;
  // localOffset is where this entry's local header starts; Parse jumps there from the central
  // record.
  uint32_t crc, csize, usize, external, localOffset;
  uint16_t extraLength, commentLength, disk, internal;
  std::string name;
  Bytes centralExtra;
  // Local header.
  uint16_t localNeeded, localFlags, localMethod, localTime, localDate, localExtraLength;
  uint32_t localCrc, localCsize, localUsize;
  std::string localName;
  Bytes localExtra;
  // The stored bytes as they sit after the local header, still compressed when method is 8; their
  // length is the central csize.
  Bytes data;
  // Offset just past data; in a packed archive the next local header, or the central directory
  // after the last entry, starts here.
  size_t dataEnd;
};

// The whole file plus what its end record says: the entry count, the directory's size and offset,
// and the entries in directory order.
struct Archive {
  Bytes bytes;
  uint16_t count = 0;
  uint32_t dirSize = 0, dirOffset = 0;
  std::vector<Entry> entries;
};

// Finds the end record at exactly 22 bytes before the end, walks the central directory from
// dirOffset, and for each record follows localOffset to its local header. EXPECT is used instead
// of ASSERT, so a mismatch is reported and parsing goes on to report more.
Archive Parse(const std::wstring& path) {
  Archive a;
  a.bytes = ReadBytes(path);
  const Bytes& b = a.bytes;
  EXPECT_GE(b.size(), 22u);
  // A file shorter than one end record yields an empty Archive, so the reads below never start
  // before byte 0.
  if (b.size() < 22) return a;
  size_t end = b.size() - 22;  // the writer puts no comment after the end record
  EXPECT_EQ(U32(b, end), 0x06054B50u);
  EXPECT_EQ(U16(b, end + 4), 0);
  EXPECT_EQ(U16(b, end + 6), 0);
  // Entries on this disk must equal the total entries, as a single-part archive requires.
  EXPECT_EQ(U16(b, end + 8), U16(b, end + 10));
  EXPECT_EQ(U16(b, end + 20), 0);
  a.count = U16(b, end + 10);
  a.dirSize = U32(b, end + 12);
  a.dirOffset = U32(b, end + 16);
  // The directory must end exactly where the end record begins. For an empty archive, offset 0
  // plus size 0 meets end 0.
  EXPECT_EQ(size_t{a.dirOffset} + a.dirSize, end);
  size_t p = a.dirOffset;
  for (int i = 0; i < a.count; ++i) {
    Entry e;
    EXPECT_EQ(U32(b, p), 0x02014B50u);
    e.madeBy = U16(b, p + 4);
    e.needed = U16(b, p + 6);
    e.flags = U16(b, p + 8);
    e.method = U16(b, p + 10);
    e.time = U16(b, p + 12);
    e.date = U16(b, p + 14);
    e.crc = U32(b, p + 16);
    e.csize = U32(b, p + 20);
    e.usize = U32(b, p + 24);
    uint16_t n = U16(b, p + 28);
    e.extraLength = U16(b, p + 30);
    e.commentLength = U16(b, p + 32);
    e.disk = U16(b, p + 34);
    e.internal = U16(b, p + 36);
    e.external = U32(b, p + 38);
    e.localOffset = U32(b, p + 42);
    // The name is kept as raw bytes, not decoded, so for UTF-8 names size() counts bytes, not
    // characters.
    e.name.assign(reinterpret_cast<const char*>(&b[p + 46]), n);
    e.centralExtra.assign(b.begin() + p + 46 + n, b.begin() + p + 46 + n + e.extraLength);
    // Each central record is 46 fixed bytes plus name, extra and comment. With a 10-byte name, a
    // 9-byte extra and no comment, that is 65.
    p += 46 + n + e.extraLength + e.commentLength;

    size_t l = e.localOffset;
    EXPECT_EQ(U32(b, l), 0x04034B50u);
    e.localNeeded = U16(b, l + 4);
    e.localFlags = U16(b, l + 6);
    e.localMethod = U16(b, l + 8);
    e.localTime = U16(b, l + 10);
    e.localDate = U16(b, l + 12);
    e.localCrc = U32(b, l + 14);
    e.localCsize = U32(b, l + 18);
    e.localUsize = U32(b, l + 22);
    uint16_t ln = U16(b, l + 26);
    e.localExtraLength = U16(b, l + 28);
    e.localName.assign(reinterpret_cast<const char*>(&b[l + 30]), ln);
    e.localExtra.assign(b.begin() + l + 30 + ln, b.begin() + l + 30 + ln + e.localExtraLength);
    size_t data = l + 30 + ln + e.localExtraLength;
    // The data length comes from the central csize. The layout test checks separately that the
    // local csize matches it.
    e.data.assign(b.begin() + data, b.begin() + data + e.csize);
    e.dataEnd = data + e.csize;
    a.entries.push_back(e);
  }
  // After the last record the walk must land exactly on the directory's end, so count and dirSize
  // agree.
  EXPECT_EQ(p, size_t{a.dirOffset} + a.dirSize);
  return a;
}

// Stored entries are returned as they are. Any other method is run through Inflate, and the entry
// name is printed if that fails.
Bytes Plain(const Entry& e) {
  if (e.method == 0) return e.data;
  bool ok = false;
  Bytes out = Inflate(e.data, &ok);
  EXPECT_TRUE(ok) << e.name;
  return out;
}

// CRC-32 from zlib with a zero seed, the checksum the ZIP fields hold; an empty buffer gives 0.
uint32_t Crc(const Bytes& b) { return crc32(0, b.data(), static_cast<uInt>(b.size())); }

// Turns a UTC calendar time into FILETIME ticks. Day of week and milliseconds stay 0; the
// conversion ignores the former.
FILETIME Utc(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME st{static_cast<WORD>(y),  static_cast<WORD>(mo), 0, static_cast<WORD>(d), static_cast<WORD>(h),
                static_cast<WORD>(mi), static_cast<WORD>(s),  0};
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  return ft;
}

// Joins the two 32-bit halves into one count of 100-ns ticks.
int64_t Ticks(const FILETIME& f) {
  return static_cast<int64_t>((uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime);
}

// The zone's present offset in minutes: UTC = local time + bias.
int64_t PresentBiasMinutes() {
  TIME_ZONE_INFORMATION zone;
  DWORD which = GetTimeZoneInformation(&zone);
  // The bias used is the one in force now, not at the date being converted; the result is 0 extra
  // when the zone reports neither standard nor daylight time.
  return zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT   ? zone.DaylightBias
                      : which == TIME_ZONE_ID_STANDARD ? zone.StandardBias
                                                       : 0);
}

// FILE_WRITE_ATTRIBUTES is enough to change the times. The ASSERTs only return from this helper,
// so the calling test keeps running after a failure here.
void SetTimes(const std::wstring& path, const FILETIME& created, const FILETIME& accessed,
              const FILETIME& written) {
  HANDLE f = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(f, &created, &accessed, &written));
  CloseHandle(f);
}

}  // namespace

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  ScratchDir dir;
  ZipHandle* h = CreateZip((dir / L"empty.zip").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(CloseZip(h), ZR_OK) << "the shared close picks the writer by the handle's kind";
  // With no entries, every count, size and offset is 0 and there is no comment. The result is 22
  // bytes: the signature and then zeros.
  Bytes expected(22, 0);
  Put32(expected, 0, 0x06054B50);
  EXPECT_EQ(ReadBytes(dir / L"empty.zip"), expected);
}

TEST(ZipWriter, PackageEntriesFollowTheLayout) {
  ScratchDir dir;
  // Three sources of different kinds: compressible text, a 50000-byte file, and an 8-byte table
  // that stays in memory.
  Bytes text = TextBytes(3000), sound = RandomBytes(50000, 4), table = {0, 0, 0, 0, 0x10, 0x27, 0, 0};
  ASSERT_TRUE(WriteBytes(dir / L"lesson.mpa", sound));
  // All three times are set, but only the write time is compared later, through the extra field.
  SetTimes(dir / L"lesson.mpa", Utc(2023, 3, 4, 5, 6, 7), Utc(2024, 1, 2, 3, 4, 5),
           Utc(2024, 7, 1, 12, 0, 0));
  // Leaves only the archive bit set, so the file entry's external attributes below come out as a
  // fixed value.
  SetFileAttributesW((dir / L"lesson.mpa").c_str(), FILE_ATTRIBUTE_ARCHIVE);

  ZipHandle* h = CreateZip((dir / L"lesson.qpk").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipAdd(h, L"lesson.txt", text.data(), static_cast<uint32_t>(text.size()), ZIP_SOURCE_MEMORY),
            ZR_OK);
  EXPECT_EQ(ZipAdd(h, L"lesson.mpa", (dir / L"lesson.mpa").c_str(), 0, ZIP_SOURCE_FILE), ZR_OK);
  EXPECT_EQ(ZipAdd(h, L"lesson.cif", table.data(), static_cast<uint32_t>(table.size()), ZIP_SOURCE_MEMORY),
            ZR_OK);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);

  Archive a = Parse(dir / L"lesson.qpk");
  ASSERT_EQ(a.count, 3);
  const char* names[] = {"lesson.txt", "lesson.mpa", "lesson.cif"};
  const Bytes* sources[] = {&text, &sound, &table};
  // Each local header must start where the previous entry's data ended, the first one at 0.
  // Nothing may sit between entries.
  size_t expectedOffset = 0;
  for (int i = 0; i < 3; ++i) {
    const Entry& e = a.entries[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.localName, names[i]);
    EXPECT_EQ(e.localOffset, expectedOffset) << "entries follow one another from offset 0";
    EXPECT_EQ(e.madeBy, 0x0B17);
    EXPECT_EQ(e.needed, 20);
    EXPECT_EQ(e.localNeeded, 20);
    EXPECT_EQ(e.method, 8);
    // Deflated entries carry flag 2. The suffix test shows stored entries carry 0.
    EXPECT_EQ(e.flags, 2);
    EXPECT_EQ(e.localFlags, 2) << "no data descriptor";
    EXPECT_EQ(e.localMethod, 8);
    EXPECT_EQ(e.localTime, e.time);
    EXPECT_EQ(e.localDate, e.date);
    EXPECT_EQ(e.crc, Crc(*sources[i]));
    EXPECT_EQ(e.localCrc, e.crc);
    EXPECT_EQ(e.usize, sources[i]->size());
    EXPECT_EQ(e.localUsize, e.usize);
    EXPECT_EQ(e.localCsize, e.csize);
    EXPECT_EQ(e.commentLength, 0);
    EXPECT_EQ(e.disk, 0);
    EXPECT_EQ(e.internal, 0);
    EXPECT_EQ(Plain(e), *sources[i]);
    // Extended timestamps: 13 bytes with all three times locally, the modification time centrally.
    ASSERT_EQ(e.localExtra.size(), 17u);
    // 17 local bytes are the 4-byte field header plus 13 data bytes: a flag byte and three 4-byte
    // times. The central 9 bytes are the header, the flag and one time.
    ASSERT_EQ(e.centralExtra.size(), 9u);
    EXPECT_EQ(U16(e.localExtra, 0), 0x5455);
    EXPECT_EQ(U16(e.localExtra, 2), 13);
    EXPECT_EQ(e.localExtra[4], 7);
    EXPECT_EQ(U16(e.centralExtra, 0), 0x5455);
    EXPECT_EQ(U16(e.centralExtra, 2), 5);
    // The flag byte is 7 in both places, even though the central copy holds only the first time.
    EXPECT_EQ(e.centralExtra[4], 7);
    // The first time after the flag byte is the modification time in both copies.
    EXPECT_EQ(U32(e.centralExtra, 5), U32(e.localExtra, 5));
    expectedOffset = e.dataEnd;
  }
  EXPECT_EQ(a.dirOffset, expectedOffset);
  // Each record is 46 fixed bytes, a 10-byte name and a 9-byte extra, with no comment: 3 × 65 =
  // 195.
  EXPECT_EQ(a.dirSize, 3u * (46 + 10 + 9));
  // Memory entries carry only the high-half bits, with no permission or DOS attribute bits, unlike
  // the file entry.
  EXPECT_EQ(a.entries[0].external, 0x80000000u);
  EXPECT_EQ(a.entries[2].external, 0x80000000u);
  EXPECT_EQ(a.entries[1].external, 0x81800020u) << "archive bit, regular file, readable and writable";
  // The file's modification time as true UTC seconds (the host keeps access and creation times
  // its own way, so only this one is compared).
  EXPECT_EQ(U32(a.entries[1].localExtra, 5), 1719835200u);
}

// Only the last path part's suffix counts, compared without case. Listed archive suffixes are
// stored and everything else is deflated, so in.zip/file.txt and x.zipx are deflated.
TEST(ZipWriter, NameSuffixChoosesStoredOrDeflated) {
  struct Case {
    const wchar_t* name;
    uint16_t method;
  };
  const Case cases[] = {
      {L"a.ZIP", 0},
      {L"b.Gz", 0},
      {L"c.tgz", 0},
      {L"d.Z", 0},
      {L"e.z", 0},
      {L"f.zoo", 0},
      {L"g.ARC", 0},
      {L"h.lzh", 0},
      {L"i.arj", 0},
      {L"notes.txt.gz", 0},
      {L"notes.txt", 8},
      {L"noext", 8},
      {L"in.zip/file.txt", 8},
      {L"folder.gz/readme", 8},
      {L"sound.mpa", 8},
      {L"x.zipx", 8},
  };
  ScratchDir dir;
  // 20000 text bytes compress, so csize < usize tells a deflated entry apart from a stored one.
  Bytes data = TextBytes(20000);
  ZipHandle* h = CreateZip((dir / L"s.zip").c_str());
  ASSERT_NE(h, nullptr);
  for (const auto& c : cases)
    ASSERT_EQ(ZipAdd(h, c.name, data.data(), static_cast<uint32_t>(data.size()), ZIP_SOURCE_MEMORY), ZR_OK);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"s.zip");
  ASSERT_EQ(a.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Entry& e = a.entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, cases[i].method);
    // The flag follows the method, 2 for deflate and 0 for stored, and the local header must
    // repeat it.
    EXPECT_EQ(e.flags, cases[i].method == 8 ? 2 : 0);
    EXPECT_EQ(e.localFlags, e.flags);
    if (e.method == 0) {
      EXPECT_EQ(e.csize, e.usize);
    } else {
      EXPECT_LT(e.csize, e.usize);
    }
    EXPECT_EQ(Plain(e), data);
  }
}

// Backslashes become forward slashes. Folder entries get a trailing slash, and unit2/ shows one
// that is already there is not doubled.
TEST(ZipWriter, SeparatorsAndFolderEntries) {
  ScratchDir dir;
  uint8_t one = 'x';
  ZipHandle* h = CreateZip((dir / L"f.zip").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipAdd(h, L"unit1\\part2\\text.txt", &one, 1, ZIP_SOURCE_MEMORY), ZR_OK);
  EXPECT_EQ(ZipAdd(h, L"unit1\\media", nullptr, 0, ZIP_SOURCE_FOLDER), ZR_OK);
  EXPECT_EQ(ZipAdd(h, L"unit2/", nullptr, 0, ZIP_SOURCE_FOLDER), ZR_OK);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"f.zip");
  ASSERT_EQ(a.count, 3);
  EXPECT_EQ(a.entries[0].name, "unit1/part2/text.txt");
  EXPECT_EQ(a.entries[1].name, "unit1/media/");
  EXPECT_EQ(a.entries[2].name, "unit2/");
  for (int i : {1, 2}) {
    const Entry& e = a.entries[i];
    EXPECT_EQ(e.method, 0);
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(e.csize, 0u);
    EXPECT_EQ(e.usize, 0u);
    EXPECT_EQ(e.crc, 0u);
    // Directory bits in the high half and the DOS directory attribute 0x10 in the low half.
    EXPECT_EQ(e.external, 0x41C00010u);
  }
}

// An empty file is still deflated. The stream is 0x03 0x00, a final fixed block holding only
// end-of-block, so csize is 2 while usize and crc are 0.
TEST(ZipWriter, EmptyFileIsTheTwoByteEmptyStream) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / L"empty.txt", {}));
  ZipHandle* h = CreateZip((dir / L"e.zip").c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipAdd(h, L"empty.txt", (dir / L"empty.txt").c_str(), 0, ZIP_SOURCE_FILE), ZR_OK);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"e.zip");
  ASSERT_EQ(a.count, 1);
  EXPECT_EQ(a.entries[0].method, 8);
  EXPECT_EQ(a.entries[0].data, (Bytes{0x03, 0x00}));
  EXPECT_EQ(a.entries[0].crc, 0u);
  EXPECT_EQ(a.entries[0].csize, 2u);
  EXPECT_EQ(a.entries[0].usize, 0u);
}

TEST(ZipWriter, BadArgumentsAreRefusedAndWriteNothing) {
  ScratchDir dir;
  uint8_t data[4] = {1, 2, 3, 4};
  ZipHandle* h = CreateZip((dir / L"b.zip").c_str());
  ASSERT_NE(h, nullptr);
  // 255 + 4 = 259 and 256 + 4 = 260 UTF-16 units, one on each side of the bound.
  std::wstring name259(255, L'n'), name260(256, L'n');
  name259 += L".txt";
  name260 += L".txt";
  // Shares h's archive but carries the reader kind, so only the kind check can turn it away.
  ZipHandle readerKind{ZIP_KIND_READER, h->archive};
  struct Case {
    const char* what;
    ZipHandle* handle;
    const wchar_t* name;
    const void* source;
    uint32_t length, kind, expected;
  };
  // null handle gives ZR_ARGS while the reader-kind handle gives ZR_WRONGKIND, so the handle is
  // checked before its kind. A path that does not open gives ZR_NOFILE rather than ZR_ARGS.
  const Case cases[] = {
      {"null handle", nullptr, L"a.txt", data, 4, ZIP_SOURCE_MEMORY, ZR_ARGS},
      {"reader handle", &readerKind, L"a.txt", data, 4, ZIP_SOURCE_MEMORY, ZR_WRONGKIND},
      {"null name", h, nullptr, data, 4, ZIP_SOURCE_MEMORY, ZR_ARGS},
      {"empty name", h, L"", data, 4, ZIP_SOURCE_MEMORY, ZR_ARGS},
      {"null memory", h, L"a.txt", nullptr, 4, ZIP_SOURCE_MEMORY, ZR_ARGS},
      {"memory of length 0", h, L"a.txt", data, 0, ZIP_SOURCE_MEMORY, ZR_ARGS},
      {"file without a path", h, L"a.txt", nullptr, 0, ZIP_SOURCE_FILE, ZR_ARGS},
      {"null handle source", h, L"a.txt", nullptr, 0, ZIP_SOURCE_HANDLE, ZR_ARGS},
      {"kind 0", h, L"a.txt", data, 4, 0, ZR_ARGS},
      {"kind 5", h, L"a.txt", data, 4, 5, ZR_ARGS},
      {"name of 260 bytes", h, name260.c_str(), data, 4, ZIP_SOURCE_MEMORY, ZR_ARGS},
      {"missing file", h, L"a.txt", L"no such file.txt", 0, ZIP_SOURCE_FILE, ZR_NOFILE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZipAdd(c.handle, c.name, c.source, c.length, c.kind), c.expected) << c.what;
  }
  EXPECT_EQ(ReadBytes(dir / L"b.zip").size(), 0u) << "a refused add writes nothing";
  EXPECT_EQ(ZipAdd(h, name259.c_str(), data, 4, ZIP_SOURCE_MEMORY), ZR_OK) << "259 bytes still fit";
  // A reader-kind copy is refused without closing h, which is then closed normally below.
  EXPECT_EQ(CloseZipWriter(&readerKind), ZR_WRONGKIND);
  EXPECT_EQ(CloseZipWriter(nullptr), ZR_ARGS);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"b.zip");
  ASSERT_EQ(a.count, 1);
  EXPECT_EQ(a.entries[0].name.size(), 259u);
}

// A name is bounded by its UTF-16 units, as the file names the loader takes are, whatever its
// script: UTF-8 gives up to three bytes a unit, and the reader gives the name back whole.
TEST(ZipWriter, NamesUpTo259UnitsInAnyScriptWriteAndReadBack) {
  struct Case {
    const char* what;
    std::wstring name;
    uint32_t expected;
    size_t storedBytes;
  };
  // Each of these units is one BMP unit taking three UTF-8 bytes: 90 × 3 + 4 = 274 and 255 × 3 + 4
  // = 769 stored bytes.
  const std::wstring cjk90(90, L'\x97F3'), cjk255(255, L'\x58F0');
  std::wstring pairs;  // surrogate pairs: two units, four UTF-8 bytes each
  for (int i = 0; i < 127; ++i) pairs += L"\xD83C\xDFB5";
  // The units sum to 127 × 2 + 5 = 259 for the pairs case and 1 + 254 + 5 = 260 for the refused
  // one.
  const Case cases[] = {
      {"90 CJK characters", cjk90 + L".txt", ZR_OK, 90 * 3 + 4},
      {"259 units of CJK", cjk255 + L".txt", ZR_OK, 255 * 3 + 4},
      {"259 units with surrogate pairs", pairs + L"x.txt", ZR_OK, 127 * 4 + 5},
      {"260 units of CJK", cjk255 + L"x.txt", ZR_ARGS, 0},
      {"260 units with a surrogate pair cut by the bound", L"x" + pairs + L"y.txt", ZR_ARGS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case keeps each archive to at most one entry.
    ScratchDir dir;
    ZipHandle* h = CreateZip((dir / L"n.zip").c_str());
    ASSERT_NE(h, nullptr);
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(ZipAdd(h, c.name.c_str(), data, 3, ZIP_SOURCE_MEMORY), c.expected);
    ASSERT_EQ(CloseZipWriter(h), ZR_OK);
    // After a refused add the close must still succeed, but there is no entry to inspect.
    if (c.expected != ZR_OK) continue;
    Archive a = Parse(dir / L"n.zip");
    ASSERT_EQ(a.count, 1);
    EXPECT_EQ(a.entries[0].name.size(), c.storedBytes);
    // Names outside ASCII must carry the UTF-8 name flag, locally and centrally alike.
    EXPECT_EQ(a.entries[0].flags & kUtf8NameFlag, kUtf8NameFlag);
    // The reader must turn the UTF-8 bytes back into the exact UTF-16 name and extract the content
    // under it.
    ZipHandle* r = OpenZip((dir / L"n.zip").c_str());
    ASSERT_NE(r, nullptr);
    ZipEntryInfo info{};
    EXPECT_EQ(GetZipItem(r, 0, &info), ZR_OK);
    EXPECT_EQ(std::wstring(info.name), c.name);
    EXPECT_EQ(UnzipItem(r, 0, (dir / L"out.bin").c_str()), ZR_OK);
    CloseZipReader(r);
    EXPECT_EQ(ReadBytes(dir / L"out.bin"), Bytes(data, data + 3));
  }
}

// Both the deflated path (.mpa) and the stored path (.zip) must report the read failure, and
// neither entry may be listed.
TEST(ZipWriter, FailedSourceReadIsAnErrorAndTheEntryIsNotListed) {
  ScratchDir dir;
  Bytes good = TextBytes(5000);
  ASSERT_TRUE(WriteBytes(dir / L"src.mpa", RandomBytes(40000, 1)));
  // A handle that cannot be read: every read of the source fails.
  HANDLE writeOnly = CreateFileW((dir / L"src.mpa").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
  ZipHandle* h = CreateZip((dir / L"r.zip").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipAdd(h, L"first.txt", good.data(), static_cast<uint32_t>(good.size()), ZIP_SOURCE_MEMORY),
            ZR_OK);
  EXPECT_EQ(ZipAdd(h, L"broken.mpa", writeOnly, 0, ZIP_SOURCE_HANDLE), ZR_READWRITE);
  EXPECT_EQ(ZipAdd(h, L"broken.zip", writeOnly, 0, ZIP_SOURCE_HANDLE), ZR_READWRITE) << "stored copy too";
  EXPECT_EQ(ZipAdd(h, L"last.txt", good.data(), static_cast<uint32_t>(good.size()), ZIP_SOURCE_MEMORY),
            ZR_OK);
  CloseHandle(writeOnly);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"r.zip");
  ASSERT_EQ(a.count, 2);
  EXPECT_EQ(a.entries[0].name, "first.txt");
  EXPECT_EQ(a.entries[1].name, "last.txt");
  // Parse reaches last.txt through its central localOffset, so inflating its data proves that
  // offset leads to a valid header and stream.
  EXPECT_EQ(Plain(a.entries[1]), good) << "the entry after the failure points at its own header";
}

TEST(ZipWriter, PipeHandleIsReadToItsEnd) {
  ScratchDir dir;
  HANDLE readEnd, writeEnd;
  // The 4096-byte buffer is far smaller than the data, so the writer blocks until ZipAdd reads.
  // The add must read concurrently until the writer closes its end.
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 4096));
  Bytes data = TextBytes(100000);
  std::thread writer([&] {
    DWORD done;
    // 33 writes of 3000 bytes and a last one of 1000 make up the 100000.
    for (size_t at = 0; at < data.size(); at += 3000) {
      WriteFile(writeEnd, data.data() + at, static_cast<DWORD>(std::min<size_t>(3000, data.size() - at)),
                &done, nullptr);
    }
    CloseHandle(writeEnd);
  });
  ZipHandle* h = CreateZip((dir / L"p.zip").c_str());
  ASSERT_NE(h, nullptr);
  // A length of 0 with a handle means read until end of file, which comes only when writeEnd is
  // closed.
  EXPECT_EQ(ZipAdd(h, L"piped.txt", readEnd, 0, ZIP_SOURCE_HANDLE), ZR_OK);
  writer.join();
  CloseHandle(readEnd);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"p.zip");
  ASSERT_EQ(a.count, 1);
  EXPECT_EQ(a.entries[0].usize, data.size());
  // A pipe source gets the same attributes as memory, with nothing taken from the file system.
  EXPECT_EQ(a.entries[0].external, 0x80000000u);
  EXPECT_EQ(Plain(a.entries[0]), data);
}

TEST(ZipWriter, PipeHandleWithALengthStopsThere) {
  // The writer keeps its end open: the add must not wait for an end that never comes.
  ScratchDir dir;
  HANDLE readEnd, writeEnd;
  // 65536 bytes of buffer hold all 6000 bytes, so the single WriteFile returns with no reader
  // running.
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 65536));
  Bytes data = TextBytes(6000);
  DWORD done;
  ASSERT_TRUE(WriteFile(writeEnd, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
  ZipHandle* h = CreateZip((dir / L"p.zip").c_str());
  ASSERT_NE(h, nullptr);
  // Exactly 5000 bytes, then 1000 through the stored path. writeEnd stays open, so reading past
  // the length would block.
  EXPECT_EQ(ZipAdd(h, L"first.txt", readEnd, 5000, ZIP_SOURCE_HANDLE), ZR_OK);
  EXPECT_EQ(ZipAdd(h, L"rest.zip", readEnd, 1000, ZIP_SOURCE_HANDLE), ZR_OK);
  CloseHandle(writeEnd);
  CloseHandle(readEnd);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"p.zip");
  ASSERT_EQ(a.count, 2);
  EXPECT_EQ(Plain(a.entries[0]), Bytes(data.begin(), data.begin() + 5000));
  EXPECT_EQ(Plain(a.entries[1]), Bytes(data.begin() + 5000, data.end()));
}

TEST(ZipWriter, AttributesOfAFileSource) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / L"ro.txt", {1, 2, 3}));
  // Read-only is DOS bit 1 and hidden is bit 2, giving the low 0x03 expected below.
  SetFileAttributesW((dir / L"ro.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  ZipHandle* h = CreateZip((dir / L"a.zip").c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZipAdd(h, L"ro.txt", (dir / L"ro.txt").c_str(), 0, ZIP_SOURCE_FILE), ZR_OK);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"a.zip");
  ASSERT_EQ(a.count, 1);
  // Read-only and hidden, no write permission (the host may add the archive bit).
  EXPECT_EQ(a.entries[0].external & ~0x20u, 0x81000003u);
}

// File times outside what the fields hold: the DOS date is held to 1980-2107, the Unix times to
// 1970-2037 with the time of day kept.
TEST(ZipWriter, TimesAreClampedToTheirFields) {
  // dosYear -1 marks a time inside the DOS range, checked exactly against the local conversion
  // instead of against a year.
  struct Case {
    FILETIME written;
    uint32_t unixTime;  // expected modification time in the extra field
    int dosYear;        // expected year of the DOS date
  };
  // Each Unix clamp keeps the time of day. 2040 clamps only the Unix time, 1965 and 1975 clamp
  // only the DOS date, and 2110 clamps both.
  const Case cases[] = {
      {Utc(2040, 6, 15, 13, 14, 16), 2145878056u, -1},  // 2037-12-31 13:14:16 UTC
      {Utc(1965, 5, 5, 10, 0, 0), 36000u, 1980},        // 1970-01-01 10:00:00 UTC
      {Utc(1975, 5, 5, 10, 0, 0), 168516000u, 1980},
      {Utc(2110, 2, 3, 4, 5, 6), 2145845106u, 2107},  // 2037-12-31 04:05:06 UTC
      {Utc(2024, 7, 1, 12, 0, 0), 1719835200u, -1},
  };
  ScratchDir dir;
  ZipHandle* h = CreateZip((dir / L"t.zip").c_str());
  ASSERT_NE(h, nullptr);
  int i = 0;
  for (const auto& c : cases) {
    std::wstring path = dir / (L"f" + std::to_wstring(i++) + L".txt");
    ASSERT_TRUE(WriteBytes(path, {1}));
    SetTimes(path, c.written, c.written, c.written);
    // The entry name is the path after the directory and its separator, for example f0.txt.
    ASSERT_EQ(ZipAdd(h, path.substr(dir.Path().size() + 1).c_str(), path.c_str(), 0, ZIP_SOURCE_FILE), ZR_OK);
  }
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  Archive a = Parse(dir / L"t.zip");
  ASSERT_EQ(a.entries.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Entry& e = a.entries[k];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(U32(e.localExtra, 5), cases[k].unixTime);
    EXPECT_EQ(U32(e.centralExtra, 5), cases[k].unixTime);
    if (cases[k].dosYear > 0) {
      EXPECT_EQ((e.date >> 9) + 1980, cases[k].dosYear);
    } else {
      // Within the DOS range: the local time of the write, to the even second below.
      FILETIME local = Utc(1980 + (e.date >> 9), (e.date >> 5) & 15, e.date & 31, e.time >> 11,
                           (e.time >> 5) & 63, (e.time & 31) * 2);
      // The DOS fields are read as if they were UTC, then the present bias turns them back into
      // UTC. The write time is cut to a 2-second multiple (20,000,000 ticks), since DOS time
      // stores seconds halved.
      EXPECT_EQ(Ticks(local) + PresentBiasMinutes() * 60 * 10000000LL,
                Ticks(cases[k].written) / 20000000 * 20000000);
    }
    if (cases[k].dosYear == 1980) {
      // The lowest DOS value: year 0 (1980), month 1, day 1, time 0, so the date is 0x0021.
      EXPECT_EQ(e.date, (0 << 9) | (1 << 5) | 1);
      EXPECT_EQ(e.time, 0);
    }
    if (cases[k].dosYear == 2107) {
      // The highest: 2107-12-31 23:59:58. The date is 0xFF9F and the time is 0xBF7D, with seconds
      // stored as 29 × 2.
      EXPECT_EQ(e.date, (127 << 9) | (12 << 5) | 31);
      EXPECT_EQ(e.time, (23 << 11) | (59 << 5) | 29);
    }
  }
}

TEST(ZipWriter, SourcesOf4GiBAreRefused) {
  ScratchDir dir;
  // A sparse file one byte past 4 GiB.
  HANDLE f = CreateFileW((dir / L"huge.mpa").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size;
  // 0x100000001 is 4294967297 bytes. Parse reads every size as a 32-bit field, whose largest value
  // is 0xFFFFFFFF.
  size.QuadPart = 0x100000001LL;
  ASSERT_TRUE(SetFilePointerEx(f, size, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(f));
  CloseHandle(f);
  ZipHandle* h = CreateZip((dir / L"h.zip").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZipAdd(h, L"huge.mpa", (dir / L"huge.mpa").c_str(), 0, ZIP_SOURCE_FILE), ZR_ARGS);
  // The refusal comes before any bytes reach the archive.
  EXPECT_EQ(ReadBytes(dir / L"h.zip").size(), 0u);
  ASSERT_EQ(CloseZipWriter(h), ZR_OK);
  DeleteFileW((dir / L"huge.mpa").c_str());
}
