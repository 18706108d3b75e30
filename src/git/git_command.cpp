#include "git/git_command.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "git/text_support.hpp"

extern char** environ;

namespace qov_core::git {

namespace {

// Closes a descriptor once, whichever way the function leaves.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int* out() { return &fd_; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};

int open_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec so that children started by other threads never inherit our ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    *p.read_end.out() = fds[0];
    *p.write_end.out() = fds[1];
    return 0;
}

class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Reads both pipes until each reports its end, never blocking on one while the other fills.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    int open_count = 2;
    char buffer[16384];
    while (open_count > 0) {
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[k].fd = -1;
                --open_count;
            } else if (errno != EINTR && errno != EAGAIN) {
                return errno;
            }
        }
    }
    return 0;
}

int wait_for(pid_t pid, int& exit_code) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

}  // namespace

std::expected<ChildOutput, std::string> run_program(const std::string& program,
                                                    const std::vector<std::string>& arguments) {
    Pipe out, err;
    if (int e = open_pipe(out)) return std::unexpected(os_error_text(e));
    if (int e = open_pipe(err)) return std::unexpected(os_error_text(e));

    SpawnActions actions;
    if (!actions.ok()) return std::unexpected(os_error_text(ENOMEM));
    int e = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (e == 0) e = posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
    if (e == 0) e = posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);
    if (e != 0) return std::unexpected(os_error_text(e));

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    e = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (e != 0) return std::unexpected(os_error_text(e));

    // Only the child may hold the write ends now, so each pipe ends when the child does.
    out.write_end.reset();
    err.write_end.reset();

    ChildOutput result;
    const int read_error = drain(out.read_end.get(), err.read_end.get(), result.standard_output, result.standard_error);
    out.read_end.reset();
    err.read_end.reset();
    const int wait_error = wait_for(pid, result.exit_code);
    if (read_error != 0) return std::unexpected(os_error_text(read_error));
    if (wait_error != 0) return std::unexpected(os_error_text(wait_error));
    return result;
}

std::expected<ChildOutput, std::string> run_git(const std::vector<std::string>& arguments) {
    return run_program("git", arguments);
}

}  // namespace qov_core::git
