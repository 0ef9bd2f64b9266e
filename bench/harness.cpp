// Runs the registered workloads, the masked peers in child processes of this same binary, and
// prints the ratio table and the targets.
//
// A peer's AES instructions can only be masked before its library initialises, so the parent
// re-executes itself with the masking variable set and KZR_BENCH_CHILD naming the variant; the
// child registers only that variant and sends its times back through a pipe. libkzr's software
// paths need no child: the cipher switches paths at run time.
#include "harness.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "aes_internal.h"

namespace bench {

EVP_CIPHER* fetch_rc4() {
  OSSL_PROVIDER_load(nullptr, "default");
  return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr
             ? EVP_CIPHER_fetch(nullptr, "RC4", "provider=legacy")
             : nullptr;
}
namespace {

struct Variant {
  const char* name;
  Impl impl;
  bool extra;                        // runs only for Variants::kAll
  std::optional<cipher::Path> path;  // kzr with this cipher path forced
  const char* env_name;              // when set, runs in a child process with env_name=env_value,
  const char* env_value;             // which masks the peer's AES instructions before it starts
};

// OPENSSL_ia32cap: clearing bit 57 (CPUID.1:ECX.AESNI) leaves OpenSSL its software AES.
// NETTLE_FAT_OVERRIDE=none: nettle's fat build keeps to its code without AES instructions.
constexpr Variant kVariants[] = {
    {"kzr", Impl::kKzr, false, std::nullopt, nullptr, nullptr},
    {"kzr_vaes512", Impl::kKzr, true, cipher::Path::kVaes512, nullptr, nullptr},
    {"kzr_vaes256", Impl::kKzr, true, cipher::Path::kVaes, nullptr, nullptr},
    {"kzr_aesni", Impl::kKzr, true, cipher::Path::kHardware, nullptr, nullptr},
    {"kzr_vperm", Impl::kKzr, true, cipher::Path::kVperm, nullptr, nullptr},
    {"kzr_portable", Impl::kKzr, true, cipher::Path::kPortable, nullptr, nullptr},
    {"kzr_table", Impl::kKzr, true, cipher::Path::kTable, nullptr, nullptr},
    {"openssl", Impl::kOpenSsl, false, std::nullopt, nullptr, nullptr},
    {"openssl_soft", Impl::kOpenSsl, true, std::nullopt, "OPENSSL_ia32cap", "~0x200000000000000"},
    {"nettle", Impl::kNettle, false, std::nullopt, nullptr, nullptr},
    {"nettle_soft", Impl::kNettle, true, std::nullopt, "NETTLE_FAT_OVERRIDE", "none"},
};

bool in_child(const Variant& v) { return v.env_name != nullptr; }

constexpr const char* kChildVariable = "KZR_BENCH_CHILD";
constexpr const char* kResultFdVariable = "KZR_BENCH_RESULT_FD";

// The variant this process is a child for, or none in the parent.
const Variant* child_variant() {
  const char* name = std::getenv(kChildVariable);
  if (name == nullptr) return nullptr;
  for (const Variant& v : kVariants) {
    if (std::strcmp(v.name, name) == 0) return &v;
  }
  std::fprintf(stderr, "unknown %s=%s\n", kChildVariable, name);
  std::exit(2);
}

// Workload names in registration order, for the table.
std::vector<std::string>& workloads() {
  static std::vector<std::string> names;
  return names;
}

using Times = std::map<std::string, std::vector<double>>;  // benchmark name -> ns per iteration

// The console reporter, keeping the time per iteration of every run; with repetitions, the
// median of them.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || run.iterations == 0 ||
          (run.run_type != Run::RT_Iteration && !median)) {
        continue;
      }
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      if (median) {
        times_[run.run_name.str()] = {ns};  // reported after its runs, so it replaces them
      } else {
        times_[run.benchmark_name()].push_back(ns);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  Times& times() { return times_; }

 private:
  Times times_;
};

// Runs argv again as the child for variant and adds the times it reports.
void run_child(const Variant& variant, char** argv, Times& times) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    return;
  }
  std::cout.flush();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv(variant.env_name, variant.env_value, 1);
    setenv(kChildVariable, variant.name, 1);
    setenv(kResultFdVariable, std::to_string(fds[1]).c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    std::perror("fork");
    close(fds[0]);
    return;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child run for %s failed (status %d)\n", variant.name, status);
  }
  std::istringstream lines(text);
  std::string name;
  double ns = 0;
  while (lines >> name >> ns) times[name].push_back(ns);
}

void send_to_parent(const Times& times) {
  const char* fd_text = std::getenv(kResultFdVariable);
  if (fd_text == nullptr) return;
  FILE* out = fdopen(std::atoi(fd_text), "w");
  if (out == nullptr) return;
  for (const auto& [name, values] : times) {
    for (const double ns : values) std::fprintf(out, "%s %.6f\n", name.c_str(), ns);
  }
  std::fclose(out);
}

