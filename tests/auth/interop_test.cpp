// Two parties in two processes: this process is the initiator, a forked child the responder, each
// with its own session table and generator, carrying the messages over pipes. With challenges
// from their timestamps alone, every message and text is compared with vectors from an
// independent model (tests/tools/handshake_oracle.py); in the default mode the parties still
// agree. One process plays a single role against a peer played by hand, never both.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "auth_fixture.h"
#include "handshake_vectors.h"
#include "kzr_api.h"
#include "kzr_internal.h"
#include "kzrdll.h"
#include "prng.h"

namespace {

using kzr::test::Bytes;
using kzr::test::HandPeer;
using kzr::test::HandshakeInputs;
using kzr::test::Role;

constexpr std::size_t kMessage1Room = 25;  // text and its zero byte
constexpr std::size_t kMessage2Room = 45;
constexpr std::size_t kMessage3Room = 25;
constexpr unsigned char kGuard = 0xA5;
constexpr int kNotWritten = -7777;  // an out-length before the call
constexpr int kNoAnswer = -1;       // the code of a call the responder never answered
constexpr unsigned kResponderTimeoutSeconds = 30;
constexpr unsigned kTestTimeoutSeconds = 60;
constexpr std::int32_t kMaxFrame = 1 << 16;

std::size_t text_room(std::size_t n) { return 4 * ((n + 2) / 3) + 1; }
std::size_t data_room(std::size_t n) { return 3 * n / 4; }

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
int length_of(const Bytes& b) { return static_cast<int>(b.size()); }
template <std::size_t N>
Bytes field(const unsigned char (&f)[N]) {
  return Bytes(std::begin(f), std::end(f));
}

// What one call gave back: its result code, its out-length and its whole output buffer, which
// holds exactly the room the interface asks for and starts out guard-filled.
struct Outcome {
  int code = kNoAnswer;
  int len = kNotWritten;
  Bytes out;
};

enum class Op : std::int32_t {
  kSetMaster,
  kSetChallengeMode,
  kMakeKey,
  kStep1,
  kStep2,
  kStep2Check,
  kStep3,
  kStep3Check,
  kEncryptCert,
  kDecryptCert,
  kEncryptUser,
  kDecryptUser,
  kSessionRecord,
  kRelease,
  kQuit,
};

// A bulk draw of nothing leaves the generator unseeded, so the next challenge is drawn from the
// step's timestamp whatever ran before.
void unseed() {
  unsigned char nothing = 0;
  prng_get_bytes(&nothing, 0);
}

// Makes one library call in this process; with kzr the KZR_ exports stand in where they exist.
Outcome execute(Op op, const std::vector<Bytes>& a, bool kzr) {
  Outcome o;
  auto room = [&o](std::size_t n) {
    o.out.assign(n, kGuard);
    return o.out.data();
  };
  // An empty text is passed as such, never as a null pointer.
  static const std::uint8_t kNothing = 0;
  auto arg = [&a](std::size_t i) { return a[i].empty() ? &kNothing : a[i].data(); };
  unsigned char code = AUTH_OK;
  switch (op) {
    case Op::kSetMaster:
      code = auth_set_master(arg(0), arg(1));
      break;
    case Op::kSetChallengeMode:
      code = auth_set_challenge_mode(a[0].at(0));
      break;
    case Op::kMakeKey:
      code = kzr ? static_cast<unsigned char>(KZR_auth_makekey(arg(0), arg(1)))
                 : auth_makekey(arg(0), arg(1));
      break;
    case Op::kStep1:
      unseed();
      code = auth_step1(arg(0), arg(1), room(kMessage1Room), &o.len);
      break;
    case Op::kStep2:
      unseed();
      code = kzr ? static_cast<unsigned char>(KZR_auth_step2(
                       arg(0), arg(1), arg(2), length_of(a[2]), room(kMessage2Room), &o.len))
                 : auth_step2(arg(0), arg(1), arg(2), length_of(a[2]), room(kMessage2Room), &o.len);
      break;
    case Op::kStep2Check:
      code = auth_step2_validcheck(arg(0), arg(1), length_of(a[1]));
      break;
    case Op::kStep3:
      code = auth_step3(arg(0), room(kMessage3Room), &o.len);
      break;
    case Op::kStep3Check:
      code = kzr ? static_cast<unsigned char>(
                       KZR_auth_step3_validcheck(arg(0), arg(1), length_of(a[1])))
                 : auth_step3_validcheck(arg(0), arg(1), length_of(a[1]));
      break;
    case Op::kEncryptCert: {
      unsigned char* dst = room(text_room(a[1].size()));
      code = kzr ? static_cast<unsigned char>(
                       KZR_encryptCertData(arg(0), arg(1), length_of(a[1]), dst, &o.len))
                 : encryptCertData(arg(0), arg(1), length_of(a[1]), dst, &o.len);
      break;
    }
    case Op::kDecryptCert:
      code = decryptCertData(arg(0), arg(1), length_of(a[1]), room(data_room(a[1].size())), &o.len);
      break;
    case Op::kEncryptUser:
      code = encryptUserInfo(arg(0), length_of(a[0]), room(text_room(a[0].size())), &o.len);
      break;
    case Op::kDecryptUser:
      code = decryptUserInfo(arg(0), length_of(a[0]), room(data_room(a[0].size())), &o.len);
      break;
    case Op::kSessionRecord: {
      const Session* s = getSession(arg(0));
      if (s == nullptr) return o;
      const auto* p = reinterpret_cast<const unsigned char*>(s);
      o.out.assign(p, p + sizeof(Session));
      break;
    }
    case Op::kRelease:
      releaseKey(arg(0));
      break;
    case Op::kQuit:
      break;
  }
  o.code = code;
  return o;
}

// Frames on a pipe: a 32-bit count, then the bytes. Both ends are this executable on one machine.
bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool put_int(int fd, std::int32_t v) { return write_all(fd, &v, sizeof v); }
bool get_int(int fd, std::int32_t& v) { return read_all(fd, &v, sizeof v); }

bool put_bytes(int fd, const Bytes& b) {
  return put_int(fd, length_of(b)) && (b.empty() || write_all(fd, b.data(), b.size()));
}

bool get_bytes(int fd, Bytes& b) {
  std::int32_t n = 0;
  if (!get_int(fd, n) || n < 0 || n > kMaxFrame) return false;
  b.resize(static_cast<std::size_t>(n));
  return n == 0 || read_all(fd, b.data(), b.size());
}

bool put_request(int fd, Op op, const std::vector<Bytes>& args) {
  if (!put_int(fd, static_cast<std::int32_t>(op)) || !put_int(fd, std::int32_t(args.size()))) {
    return false;
  }
  for (const Bytes& a : args) {
    if (!put_bytes(fd, a)) return false;
  }
  return true;
}

bool get_request(int fd, Op& op, std::vector<Bytes>& args) {
  std::int32_t raw = 0;
  std::int32_t count = 0;
  if (!get_int(fd, raw) || raw < 0 || raw > static_cast<std::int32_t>(Op::kQuit) ||
      !get_int(fd, count) || count < 0 || count > 4) {
    return false;
  }
  op = static_cast<Op>(raw);
  args.resize(static_cast<std::size_t>(count));
  for (Bytes& a : args) {
    if (!get_bytes(fd, a)) return false;
  }
  return true;
}

bool put_outcome(int fd, const Outcome& o) {
  return put_int(fd, o.code) && put_int(fd, o.len) && put_bytes(fd, o.out);
}

bool get_outcome(int fd, Outcome& o) {
  return get_int(fd, o.code) && get_int(fd, o.len) && get_bytes(fd, o.out);
}

// The responder's process: answers calls until told to quit. A broken pipe, a timeout or a
// sanitizer report ends it with a status the initiator checks.
[[noreturn]] void serve(int in, int out) {
  alarm(kResponderTimeoutSeconds);
  for (;;) {
    Op op = Op::kQuit;
    std::vector<Bytes> args;
    if (!get_request(in, op, args)) _exit(2);
    if (op == Op::kQuit) _exit(0);
    if (!put_outcome(out, execute(op, args, /*kzr=*/true))) _exit(3);
  }
}

class Party {
 public:
  virtual ~Party() = default;
  virtual Outcome call(Op op, const std::vector<Bytes>& args) = 0;

