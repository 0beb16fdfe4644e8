// Windows side of system.h. The input may be a pipe, a file or the console,
// and only the console can be waited on: a pipe is peeked and
// looked at again after a short sleep, a file is always ready. The standard
// streams are switched to binary mode, or the C runtime would turn every
// "\n" into "\r\n" and stop reading at a ^Z. The second process is this
// module started again with CreateProcess, its standard output on an
// anonymous pipe. Interrupts come through the C runtime's signal(), which
// turns Ctrl+C into SIGINT and resets a handler once it has run.
#include "system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

namespace tools {
namespace {

// How long a wait on a pipe that has nothing sleeps before it looks again.
constexpr DWORD kPipePeekMs = 5;

// True when the pipe has bytes or has been closed (a read then ends it);
// false when nothing came within wait_ms.
bool pipe_ready(HANDLE h, int wait_ms) {
    for (int waited = 0;; waited += int(kPipePeekMs)) {
        DWORD available = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
        if (waited >= wait_ms) return false;
        Sleep(kPipePeekMs);
    }
}

bool input_ready(int fd, int wait_ms) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    switch (GetFileType(h)) {
    case FILE_TYPE_PIPE:
        return pipe_ready(h, wait_ms);
    case FILE_TYPE_CHAR:
        return WaitForSingleObject(h, DWORD(wait_ms)) == WAIT_OBJECT_0;
    default:
        return true;
    }
}

// Arguments quoted as CommandLineToArgvW reads them back.
std::string quoted(const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char ch : arg) {
        if (ch == '\\') {
            ++backslashes;
            continue;
        }
        out.append(ch == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += ch;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

uint64_t filetime_us(const FILETIME &t) { return (uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10u; }

} // namespace

void setup_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

void catch_interrupts_once(void (*handler)(int)) {
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

long read_input(int fd, void *buf, size_t size, int wait_ms) {
    if (!input_ready(fd, wait_ms)) return kInputIdle;
    const int n = _read(fd, buf, static_cast<unsigned>(size));
    if (n < 0) return kInputError;
    return n;
}

long write_output_some(int fd, const char *buf, size_t size) {
    const int w = _write(fd, buf, static_cast<unsigned>(size));
    if (w == 0) errno = EIO;
    return w;
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

uint64_t process_cpu_us() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return filetime_us(kernel) + filetime_us(user);
}

FILE *spawn_self(const std::vector<std::string> &args, ChildProcess &child) {
    char self[MAX_PATH];
    const DWORD len = GetModuleFileNameA(nullptr, self, sizeof self);
    if (len == 0 || len == sizeof self) return nullptr;
    std::string line = quoted(self);
    for (const std::string &a : args) line += " " + quoted(a);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return nullptr;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return nullptr;
    }
    CloseHandle(pi.hThread);
    child.id = reinterpret_cast<intptr_t>(pi.hProcess);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY);
    return fd < 0 ? nullptr : _fdopen(fd, "r");
}

std::string self_directory() {
    char self[MAX_PATH];
    const DWORD len = GetModuleFileNameA(nullptr, self, sizeof self);
    if (len == 0 || len == sizeof self) return "";
    const std::string exe(self, len);
    const size_t sep = exe.find_last_of("\\/");
    return sep == std::string::npos ? "" : exe.substr(0, sep);
}

int run_python_script(const std::string &script, const std::vector<std::string> &args) {
    std::string line = "python " + quoted(script);
    for (const std::string &a : args) line += " " + quoted(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

bool wait_child_success(ChildProcess &child) {
    if (child.id == -1) return false;
    HANDLE process = reinterpret_cast<HANDLE>(child.id);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    child.id = -1;
    return code == 0;
}

bool private_file_check(const std::string &, std::string &) { return true; }

FILE *create_private_file(const std::string &path) {
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    FILE *f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}

} // namespace tools
