// kzr's calls to Windows. The library is called from the main thread only: the threads started
// here wait on one ReadFile or WriteFile each and call nothing else.
#include <windows.h>
// After <windows.h>, which they need.
#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "os.h"

namespace cli {

namespace {

// The system's text for an error code, without its final period and line break.
std::string error_text(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n != 0 ? std::string(text, n) : "error " + std::to_string(code);
  LocalFree(text);
  while (!out.empty() && std::strchr(". \r\n", out.back()) != nullptr) out.pop_back();
  return out;
}

std::string last_error() { return error_text(GetLastError()); }

// Paths come in the ANSI code page, as argv does.
std::wstring wide(const std::string& text) {
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), size, out.data(), n);
  return out;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A descriptor that owns handle from now on, or -1 with handle closed when no descriptor is free.
int fd_of(HANDLE handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  }
  return fd;
}

using LocalMemory = std::unique_ptr<void, decltype(&LocalFree)>;

// A SID as text, S-1-...
std::string sid_text(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "an unknown account";
  const LocalMemory own(text, &LocalFree);
  return text;
}

// DOMAIN\name of a SID, or the SID itself when it has no name.
std::string account_name(PSID sid) {
  char name[256];
  char domain[256];
  DWORD name_size = sizeof name;
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use{};
  if (!LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return sid_text(sid);
  }
  return domain[0] == '\0' ? std::string(name) : std::string(domain) + "\\" + name;
}

// The accounts this process acts as: its user and the default owner of the files it creates.
struct Identity {
  std::vector<BYTE> user;   // TOKEN_USER
  std::vector<BYTE> owner;  // TOKEN_OWNER
  PSID user_sid() { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }
  PSID owner_sid() { return reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner; }
};

std::vector<BYTE> token_information(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<BYTE> out(size);
  if (size == 0 || !GetTokenInformation(token, what, out.data(), size, &size)) out.clear();
  return out;
}

bool current_identity(Identity& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  out.user = token_information(token, TokenUser);
  out.owner = token_information(token, TokenOwner);
  CloseHandle(token);
  return !out.user.empty() && !out.owner.empty();
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof known;
  return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

// The first account other than the user, SYSTEM and the administrators (who can read any file
// anyway) that the access list lets use the file, or nullptr; inherited says whether it has that
// access from the folder.
PSID first_other_account(PACL dacl, PSID user, bool& inherited) {
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) ||
        (ace->AceFlags & INHERIT_ONLY_ACE) != 0 ||
        (ace->AceType != ACCESS_ALLOWED_ACE_TYPE &&
         ace->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)) {
      continue;
    }
    const auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (allowed->Mask == 0 || EqualSid(sid, user) || is_well_known(sid, WinLocalSystemSid) ||
        is_well_known(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    inherited = (ace->AceFlags & INHERITED_ACE) != 0;
    return sid;
  }
  return nullptr;
}

// Why a key file must not be used, or nothing: the Windows form of the owner and mode checks.
std::string key_file_problem(HANDLE file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "key file " + path + " is not a regular file";
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read =
      GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) {
    return "cannot read who may use key file " + path + ": " + error_text(read);
  }
  const LocalMemory own(descriptor, &LocalFree);
  Identity me;
  if (!current_identity(me)) return "cannot read which account runs kzr: " + last_error();
  if (owner == nullptr || (!EqualSid(owner, me.user_sid()) && !EqualSid(owner, me.owner_sid()))) {
    return "key file " + path + " belongs to " +
           (owner == nullptr ? std::string("nobody") : account_name(owner)) + ", not to you (" +
           account_name(me.user_sid()) + "); use a copy of your own";
  }
  const std::string quoted = "\"" + path + "\"";
  if (dacl == nullptr) {
    return "key file " + path + " is open to everyone (it has no access list); make it " +
           "private with: icacls " + quoted + " /inheritance:r /grant:r \"%USERNAME%:F\"";
  }
  bool inherited = false;
  if (PSID other = first_other_account(dacl, me.user_sid(), inherited)) {
    const std::string fix =
        inherited ? "/inheritance:r /grant:r \"%USERNAME%:F\"" : "/remove:g *" + sid_text(other);
    return "key file " + path + " is open to others (" + account_name(other) +
           " may use it); make it private with: icacls " + quoted + " " + fix;
  }
  return {};
}

// "Delete when the last handle closes", set or cleared on an open file.
bool set_delete_on_close(HANDLE file, bool on) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = on ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// A ReadFile or WriteFile on a thread of its own, so that the caller can stop waiting for it. The
// call owns its buffer, so one still blocked when the wait ends is left behind safely; a run
// ends on such a timeout anyway.
struct PendingCall {
  HANDLE handle;
  bool write;
  std::vector<char> data;
  DWORD done = 0;
  DWORD error = ERROR_SUCCESS;
};

