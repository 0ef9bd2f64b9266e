// The session table's index by RID: RIDs that share a bucket, release anywhere in a chain or the
// list, re-creation, walks that start inside the table, and a random run against a list model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "auth_fixture.h"

namespace kzr::test {
namespace {

Rid rid_of(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value)};
}

// The first n RIDs from `from` on that share the bucket of `from`.
std::vector<Rid> same_bucket(std::uint32_t from, std::size_t n) {
  const Rid first = rid_of(from);
  const std::size_t bucket = auth::session_bucket(first.data());
  std::vector<Rid> rids = {first};
  for (std::uint32_t v = from + 1; v < (1U << 24) && rids.size() < n; ++v) {
    const Rid r = rid_of(v);
    if (auth::session_bucket(r.data()) == bucket) rids.push_back(r);
  }
  EXPECT_EQ(rids.size(), n) << "too few RIDs share a bucket";
  return rids;
}

class SessionIndexTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    ASSERT_EQ(auth::session_list(), nullptr) << "another test left sessions behind";
  }
  // Registers the RIDs with the fixture, which releases them at the end.
  std::vector<Rid> own(const std::vector<Rid>& rids) {
    for (const Rid& r : rids) rid(r[0], r[1], r[2]);
    return rids;
  }
  // Creates the sessions in order, each with its position in pAuthKey[0].
  static std::vector<Session*> create(const std::vector<Rid>& rids) {
    std::vector<Session*> sessions;
    for (std::size_t i = 0; i < rids.size(); ++i) {
      Session* s = getSession(rids[i].data());
      EXPECT_NE(s, nullptr);
      if (s == nullptr) return sessions;
      s->pAuthKey[0] = static_cast<std::uint8_t>(i + 1);
      sessions.push_back(s);
    }
    return sessions;
  }
};

TEST_F(SessionIndexTest, RidsSharingABucketEachFindTheirOwnSession) {
  std::vector<Rid> rids = own(same_bucket(0x0a0000, 6));
  rids.insert(rids.begin() + 3, rid(0x0b, 0x00, 0x01));  // another bucket in between
  const std::vector<Session*> sessions = create(rids);
  ASSERT_EQ(sessions.size(), rids.size());
  for (std::size_t i = 0; i < rids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(getSession(rids[i].data()), sessions[i]);
    EXPECT_EQ(sessions[i]->pAuthKey[0], i + 1);
    EXPECT_EQ(std::memcmp(sessions[i]->pRID, rids[i].data(), 3), 0);
  }
  EXPECT_EQ(table_rids(), rids);
}

// Releasing the head, a middle node or the end of a chain keeps every other session where it
// was, and the released RID comes back as a new, zeroed session behind the last one.
TEST_F(SessionIndexTest, ReleaseAnywhereInAChainAndRecreate) {
  const std::vector<Rid> chain = own(same_bucket(0x0c0000, 5));
  for (const std::size_t victim : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
    SCOPED_TRACE(victim);
    const std::vector<Session*> sessions = create(chain);
    ASSERT_EQ(sessions.size(), chain.size());
    releaseKey(chain[victim].data());

    std::vector<Rid> expected = chain;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(victim));
    EXPECT_EQ(table_rids(), expected);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i == victim) continue;
      EXPECT_EQ(getSession(chain[i].data()), sessions[i]);
      EXPECT_EQ(sessions[i]->pAuthKey[0], i + 1);
    }
    ASSERT_NE(getSession(chain[victim].data()), nullptr);
    EXPECT_TRUE(is_zeroed_session(chain[victim]));
    expected.push_back(chain[victim]);
    EXPECT_EQ(table_rids(), expected);

    for (const Rid& r : chain) releaseKey(r.data());
    ASSERT_EQ(auth::session_list(), nullptr);
  }
}

