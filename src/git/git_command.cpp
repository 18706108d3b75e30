#include "git/git_command.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "git/file_descriptor.hpp"
#include "git/repository_support.hpp"
#include "git/text_support.hpp"

extern char** environ;

namespace qov_core::git {

namespace {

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

// What is still to be written to the child's standard input: a non-blocking pipe end and the
// text from `done` on. Closed once everything is written, or once the child stopped reading.
struct PendingInput {
    Fd* fd = nullptr;
    const std::string* text = nullptr;
    std::size_t done = 0;

    bool open() const { return fd != nullptr && fd->get() >= 0; }
};

// Writes what the pipe takes now. A child that closed its input ends the writing, not the run.
int feed(PendingInput& input) {
    while (input.done < input.text->size()) {
        const ssize_t n = ::write(input.fd->get(), input.text->data() + input.done, input.text->size() - input.done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        if (n < 0 && errno != EPIPE) return errno;
        if (n < 0) break;
        input.done += static_cast<std::size_t>(n);
    }
    input.fd->reset();
    return 0;
}

// Reads both pipes until each reports its end and writes the input as the child takes it, never
// blocking on one pipe while another fills, so an input of any size cannot deadlock the child.
int drain_into(int out_fd, int err_fd, PendingInput& input, std::string& out, std::string& err, char* buffer,
               std::size_t size) {
    std::array<pollfd, 3> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}, pollfd{-1, POLLOUT, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    int open_count = 2;
    while (open_count > 0 || input.open()) {
        fds[2].fd = input.open() ? input.fd->get() : -1;
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            if (int e = feed(input)) return e;
        }
        for (std::size_t k = 0; k < sinks.size(); ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, size);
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

// A write into a pipe whose reader is gone raises SIGPIPE, which would end the whole process:
// the calling thread blocks it while it feeds a child, and takes back one that arrived, so the
// write fails with EPIPE instead. Other threads keep their own mask.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigemptyset(&pending_);
        sigpending(&pending_);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~SigpipeBlocked() {
        // Only one raised here is taken: one that was pending before stays for its owner.
        sigset_t now;
        sigemptyset(&now);
        if (!sigismember(&pending_, SIGPIPE) && sigpending(&now) == 0 && sigismember(&now, SIGPIPE)) {
            const timespec none{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_{};
    sigset_t pending_{};
    sigset_t saved_{};
};

int drain(int out_fd, int err_fd, PendingInput& input, std::string& out, std::string& err) {
    char buffer[16384];
    const int result = drain_into(out_fd, err_fd, input, out, err, buffer, sizeof buffer);
    // Outputs may carry secrets (credential helpers answer with passwords).
    ::explicit_bzero(buffer, sizeof buffer);
    return result;
}

int wait_for(pid_t pid, int& exit_code) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

// The process's environment with the overrides applied, as "NAME=value" texts.
std::vector<std::string> child_environment(const ChildInput& input) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool overridden = std::any_of(input.environment.begin(), input.environment.end(),
                                            [&](const auto& change) { return change.first == name; });
        if (!overridden) out.emplace_back(text);
    }
    for (const auto& [name, value] : input.environment) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

// The argument and environment vectors posix_spawnp takes, with the texts they point into. The
// process's own environment is passed as it is when there is nothing to override.
class SpawnVectors {
public:
    SpawnVectors(const std::string& program, const std::vector<std::string>& arguments, const ChildInput& input) {
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (input.environment.empty()) return;
        environment_texts_ = child_environment(input);
        envp_.reserve(environment_texts_.size() + 1);
        for (std::string& text : environment_texts_) envp_.push_back(text.data());
        envp_.push_back(nullptr);
    }
    SpawnVectors(const SpawnVectors&) = delete;
    SpawnVectors& operator=(const SpawnVectors&) = delete;

    char* const* envp() const { return envp_.empty() ? environ : envp_.data(); }

    std::vector<char*> argv;

private:
    std::vector<std::string> environment_texts_;
    std::vector<char*> envp_;
};

// Starts `program` with its standard input from a pipe (when `holds_input`) or /dev/null and both
// outputs into pipes; the parent keeps only its own ends, so each pipe ends when the child does.
struct StartedChild {
    pid_t pid = -1;
    Fd in;
    Fd out;
    Fd err;
};

std::expected<StartedChild, std::string> start_child(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     const ChildInput& input, bool holds_input) {
    Pipe out, err, in;
    if (int e = open_pipe(out)) return std::unexpected(os_error_text(e));
    if (int e = open_pipe(err)) return std::unexpected(os_error_text(e));
    if (holds_input) {
        if (int e = open_pipe(in)) return std::unexpected(os_error_text(e));
        const int flags = ::fcntl(in.write_end.get(), F_GETFL);
        if (flags < 0 || ::fcntl(in.write_end.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
            return std::unexpected(os_error_text(errno));
        }
    }

    SpawnActions actions;
    if (!actions.ok()) return std::unexpected(os_error_text(ENOMEM));
    int e = holds_input ? posix_spawn_file_actions_adddup2(actions.get(), in.read_end.get(), STDIN_FILENO)
                        : posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (e == 0) e = posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
    if (e == 0) e = posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);
    if (e == 0 && input.working_directory) {
        e = posix_spawn_file_actions_addchdir_np(actions.get(), input.working_directory->c_str());
    }
    if (e != 0) return std::unexpected(os_error_text(e));

    const SpawnVectors vectors(program, arguments, input);
    pid_t pid = -1;
    e = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, vectors.argv.data(), vectors.envp());
    if (e != 0) return std::unexpected(os_error_text(e));
    out.write_end.reset();
    err.write_end.reset();
    in.read_end.reset();
    return StartedChild{pid, std::move(in.write_end), std::move(out.read_end), std::move(err.read_end)};
}

// Writes the input to a child that holds one and closes it, reads both outputs to their end and
// waits for the child.
std::expected<ChildOutput, std::string> finish_child(pid_t pid, Fd in, Fd out, Fd err,
                                                     const std::string& standard_input) {
    ChildOutput result;
    PendingInput pending{in.get() >= 0 ? &in : nullptr, &standard_input, 0};
    int read_error = 0;
    {
        const SigpipeBlocked quiet;
        read_error = drain(out.get(), err.get(), pending, result.standard_output, result.standard_error);
        in.reset();
    }
    out.reset();
    err.reset();
    const int wait_error = wait_for(pid, result.exit_code);
    if (read_error != 0) return std::unexpected(os_error_text(read_error));
    if (wait_error != 0) return std::unexpected(os_error_text(wait_error));
    return result;
}

}  // namespace

std::expected<ChildOutput, std::string> run_program(const std::string& program,
                                                    const std::vector<std::string>& arguments) {
    return run_program(program, arguments, ChildInput{});
}

std::expected<ChildOutput, std::string> run_program(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const ChildInput& input) {
    auto child = start_child(program, arguments, input, !input.standard_input.empty());
    if (!child) return std::unexpected(child.error());
    return finish_child(child->pid, std::move(child->in), std::move(child->out), std::move(child->err),
                        input.standard_input);
}

std::expected<ChildOutput, std::string> run_git(const std::vector<std::string>& arguments) {
    return run_program("git", arguments);
}

std::expected<ChildOutput, std::string> run_git(const std::vector<std::string>& arguments, const ChildInput& input) {
    return run_program("git", arguments, input);
}

std::expected<WaitingChild, std::string> WaitingChild::start(const std::string& program,
                                                            const std::vector<std::string>& arguments,
                                                            bool holds_input) {
    auto child = start_child(program, arguments, ChildInput{}, holds_input);
    if (!child) return std::unexpected(child.error());
    // Handed over to the WaitingChild.
    return WaitingChild(child->pid, child->in.release(), child->out.release(), child->err.release());
}

WaitingChild::WaitingChild(WaitingChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

WaitingChild& WaitingChild::operator=(WaitingChild&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        in_fd_ = std::exchange(other.in_fd_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
    }
    return *this;
}

WaitingChild::~WaitingChild() { stop(); }

namespace {

// Whether the process is blocked reading its standard input, or has ended (or cannot be told).
bool waits_for_input_or_ended(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto status = read_small_file(proc + "/status");
    if (!status || status->find("\nState:\tZ") != std::string::npos) return true;
    const auto call = read_small_file(proc + "/syscall");
    if (!call) return true;
    return call->starts_with(std::to_string(SYS_read) + " 0x0 ");
}

}  // namespace

// SIGTERM rather than SIGKILL: a `git` that is still writing its index removes the lock on its
// way out instead of leaving it to refuse every later command in that repository. It lists a lock
// file for that removal only some steps after creating it, so a signal landing in between would
// end it with the lock left: the signal waits, a bounded while, until the child has done its work
// and waits for its input, where every lock it holds is listed.
void WaitingChild::stop() {
    if (pid_ > 0) {
        for (int waited_ms = 0; waited_ms < 5000 && !waits_for_input_or_ended(pid_); ++waited_ms) ::usleep(1000);
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    for (int* fd : {&in_fd_, &out_fd_, &err_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::expected<ChildOutput, std::string> WaitingChild::finish(const std::string& standard_input) {
    if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
    return finish_child(std::exchange(pid_, -1), Fd(std::exchange(in_fd_, -1)), Fd(std::exchange(out_fd_, -1)),
                        Fd(std::exchange(err_fd_, -1)), standard_input);
}

std::expected<ChildLines, std::string> ChildLines::start(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& environment) {
    Pipe out;
    if (int e = open_pipe(out)) return std::unexpected(os_error_text(e));

    SpawnActions actions;
    if (!actions.ok()) return std::unexpected(os_error_text(ENOMEM));
    int e = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (e == 0) e = posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
    if (e == 0) e = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (e != 0) return std::unexpected(os_error_text(e));

    ChildInput input;
    input.environment = environment;
    const SpawnVectors vectors(program, arguments, input);
    pid_t pid = -1;
    e = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, vectors.argv.data(), vectors.envp());
    if (e != 0) return std::unexpected(os_error_text(e));
    out.write_end.reset();
    const int read_fd = out.read_end.get();
    *out.read_end.out() = -1;  // handed over to the ChildLines
    return ChildLines(pid, read_fd);
}

ChildLines::ChildLines(ChildLines&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      buffer_(std::move(other.buffer_)),
      at_end_(other.at_end_) {}

ChildLines& ChildLines::operator=(ChildLines&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        buffer_ = std::move(other.buffer_);
        at_end_ = other.at_end_;
    }
    return *this;
}

ChildLines::~ChildLines() { stop(); }

// The child may be blocked writing into a pipe nobody reads any more: closing our end alone
// would leave it to a SIGPIPE it might ignore, so it is killed outright before it is reaped.
void ChildLines::stop() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

std::expected<std::optional<std::string>, std::string> ChildLines::next_line() {
    char chunk[8192];
    for (;;) {
        const std::size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (at_end_ || out_fd_ < 0) {
            if (buffer_.empty()) return std::optional<std::string>();
            return std::optional<std::string>(std::exchange(buffer_, {}));
        }
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            at_end_ = true;
        } else if (errno != EINTR) {
            return std::unexpected(os_error_text(errno));
        }
    }
}

std::expected<ChildExit, std::string> ChildLines::finish() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            const int e = errno;
            pid_ = -1;
            return std::unexpected(os_error_text(e));
        }
    }
    pid_ = -1;
    ChildExit result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace qov_core::git
