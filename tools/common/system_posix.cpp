// POSIX side of system.h: poll on the input, SIGPIPE ignored, sigaction,
// getrusage, fork and exec of /proc/self/exe.
#include "system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tools {

// With the signal ignored, writing to a closed pipe fails with EPIPE, which write_output reports
// as false.
void setup_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

void catch_interrupts_once(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    // Puts back the signal's default action as the handler starts, so a second Ctrl+C ends the
    // process. SA_RESTART is not set, so a blocked call can return with EINTR and let its caller
    // look at what the handler changed.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

long read_input(int fd, void *buf, size_t size, int wait_ms) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, wait_ms);
    // A signal during the wait counts as idle, giving the caller's loop a chance to notice a stop
    // request.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return kInputIdle;
    if (ready < 0) return kInputError;
    // poll also wakes for a hangup; read then returns 0, which is kInputEnd. For the same reason
    // size must be above 0, or an empty read would look like the end.
    const ssize_t n = read(fd, buf, size);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? kInputIdle : kInputError;
    return static_cast<long>(n);
}

long write_output_some(int fd, const char *buf, size_t size) {
    for (;;) {
        const ssize_t w = write(fd, buf, size);
        if (w < 0 && errno == EINTR) continue;
        // A zero count sets no errno, so one is supplied for callers that print the reason.
        if (w == 0) errno = EIO;
        return static_cast<long>(w);
    }
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

uint64_t process_cpu_us() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval &tv) {
        return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

FILE *spawn_self(const std::vector<std::string> &args, ChildProcess &child) {
    // Everything the child needs is built before fork: between fork and
    // exec it may only call async-signal-safe functions.
    std::vector<const char *> argv = {"self"};
    // Only pointers are stored; the strings stay owned by args, which outlives their use.
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv("/proc/self/exe", const_cast<char *const *>(argv.data()));
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    // The parent must drop its write end, or the reader would never see end of file after the
    // child exits.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return nullptr;
    }
    child.id = pid;
    return fdopen(fds[0], "r");
}

std::string self_directory() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminating zero, so the string is built from the returned length.
    if (n <= 0) return "";
    const std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash);
}

int run_python_script(const std::string &script, const std::vector<std::string> &args) {
    std::vector<const char *> argv = {script.c_str()};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(script.c_str(), const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // 127 is the status the child uses when execv fails, so a script that itself exits with 127
    // also counts as not started, as does one killed by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
    return WEXITSTATUS(status);
}

bool wait_child_success(ChildProcess &child) {
    int status = 0;
    // The test on id matters: waitpid takes -1, the default id, as "any child" and would collect
    // an unrelated process.
    if (child.id <= 0 || waitpid(static_cast<pid_t>(child.id), &status, 0) != child.id) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool private_file_check(const std::string &path, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "key '" + path + "': " + std::strerror(errno);
        return false;
    }
    // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes.
    if ((st.st_mode & 077) == 0) return true;
    error = "key '" + path + "': its group or others may read it (chmod 600 it)";
    return false;
}

FILE *create_private_file(const std::string &path) {
    // O_EXCL fails on an existing path, so a key is never overwritten, and the mode applies from
    // creation, leaving no moment with wider access.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "w");
    // fdopen takes over the descriptor only on success, so it is closed here otherwise.
    if (!f) close(fd);
    return f;
}

} // namespace tools