DWORD WINAPI make_call(void* arg) {
  const std::unique_ptr<std::shared_ptr<PendingCall>> own(
      static_cast<std::shared_ptr<PendingCall>*>(arg));
  PendingCall& call = **own;
  const auto size = static_cast<DWORD>(call.data.size());
  const BOOL ok = call.write ? WriteFile(call.handle, call.data.data(), size, &call.done, nullptr)
                             : ReadFile(call.handle, call.data.data(), size, &call.done, nullptr);
  call.error = ok ? ERROR_SUCCESS : GetLastError();
  return 0;
}

// Makes the call within timeout_ms: kDone when it has returned (with call's result), else
// kTimeout or kError.
Transfer::Status make_call_within(const std::shared_ptr<PendingCall>& call, int timeout_ms) {
  auto* arg = new std::shared_ptr<PendingCall>(call);
  const HANDLE thread = CreateThread(nullptr, 0, make_call, arg, 0, nullptr);
  if (thread == nullptr) {
    delete arg;
    return Transfer::kError;
  }
  const DWORD waited = WaitForSingleObject(thread, static_cast<DWORD>(timeout_ms));
  if (waited == WAIT_TIMEOUT) CancelSynchronousIo(thread);
  CloseHandle(thread);
  if (waited == WAIT_OBJECT_0) return Transfer::kDone;
  return waited == WAIT_TIMEOUT ? Transfer::kTimeout : Transfer::kError;
}

// The path of this program, to start it again.
std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

void prepare_process() {
  // kzr reads and writes bytes, never text: no stream or file of it translates line ends, so
  // what it writes is what it writes on POSIX, and a peer on either reads it.
  _fmode = _O_BINARY;
  for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  // Windows has no file size limit that ends a process, so nothing stands for SIGXFSZ here.
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails already.
void ignore_broken_pipes() {}

PathKind path_kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::kLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kOther : PathKind::kRegular;
}

bool os_random(std::span<std::uint8_t> buf) {
  constexpr std::size_t kMaxCall = 1U << 30;
  for (std::size_t done = 0; done < buf.size();) {
    const std::size_t n = std::min(buf.size() - done, kMaxCall);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buf.data() + done, static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    done += n;
  }
  return true;
}

namespace {

LONG WINAPI end_without_report(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

}  // namespace

void keep_out_of_core_dumps() {
  // Windows' core dumps are the crash reports of Windows Error Reporting: a crash now ends the
  // process at once, with no report and no dialog offering one.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_without_report);
}

int open_key_file(const std::string& path, int& fd) {
  keep_out_of_core_dumps();
  // Backup semantics let a folder open too, so that it is refused as one rather than as a file
  // that cannot be opened.
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(kExitFailed, "cannot open key file " + path + ": " + last_error());
  }
  if (const std::string problem = key_file_problem(file, path); !problem.empty()) {
    CloseHandle(file);
    return fail(kExitFailed, problem);
  }
  fd = fd_of(file, _O_RDONLY);
  return fd >= 0 ? kExitOk
                 : fail(kExitFailed, "cannot open key file " + path + ": " + last_error());
}

Transfer read_within(int fd, char* buf, std::size_t size, int timeout_ms) {
  const HANDLE handle = handle_of(fd);
  const auto call =
      std::make_shared<PendingCall>(PendingCall{handle, false, std::vector<char>(size)});
  const Transfer::Status status = make_call_within(call, timeout_ms);
  if (status != Transfer::kDone) return {status};
  if (call->error == ERROR_BROKEN_PIPE || call->error == ERROR_HANDLE_EOF) return {Transfer::kEnd};
  if (call->error != ERROR_SUCCESS) return {Transfer::kError};
  if (call->done == 0) return {Transfer::kEnd};
  std::memcpy(buf, call->data.data(), call->done);
  return {Transfer::kDone, call->done};
}

Transfer write_within(int fd, const char* buf, std::size_t size, int timeout_ms) {
  const auto call = std::make_shared<PendingCall>(
      PendingCall{handle_of(fd), true, std::vector<char>(buf, buf + size)});
  const Transfer::Status status = make_call_within(call, timeout_ms);
  if (status != Transfer::kDone) return {status};
  if (call->error != ERROR_SUCCESS) return {Transfer::kError};
  return {Transfer::kDone, call->done};
}

DemoProcess::~DemoProcess() {
  for (const int fd : {to_responder_, from_responder_}) {
    if (fd >= 0) _close(fd);
  }
  for (const std::intptr_t handle : {child_in_, child_out_, process_}) {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
  }
}

namespace {

// One pipe to or from the responder. Its end is inherited; ours is not, so that it sees the end
// when we close ours.
bool open_pipe(bool to_responder, std::intptr_t& responder_end, int& our_end) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return false;
  const HANDLE ours = to_responder ? write_end : read_end;
  responder_end = reinterpret_cast<std::intptr_t>(to_responder ? read_end : write_end);
  SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  our_end = fd_of(ours, to_responder ? _O_WRONLY : _O_RDONLY);
  return our_end >= 0;
}

}  // namespace

int DemoProcess::open_pipes() {
  if (!open_pipe(true, child_in_, to_responder_) ||
      !open_pipe(false, child_out_, from_responder_)) {
    return fail(kExitFailed, "cannot create pipes: " + last_error());
  }
  return kExitOk;
}

