/*
 * Runs a child program with fork and execve, with stdin from /dev/null and stdout and stderr
 * captured through two close-on-exec pipes. run_process builds argv and an environment of the
 * inherited variables plus the caller's extras, then forks. The parent closes its write ends,
 * drains both pipes with poll, then reaps the child and converts its wait status. program_path
 * joins a name onto the KR_BIN_DIR macro.
 */
#include "tests/support/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kr_test {
namespace {

// Closes whichever pipe ends are still open on every return path, including the early error
// returns.
struct pipe_pair {
    int fd[2] = {-1, -1};
    ~pipe_pair() {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
    void close_end(int i) {
        if (fd[i] >= 0) {
            close(fd[i]);
            fd[i] = -1;
        }
    }
};

// Reads both pipes until both reach end of file, so that neither side blocks.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are included so that a closed pipe still leads to a read, which
            // returns 0 and retires that stream.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A negative fd makes poll ignore this entry from then on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

} // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const process_options& options) {
    process_result result;
    pipe_pair out_pipe, err_pipe;
    if (pipe2(out_pipe.fd, O_CLOEXEC) != 0 || pipe2(err_pipe.fd, O_CLOEXEC) != 0) {
        result.status = 127;
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);
    }
    // Extra entries are appended after the inherited ones, and duplicates are not removed.
    env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings = args;
    // With no args, argument 0 defaults to the program path.
    if (arg_strings.empty()) {
        arg_strings.push_back(program);
    }
    std::vector<char*> argv;
    for (auto& s : arg_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        result.status = 127;
        result.err = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on the new descriptor, so only stdout and stderr keep the
        // pipes open across execve.
        dup2(out_pipe.fd[1], STDOUT_FILENO);
        dup2(err_pipe.fd[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            // A failed chdir exits with status 126, which is distinct from the 127 used for a
            // failed exec.
            _exit(126);
        }
        execve(program.c_str(), argv.data(), envp.data());
        const char* why = std::strerror(errno);
        (void)!write(STDERR_FILENO, why, std::strlen(why));
        _exit(127);
    }

    // Without closing the parent's write ends, the pipes would never reach end of file and drain
    // would block forever.
    out_pipe.close_end(1);
    err_pipe.close_end(1);
    // Draining before waitpid lets a child that fills a pipe buffer keep running instead of
    // deadlocking.
    drain(out_pipe.fd[0], err_pipe.fd[0], result.out, result.err);

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // For example, a child killed by signal 9 reports status 137.
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

std::string program_path(const std::string& name) {
    return std::string(KR_BIN_DIR) + "/" + name;
}

} // namespace kr_test