  Outcome set_master(const Bytes& key, const Bytes& iv) { return call(Op::kSetMaster, {key, iv}); }
  Outcome set_challenge_mode(unsigned char mode) {
    return call(Op::kSetChallengeMode, {Bytes{mode}});
  }
  Outcome make_key(const Bytes& rid, const Bytes& time) { return call(Op::kMakeKey, {rid, time}); }
  Outcome step1(const Bytes& rid, const Bytes& time) { return call(Op::kStep1, {rid, time}); }
  Outcome step2(const Bytes& rid, const Bytes& time, const std::string& message1) {
    return call(Op::kStep2, {rid, time, bytes_of(message1)});
  }
  Outcome step2_check(const Bytes& rid, const std::string& message2) {
    return call(Op::kStep2Check, {rid, bytes_of(message2)});
  }
  Outcome step3(const Bytes& rid) { return call(Op::kStep3, {rid}); }
  Outcome step3_check(const Bytes& rid, const std::string& message3) {
    return call(Op::kStep3Check, {rid, bytes_of(message3)});
  }
  Outcome encrypt_cert(const Bytes& rid, const Bytes& data) {
    return call(Op::kEncryptCert, {rid, data});
  }
  Outcome decrypt_cert(const Bytes& rid, const std::string& text) {
    return call(Op::kDecryptCert, {rid, bytes_of(text)});
  }
  Outcome encrypt_user(const Bytes& data) { return call(Op::kEncryptUser, {data}); }
  Outcome decrypt_user(const std::string& text) { return call(Op::kDecryptUser, {bytes_of(text)}); }
  void release(const Bytes& rid) { call(Op::kRelease, {rid}); }

