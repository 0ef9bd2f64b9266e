// The session table: one node per RID in a list, indexed by RID so that lookups walk no list.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/kzr_secure.h"
#include "kzr_api.h"
#include "kzr_internal.h"

namespace auth {

AllocateFn g_allocate = std::malloc;

static bool same_rid(const Session& session, const unsigned char* pRID) {
  return std::memcmp(session.pRID, pRID, kRidLen) == 0;
}

}  // namespace auth

static SessionList g_listSession = nullptr;
// The table's last node, its node count and its index by RID: they describe exactly the nodes of
// g_listSession. The index starts on a small built-in bucket array and doubles into allocated
// ones as the table grows, so chains stay short at any size; it returns to the built-in array
// when the table empties.
static SessionList g_lastSession = nullptr;
static std::size_t g_sessionCount = 0;
static std::array<SessionList, std::size_t{1} << auth::kSessionInitialBucketBits> g_builtinIndex{};
static SessionList* g_sessionIndex = g_builtinIndex.data();
static unsigned g_sessionIndexBits = auth::kSessionInitialBucketBits;

namespace auth {

std::size_t session_bucket(const unsigned char* pRID) {
  // Fibonacci hashing of the 24-bit value: consecutive values land about a bucket count / phi
  // apart, so sequential RIDs do not share chains. RIDs that share a bucket keep sharing it
  // after the index grows.
  const std::uint32_t key = std::uint32_t{pRID[0]} << 16 | std::uint32_t{pRID[1]} << 8 | pRID[2];
  return (key * 0x9e3779b1U) >> (32 - g_sessionIndexBits);
}

static std::size_t bucket_count() { return std::size_t{1} << g_sessionIndexBits; }

// A chain head is a node pointer.
constexpr std::size_t kBucketBytes = sizeof(SessionList);  // NOLINT(bugprone-sizeof-expression)

// Leaves the current bucket array clear, and freed unless it is the built-in one.
static void release_index() {
  if (g_sessionIndex == g_builtinIndex.data()) {
    g_builtinIndex.fill(nullptr);
  } else {
    kzr::secure_wipe(g_sessionIndex, bucket_count() * kBucketBytes);
    std::free(g_sessionIndex);
  }
}

// Once there are as many nodes as buckets, moves the index to the next power of two above the
// node count. Without the memory for it the index stays as it is: longer chains, still correct, and a later
// append tries again.
static void grow_index() {
  if (g_sessionCount < bucket_count() || g_sessionIndexBits >= kSessionMaxBucketBits) return;
  unsigned bits = g_sessionIndexBits + 1;
  while (bits < kSessionMaxBucketBits && (std::size_t{1} << bits) <= g_sessionCount) ++bits;
  const std::size_t bytes = (std::size_t{1} << bits) * kBucketBytes;
  auto* buckets = static_cast<SessionList*>(g_allocate(bytes));
  if (buckets == nullptr) return;
  std::memset(buckets, 0, bytes);
  release_index();
  g_sessionIndex = buckets;
  g_sessionIndexBits = bits;
  // From the last node back, each to the front of its chain: chains come out in list order.
  for (SessionList node = g_lastSession; node != nullptr; node = node->index.prev) {
    SessionList* head = &g_sessionIndex[session_bucket(node->self.pRID)];
    node->index.chain_next = *head;
    if (*head != nullptr) (*head)->index.chain_link = &node->index.chain_next;
    node->index.chain_link = head;
    *head = node;
  }
}

static bool in_table(const _SessionList& node) { return node.index.chain_link != nullptr; }

// The link that holds the table's first node for the RID, or else the null link ending its chain.
static SessionList* chain_slot(const unsigned char* pRID) {
  SessionList* link = &g_sessionIndex[session_bucket(pRID)];
  while (*link != nullptr && !same_rid((*link)->self, pRID)) {
    link = &(*link)->index.chain_next;
  }
  return link;
}

// The null link ending the RID's chain.
static SessionList* chain_end(const unsigned char* pRID) {
  SessionList* link = &g_sessionIndex[session_bucket(pRID)];
  while (*link != nullptr) {
    link = &(*link)->index.chain_next;
  }
  return link;
}

// Appends node behind the table's last node and at the end of its chain. Chains keep list order,
// so the first node of a chain with an RID is the one a list walk would find.
static void table_append(SessionList node) {
  grow_index();
  SessionList* end = chain_end(node->self.pRID);
  node->index.prev = g_lastSession;
  node->index.chain_link = end;
  *end = node;
  if (g_lastSession == nullptr) {
    g_listSession = node;
  } else {
    g_lastSession->next = node;
  }
  g_lastSession = node;
  ++g_sessionCount;
}

static void table_unlink(SessionList node) {
  *node->index.chain_link = node->index.chain_next;
  if (node->index.chain_next != nullptr) {
    node->index.chain_next->index.chain_link = node->index.chain_link;
  }
  if (node->index.prev == nullptr) {
    g_listSession = node->next;
  } else {
    node->index.prev->next = node->next;
  }
  if (node->next == nullptr) {
    g_lastSession = node->index.prev;
  } else {
    node->next->index.prev = node->index.prev;
  }
  if (--g_sessionCount == 0) {
    release_index();
    g_sessionIndex = g_builtinIndex.data();
    g_sessionIndexBits = kSessionInitialBucketBits;
  }
}

}  // namespace auth

