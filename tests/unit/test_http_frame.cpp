/*
 * Feeds HTTP response bytes to HttpResponseFramer and checks where it sees a message end, what it
 * extracts and when it refuses. A table of wire texts goes through a helper that cuts them into
 * pieces, and the uncut run serves as the reference for the cut ones. A framer is fed until it is
 * done or has failed, is told of the peer's close with finish, and needs reset before the next
 * response. The remaining tests cover header lookup, connection reuse and size limits.
 */
#include "transport/http_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A copy of the framer's final state, so runs over different cuts can be compared after the framer
// itself is gone.
struct Framed {
  bool done = false;
  bool failed = false;
  int status = 0;
  std::string body;
  size_t consumed = 0;
};

// Feeds `wire` in pieces cut at `cuts` (positions), then reports the close when
// `close_at_end`.
Framed frame(const std::string &wire, const std::vector<size_t> &cuts, bool close_at_end,
             HttpFramerLimits limits = {}) {
  HttpResponseFramer f(limits);
  Framed out;
  size_t from = 0;
  // The end of the wire acts as the last cut: for 20 bytes and a cut at 5 the pieces are 0 to 5
  // and 5 to 20. Cuts must ascend and lie within the wire.
  std::vector<size_t> ends = cuts;
  ends.push_back(wire.size());
  for (size_t end : ends) {
    if (end < from) continue;
    // feed reports how many bytes it took, which may be fewer than offered when the message ends
    // inside the piece.
    out.consumed += f.feed(wire.data() + from, end - from);
    from = end;
    // Once the outcome is settled no further piece is offered, so bytes of a following message are
    // not counted.
    if (f.done() || f.failed()) break;
  }
  // The close settles a message that is still open: it completes a body without a declared length
  // and fails one that is cut short.
  if (close_at_end && !f.done() && !f.failed()) f.finish();
  out.done = f.done();
  out.failed = f.failed();
  out.status = f.status();
  out.body = f.body();
  return out;
}

struct Case {
  const char *name;
  std::string wire;
  bool close_at_end;  // the peer closes after the last byte
  bool done;
  int status;
  std::string body;
  size_t consumed;    // bytes taken from the wire (the rest belongs to the next message)
};

// The xml text is 25 bytes, which is 19 in the hexadecimal chunk size. The chunked row splits it
// into 5 and hexadecimal 14, that is 5 + 20. The one-byte-short wire appears twice, since without
// a close it is merely pending and with one it fails.
std::vector<Case> cases() {
  const std::string xml = "<?xml version=\"1.0\"?><a/>";
  return {
      {"content_length", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 25\r\n\r\n" + xml, false, true,
       200, xml, 0},
      {"bytes_past_content_length_not_consumed",
       "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n" + xml + "GARBAGE<x>", false, true, 200, xml, 0},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<?xml\r\n14;ext=1\r\n version=\"1.0\"?><a/>\r\n"
       "0\r\nTrailer: x\r\n\r\n",
       false, true, 200, xml, 0},
      {"chunked_wins_over_content_length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n19\r\n" + xml + "\r\n0\r\n\r\n",
       false, true, 200, xml, 0},
      {"read_to_close", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + xml, true, true, 200, xml, 0},
      {"bare_line_feeds_and_folding", "HTTP/1.1 200 OK\nX-A: one\n  two\nContent-Length: 25\n\n" + xml, false, true,
       200, xml, 0},
      {"no_content_has_no_body", "HTTP/1.1 204 No Content\r\n\r\nNEXT", false, true, 204, "", 0},
      {"interim_response_skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, true, 200, "ok", 0},
      {"status_without_reason", "HTTP/1.1 401\r\nContent-Length: 0\r\n\r\n", false, true, 401, "", 0},
      {"one_byte_short_is_not_complete", "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n" + xml, false, false, 200,
       "", 0},
      {"one_byte_short_then_close_fails", "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n" + xml, true, false, 200,
       "", 0},
      {"status_line_only_then_close", "HTTP/1.1 200 OK\r\n", true, false, 200, "", 0},
      {"garbage", "GARBAGE\r\n\r\n", false, false, 0, "", 0},
      {"bad_status_code", "HTTP/1.1 2x0 OK\r\n\r\n", false, false, 0, "", 0},
      {"conflicting_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, false,
       200, "", 0},
      {"negative_length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", false, false, 200, "", 0},
      {"bad_chunk_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false, false,
       200, "", 0},
      {"chunk_longer_than_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false,
       false, 200, "", 0},
      {"header_without_colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false, false, 200, "", 0},
  };
}

// Derives the count from the wire, so the table needs no hand-counted sizes. The 204 row has 31
// bytes, of which the 4 of "NEXT" belong to the following message, leaving 27.
size_t expected_consumed(const Case &c) {
  if (!c.done) return 0;
  // Everything up to the end of the message; the suffix markers above are the rest.
  for (const char *tail : {"GARBAGE<x>", "NEXT"}) {
    const std::string t(tail);
    // The size test comes first because the subtraction is unsigned and would wrap for a wire
    // shorter than the marker.
    if (c.wire.size() > t.size() && c.wire.compare(c.wire.size() - t.size(), t.size(), t) == 0)
      return c.wire.size() - t.size();
  }
  return c.wire.size();
}

TEST(HttpFrame, WholeAndSplitAtEveryByte) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    const Framed whole = frame(c.wire, {}, c.close_at_end);
    EXPECT_EQ(whole.done, c.done);
    // The only case neither done nor failed waits for more bytes.
    const bool pending = std::string(c.name) == "one_byte_short_is_not_complete";
    // Not done has two meanings, failed or waiting, and the one pending row must not be reported
    // as failed.
    EXPECT_EQ(whole.failed, !c.done && !pending);
    if (c.done) {
      EXPECT_EQ(whole.status, c.status);
      EXPECT_EQ(whole.body, c.body);
      EXPECT_EQ(whole.consumed, expected_consumed(c));
    }
    // Cuts at 0 or at the full size would repeat the uncut run, so they are left out.
    for (size_t cut = 1; cut < c.wire.size(); ++cut) {
      SCOPED_TRACE(cut);
      const Framed split = frame(c.wire, {cut}, c.close_at_end);
      // These are assertions because one wrong cut tends to bring many more, and the first is
      // enough to find the fault.
      ASSERT_EQ(split.done, whole.done);
      ASSERT_EQ(split.failed, whole.failed);
      ASSERT_EQ(split.body, whole.body);
      if (c.done) {
        ASSERT_EQ(split.consumed, whole.consumed);
      }
    }
    // One byte at a time.
    std::vector<size_t> every;
    // With pieces of one byte, line ends, chunk sizes and header names are all split at once,
    // which a single cut cannot do.
    for (size_t k = 1; k < c.wire.size(); ++k) every.push_back(k);
    const Framed bytes = frame(c.wire, every, c.close_at_end);
    EXPECT_EQ(bytes.done, whole.done);
    EXPECT_EQ(bytes.body, whole.body);
  }
}

