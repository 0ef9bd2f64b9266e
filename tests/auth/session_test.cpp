// The session table: lookup order, first match, release anywhere in the list, exhaustion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "auth_fixture.h"

namespace kzr::test {
namespace {

// Drives the session table through lookups, releases and failed allocations, then checks the
// outcome by walking the list, comparing node addresses and reading record contents. The table
// outlives a single test, so each test first requires an empty list, and RIDs made through rid()
// are registered with the fixture for release at the end. To prove that a session was left alone,
// a test fills it with mark() and later calls marked() with the same value.
class SessionTableTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    ASSERT_EQ(auth::session_list(), nullptr) << "another test left sessions behind";
  }
  // Marks a session's fields and flags so a test can tell it was left alone.
  static void mark(Session* s, std::uint8_t value) {
    // The fill skips the first three bytes, which hold the RID; overwriting them would stop later
    // lookups from finding the session.
    std::memset(reinterpret_cast<std::uint8_t*>(s) + 3, value, SIZE_SESSION - 3);
    auth::flags_of(*s) = {true, true, true, true};
  }
  static bool marked(const Rid& r, std::uint8_t value) {
    const SessionState st = state_of(r);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&st.record);
    for (int i = 3; i < SIZE_SESSION; ++i) {
      if (bytes[i] != value) return false;
    }
    return st.flags.key_derived && st.flags.session_key && st.flags.responder_verified &&
           st.flags.challenge_outstanding;
  }
};

TEST_F(SessionTableTest, FirstLookupMakesAZeroedFirstNode) {
  const Rid a = rid(0x10, 0x20, 0x30);
  Session* s = getSession(a.data());
  ASSERT_NE(s, nullptr);
  ASSERT_NE(auth::session_list(), nullptr);
  // getSession hands out the address of the record inside the list node, so the caller's pointer
  // and the list share the same memory.
  EXPECT_EQ(&auth::session_list()->self, s);
  EXPECT_EQ(auth::session_list()->next, nullptr);
  EXPECT_TRUE(is_zeroed_session(a));
}

TEST_F(SessionTableTest, LookupsReturnTheFirstMatchAndAppendNewRidsInOrder) {
  const Rid a = rid(1, 1, 1), b = rid(2, 2, 2), c = rid(3, 3, 3);
  Session* sa = getSession(a.data());
  Session* sb = getSession(b.data());
  EXPECT_EQ(getSession(a.data()), sa);
  Session* sc = getSession(c.data());
  // This second lookup of b comes after c was appended, so it also shows that adding a node moves
  // none of the earlier ones.
  EXPECT_EQ(getSession(b.data()), sb);
  EXPECT_EQ(getSession(c.data()), sc);
  EXPECT_NE(sa, sb);
  EXPECT_NE(sb, sc);
  EXPECT_EQ(table_rids(), (std::vector<Rid>{a, b, c}));
}

TEST_F(SessionTableTest, RidsDifferingInOneByteNameDifferentSessions) {
  const Rid base = rid(0x41, 0x42, 0x43);
  Session* s = getSession(base.data());
  for (std::size_t pos = 0; pos < 3; ++pos) {
    SCOPED_TRACE(pos);
    Rid other = base;
    // Flipping the low bit gives 40 42 43, 41 43 43 and 41 42 42 in turn, so a comparison that
    // left out one byte would return s for one of them.
    other[pos] ^= 0x01;
    rid(other[0], other[1], other[2]);
    Session* t = getSession(other.data());
    EXPECT_NE(t, s);
    EXPECT_EQ(std::memcmp(t->pRID, other.data(), 3), 0);
  }
  EXPECT_EQ(table_rids().size(), 4U);
}

// Releasing the session at each position keeps the others, in order, with their contents and
// addresses.
TEST_F(SessionTableTest, ReleaseAtEveryPositionKeepsTheRest) {
  const std::vector<Rid> rids = {rid(9, 0, 1), rid(9, 0, 2), rid(9, 0, 3), rid(9, 0, 4)};
  for (std::size_t victim = 0; victim < rids.size(); ++victim) {
    SCOPED_TRACE(victim);
    std::vector<Session*> sessions;
    for (std::size_t i = 0; i < rids.size(); ++i) {
      sessions.push_back(getSession(rids[i].data()));
      // The fill values run from a0 to a3, one per session, so contents that ended up in the wrong
      // node would show.
      mark(sessions.back(), static_cast<std::uint8_t>(0xa0 + i));
    }
    releaseKey(rids[victim].data());

    std::vector<Rid> expected = rids;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(victim));
    EXPECT_EQ(table_rids(), expected);
    for (std::size_t i = 0; i < rids.size(); ++i) {
      if (i == victim) continue;
      EXPECT_EQ(&find_node(rids[i])->self, sessions[i]);
      EXPECT_TRUE(marked(rids[i], static_cast<std::uint8_t>(0xa0 + i)));
    }
    // Empties the table so that the next round builds the same four sessions in the same order.
    // The victim is already gone, so its second release is one of an unknown RID.
    for (const Rid& r : rids) releaseKey(r.data());
    EXPECT_EQ(auth::session_list(), nullptr);
  }
}

