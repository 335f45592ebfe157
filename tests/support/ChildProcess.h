// A program started by a test that ends with the test process, however that ends (Linux). The
// test still stops it by its process id (SIGTERM or SIGKILL, then waitpid); should the test
// process crash or be killed first (CTest's timeout), the child gets SIGTERM from the system
// (the parent-death signal). That signal follows the thread that starts the child, so only a
// child started on the main thread asks for it. POSIX only; header only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace TestSupport {

// Runs program with argv and envp (both ending in nullptr); standard input, output and error
// from the files named (empty: the test's own; err equal to out: the same open file). Returns
// the process id; throws std::runtime_error when no process could be made.
inline pid_t StartChild(const std::string& program, char* const argv[], char* const envp[], const std::string& in,
                        const std::string& out, const std::string& err) {
    const pid_t parent = ::getpid();
    const bool mainThread = ::syscall(SYS_gettid) == parent;
    // posix_spawn cannot ask for the parent-death signal: fork, then only async-signal-safe
    // calls until exec.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (mainThread && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) ::_exit(127);
        const auto redirect = [](const std::string& file, int flags, int target) {
            if (file.empty()) return true;
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
            return fd >= 0 && ::dup2(fd, target) >= 0;
        };
        if (!redirect(in, O_RDONLY, 0) || !redirect(out, O_WRONLY | O_CREAT | O_TRUNC, 1)) ::_exit(127);
        const bool same = !err.empty() && err == out;
        if (same ? ::dup2(1, 2) < 0 : !redirect(err, O_WRONLY | O_CREAT | O_TRUNC, 2)) ::_exit(127);
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed for " + program);
    return pid;
}

} // namespace TestSupport