TEST(HttpFrame, HeadersAreCaseInsensitiveAndKeepAliveFollowsConnection) {
  HttpResponseFramer f;
  const std::string wire =
      "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: Digest realm=\"b\"\r\n"
      "connection: Close\r\ncontent-length: 0\r\n\r\n";
  ASSERT_EQ(f.feed(wire), wire.size());
  ASSERT_TRUE(f.done());
  // Checked for null before the next line dereferences it. header gives the first of several equal
  // names, headers gives them all.
  ASSERT_NE(f.header("WWW-Authenticate"), nullptr);
  EXPECT_EQ(*f.header("WWW-Authenticate"), "Basic realm=\"a\"");
  EXPECT_EQ(f.headers("www-AUTHENTICATE").size(), 2u);
  EXPECT_FALSE(f.keep_alive());

  // Without a Connection header the version decides: 1.1 keeps the connection, 1.0 does not. A
  // body that runs to the close rules out reuse whatever the version.
  struct KA {
    const char *wire;
    bool keep;
  } ka[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", true},
      {"HTTP/1.0 204 No Content\r\n\r\n", false},
      {"HTTP/1.0 204 No Content\r\nConnection: keep-alive\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\nbody", false},  // read to the close
  };
  for (const KA &k : ka) {
    SCOPED_TRACE(k.wire);
    HttpResponseFramer g;
    g.feed(k.wire, std::strlen(k.wire));
    // Needed by the last row, whose body has no declared end. The 204 rows are already complete,
    // and the call must leave them so.
    g.finish();
    ASSERT_TRUE(g.done());
    EXPECT_EQ(g.keep_alive(), k.keep);
  }
}

// The rows break the limits in different ways: a declared length of 11 is refused before any body
// byte, and two chunks of 6 fail on their sum of 12 although either would fit. The head of the
// chunked row is 47 bytes, below the 64 allowed, so the header limit does not interfere.
TEST(HttpFrame, BoundsRefuseOversizeInput) {
  HttpFramerLimits small;
  small.max_header_bytes = 64;
  small.max_body_bytes = 10;
  struct B {
    const char *name;
    std::string wire;
  } bounds[] = {
      {"header", "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a') + "\r\n\r\n"},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n"},
      {"to_close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(11, 'b')},
      {"chunk_line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'e')},
  };
  for (const B &b : bounds) {
    SCOPED_TRACE(b.name);
    HttpResponseFramer f(small);
    f.feed(b.wire);
    // No finish has been called, so the refusal has to come while bytes are arriving and not at
    // the close.
    EXPECT_TRUE(f.failed());
    EXPECT_FALSE(f.error().empty());
  }
  // Exactly at the bound is accepted.
  HttpResponseFramer ok(small);
  ok.feed(std::string("HTTP/1.1 200 OK\r\n\r\n") + std::string(10, 'c'));
  // The ten body bytes have no declared length, so the message is complete once the close is
  // reported.
  ok.finish();
  EXPECT_TRUE(ok.done());
}

TEST(HttpFrame, ResetFramesTheNextResponseOnTheConnection) {
  const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 204 No Content\r\n\r\n";
  HttpResponseFramer f;
  // The first response takes 39 of the 66 bytes, so used is also the offset at which the second
  // one starts.
  const size_t used = f.feed(two);
  ASSERT_TRUE(f.done());
  EXPECT_EQ(f.body(), "a");
  // Clears the finished message, so the body has to be read before this call. The remaining 27
  // bytes then frame as a response of their own.
  f.reset();
  EXPECT_EQ(f.feed(two.substr(used)), two.size() - used);
  EXPECT_TRUE(f.done());
  EXPECT_EQ(f.status(), 204);
}

}  // namespace