  Session record(const Bytes& rid) {
    Session s{};
    const Outcome o = call(Op::kSessionRecord, {rid});
    EXPECT_EQ(o.out.size(), sizeof(Session)) << "no session record";
    if (o.out.size() == sizeof(Session)) std::memcpy(&s, o.out.data(), sizeof(Session));
    return s;
  }
};

class LocalParty final : public Party {
 public:
  Outcome call(Op op, const std::vector<Bytes>& args) override {
    return execute(op, args, /*kzr=*/false);
  }
};

// The responder: a forked child serving calls over two pipes, with the KZR_ exports where they
// exist. Forked before this process touches the test's RIDs, so it shares no state for them.
class RemoteParty final : public Party {
 public:
  RemoteParty() {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    if (pipe(from_child) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      serve(to_child[0], from_child[1]);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      close_pipes();
      return;
    }
    // A responder that died must fail the test, not kill it with SIGPIPE.
    old_sigpipe_ = signal(SIGPIPE, SIG_IGN);
    alarm(kTestTimeoutSeconds);
  }
  RemoteParty(const RemoteParty&) = delete;
  RemoteParty& operator=(const RemoteParty&) = delete;
  ~RemoteParty() override { finish(); }

  Outcome call(Op op, const std::vector<Bytes>& args) override {
    Outcome o;
    if (silent_) return o;
    if (pid_ <= 0 || !put_request(to_, op, args) || !get_outcome(from_, o)) {
      ADD_FAILURE() << "the responder did not answer; it is not asked again";
      silent_ = true;
      return Outcome{};
    }
    return o;
  }

 private:
  void close_pipes() {
    close(to_);
    close(from_);
    to_ = from_ = -1;
  }