int DemoProcess::start(std::span<const std::uint8_t> rid, SecretBytes& master,
                       const std::function<int(int, int)>&) {
  const std::wstring self = own_path();
  std::wstring command = L"\"" + self + L"\" demo --rid " + wide(to_hex(rid)) +
                         L" --responder-pipes " + std::to_wstring(child_in_) + L"," +
                         std::to_wstring(child_out_);
  // The responder writes to this process's output and error streams.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE* const streams[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < 3; ++i) {
    *streams[i] = GetStdHandle(ids[i]);
    SetHandleInformation(*streams[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION started{};
  if (self.empty() || !CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &started)) {
    return fail(kExitFailed, "cannot start the responder process: " + last_error());
  }
  CloseHandle(started.hThread);
  process_ = reinterpret_cast<std::intptr_t>(started.hProcess);
  for (std::intptr_t* handle : {&child_in_, &child_out_}) {
    CloseHandle(reinterpret_cast<HANDLE>(*handle));
    *handle = -1;
  }
  // The master settings go first on the responder's pipe, never on its command line.
  if (!write_all(to_responder_, master.view())) {
    return fail(kExitFailed, "cannot hand the master settings to the responder: " + last_error());
  }
  return kExitOk;
}

bool DemoProcess::finish() {
  _close(to_responder_);
  _close(from_responder_);
  to_responder_ = from_responder_ = -1;
  const auto process = reinterpret_cast<HANDLE>(process_);
  DWORD code = kExitFailed;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &code)) {
    return false;
  }
  return code == kExitOk;
}

int join_demo_initiator(const std::string& pipes, SecretBytes& master, int& in_fd, int& out_fd) {
  unsigned long long in = 0;
  unsigned long long out = 0;
  char extra = 0;
  if (std::sscanf(pipes.c_str(), "%llu,%llu%c", &in, &out, &extra) != 2) {
    return fail(kExitUsage, "--responder-pipes is for the process that kzr demo starts");
  }
  in_fd = fd_of(reinterpret_cast<HANDLE>(in), _O_RDONLY);
  out_fd = fd_of(reinterpret_cast<HANDLE>(out), _O_WRONLY);
  const HANDLE from_initiator = reinterpret_cast<HANDLE>(in);
  for (std::size_t done = 0; done < master.size();) {
    DWORD n = 0;
    if (in_fd < 0 || out_fd < 0 ||
        !ReadFile(from_initiator, master.data() + done, static_cast<DWORD>(master.size() - done),
                  &n, nullptr) ||
        n == 0) {
      return fail(kExitFailed, "cannot read the master settings from the initiator");
    }
    done += n;
  }
  return kExitOk;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) _close(fd_);  // still marked for deletion unless committed
  // By name too, for a failed move after which the mark could not be set again.
  if (!temp_.empty()) DeleteFileW(wide(temp_).c_str());
}

int AtomicFile::create(const std::string& target) {
  target_ = target;
  const std::optional<std::string> temp = temp_name_beside(target);
  if (!temp) return fail(kExitFailed, "cannot read the operating system's randomness");
  // The user's alone, as mode 0600 makes it on POSIX: one entry for the user, nothing inherited.
  Identity me;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!current_identity(me) || !ConvertStringSecurityDescriptorToSecurityDescriptorA(
                                   ("D:P(A;;FA;;;" + sid_text(me.user_sid()) + ")").c_str(),
                                   SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(kExitFailed, "cannot make a private file for " + target + ": " + last_error());
  }
  const LocalMemory own(descriptor, &LocalFree);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // CREATE_NEW neither reuses nor follows what is there, as O_EXCL | O_NOFOLLOW.
  const HANDLE file = CreateFileW(wide(*temp).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                  &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(kExitFailed, "cannot create a new file beside " + target + ": " + last_error());
  }
  temp_ = *temp;
  // Deleted with its handle from the start, so that no way of ending the process leaves it
  // behind; commit takes the mark off just before the move.
  if (!set_delete_on_close(file, true)) {
    const std::string problem = last_error();
    CloseHandle(file);
    return fail(kExitFailed, "cannot create a new file beside " + target + ": " + problem);
  }
  fd_ = fd_of(file, _O_WRONLY);
  if (fd_ < 0) {
    return fail(kExitFailed, "cannot create a new file beside " + target + ": " + last_error());
  }
  return kExitOk;
}

int AtomicFile::commit(bool replace) {
  const HANDLE file = handle_of(fd_);
  if (!FlushFileBuffers(file) || !set_delete_on_close(file, false)) {
    return fail(kExitFailed, "cannot write " + target_ + ": " + last_error());
  }
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(wide(temp_).c_str(), wide(target_).c_str(), flags)) {
    const DWORD error = GetLastError();
    set_delete_on_close(file, true);
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
               ? fail(kExitFailed, target_ + " exists; pass --force to replace it")
               : fail(kExitFailed, "cannot replace " + target_ + ": " + error_text(error));
  }
  temp_.clear();
  _close(fd_);
  fd_ = -1;
  return kExitOk;
}

}  // namespace cli
