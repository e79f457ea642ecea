// The reply parser, fed output in the pieces a pipe may deliver.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channel/reply.hpp"
#include "support/channel_number.hpp"
#include "support/fake_vsh.hpp"

namespace vz {
namespace {

using test::base64_lines;
using test::reply_text;
using status = reply_parser::status;

// One parse result in a form tests can compare: rc is the payload's size on success and a negative
// code on failure, -3 throughout these tests.
struct outcome {
  int rc;
  std::string bytes;
  bool zero_tail;  // at least 8 zero bytes follow the payload
};

outcome finish(reply_parser& parser) {
  payload p;
  vz::status st = parser.finish(p);
  // channel_number folds the status and the size into one number. The bytes are copied into a
  // string so they outlive the payload, which is local to this function.
  outcome o{test::channel_number(st, p.size()),
            std::string(reinterpret_cast<const char*>(p.data()), p.size()), true};
  // With no data there is nothing to look at and zero_tail stays true, so the flag tells something
  // only for a payload that has bytes.
  if (p.data() != nullptr) {
    // These reads go past p.size() on purpose: a payload with data owns payload_zero_tail more
    // bytes there, all zero.
    for (std::size_t i = 0; i < payload_zero_tail; ++i) o.zero_tail &= p.data()[p.size() + i] == 0;
  }
  // Checked for each test that ends here: a positive rc equals the size, and both an empty payload
  // and a failure leave the data pointer null.
  if (o.rc > 0) {
    EXPECT_EQ(static_cast<std::size_t>(o.rc), p.size());
  } else {
    EXPECT_EQ(p.data(), nullptr);
  }
  return o;
}

// Feeds the pieces until the parser stops asking, then finishes.
outcome parse(const std::vector<std::string>& pieces) {
  reply_parser parser;
  for (const auto& piece : pieces) {
    // Both done and failed end the loop, so later pieces are not fed. The reason for stopping is
    // not kept here; finish reports it.
    if (parser.feed(piece) != status::more) break;
  }
  return finish(parser);
}

// The text cut into blocks of `step` bytes.
std::vector<std::string> blocks(const std::string& text, std::size_t step) {
  std::vector<std::string> out;
  // The last block is shorter when step does not divide the size, as substr stops at the end of
  // the text. A step of 0 would never finish.
  for (std::size_t i = 0; i < text.size(); i += step) out.push_back(text.substr(i, step));
  return out;
}

std::string bytes_0_to(std::size_t n) {
  std::string s(n, '\0');
  // The values run 3, 10, 17 and so on modulo 256. As 7 is odd, all 256 byte values occur before
  // any repeats, so a lost or shifted byte shows in the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

std::string b64(std::string_view s) {
  return base64_lines({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(ReplyParser, WholeReplyInOneBlock) {
  outcome o = parse({reply_text("hello world")});
  EXPECT_EQ(o.rc, 11);
  EXPECT_EQ(o.bytes, "hello world");
  EXPECT_TRUE(o.zero_tail);
}

TEST(ReplyParser, HeaderSplitAtEveryPosition) {
  const std::string payload = bytes_0_to(200);
  const std::string text = "client banner\r\n" + reply_text(payload);
  // Offset of the first byte after the header line. The banner holds no parenthesis, so the first
  // match is the header's own.
  const std::size_t header_end = text.find(")\n") + 2;
  // The cuts go through the banner, the header and its line feed, and end two characters into the
  // base64 text. Starting at 1 keeps the first piece from being empty.
  for (std::size_t cut = 1; cut <= header_end + 2; ++cut) {
    SCOPED_TRACE(cut);
    outcome o = parse({text.substr(0, cut), text.substr(cut)});
    EXPECT_EQ(o.rc, 200);
    EXPECT_EQ(o.bytes, payload);
  }
}

TEST(ReplyParser, OneByteAtATimeAndOddBlockSizes) {
  const std::string payload = bytes_0_to(3000);
  const std::string text = reply_text(payload);
  // A full line of text is 64 characters and a line feed, so 63, 64 and 65 make the cuts drift
  // against the lines or keep step with them.
  for (std::size_t step : {1, 2, 3, 63, 64, 65, 4096}) {
    SCOPED_TRACE(step);
    outcome o = parse(blocks(text, step));
    EXPECT_EQ(o.rc, 3000);
    EXPECT_EQ(o.bytes, payload);
    EXPECT_TRUE(o.zero_tail);
  }
}

TEST(ReplyParser, PayloadInLaterBlocks) {
  const std::string payload = bytes_0_to(100);
  const std::string lines = b64(payload);
  // The cut at 30 falls inside a base64 group (30 = 7 * 4 + 2), so the parser must join a group
  // across two blocks. The terminator also comes in a block of its own.
  outcome o =
      parse({"response from zkqvrctl(100)\n", lines.substr(0, 30), lines.substr(30), ".\n"});
  EXPECT_EQ(o.rc, 100);
  EXPECT_EQ(o.bytes, payload);
}

TEST(ReplyParser, StopsAtTheTerminatorAndIgnoresWhatFollows) {
  reply_parser parser;
  EXPECT_EQ(parser.feed("response from zkqvrctl(2)\nb2s=\n.\ntrailing junk !!"), status::done);
  // Done is final: a later feed changes neither the status nor the payload.
  EXPECT_EQ(parser.feed("more after the end"), status::done);
  outcome o = finish(parser);
  EXPECT_EQ(o.rc, 2);
  EXPECT_EQ(o.bytes, "ok");
}

TEST(ReplyParser, BannerAndTextAfterTheNumberAreIgnored) {
  // The number ends at the first closing parenthesis; the rest of that line, a second parenthesis
  // included, is skipped up to the line feed.
  outcome o =
      parse({"Warning: something\nWelcome!\nresponse from zkqvrctl(2) and then) junk\r\n"
             "b2s=\n.\n"});
  EXPECT_EQ(o.rc, 2);
  EXPECT_EQ(o.bytes, "ok");
}

TEST(ReplyParser, EmptyPayloadIsDoneAtOnceEvenWithTextAfter) {
  reply_parser parser;
  // A declared 0 completes the reply at the header. Were the text read, its two bytes would be
  // more than declared and the reply would fail.
  EXPECT_EQ(parser.feed("response from zkqvrctl(0)\nb2s=\n.\n"), status::done);
  outcome o = finish(parser);
  EXPECT_EQ(o.rc, 0);
  EXPECT_TRUE(o.bytes.empty());
}

TEST(ReplyParser, MissingTerminatorStillDecodesAtTheEnd) {
  reply_parser parser;
  // All five bytes are here, but without the dot line the parser cannot tell that the text is
  // over, so it asks for more and finish settles it.
  EXPECT_EQ(parser.feed("response from zkqvrctl(5)\naGVsbG8=\n"), status::more);
  outcome o = finish(parser);
  EXPECT_EQ(o.rc, 5);
  EXPECT_EQ(o.bytes, "hello");
}

TEST(ReplyParser, DotLineRightAfterTheHeaderIsNotATerminator) {
  reply_parser parser;
  // The dot is then text, and not base64: the reply fails as it arrives.
  EXPECT_EQ(parser.feed("response from zkqvrctl(2)\n.\n"), status::failed);
  EXPECT_EQ(finish(parser).rc, -3);
}

// A reply cut short is no reply, however it was cut: only the declared
// length in full is a payload (a declared 0 stays an empty one).
TEST(ReplyParser, FewerBytesThanDeclaredAreNoReply) {
  const std::string payload = bytes_0_to(300);
  const std::string whole = reply_text(payload);
  const std::string header = "response from zkqvrctl(300)\n";
  const std::string lines = b64(payload);
  struct row {
    const char* name;
    std::vector<std::string> pieces;
  };
  // Cutting five characters drops the last group and its line feed, leaving 297 of 300 bytes. The
  // NUL row passes its length, 42, because a string built from the bare literal would stop at the
  // NUL; the parser then sees two bytes of the five declared.
  const row rows[] = {
      {"cut after the header line", {header}},
      {"only blank lines, then the terminator", {"response from zkqvrctl(4)\n\r\n  \n.\n"}},
      {"terminated after fewer bytes", {"response from zkqvrctl(100)\nb2s=\n.\n"}},
      {"cut after the first line of text", {header + lines.substr(0, 65)}},
      {"cut one group short", {header + lines.substr(0, lines.size() - 5)}},
      {"a NUL ends the text early",
       {std::string("response from zkqvrctl(5)\nb2s=\0aGVsbG8=\n.\n", 42)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    outcome o = parse(r.pieces);
    EXPECT_EQ(o.rc, -3);
    EXPECT_TRUE(o.bytes.empty());
  }
  // The same reply whole is the payload.
  EXPECT_EQ(parse({whole}).rc, 300);
  EXPECT_EQ(parse(blocks(whole, 7)).rc, 300);
}

TEST(ReplyParser, TextEndsAtItsFirstNul) {
  const char text[] = "response from zkqvrctl(2)\nb2s=\0ga!\n.\n";
  // The explicit size keeps the NUL inside the text and drops only the one that ends the literal.
  // The '!' after it is not base64, so reading on would fail the reply.
  outcome o = parse({std::string(text, sizeof text - 1)});
  EXPECT_EQ(o.rc, 2);
  EXPECT_EQ(o.bytes, "ok");
}

TEST(ReplyParser, Failures) {
  struct row {
    const char* name;
    std::vector<std::string> pieces;
  };
  // One above the cap, with the parenthesis left open for the row below to close.
  const std::string big_n = "response from zkqvrctl(" + std::to_string(channel_payload_max + 1);
  // Blanks and line feeds count towards the text limit: three "AAAA" lines are 15 bytes against
  // 14, and nine spaces, "AAAA" and a line feed put the dot at byte 15. The row declaring 4 stays
  // within its limit of 16 and fails because the text decodes to 5 bytes. The empty list runs
  // finish on a parser that was never fed.
  const row rows[] = {
      {"no output", {}},
      {"no header", {"Permission denied (publickey).\n"}},
      {"header cut short", {"response from zkqvr"}},
      {"no line feed after the header", {"response from zkqvrctl(5)"}},
      {"negative length", {"response from zkqvrctl(-5)\naGVsbG8=\n.\n"}},
      {"missing length", {"response from zkqvrctl()\naGVsbG8=\n.\n"}},
      {"length not a number", {"response from zkqvrctl(abc)\naGVsbG8=\n.\n"}},
      {"sign before the length", {"response from zkqvrctl(+5)\naGVsbG8=\n.\n"}},
      {"length over the cap", {big_n + ")\naGVsbG8=\n.\n"}},
      {"length overflowing", {"response from zkqvrctl(99999999999999999999999)\nAAAA\n.\n"}},
      {"invalid base64", {"response from zkqvrctl(5)\naGV$bG8=\n.\n"}},
      {"more bytes than declared", {"response from zkqvrctl(4)\naGVsbG8=\n.\n"}},
      // N = 3 allows 2*3+8 = 14 bytes of text.
      {"text over the limit", {"response from zkqvrctl(3)\n", "AAAA\nAAAA\nAAAA\n"}},
      {"text over the limit in the header block",
       {"response from zkqvrctl(3)\nAAAA\nAAAA\nAAAA\n"}},
      {"terminator one byte past the limit", {"response from zkqvrctl(3)\n", "         AAAA\n.\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    outcome o = parse(r.pieces);
    EXPECT_EQ(o.rc, -3);
    EXPECT_TRUE(o.bytes.empty());
  }
}

TEST(ReplyParser, TextUpToTheLimitIsAccepted) {
  // 14 bytes of text allowed for N = 3: the terminator's dot is the 14th.
  outcome o = parse({"response from zkqvrctl(3)\n", "        AAAA\n.\nanything after"});
  EXPECT_EQ(o.rc, 3);
  // "AAAA" decodes to three zero bytes, and the eight spaces before it add nothing to the payload.
  EXPECT_EQ(o.bytes, std::string(3, '\0'));
}

TEST(ReplyParser, TheLengthCapItselfIsAccepted) {
  // Only what arrives is allocated and decoded, not the declared size: the
  // number is taken, and the two bytes that came are a reply cut short.
  reply_parser parser;
  EXPECT_EQ(parser.feed("response from zkqvrctl(" + std::to_string(channel_payload_max) + ")\n"),
            status::more);
  // The dot line ends the feeding even when bytes are lacking; the declared length is compared in
  // finish.
  EXPECT_EQ(parser.feed("b2s=\n.\n"), status::done);
  EXPECT_EQ(finish(parser).rc, -3);
}

TEST(ReplyParser, HeaderMustLieInTheFirstWindowOfOutput) {
  const std::string header = "response from zkqvrctl(2)\n";
  // The header's line feed is the last byte of the window.
  std::string fits(reply_window - header.size(), 'x');
  fits += header;
  outcome ok = parse({fits.substr(0, 1000), fits.substr(1000), "b2s=\n.\n"});
  EXPECT_EQ(ok.rc, 2);

  // One byte more of banner and the line feed falls outside.
  reply_parser parser;
  std::string late(reply_window - header.size() + 1, 'x');
  late += header + "b2s=\n.\n";
  // The header and the payload are complete in this one block, yet it fails: the window counts
  // bytes of output, not feeds.
  EXPECT_EQ(parser.feed(late), status::failed);
  EXPECT_EQ(finish(parser).rc, -3);

  // A window of banner fails without waiting for the end of the output.
  reply_parser flood;
  status st = status::more;
  // The count only bounds the loop, at 100000 bytes; a parser still asking for more by then fails
  // the check below.
  for (int i = 0; i < 100 && st == status::more; ++i) st = flood.feed(std::string(1000, 'y'));
  EXPECT_EQ(st, status::failed);
}

TEST(ReplyParser, CrLfLinesDecode) {
  const std::string payload = bytes_0_to(150);
  std::string lines = b64(payload), crlf;
  // Each line feed gains a carriage return, and the header and the dot line end the same way, so
  // all three places must accept CR LF.
  for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  outcome o = parse({"response from zkqvrctl(150)\r\n" + crlf + ".\r\n"});
  EXPECT_EQ(o.rc, 150);
  EXPECT_EQ(o.bytes, payload);
}

}  // namespace
}  // namespace vz