  // Tells the responder to quit and checks that it ended cleanly.
  void finish() {
    if (pid_ <= 0) return;
    put_request(to_, Op::kQuit, {});
    close_pipes();
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    EXPECT_EQ(r, pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "responder ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    pid_ = -1;
    alarm(0);
    signal(SIGPIPE, old_sigpipe_);
  }

  pid_t pid_ = -1;
  bool silent_ = false;
  int to_ = -1;
  int from_ = -1;
  sighandler_t old_sigpipe_ = SIG_DFL;
};

// Forgets an RID in this process when the scope ends, however the test leaves it.
class ReleaseOnExit {
 public:
  ReleaseOnExit(Party& party, Bytes rid) : party_(party), rid_(std::move(rid)) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() { party_.release(rid_); }

 private:
  Party& party_;
  Bytes rid_;
};

// The text a caller would carry to the other party: empty when the call made none.
std::string text_of(const Outcome& o) {
  if (o.code != AUTH_OK || o.len < 0 || static_cast<std::size_t>(o.len) >= o.out.size()) return {};
  return std::string(o.out.begin(), o.out.begin() + o.len);
}

// The call wrote exactly `text` and its zero byte.
void expect_text(const Outcome& o, const std::string& text, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(o.code, AUTH_OK);
  ASSERT_EQ(o.len, length_of(bytes_of(text)));
  ASSERT_EQ(o.out.size(), text.size() + 1);
  EXPECT_EQ(std::string(o.out.begin(), o.out.begin() + o.len), text);
  EXPECT_EQ(o.out[text.size()], 0);
}

// The call gave back exactly `data` and wrote nothing behind it.
void expect_data(const Outcome& o, const Bytes& data, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(o.code, AUTH_OK);
  ASSERT_EQ(o.len, length_of(data));
  ASSERT_GE(o.out.size(), data.size());
  EXPECT_EQ(Bytes(o.out.begin(), o.out.begin() + o.len), data);
  EXPECT_EQ(Bytes(o.out.begin() + o.len, o.out.end()), Bytes(o.out.size() - data.size(), kGuard));
}

void prepare(Party& p, const HandshakeInputs& in, unsigned char challenge_mode) {
  EXPECT_EQ(p.set_master(in.master_key, in.master_iv).code, AUTH_OK);
  EXPECT_EQ(p.set_challenge_mode(challenge_mode).code, AUTH_OK);
  EXPECT_EQ(p.make_key(in.rid, in.derive_time).code, AUTH_OK);
}

struct Transcript {
  Outcome message1, message2, check2, message3, check3;
};

// Carries the three messages between two prepared parties, each naming the peer by its own RID.
Transcript run_handshake(Party& initiator, const HandshakeInputs& mine, Party& responder,
                         const HandshakeInputs& theirs) {
  Transcript t;
  t.message1 = initiator.step1(mine.rid, mine.step1_time);
  t.message2 = responder.step2(theirs.rid, theirs.step2_time, text_of(t.message1));
  t.check2 = initiator.step2_check(mine.rid, text_of(t.message2));
  t.message3 = initiator.step3(mine.rid);
  t.check3 = responder.step3_check(theirs.rid, text_of(t.message3));
  return t;
}

void expect_vector_run(const Transcript& t, const kzr::test::HandshakeVector& v,
                       const Session& initiator, const Session& responder) {
  expect_text(t.message1, v.message1, "message 1");
  expect_text(t.message2, v.message2, "message 2");
  EXPECT_EQ(t.check2.code, AUTH_OK);
  expect_text(t.message3, v.message3, "message 3");
  EXPECT_EQ(t.check3.code, AUTH_OK);

  EXPECT_EQ(field(initiator.pAuthKey), v.peer_key);
  EXPECT_EQ(field(responder.pAuthKey), v.peer_key);
  EXPECT_EQ(field(initiator.pRndA), v.rnd_a);
  EXPECT_EQ(field(initiator.pRndB), v.rnd_b);
  EXPECT_EQ(field(responder.pRndA_Host), v.rnd_a);
  EXPECT_EQ(field(responder.pRndB_Host), v.rnd_b);
  EXPECT_EQ(field(initiator.pAuthSessonKey), v.session_key);
  EXPECT_EQ(field(responder.pAuthSessonKey), v.session_key);
}

// The challenge mode this process ends a test in is the default again.
class InteropTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(auth_set_challenge_mode(AUTH_CHALLENGE_OS), AUTH_OK); }
};