// New sessions go behind whichever node is last after releases at either end.
TEST_F(SessionIndexTest, AppendsBehindTheLastNodeAfterReleases) {
  const Rid a = rid(0x0d, 0, 1), b = rid(0x0d, 0, 2), c = rid(0x0d, 0, 3);
  const Rid d = rid(0x0d, 0, 4), e = rid(0x0d, 0, 5);
  create({a, b, c});
  releaseKey(c.data());
  getSession(d.data());
  EXPECT_EQ(table_rids(), (std::vector<Rid>{a, b, d}));
  releaseKey(a.data());
  releaseKey(d.data());
  getSession(e.data());
  EXPECT_EQ(table_rids(), (std::vector<Rid>{b, e}));
  releaseKey(b.data());
  releaseKey(e.data());
  EXPECT_EQ(auth::session_list(), nullptr);
  getSession(c.data());
  EXPECT_EQ(table_rids(), (std::vector<Rid>{c}));
}

// findSession and deleteSession started at a later node of the table walk from there, and what
// they add or remove is added to or removed from the index as well.
TEST_F(SessionIndexTest, WalksFromInsideTheTableKeepTheIndex) {
  const Rid a = rid(0x0e, 0, 1), b = rid(0x0e, 0, 2), c = rid(0x0e, 0, 3), d = rid(0x0e, 0, 4);
  create({a, b, c});
  SessionList second = find_node(b);
  ASSERT_NE(second, nullptr);

  SessionList added = findSession(second, d.data());
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(getSession(d.data()), &added->self);
  EXPECT_EQ(table_rids(), (std::vector<Rid>{a, b, c, d}));

  EXPECT_EQ(deleteSession(second, c.data()), second);
  EXPECT_EQ(table_rids(), (std::vector<Rid>{a, b, d}));
  ASSERT_NE(getSession(c.data()), nullptr);  // a new node, not the freed one
  EXPECT_TRUE(is_zeroed_session(c));
  EXPECT_EQ(table_rids(), (std::vector<Rid>{a, b, d, c}));
  releaseKey(d.data());
  EXPECT_EQ(table_rids(), (std::vector<Rid>{a, b, c}));
}

// Random lookups and releases over RIDs of one crowded bucket and some sequential ones, checked
// against a plain list: same order, same node for a held RID, a new node behind the rest for a
// new one.
TEST_F(SessionIndexTest, RandomLookupsAndReleasesMatchAListModel) {
  std::vector<Rid> pool = same_bucket(0x0f0000, 10);
  for (std::uint32_t v = 0x0f8000; v < 0x0f800a; ++v) pool.push_back(rid_of(v));
  own(pool);

  std::mt19937 random(20240517);
  std::vector<Rid> model;
  std::map<Rid, Session*> nodes;
  for (int step = 0; step < 4000; ++step) {
    const Rid& r = pool[random() % pool.size()];
    const auto held = std::find(model.begin(), model.end(), r);
    if (random() % 3 == 0) {
      releaseKey(r.data());
      if (held != model.end()) model.erase(held);
      nodes.erase(r);
    } else {
      Session* s = getSession(r.data());
      ASSERT_NE(s, nullptr);
      if (held == model.end()) {
        model.push_back(r);
        EXPECT_TRUE(is_zeroed_session(r));
        nodes[r] = s;
      } else {
        ASSERT_EQ(s, nodes[r]) << "step " << step;
      }
    }
    ASSERT_EQ(table_rids(), model) << "step " << step;
  }
}