TEST_F(SessionTableTest, ReleasingTheOnlySessionEmptiesTheTableAndTheRidStartsOver) {
  const Rid a = rid(0x77, 0x00, 0x01);
  // A non-zero fill gives the zero check below its meaning: a new node that kept old contents
  // would fail it.
  mark(getSession(a.data()), 0x5c);
  releaseKey(a.data());
  EXPECT_EQ(auth::session_list(), nullptr);

  ASSERT_NE(getSession(a.data()), nullptr);
  EXPECT_TRUE(is_zeroed_session(a));
}

TEST_F(SessionTableTest, ReleasingAnUnknownRidChangesNothing) {
  const Rid unknown = rid(0xee, 0xee, 0xee);
  releaseKey(unknown.data());
  EXPECT_EQ(auth::session_list(), nullptr);

  const Rid a = rid(0x31, 0x32, 0x33), b = rid(0x34, 0x35, 0x36);
  mark(getSession(a.data()), 0x11);
  mark(getSession(b.data()), 0x22);
  const Rid near = {0x31, 0x32, 0x34};  // differs from a in the last byte only
  releaseKey(near.data());
  releaseKey(unknown.data());
  EXPECT_EQ(table_rids(), (std::vector<Rid>{a, b}));
  EXPECT_TRUE(marked(a, 0x11));
  EXPECT_TRUE(marked(b, 0x22));
}

// deleteSession's result on a list the table does not own.
TEST_F(SessionTableTest, DeleteSessionReturnsTheListAsItNowStands) {
  const Rid a = {1, 2, 3}, b = {4, 5, 6}, c = {7, 8, 9};
  EXPECT_EQ(deleteSession(nullptr, a.data()), nullptr);

  SessionList only = newSession(a.data());
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->next, nullptr);
  EXPECT_EQ(deleteSession(only, a.data()), nullptr);

  SessionList first = newSession(a.data());
  ASSERT_NE(first, nullptr);
  // On a miss findSession appends a node and returns that node, not the head, so its next is null.
  ASSERT_EQ(findSession(first, b.data())->next, nullptr);
  SessionList second = first->next;
  SessionList third = findSession(first, c.data());
  ASSERT_EQ(second->next, third);

  EXPECT_EQ(deleteSession(first, c.data()), first);  // the last one
  EXPECT_EQ(second->next, nullptr);
  EXPECT_EQ(deleteSession(first, c.data()), first);   // no match
  // Removing the head moves the start of the list, so the caller must go on with the returned
  // pointer and drop first.
  EXPECT_EQ(deleteSession(first, a.data()), second);  // the first one
  EXPECT_EQ(deleteSession(second, b.data()), nullptr);
}

TEST_F(SessionTableTest, NoMemoryForANewNodeIsReportedAndChangesNothing) {
  const Rid a = rid(0x61, 0x62, 0x63), b = rid(0x64, 0x65, 0x66);
  {
    const FailingAllocator no_memory;
    EXPECT_EQ(newSession(a.data()), nullptr);
    EXPECT_EQ(getSession(a.data()), nullptr);
    EXPECT_EQ(auth::session_list(), nullptr);
  }
  Session* sa = getSession(a.data());
  ASSERT_NE(sa, nullptr);
  {
    const FailingAllocator no_memory;
    EXPECT_EQ(getSession(b.data()), nullptr);
    EXPECT_EQ(findSession(auth::session_list(), b.data()), nullptr);
    EXPECT_EQ(getSession(a.data()), sa);  // an existing session needs no memory
    // One attempt for each of the two lookups of b and none for a; the two attempts in the earlier
    // block are not part of this count.
    EXPECT_EQ(FailingAllocator::calls(), 2);
  }
  EXPECT_EQ(table_rids(), (std::vector<Rid>{a}));
}

}  // namespace
}  // namespace kzr::test