SessionList newSession(const unsigned char* pRID) {
  auto* node = static_cast<SessionList>(auth::g_allocate(SIZE_SESSION_LIST));
  if (node == nullptr) {
    return nullptr;
  }
  std::memset(node, 0, SIZE_SESSION_LIST);
  std::memcpy(node->self.pRID, pRID, auth::kRidLen);
  return node;
}

SessionList findSession(SessionList sessionList, const unsigned char* pRID) {
  if (sessionList == g_listSession) {
    SessionList* slot = auth::chain_slot(pRID);
    if (*slot == nullptr) {
      SessionList node = newSession(pRID);
      if (node != nullptr) {
        auth::table_append(node);
      }
      return node;
    }
    return *slot;
  }
  // Any other list, or the table from a later node: the first match from there on.
  SessionList node = sessionList;
  while (!auth::same_rid(node->self, pRID)) {
    if (node->next == nullptr) {
      SessionList fresh = newSession(pRID);
      if (fresh != nullptr && auth::in_table(*node)) {
        auth::table_append(fresh);
      } else {
        node->next = fresh;
      }
      return fresh;
    }
    node = node->next;
  }
  return node;
}

Session* getSession(const unsigned char* pRID) {
  // An empty table takes this path too: the new node becomes the first one.
  SessionList node = findSession(g_listSession, pRID);
  return node == nullptr ? nullptr : &node->self;
}

SessionList deleteSession(SessionList sessionList, const unsigned char* pRID) {
  if (sessionList == nullptr) {
    return nullptr;
  }
  SessionList* link = &sessionList;
  if (sessionList == g_listSession) {
    link = auth::chain_slot(pRID);
  } else {
    while (*link != nullptr && !auth::same_rid((*link)->self, pRID)) {
      link = &(*link)->next;
    }
  }
  SessionList node = *link;
  if (node == nullptr) {
    return sessionList;
  }
  if (auth::in_table(*node)) {
    if (node == sessionList) {
      sessionList = node->next;
    }
    auth::table_unlink(node);
  } else {
    *link = node->next;
  }
  kzr::secure_wipe(node, SIZE_SESSION_LIST);
  std::free(node);
  return sessionList;
}

extern "C" void releaseKey(const unsigned char* pRID) {
  if (pRID == nullptr) {
    return;
  }
  g_listSession = deleteSession(g_listSession, pRID);
}

namespace auth {

SessionFlags& flags_of(Session& session) {
  // self is the first member of a standard-layout node, so the two addresses coincide.
  static_assert(std::is_standard_layout_v<_SessionList> && offsetof(_SessionList, self) == 0);
  return reinterpret_cast<SessionList>(&session)->flags;
}

SessionList session_list() { return g_listSession; }

IndexShape index_shape() {
  IndexShape shape{bucket_count(), 0};
  for (std::size_t b = 0; b < shape.buckets; ++b) {
    std::size_t length = 0;
    for (SessionList node = g_sessionIndex[b]; node != nullptr; node = node->index.chain_next) {
      ++length;
    }
    shape.longest_chain = std::max(shape.longest_chain, length);
  }
  return shape;
}

}  // namespace auth
