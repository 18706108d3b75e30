/*
 * Builds everything a private sshd needs in a temporary directory, starts it through
 * start_on_free_port, and hands out client keys and URLs for it. start() must have the host key
 * and configuration on disk before the launch, while client keys may be added to authorized_keys
 * afterwards. The file names in config_text and in start() have to agree, because the server finds
 * its files through the configuration alone. The resulting TestSshd holds both the directory and
 * the process.
 */
#include "support/test_sshd.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "git/git_command.hpp"
#include "support/git_fixture.hpp"

namespace qov_test {

namespace {

// The privilege-separation directory the server insists on.
constexpr const char* privsep_directory = "/run/sshd";

std::expected<std::string, std::string> sshd_program() {
    // The server re-executes itself and so must be started by its absolute path.
    for (const char* candidate : {"/usr/sbin/sshd", "/usr/local/sbin/sshd", "/sbin/sshd"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return std::unexpected("sshd not found; run scripts/bootstrap (package openssh-server)");
}

std::expected<std::string, std::string> current_user() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr) return std::unexpected("the current user has no account name");
    // The account entry lives in storage owned by the C library and may be overwritten by a later
    // lookup, so the name is returned as a string of its own.
    return entry->pw_name;
}

std::expected<void, std::string> ensure_privsep_directory() {
    // An existing directory counts as success. It lies outside the temporary directory and stays
    // there after the test.
    if (::mkdir(privsep_directory, 0755) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("cannot create {}: {}", privsep_directory, std::strerror(errno)));
    }
    return {};
}

std::expected<void, std::string> keygen(const std::filesystem::path& key, const std::string& comment) {
    // ssh-keygen writes the private key to the given path and the public key beside it with .pub
    // added, which is where the callers read it.
    auto run = qov_core::git::run_program("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f",
                                                         key.string()});
    if (!run) return std::unexpected("cannot run ssh-keygen: " + run.error());
    if (!run->succeeded()) return std::unexpected("ssh-keygen failed: " + run->standard_error);
    return {};
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "{type} {base64}" of a public key line, without its comment.
std::string key_without_comment(const std::string& line) {
    std::istringstream words(line);
    std::string type;
    std::string key;
    // Extraction splits at white space, so a line "ssh-ed25519 AAAA qov-test-host" becomes
    // "ssh-ed25519 AAAA". The same form serves authorized_keys and, after a host pattern,
    // known_hosts.
    words >> type >> key;
    return type + " " + key;
}

void append(const std::filesystem::path& path, const std::string& line) {
    // Append mode creates a missing file and keeps the lines that are already there, so several
    // keys can be added one after another.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << line << '\n';
}

std::string config_text(const std::filesystem::path& directory, const std::string& user) {
    const auto in = [&](const char* name) { return (directory / name).string(); };
    // The port is absent here because each launch passes its own with -p, which lets one
    // configuration serve all attempts. The user may be root, and prohibit-password still admits
    // root with a key. StrictModes no turns off sshd's checks of file modes and ownership for the
    // user's files.
    return fmt::format(
        "ListenAddress 127.0.0.1\n"
        "HostKey {}\n"
        "PidFile {}\n"
        "AuthorizedKeysFile {}\n"
        "AllowUsers {}\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "PubkeyAuthentication yes\n"
        "AuthenticationMethods publickey\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\n"
        "AllowAgentForwarding no\n"
        "AllowTcpForwarding no\n"
        "X11Forwarding no\n"
        "PermitTTY no\n"
        "PrintMotd no\n"
        "UseDNS no\n"
        "LogLevel VERBOSE\n"
        // Sessions get a HOME of their own: the account's shell start-up files and Git
        // configuration stay out of the test (they can be slow, or change what Git does).
        "SetEnv HOME={} GIT_CONFIG_NOSYSTEM=1\n",
        in("host_ed25519"), in("sshd.pid"), in("authorized_keys"), user, in("session-home"));
}

}  // namespace