// Median over repetitions.
std::optional<double> time_of(const Times& times, const std::string& name) {
  const auto it = times.find(name);
  if (it == times.end() || it->second.empty()) return std::nullopt;
  std::vector<double> v = it->second;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::string format_time(double ns) {
  char buf[32];
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f µs", ns / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  }
  return buf;
}

std::string format_ratio(double r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, r < 10 ? "%.2f×" : "%.1f×", r);
  return buf;
}

// One row per workload: the time of each variant, and for each other column kzr's speed
// relative to it (its time / kzr's time; above 1 kzr is faster).
void print_table(const Times& times) {
  std::cout << "\n## Time per operation; in brackets kzr's speed relative to the column\n\n";
  std::cout << "| workload |";
  for (const Variant& v : kVariants) std::cout << ' ' << v.name << " |";
  std::cout << "\n|---|";
  for (std::size_t i = 0; i < std::size(kVariants); ++i) std::cout << "---|";
  std::cout << '\n';
  for (const std::string& w : workloads()) {
    const std::optional<double> kzr = time_of(times, w + "/kzr");
    std::cout << "| " << w << " |";
    for (const Variant& v : kVariants) {
      const std::optional<double> t = time_of(times, w + "/" + v.name);
      std::cout << ' ';
      if (t) {
        std::cout << format_time(*t);
        if (kzr && std::strcmp(v.name, "kzr") != 0)
          std::cout << " (" << format_ratio(*t / *kzr) << ')';
      }
      std::cout << " |";
    }
    std::cout << '\n';
  }
}

// The software paths against the peers without AES instructions, where they ran beside another
// path (the kzr column holds the one the library runs by itself).
void print_software_paths(const Times& times) {
  bool header = false;
  for (const std::string& w : workloads()) {
    for (const char* path : {"kzr_vperm", "kzr_portable", "kzr_table"}) {
      const std::optional<double> ours = time_of(times, w + "/" + path);
      if (!ours) continue;
      if (!header) {
        std::cout
            << "\n## kzr's software paths; in brackets their speed relative to the column\n\n"
               "| workload | path | time | openssl_soft | nettle_soft |\n|---|---|---|---|---|\n";
        header = true;
      }
      std::cout << "| " << w << " | " << path << " | " << format_time(*ours) << " |";
      for (const char* peer : {"openssl_soft", "nettle_soft"}) {
        const std::optional<double> t = time_of(times, w + "/" + peer);
        std::cout << ' ';
        if (t) std::cout << format_time(*t) << " (" << format_ratio(*t / *ours) << ')';
        std::cout << " |";
      }
      std::cout << '\n';
    }
  }
}

// A target: numerator time / denominator time, at least or at most limit.
struct Target {
  std::string what;
  std::string numerator;
  std::string denominator;
  bool at_least;
  double limit;
  bool skipped = false;  // the CPU lacks what the target is about
};

