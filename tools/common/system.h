// What the tools need of the operating system beyond the libraries: input
// with a bounded wait, binary standard streams, interrupts, the terminal
// test, process CPU time and a second process of the same program whose
// standard output is read through a pipe. system_posix.cpp and system_windows.cpp
// implement it; the build picks the one of the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tools {

// What read_input returns besides a byte count.
constexpr long kInputEnd = 0;     // end of input
constexpr long kInputIdle = -1;   // nothing came within the wait; try again
constexpr long kInputError = -2;  // failed; errno holds why

// Process-wide setup of the standard streams: binary (no newline
// translation), and a closed pipe on output is an error, not a signal.
void setup_standard_streams();
// Calls handler(signal) on the first interrupt (Ctrl+C, or a termination
// request); a second one ends the process.
void catch_interrupts_once(void (*handler)(int));
// Reads what the input file descriptor has, waiting at most wait_ms for it.
long read_input(int fd, void *buf, size_t size, int wait_ms);
// Writes some of buf to fd: the count written (> 0), or 0 or less with
// errno set.
long write_output_some(int fd, const char *buf, size_t size);
// Writes everything to fd; false (errno set) when it fails.
inline bool write_output(int fd, const void *buf, size_t size) {
    auto *p = static_cast<const char *>(buf);
    while (size > 0) {
        const long w = write_output_some(fd, p, size);
        if (w <= 0) return false;
        p += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}
bool stderr_is_terminal();
// User plus system CPU time of this process, microseconds.
uint64_t process_cpu_us();

// Secret files (keys). private_file_check: false with a message when its
// group or others may read it (POSIX; Windows leaves access to the
// directory's rights). create_private_file: a new file only its owner may
// read and write, open for writing; null (errno set) when it exists or
// cannot be made.
bool private_file_check(const std::string &path, std::string &error);
FILE *create_private_file(const std::string &path);

// A second process running this same program.
struct ChildProcess {
    intptr_t id = -1; // pid, or the process handle on Windows
};
// Starts this program with `args` (without the program name), its standard
// output on a pipe; returns the reading end (null on failure).
FILE *spawn_self(const std::vector<std::string> &args, ChildProcess &child);
// Waits for the child; true when it exited with status 0.
bool wait_child_success(ChildProcess &child);

// The folder of this program's executable ("" when unknown).
std::string self_directory();
// Runs a Python 3 script with args and waits: its exit status, or -1 when
// it could not be started. POSIX runs the script itself (its #! line);
// Windows runs "python SCRIPT ARGS".
int run_python_script(const std::string &script, const std::vector<std::string> &args);

} // namespace tools
