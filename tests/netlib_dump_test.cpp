// Message type names and the field-by-field debug dumps, line for line.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "netlib.hpp"
#include "wire_message.hpp"

namespace {

using Lines = std::vector<std::string>;

// 34 is the last code with a name: 35 already gives UNKNOWN, as do 36 and 255.
TEST(MsgType, NamesByCodeAndUnknownAbove35) {
  const struct {
    uint8_t code;
    const char* name;
  } cases[] = {
      {0, "READ_REQ"},           {4, "PING"},           {16, "DS_PING"}, {32, "HEARTBEAT"},
      {33, "SINGLE_VDISK_PING"}, {34, "VDISK_DELETED"}, {35, "UNKNOWN"}, {36, "UNKNOWN"},
      {255, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    Hdr hdr = {};
    hdr.type = c.code;
    EXPECT_STREQ(msg_type(&hdr), c.name) << unsigned{c.code};
  }
}

// A name in a log line stands for one type only.
TEST(MsgType, EveryCodeUpTo34HasANameOfItsOwn) {
  std::set<std::string> seen;
  for (unsigned code = 0; code <= 34; code++) {
    Hdr hdr = {};
    hdr.type = static_cast<uint8_t>(code);
    const std::string name = msg_type(&hdr);
    EXPECT_NE(name, "UNKNOWN") << code;
    // insert() returns false in second when the name is already in the set, so a repeat is
    // reported at the later of the two codes.
    EXPECT_TRUE(seen.insert(name).second) << "code " << code << " repeats " << name;
  }
}

TEST(Dump, HeaderLinesWithFullTextFieldsCutAtTheirWidth) {
  Hdr hdr = {};
  hdr.major = 1;
  hdr.minor = 8;
  hdr.type = SINGLE_VDISK_PING;
  hdr.nodestatus = 1;
  // The largest 32-bit value; printed as signed it would read -1.
  hdr.uid = 4294967295u;
  set_text(hdr.vendor, std::string(32, 'V'));  // full: the model follows at once
  set_text(hdr.model, "PELL-1");
  hdr.revision.freespace = 100;
  hdr.revision.utilization = 42;
  set_text(hdr.revision.rev, std::string(24, 'R'));
  set_text(hdr.serial, "SN-1");
  set_text(hdr.hbtl, std::string(32, 'H'));  // full: the size follows at once
  // Each byte of this number is the letter A, whatever the byte order, so a dump that ran past
  // hbtl would show AAAA after the last H. As a number it is 1094795585.
  hdr.size = 0x41414141;
  hdr.performance = 200;
  hdr.hostid = 65535;

  LogCapture log;
  hdr_dump(&hdr);
  // The whole list is compared, so a missing, extra or reordered line fails just as a wrong value
  // does.
  EXPECT_EQ(log.lines(), (Lines{
                             "debug: hdr_dump(): major=1",
                             "debug: hdr_dump(): minor=8",
                             "debug: hdr_dump(): type=33 [SINGLE_VDISK_PING]",
                             "debug: hdr_dump(): nodestatus=1",
                             "debug: hdr_dump(): uid=4294967295",
                             "debug: hdr_dump(): vendor=" + std::string(32, 'V'),
                             "debug: hdr_dump(): model=PELL-1",
                             "debug: hdr_dump(): revision.freespace=100",
                             "debug: hdr_dump(): revision.utilization=42",
                             "debug: hdr_dump(): revision.rev=" + std::string(24, 'R'),
                             "debug: hdr_dump(): serial=SN-1",
                             "debug: hdr_dump(): hbtl=" + std::string(32, 'H'),
                             "debug: hdr_dump(): size=1094795585",
                             "debug: hdr_dump(): performance=200",
                             "debug: hdr_dump(): hostid=65535",
                         }));
}

TEST(Dump, HeaderOfUnknownType) {
  Hdr hdr = make_hdr(7);
  // The number stays in the line beside UNKNOWN, so the code can still be read from the log.
  hdr.type = 35;
  LogCapture log;
  hdr_dump(&hdr);
  EXPECT_TRUE(log.has("debug: hdr_dump(): type=35 [UNKNOWN]")) << log.dump();
}

TEST(Dump, DatastoreEntryLines) {
  DatastoreEntry dse = {};
  set_text(dse.uuid, "ABCDEFGHIJKLMN");
  set_text(dse.name, std::string(32, 'n'));
  set_text(dse.description, "pool");
  dse.sector_size = 4096;
  dse.replicas = 3;
  dse.stripes = 2;
  dse.overcommit = 1;
  LogCapture log;
  dse_dump(&dse);
  EXPECT_EQ(log.lines(), (Lines{
                             "debug: dse_dump(): uuid=ABCDEFGHIJKLMN",
                             "debug: dse_dump(): name=" + std::string(32, 'n'),
                             "debug: dse_dump(): description=pool",
                             "debug: dse_dump(): sector_size=4096",
                             "debug: dse_dump(): replicas=3",
                             "debug: dse_dump(): stripes=2",
                             "debug: dse_dump(): overcommit=1",
                         }));
}

// A non-snapshot entry with its numbers set, shared by the two entry tests. Each gets its own copy
// and fills in the description itself, because those bytes are read differently for a snapshot.
VDiskEntry full_vde() {
  VDiskEntry vde = {};
  vde.transaction_id = 17;
  set_text(vde.uuid, "ABCDEFGHIJKLMN");  // 14 characters, no terminator
  // The dumps must show the 258 set below, not this 58.
  set_text(vde.name.old_mshipgencnt, "58");
  set_text(vde.name.name, std::string(28, 'x'));
  // 258 does not fit in one byte, so a count cut to 8 bits would show as 2.
  vde_set_mshipgencnt(&vde, 258);
  vde.sector_size = 512;
  // 2^40 is 1099511627776. Neither this nor the 2^64 - 1 below survives a 32-bit conversion, and
  // the latter would print as -1 if taken as signed.
  vde.numkeys = 1ull << 40;
  vde.sectors = 18446744073709551615ull;
  vde.seqno = 99;
  vde.status = 2;
  vde.port = 3260;
  vde.replicas = 2;
  vde.st_mem = 1;
  vde.st_mems = 3;
  vde.st_size = 4096;
  vde.members = 2;
  vde.frontends = 1;
  return vde;
}

// These lines and kVdeTail surround the part that depends on snapshot; each test puts its own
// lines between them with concat().
const Lines kVdeHead = {
    "debug: vde_dump(): transaction_id=17",
    "debug: vde_dump(): uuid=ABCDEFGHIJKLMN",
    "debug: vde_dump(): membership_gen_count=258",
    "debug: vde_dump(): name=" + std::string(28, 'x'),
    "debug: vde_dump(): sector_size=512",
    "debug: vde_dump(): numkeys=1099511627776",
    "debug: vde_dump(): sectors=18446744073709551615",
    "debug: vde_dump(): seqno=99",
};
const Lines kVdeTail = {
    "debug: vde_dump(): status=2",   "debug: vde_dump(): port=3260",
    "debug: vde_dump(): replicas=2", "debug: vde_dump(): st_mem=1",
    "debug: vde_dump(): st_mems=3",  "debug: vde_dump(): st_size=4096",
    "debug: vde_dump(): members=2",  "debug: vde_dump(): frontends=1",
};

// The first list is taken by value and grown, which leaves the shared kVdeHead as it was.
Lines concat(Lines a, const Lines& middle, const Lines& b) {
  a.insert(a.end(), middle.begin(), middle.end());
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Dump, PlainVDiskEntryLines) {
  // snapshot stays 0 from the zeroed entry, so the description is dumped as plain text.
  VDiskEntry vde = full_vde();
  set_text(vde.description.descr, std::string(32, 'd'));  // full: status follows at once
  vde.status = 2;
  LogCapture log;
  vde_dump(&vde);
  EXPECT_EQ(log.lines(), concat(kVdeHead,
                                {"debug: vde_dump(): snapshot=0",
                                 "debug: vde_dump(): description=" + std::string(32, 'd')},
                                kVdeTail));
}

TEST(Dump, SnapshotVDiskEntryLines) {
  VDiskEntry vde = full_vde();
  vde.snapshot = 1;
  // snap and descr are two views of the same bytes, so what is written through one shows through
  // the other.
  SnapTime& snap = vde.description.snap;
  // Six different values, so that two fields swapped in the output would show. Single digits are
  // padded: 1 becomes 01.
  snap.y = 24;
  snap.m = 1;
  snap.d = 2;
  snap.H = 3;
  snap.M = 4;
  snap.S = 5;
  set_text(snap.parent, "PARENTUUID0123");      // full: the unused bytes follow
  // 21 + 11 = 32, the end of descr. Filled with a printable letter, these bytes would appear in
  // the parent line if the dump read on past its 14 characters.
  memset(vde.description.descr + 21, 'u', 11);  // the unused bytes of the view
  LogCapture log;
  vde_dump(&vde);
  EXPECT_EQ(log.lines(),
            concat(kVdeHead,
                   {"debug: vde_dump(): snapshot=1", "debug: vde_dump(): parent=PARENTUUID0123",
                    "debug: vde_dump(): snaptime=24-01-02_03.04.05"},
                   kVdeTail));
}

TEST(Dump, MemberAndFrontendLines) {
  // A member's node is dumped as a plain number, a frontend's as a dotted address.
  MemberEntry mbe = {4294967295u};
  FrontendEntry fee = {addr_number("192.168.1.10")};
  // Zero is not treated as absent: it still gets a line, as 0.0.0.0.
  FrontendEntry none = {0};
  LogCapture log;
  mbe_dump(&mbe);
  fee_dump(&fee);
  fee_dump(&none);
  EXPECT_EQ(log.lines(), (Lines{
                             "debug: mbe_dump(): node=4294967295",
                             "debug: fee_dump(): node=192.168.1.10",
                             "debug: fee_dump(): node=0.0.0.0",
                         }));
}

}  // namespace

namespace {

// A text field from the network reaches the log as one printable line: every
// byte outside printable ASCII as \xNN, spaces kept, cut at the field's width.
TEST(Dump, TextFieldsAreEscaped) {
  // An escaped byte grows to four characters. The last case holds 32 raw bytes yet shows 35
  // characters, so the cut applies to the raw field and not to the escaped text. 0xff must come
  // out as two hex digits, which fails if a signed char is widened before printing.
  const struct {
    std::string field;
    std::string shown;
  } cases[] = {
      {"two\nlines", "two\\x0alines"},
      {"tab\there", "tab\\x09here"},
      {"esc\x1b[2J", "esc\\x1b[2J"},
      {"high\xff", "high\\xff"},
      {"my pool", "my pool"},
      {std::string(31, 'n') + "\x7f", std::string(31, 'n') + "\\x7f"},
  };
  for (const auto& c : cases) {
    // The escaped form goes into the trace, which keeps raw control bytes out of the test output.
    SCOPED_TRACE(c.shown);
    DatastoreEntry dse = {};
    set_text(dse.name, c.field);
    LogCapture log;
    dse_dump(&dse);
    EXPECT_EQ(log.matching("name="), Lines{"debug: dse_dump(): name=" + c.shown});
  }
}

}  // namespace