TEST_F(InteropTest, HandshakeAcrossProcessesMakesTheExpectedMessages) {
  for (const auto& v : kzr::test::handshake_vectors()) {
    SCOPED_TRACE(v.where + " " + v.in.name);
    RemoteParty responder;
    LocalParty initiator;
    ReleaseOnExit release(initiator, v.in.rid);
    prepare(initiator, v.in, AUTH_CHALLENGE_TIMESTAMP);
    prepare(responder, v.in, AUTH_CHALLENGE_TIMESTAMP);
    const Transcript t = run_handshake(initiator, v.in, responder, v.in);
    expect_vector_run(t, v, initiator.record(v.in.rid), responder.record(v.in.rid));
  }
}

// Each process masks its challenges with bytes of its own: no message is the vector's, yet the
// parties hold the same challenges and session key, and read each other's cert data.
TEST_F(InteropTest, HandshakeAcrossProcessesInTheDefaultMode) {
  for (const auto& v : kzr::test::handshake_vectors()) {
    SCOPED_TRACE(v.where + " " + v.in.name);
    RemoteParty responder;
    LocalParty initiator;
    ReleaseOnExit release(initiator, v.in.rid);
    prepare(initiator, v.in, AUTH_CHALLENGE_OS);
    prepare(responder, v.in, AUTH_CHALLENGE_OS);
    const Transcript t = run_handshake(initiator, v.in, responder, v.in);
    EXPECT_EQ(t.check2.code, AUTH_OK);
    EXPECT_EQ(t.check3.code, AUTH_OK);
    const std::string texts[] = {text_of(t.message1), text_of(t.message2), text_of(t.message3)};
    EXPECT_EQ(texts[0].size(), 24U);
    EXPECT_EQ(texts[1].size(), 44U);
    EXPECT_EQ(texts[2].size(), 24U);
    EXPECT_NE(texts[0], v.message1);
    EXPECT_NE(texts[1], v.message2);
    EXPECT_NE(texts[2], v.message3);

    const Session mine = initiator.record(v.in.rid), theirs = responder.record(v.in.rid);
    EXPECT_EQ(field(mine.pRndA), field(theirs.pRndA_Host));
    EXPECT_EQ(field(mine.pRndB), field(theirs.pRndB_Host));
    EXPECT_EQ(field(mine.pAuthSessonKey), field(theirs.pAuthSessonKey));
    EXPECT_NE(field(mine.pAuthSessonKey), v.session_key);

    const Bytes data(32, 0x3c);
    expect_data(responder.decrypt_cert(v.in.rid, text_of(initiator.encrypt_cert(v.in.rid, data))),
                data, "read by the responder");
    expect_data(initiator.decrypt_cert(v.in.rid, text_of(responder.encrypt_cert(v.in.rid, data))),
                data, "read by the initiator");
  }
}