// Chains stay short for RIDs that count through two of their bytes with the third fixed, the
// way hosts number their peers: a weak hash (one byte, a sum of bytes) would pile hundreds up.
// The index grows with the table on the way and is back to its first size once it empties.
TEST_F(SessionIndexTest, CountingRidsGrowTheIndexAndKeepChainsShort) {
  struct Pattern {
    const char* name;
    Rid (*make)(std::uint32_t);
  };
  const Pattern patterns[] = {
      {"last two bytes", [](std::uint32_t i) { return rid_of(0x120000 | i); }},
      {"first two bytes", [](std::uint32_t i) { return rid_of(i << 8 | 0x34); }},
      {"outer bytes", [](std::uint32_t i) { return rid_of((i >> 8) << 16 | 0x5600 | (i & 0xff)); }},
  };
  const std::size_t first_size = auth::index_shape().buckets;
  constexpr std::uint32_t kRids = 0x10000;
  constexpr std::size_t kMaxChain = 8;  // at most one node per bucket on average
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    for (std::uint32_t i = 0; i < kRids; ++i) ASSERT_NE(getSession(p.make(i).data()), nullptr);
    const auth::IndexShape shape = auth::index_shape();
    EXPECT_GE(shape.buckets, kRids);
    EXPECT_LE(shape.longest_chain, kMaxChain);
    for (const std::uint32_t i : {0U, kRids / 2, kRids - 1}) {
      EXPECT_EQ(std::memcmp(getSession(p.make(i).data())->pRID, p.make(i).data(), 3), 0);
    }
    for (std::uint32_t i = 0; i < kRids; ++i) releaseKey(p.make(i).data());
    ASSERT_EQ(auth::session_list(), nullptr);
    EXPECT_EQ(auth::index_shape().buckets, first_size);
  }
}

// A million sessions: every one found where it was created, chains as short as at a hundred.
TEST_F(SessionIndexTest, MillionSessionsStayIndexed) {
  constexpr std::uint32_t kSessions = 1'000'000;
  std::vector<Session*> sessions(kSessions);
  for (std::uint32_t i = 0; i < kSessions; ++i) {
    sessions[i] = getSession(rid_of(i).data());
    ASSERT_NE(sessions[i], nullptr) << i;
  }
  const auth::IndexShape shape = auth::index_shape();
  EXPECT_GE(shape.buckets, kSessions);
  EXPECT_LE(shape.longest_chain, 8U);
  bool all_found = true;
  for (std::uint32_t i = 0; i < kSessions; i += 7) {
    all_found = all_found && getSession(rid_of(i).data()) == sessions[i];
  }
  EXPECT_TRUE(all_found);
  for (std::uint32_t i = 0; i < kSessions; ++i) releaseKey(rid_of(i).data());
  EXPECT_EQ(auth::session_list(), nullptr);
}

// Without memory for a larger index the table keeps every session on the index it has, in
// order; once memory is back, the index catches up.
TEST_F(SessionIndexTest, IndexThatCannotGrowKeepsWorking) {
  const std::size_t first_size = auth::index_shape().buckets;
  std::vector<Rid> rids;
  for (std::uint32_t v = 0; v < 4 * first_size; ++v) rids.push_back(rid_of(0x210000 + v));
  own(rids);

  const auth::AllocateFn saved = auth::g_allocate;
  // Nodes still come; anything larger than a node (the index) does not.
  auth::g_allocate = [](std::size_t n) { return n > SIZE_SESSION_LIST ? nullptr : std::malloc(n); };
  const std::vector<Session*> sessions = create(rids);
  auth::g_allocate = saved;
  ASSERT_EQ(sessions.size(), rids.size());
  EXPECT_EQ(auth::index_shape().buckets, first_size);
  EXPECT_EQ(table_rids(), rids);
  for (std::size_t i = 0; i < rids.size(); ++i) {
    ASSERT_EQ(getSession(rids[i].data()), sessions[i]) << i;
  }

  const Rid next = own({rid_of(0x220000)})[0];
  ASSERT_NE(getSession(next.data()), nullptr);
  EXPECT_GT(auth::index_shape().buckets, rids.size());
  for (std::size_t i = 0; i < rids.size(); ++i) {
    ASSERT_EQ(getSession(rids[i].data()), sessions[i]) << i;
  }
  rids.push_back(next);
  EXPECT_EQ(table_rids(), rids);
}

}  // namespace
}  // namespace kzr::test
