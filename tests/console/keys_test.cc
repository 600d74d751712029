/*
 * Checks how raw terminal or pipe bytes become key codes and mouse clicks. A table case goes
 * through decodeAll, which feeds a new decoder in one piece, drains next() and then flush(), and
 * hands back the codes in order for comparison. The tests written out by hand keep one decoder
 * across several feeds, since the bytes it holds back between them are the point there. The last
 * test leaves decoding and checks the bounded key queue.
 */
#include "console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallix::console {
namespace {

// Every event the bytes give, the pending rest flushed at the end.
std::vector<int> decodeAll(const std::string& bytes, bool terminal = true, bool utf8 = true) {
  KeyDecoder d(terminal, utf8);
  d.feed(bytes);
  // A click has no key code, so it is recorded as 9999. The drain of next() has to come before
  // flush(): a lone ESC comes out only of flush(), because more bytes of a sequence could still
  // follow.
  std::vector<int> codes;
  while (auto e = d.next()) codes.push_back(e->kind == InputEvent::Kind::Key ? e->code : 9999);
  while (auto e = d.flush()) codes.push_back(e->kind == InputEvent::Kind::Key ? e->code : 9999);
  return codes;
}

struct KeyCase {
  const char* name;
  std::string bytes;
  bool terminal;
  std::vector<int> codes;
};

// GoogleTest finds this overload through the namespace of KeyCase, and a failure then shows the
// name instead of escape bytes.
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class KeyDecoding : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecoding, GivesTheKeyCodes) {
  EXPECT_EQ(decodeAll(GetParam().bytes, GetParam().terminal), GetParam().codes);
}

// Byte 0x7F gives 8 and byte 0x08 gives 127, not the other way round. A line feed is 10 on a
// terminal but 13 from a pipe, where CR LF together give a single 13. Of the three reports in
// LeftClickSgr just the first counts: a final lower-case m is a release, and button 2 is not the
// left one. The literals for ESC and c are split because a hex escape would take the c as a
// further digit.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyDecoding,
    ::testing::Values(
        KeyCase{"EnterOnTerminal", "\r", true, {13}},
        KeyCase{"CtrlEnterOnTerminal", "\n", true, {10}},
        KeyCase{
            "PipeLineEndsAreEachOneEnter", "a\nb\rc\r\nd", false, {'a', 13, 'b', 13, 'c', 13, 'd'}},
        KeyCase{"PipeCrLfSplitAcrossReads", "\r", false, {13}},
        KeyCase{"LoneEsc", "\x1b", true, {27}}, KeyCase{"TwoEscs", "\x1b\x1b", true, {27, 27}},
        KeyCase{"Tab", "\t", true, {9}}, KeyCase{"DelIsBackspace", "\x7f", true, {8}},
        KeyCase{"BsIsCtrlBackspace", "\x08", true, {127}},
        KeyCase{"AltBackspace", "\x1b\x7f", true, {270}},
        KeyCase{"LeftCsiAndSs3", "\x1b[D\x1bOD", true, {19, 19}},
        KeyCase{"AltC",
                "\x1b"
                "c\x1b"
                "C",
                true,
                {302, 302}},
        KeyCase{"CtrlCIsBreak", "\x03", true, {256}},
        KeyCase{"CtrlCFromPipeIsBreak", "a\x03", false, {'a', 256}},
        KeyCase{"F1", "\x1bOP\x1b[11~", true, {28, 28}},
        KeyCase{"F2ToF10",
                "\x1bOQ\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
                true,
                {-1, -2, -3, -4, -5, -6, -7, -8, -9}},
        KeyCase{"LinuxConsoleF1", "\x1b[[A", true, {28}},
        KeyCase{"CtrlBackslashIsBreak", "\x1c", true, {256}},
        KeyCase{"RightAndShiftTab", "\x1b[C\x1b[Z", true, {kKeyRight, kKeyShiftTab}},
        KeyCase{"PrintableAscii", " ~aZ", true, {' ', '~', 'a', 'Z'}},
        KeyCase{"Utf8ToCp437", "\xC3\xA9\xE2\x96\x88", true, {0x82, 0xDB}},
        KeyCase{"Utf8WithoutCp437ByteIsNoKey", "\xE2\x82\xACx", true, {'x'}},
        KeyCase{"BrokenUtf8IsNoKey", "\xC3x\xFF", true, {'x'}},
        KeyCase{"OtherSequencesAreNoKey", "\x1b[1;5D\x1bxq\x1b[99~", true, {'q'}},
        KeyCase{"LeftClickSgr", "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<2;1;1M", true, {9999}},
        KeyCase{"LeftClickX10", "\x1b[M !!", true, {9999}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(KeyDecoder, EscWaitsForTheRestOfASequence) {
  KeyDecoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.hasPending());
  d.feed("[");
  EXPECT_FALSE(d.next());
  d.feed("D");
  auto e = d.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, kKeyLeft);
  d.feed("\x1b");
  EXPECT_FALSE(d.next());
  e = d.flush();  // nothing followed in time
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, kKeyEsc);
  EXPECT_FALSE(d.hasPending());
}

TEST(KeyDecoder, ClickGivesZeroBasedCell) {
  KeyDecoder d;
  // SGR coordinates count from 1, so column 31 and row 14 become 30 and 13.
  d.feed("\x1b[<0;31;14M");
  auto e = d.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, InputEvent::Kind::Click);
  EXPECT_EQ(e->row, 13);
  EXPECT_EQ(e->col, 30);
  d.feed("\x1b[M \x40\x2e");  // X10: col 0x40-33, row 0x2e-33
  e = d.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, InputEvent::Kind::Click);
  EXPECT_EQ(e->row, 13);
  EXPECT_EQ(e->col, 31);
}

TEST(KeyDecoder, HighBytesAreThemselvesWithoutUtf8) {
  // A lone 0x82 is a continuation byte in UTF-8, so it can stand for itself only with the utf8
  // argument off.
  EXPECT_EQ(decodeAll("\x82", true, false), std::vector<int>{0x82});
}

TEST(KeyQueue, HoldsFortyNineKeysAndDropsTheRest) {
  KeyQueue q;
  for (int i = 0; i < 49; ++i) EXPECT_TRUE(q.push(100 + i));
  EXPECT_FALSE(q.push(999));
  EXPECT_EQ(q.size(), 49u);
  // Popping 30 of 49 leaves 19, so exactly 30 more fit before the next refusal. The refused 999
  // must not turn up among the keys popped below.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(q.pop(), 100 + i);
  // Wrapping round the ring keeps arrival order.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(q.push(200 + i));
  EXPECT_FALSE(q.push(999));
  for (int i = 30; i < 49; ++i) EXPECT_EQ(q.pop(), 100 + i);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(q.pop(), 200 + i);
  EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace tallix::console