// A party never runs both roles under one per-peer key, so this process runs one role through
// the library at a time and plays the other by hand: either role makes the vector's messages.
TEST_F(InteropTest, EitherRoleAgainstAPeerPlayedByHandMakesTheExpectedMessages) {
  for (const auto& v : kzr::test::handshake_vectors()) {
    for (const Role role : {Role::kInitiator, Role::kResponder}) {
      const bool initiator = role == Role::kInitiator;
      SCOPED_TRACE(v.where + " " + v.in.name + (initiator ? ", initiator" : ", responder"));
      LocalParty library;
      ReleaseOnExit release(library, v.in.rid);
      prepare(library, v.in, AUTH_CHALLENGE_TIMESTAMP);
      unseed();
      HandPeer peer(v.in.rid.data(), v.in.derive_time.data(), v.in.master_key.data(),
                    v.in.master_iv.data());
      const kzr::test::HandshakeRun run = kzr::test::run_against(
          peer, v.in.rid, role, initiator ? v.in.step1_time : v.in.step2_time,
          initiator ? v.rnd_b : v.rnd_a);
      EXPECT_EQ(run.message1, v.message1);
      EXPECT_EQ(run.message2, v.message2);
      EXPECT_EQ(run.message3, v.message3);
      EXPECT_EQ(run.session_key, v.session_key);

      const Session s = library.record(v.in.rid);
      EXPECT_EQ(field(s.pAuthKey), v.peer_key);
      EXPECT_EQ(field(initiator ? s.pRndA : s.pRndA_Host), v.rnd_a);
      EXPECT_EQ(field(initiator ? s.pRndB : s.pRndB_Host), v.rnd_b);
    }
  }
}

TEST_F(InteropTest, CertDataCrossesBetweenProcessesInBothDirections) {
  for (const auto& v : kzr::test::protected_data_vectors().cert_data) {
    SCOPED_TRACE(v.where + " " + v.in.name);
    RemoteParty responder;
    LocalParty initiator;
    ReleaseOnExit release(initiator, v.in.rid);
    prepare(initiator, v.in, AUTH_CHALLENGE_TIMESTAMP);
    prepare(responder, v.in, AUTH_CHALLENGE_TIMESTAMP);
    ASSERT_EQ(run_handshake(initiator, v.in, responder, v.in).check3.code, AUTH_OK);
    EXPECT_EQ(field(initiator.record(v.in.rid).pAuthSessonKey), v.session_key);
    EXPECT_EQ(field(responder.record(v.in.rid).pAuthSessonKey), v.session_key);

    const Outcome mine = initiator.encrypt_cert(v.in.rid, v.data);
    const Outcome theirs = responder.encrypt_cert(v.in.rid, v.data);
    expect_text(mine, v.text, "initiator's text");
    expect_text(theirs, v.text, "responder's text");
    expect_data(responder.decrypt_cert(v.in.rid, text_of(mine)), v.data, "read by the responder");
    expect_data(initiator.decrypt_cert(v.in.rid, text_of(theirs)), v.data, "read by the initiator");
  }
}

TEST_F(InteropTest, UserInfoCrossesBetweenProcessesInBothDirections) {
  for (const auto& v : kzr::test::protected_data_vectors().user_info) {
    SCOPED_TRACE(v.where);
    RemoteParty responder;
    LocalParty initiator;
    EXPECT_EQ(initiator.set_master(v.master_key, v.master_iv).code, AUTH_OK);
    EXPECT_EQ(responder.set_master(v.master_key, v.master_iv).code, AUTH_OK);

    const Outcome mine = initiator.encrypt_user(v.data);
    const Outcome theirs = responder.encrypt_user(v.data);
    expect_text(mine, v.text, "initiator's text");
    expect_text(theirs, v.text, "responder's text");
    expect_data(responder.decrypt_user(text_of(mine)), v.data, "read by the responder");
    expect_data(initiator.decrypt_user(text_of(theirs)), v.data, "read by the initiator");
  }
}

