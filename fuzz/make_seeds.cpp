// Writes the seed corpora under the directory given (fuzz/corpus): the real messages and texts
// of a handshake under the targets' settings and run headers, the RFC 4648 test vectors, and cipher inputs at
// the lengths that matter. Run from the fuzz build: kzr_fuzz_seeds fuzz/corpus
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"

namespace {

std::filesystem::path g_root;

void write_seed(const char* target, const char* name, const void* data, std::size_t size) {
  const std::filesystem::path dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void write_seed(const char* target, const char* name, const std::string& text) {
  write_seed(target, name, text.data(), text.size());
}

// The text of `len` bytes 0, 1, 2, ... under one of the protected-data calls.
template <typename Encrypt>
std::string protected_text(Encrypt encrypt, int len) {
  fuzz::Bytes data(static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i);
  }
  std::string text(static_cast<std::size_t>(4 * ((len + 2) / 3) + 1), '\0');
  int n = 0;
  FUZZ_CHECK(encrypt(data.data(), len, reinterpret_cast<unsigned char*>(text.data()), &n) ==
             AUTH_OK);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string cipher_seed(std::uint8_t first, std::uint8_t second, std::size_t header,
                        std::size_t data_len) {
  std::string seed(header + data_len, '\0');
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<char>(i * 37 + 11);
  }
  seed[0] = static_cast<char>(first);
  seed[1] = static_cast<char>(second);
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  fuzz::set_master();
  // The handshake targets' seeds: a run header (default mode, timestamp mode, failing source)
  // and the message that the session under that run waits for, from the party played by hand.
  for (const auto& [suffix, flags] :
       {std::pair<std::string, std::uint8_t>{"", 0}, {"_timestamp_mode", fuzz::kTimestampMode},
        {"_source_fails", fuzz::kSourceFails}}) {
    const std::string header = fuzz::run_header(flags);
    const std::optional<fuzz::Run> run = fuzz::parse_run(fuzz::bytes_of(header), header.size());
    kzr::test::HandPeer initiator = fuzz::hand_peer();
    const std::string m1 = initiator.message1(fuzz::kPeerRndA);
    write_seed("auth_step2", ("message1" + suffix).c_str(), header + m1);

    // Without a challenge of the library's own, the answer to the peer's message 1 stands in.
    kzr::test::HandPeer responder = fuzz::hand_peer();
    const std::string library_m1 = fuzz::initiator_sent_message1(*run);
    const std::string m2 = responder.answer(run->draw_fails() ? m1 : library_m1, fuzz::kPeerRndB);
    write_seed("auth_step2_validcheck", ("message2" + suffix).c_str(), header + m2);

    if (run->draw_fails()) continue;  // the library sent no message 2 to answer
    FUZZ_CHECK(initiator.check_message2(fuzz::responder_sent_message2(*run)));
    const std::string m3 = initiator.message3();
    write_seed("auth_step3_validcheck", ("message3" + suffix).c_str(), header + m3);
    if (flags != 0) continue;
    write_seed("auth_step2", "message1_with_nul", header + m1 + '\0');
    write_seed("auth_step2", "message1_unpadded", header + m1.substr(0, 22));
    write_seed("auth_step2", "message2_as_message1", header + m2);
    write_seed("auth_step2_validcheck", "message2_with_nul", header + m2 + '\0');
    const fuzz::Decoded m2_bytes = fuzz::reference_decode(fuzz::bytes_of(m2), m2.size());
    write_seed("auth_step2_validcheck", "one_block",
               header + fuzz::reference_encode(m2_bytes.bytes.data(), 16));
    write_seed("auth_step3_validcheck", "message3_with_nul", header + m3 + '\0');
    write_seed("auth_step3_validcheck", "two_blocks", header + m2);
  }

  fuzz::complete_handshake();
  const auto cert = [](const std::uint8_t* src, int n, std::uint8_t* dst, int* n_dst) {
    return encryptCertData(fuzz::kRid, src, n, dst, n_dst);
  };
  for (const int len : {16, 32, 48}) {
    const std::string name = "data" + std::to_string(len);
    write_seed("decrypt_cert_data", name.c_str(), protected_text(cert, len));
    write_seed("decrypt_user_info", name.c_str(), protected_text(encryptUserInfo, len));
  }

  // RFC 4648 section 10, and a text with a space in its second group.
  int index = 0;
  for (const char* t : {"Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "Zm9v YmFy"}) {
    write_seed("base64", ("text" + std::to_string(index++)).c_str(), std::string(t));
  }

  // Counter mode: lengths 0, 15, 600 and 4112 from position 0, and 33 bytes from position 5.
  for (const auto& [length, num] :
       {std::pair<unsigned, unsigned>{0, 0}, {15, 0}, {600, 0}, {4112, 0}, {33, 5}}) {
    std::string seed = cipher_seed(0, 0, 53, 16);
    seed[48] = static_cast<char>(num);
    seed[49] = 0;
    seed[50] = static_cast<char>(length & 0xff);
    seed[51] = static_cast<char>(length >> 8);
    seed[52] = 0;
    write_seed("aes_ctr", ("len" + std::to_string(length) + "_num" + std::to_string(num)).c_str(),
               seed);
  }

  // Every key size in both modes, with and without working in place, and with a ragged call.
  for (std::uint8_t key_size = 0; key_size < 3; ++key_size) {
    for (const std::uint8_t options : {0, 1, 2, 3, 5 << 2 | 1}) {
      const std::string name =
          "key" + std::to_string(16 + 8 * key_size) + "_opt" + std::to_string(options);
      write_seed("aes_diff", name.c_str(), cipher_seed(key_size, options, 58, 80));
    }
  }
  releaseKey(fuzz::kRid);
  return 0;
}