std::vector<Target> targets(const Times& times) {
  std::vector<Target> list;
  // Speed of a kzr variant relative to a peer: peer time over kzr time.
  auto speed = [&](const std::string& what, const std::string& w, const std::string& kzr,
                   const std::string& peer, double limit) {
    list.push_back({what, w + "/" + peer, w + "/" + kzr, true, limit});
  };
  // A software path the kzr column runs itself has no column of its own.
  const auto column = [&](const std::string& path) {
    return time_of(times, "aes128_cbc_enc/16384/" + path) ? path : std::string("kzr");
  };
  const std::string table = column("kzr_table");
  speed("table path vs nettle without AES instructions", "aes128_cbc_enc/16384", table,
        "nettle_soft", 1.2);
  speed("table path vs OpenSSL without AES instructions", "aes128_cbc_enc/16384", table,
        "openssl_soft", 1.0);
  const std::string vperm = column("kzr_vperm");
  for (const char* key : {"aes128", "aes256"}) {
    for (const char* op : {"ecb_enc", "cbc_enc", "cbc_dec"}) {
      speed("vector-permute path vs OpenSSL without AES instructions",
            std::string(key) + "_" + op + "/16384", vperm, "openssl_soft", 1.0);
    }
  }
  speed("vector-permute path vs OpenSSL without AES instructions", "aes128_ctr/16384", vperm,
        "openssl_soft", 1.0);
  const std::string portable = column("kzr_portable");
  speed("portable path vs nettle without AES instructions", "aes128_ctr/16384", portable,
        "nettle_soft", 1.0);
  for (const char* key : {"aes128", "aes256"}) {
    speed("portable path vs nettle without AES instructions", std::string(key) + "_cbc_dec/16384",
          portable, "nettle_soft", 1.0);
  }
  // The parallel modes: the wide path by default where the CPU has VAES (on 512-bit registers
  // where they run at full width), the 256-bit one, and the 128-bit one.
  const std::string aesni = column("kzr_aesni");
  const std::string vaes512 = column("kzr_vaes512");
  const std::string vaes256 = column("kzr_vaes256");
  const bool wide = cipher::vaes_available();
  for (const char* workload :
       {"aes128_ecb_enc", "aes128_ecb_dec", "aes128_cbc_dec", "aes256_ecb_enc", "aes256_ecb_dec",
        "aes256_cbc_dec", "aes128_ctr"}) {
    const std::string w = std::string(workload) + "/16384";
    speed("wide hardware (VAES) path vs OpenSSL", w, "kzr", "openssl", 1.5);
    list.back().skipped = !wide;
    if (vaes512 != "kzr") {
      speed("512-bit VAES path vs OpenSSL", w, vaes512, "openssl", 1.5);
    }
    if (vaes256 != "kzr") {
      speed("256-bit VAES path vs OpenSSL", w, vaes256, "openssl", 1.5);
    }
    speed("hardware (AES-NI) path vs OpenSSL", w, aesni, "openssl", 1.0);
  }
  for (const char* key : {"aes128", "aes256"}) {
    speed("CBC encryption vs OpenSSL", std::string(key) + "_cbc_enc/16384", "kzr", "openssl", 1.05);
  }
  for (const char* key : {"aes128", "aes256"}) {
    for (const char* op : {"ecb_enc", "ecb_dec", "cbc_enc", "cbc_dec"}) {
      speed("64-byte buffers vs OpenSSL", std::string(key) + "_" + op + "/64", "kzr", "openssl",
            0.95);
    }
  }
  speed("handshake vs its primitives on OpenSSL", "handshake", "kzr", "openssl", 1.2);
  for (const char* op : {"userinfo_enc", "userinfo_dec"}) {
    for (const char* size : {"/1024", "/65536"}) {
      speed("user info vs the pipeline on OpenSSL without AES instructions", std::string(op) + size,
            "kzr", "openssl_soft", 1.0);
      speed("user info vs the pipeline on OpenSSL", std::string(op) + size, "kzr", "openssl", 1.2);
    }
  }
  for (const char* peer : {"openssl", "nettle"}) {
    speed("generator vs RC4", "prng_bytes/4096", "kzr", peer, 1.0);
  }
  for (const char* kind : {"lookup_existing", "lookup_new"}) {
    list.push_back({"lookup time growth from 10 to 10000000 sessions",
                    std::string(kind) + "/10000000/kzr", std::string(kind) + "/10/kzr", false,
                    1.5});
  }
  return list;
}

void print_targets(const Times& times) {
  std::cout << "\n## Targets\n\n| target | ratio | measured | limit | |\n|---|---|---|---|---|\n";
  for (const Target& t : targets(times)) {
    const std::optional<double> a = time_of(times, t.numerator);
    const std::optional<double> b = time_of(times, t.denominator);
    std::cout << "| " << t.what << " | " << t.numerator << " / " << t.denominator << " | ";
    if (t.skipped) {
      std::cout << "skipped: no VAES on this CPU | | |\n";
    } else if (a && b) {
      const double r = *a / *b;
      const bool met = t.at_least ? r >= t.limit : r <= t.limit;
      std::cout << format_ratio(r) << " | " << (t.at_least ? "≥ " : "≤ ") << format_ratio(t.limit)
                << " | " << (met ? "met" : "MISSED") << " |\n";
    } else {
      std::cout << "not run | | |\n";
    }
  }
}

}  // namespace

void add(const std::string& workload, Impl impl, Variants variants, Body body) {
  const Variant* child = child_variant();
  if (child == nullptr &&
      std::find(workloads().begin(), workloads().end(), workload) == workloads().end()) {
    workloads().push_back(workload);
  }
  for (const Variant& v : kVariants) {
    const bool here = child == nullptr ? !in_child(v) : &v == child;
    if (v.impl != impl || !here || (v.extra && variants == Variants::kDefault)) continue;
    Body run = body;
    if (v.path) {
      // Skipped where the kzr column runs it already, or where this build or CPU lacks it.
      if (*v.path == cipher::default_path() || !cipher::set_path(*v.path)) continue;
      cipher::set_path(cipher::default_path());
      run = [body, path = *v.path](benchmark::State& state) {
        const cipher::Path before = cipher::active_path();
        cipher::set_path(path);
        body(state);
        cipher::set_path(before);
      };
    }
    benchmark::RegisterBenchmark((workload + "/" + v.name).c_str(),
                                 [run](benchmark::State& state) { run(state); });
  }
}

}  // namespace bench

int main(int argc, char** argv) {
  // The children get the arguments as given, flags included.
  std::vector<char*> original(argv, argv + argc);
  original.push_back(nullptr);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::register_cipher_workloads();
  bench::register_auth_workloads();

  bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  if (bench::child_variant() != nullptr) {
    bench::send_to_parent(collector.times());
    benchmark::Shutdown();
    return 0;
  }
  for (const bench::Variant& v : bench::kVariants) {
    if (bench::in_child(v)) bench::run_child(v, original.data(), collector.times());
  }
  bench::print_table(collector.times());
  bench::print_software_paths(collector.times());
  bench::print_targets(collector.times());
  benchmark::Shutdown();
  return 0;
}