std::expected<std::unique_ptr<TestSshd>, std::string> TestSshd::start() {
    if (::geteuid() != 0) return std::unexpected("the test sshd runs as root");
    const auto program = sshd_program();
    if (!program) return std::unexpected(program.error());
    const auto user = current_user();
    if (!user) return std::unexpected(user.error());
    if (auto made = ensure_privsep_directory(); !made) return std::unexpected(made.error());

    // TempDir can be neither copied nor moved, so a unique_ptr carries it into the TestSshd. On an
    // early return it removes the directory with all that was written so far.
    auto directory = std::make_unique<TempDir>();
    const std::filesystem::path base = directory->path();
    if (auto made = keygen(base / "host_ed25519", "qov-test-host"); !made) return std::unexpected(made.error());
    // This creates the file with one blank line, which sshd skips. The server reads the file when
    // a client authenticates, so make_key can add keys without a restart.
    append(base / "authorized_keys", "");
    std::filesystem::create_directories(base / "session-home");
    const std::filesystem::path config = base / "sshd_config";
    {
        // The enclosing block closes the stream, and so flushes the configuration, before sshd
        // reads it.
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << config_text(base, *user);
    }
    const std::filesystem::path pid_file = base / "sshd.pid";
    auto launch = [&](std::uint16_t port) {
        std::error_code ignored;
        // A pid file left by an earlier attempt must not be taken for that of the server about to
        // start.
        std::filesystem::remove(pid_file, ignored);
        // With -D the server stays in the foreground, so the spawned pid is the one it writes to
        // its pid file; a daemon would fork away from it. With -e its messages go to standard
        // error and thus into the log.
        return ServerProcess::spawn(*program, {"-D", "-e", "-f", config.string(), "-p", std::to_string(port)},
                                    base / "sshd.log");
    };
    // The server writes its pid file only once it listens, so a server that lost the port to
    // another process never looks ready.
    auto ready = [&](ServerProcess& process, std::uint16_t port) {
        // While the file does not exist the text is empty, matches no pid, and the caller goes on
        // polling. A content of "4711" with a line end is trimmed to "4711" before the comparison.
        std::string text = slurp(pid_file);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text == std::to_string(process.pid()) && loopback_port_accepts(port);
    };
    auto server = start_on_free_port(launch, ready);
    if (!server) return std::unexpected("sshd: " + server.error());
    std::string host_key = key_without_comment(slurp(base / "host_ed25519.pub"));
    return std::unique_ptr<TestSshd>(
        new TestSshd(std::move(directory), std::move(*server), *user, std::move(host_key)));
}

std::string TestSshd::url(const std::filesystem::path& repository) const {
    // The leading slash of an absolute path separates it from the port: 40022 and /tmp/r end in
    // ":40022/tmp/r".
    return fmt::format("ssh://{}@127.0.0.1:{}{}", user_, port_, repository.string());
}

std::expected<void, std::string> TestSshd::make_key(const std::filesystem::path& private_key, bool authorized) const {
    std::filesystem::create_directories(private_key.parent_path());
    if (auto made = keygen(private_key, "qov-test-client"); !made) return made;
    if (authorized) {
        // A key made without authorized is a complete pair that the server refuses, which gives
        // tests a rejected login.
        append(directory_->path() / "authorized_keys",
               key_without_comment(slurp(std::filesystem::path(private_key.string() + ".pub"))));
    }
    return {};
}

void TestSshd::trust_host_key() const {
    const std::filesystem::path ssh = test_home() / ".ssh";
    std::filesystem::create_directories(ssh);
    std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
    // known_hosts uses the bracketed form for ports other than 22, so the entry applies to this
    // server's port alone.
    append(ssh / "known_hosts", fmt::format("[127.0.0.1]:{} {}", port_, host_key_));
}

}  // namespace qov_test