// The responder is given something the initiator was not: its proof in message 2 fails, the
// initiator sends no message 3, and neither side ends with a session key.
TEST_F(InteropTest, PartiesThatDisagreeDoNotAuthenticate) {
  const auto vectors = kzr::test::handshake_vectors();
  ASSERT_FALSE(vectors.empty());
  const HandshakeInputs& mine = vectors.front().in;
  struct Row {
    const char* name;
    void (*differ)(HandshakeInputs&);
  };
  const Row rows[] = {
      {"derivation timestamp", [](HandshakeInputs& in) { in.derive_time[6] ^= 0x01; }},
      {"master key", [](HandshakeInputs& in) { in.master_key[0] ^= 0x80; }},
      {"master IV", [](HandshakeInputs& in) { in.master_iv[15] ^= 0x01; }},
      {"RID", [](HandshakeInputs& in) { in.rid[2] ^= 0x01; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HandshakeInputs theirs = mine;
    row.differ(theirs);
    RemoteParty responder;
    LocalParty initiator;
    ReleaseOnExit release(initiator, mine.rid);
    prepare(initiator, mine, AUTH_CHALLENGE_OS);
    prepare(responder, theirs, AUTH_CHALLENGE_OS);
    const Transcript t = run_handshake(initiator, mine, responder, theirs);
    EXPECT_EQ(t.message1.code, AUTH_OK);
    EXPECT_EQ(t.message2.code, AUTH_OK);  // any 16 bytes decrypt
    EXPECT_EQ(t.message2.len, 44);
    EXPECT_EQ(t.check2.code, AUTH_ERR_MISMATCH);
    EXPECT_EQ(t.message3.code, AUTH_ERR_MISMATCH);
    EXPECT_EQ(t.message3.len, 0);
    EXPECT_EQ(t.message3.out, Bytes(kMessage3Room, kGuard));
    EXPECT_EQ(t.check3.code, AUTH_ERR_DECODE);  // nothing to carry

    const Bytes data(16, 0x5c);
    for (Outcome o :
         {initiator.encrypt_cert(mine.rid, data), responder.encrypt_cert(theirs.rid, data)}) {
      EXPECT_EQ(o.code, AUTH_ERR_ENCRYPT);
      EXPECT_EQ(o.len, kNotWritten);
      EXPECT_EQ(o.out, Bytes(text_room(data.size()), kGuard));
    }
  }
}

// The initiator holds its key once message 3 is made; the responder only once it checks out.
// A forged message 3 changes nothing on the responder, so the genuine one still completes the run.
TEST_F(InteropTest, ForgedMessage3IsRefusedAndTheGenuineOneStillAccepted) {
  const auto protected_data = kzr::test::protected_data_vectors();
  ASSERT_FALSE(protected_data.cert_data.empty());
  const auto& v = protected_data.cert_data.front();
  RemoteParty responder;
  LocalParty initiator;
  ReleaseOnExit release(initiator, v.in.rid);
  prepare(initiator, v.in, AUTH_CHALLENGE_TIMESTAMP);
  prepare(responder, v.in, AUTH_CHALLENGE_TIMESTAMP);
  const Outcome message1 = initiator.step1(v.in.rid, v.in.step1_time);
  const Outcome message2 = responder.step2(v.in.rid, v.in.step2_time, text_of(message1));
  ASSERT_EQ(initiator.step2_check(v.in.rid, text_of(message2)).code, AUTH_OK);
  const std::string genuine = text_of(initiator.step3(v.in.rid));
  ASSERT_EQ(genuine.size(), 24U);
  expect_text(initiator.encrypt_cert(v.in.rid, v.data), v.text, "initiator's text");

  for (std::size_t pos : {std::size_t{0}, std::size_t{10}, std::size_t{20}}) {
    SCOPED_TRACE("forged at character " + std::to_string(pos));
    std::string forged = genuine;
    forged[pos] = forged[pos] == 'A' ? 'B' : 'A';
    EXPECT_EQ(responder.step3_check(v.in.rid, forged).code, AUTH_ERR_MISMATCH);
    const Outcome refused = responder.encrypt_cert(v.in.rid, v.data);
    EXPECT_EQ(refused.code, AUTH_ERR_ENCRYPT);
    EXPECT_EQ(refused.len, kNotWritten);
  }
  EXPECT_EQ(responder.step3_check(v.in.rid, genuine).code, AUTH_OK);
  expect_text(responder.encrypt_cert(v.in.rid, v.data), v.text, "responder's text");
}

}  // namespace
