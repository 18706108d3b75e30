"""What the side-by-side benchmarks share: a private Git configuration, running git, and a committed
workspace whose lock pins every member at one commit."""

import os
import subprocess
import time


def git_env(home):
    """The environment for git and the module: a private HOME and configuration, a fixed identity."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    env.update(HOME=str(home), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"), GIT_CONFIG_NOSYSTEM="1",
               GIT_AUTHOR_NAME="Bench", GIT_AUTHOR_EMAIL="bench@example.invalid",
               GIT_COMMITTER_NAME="Bench", GIT_COMMITTER_EMAIL="bench@example.invalid")
    return env


def git(env, cwd, *args):
    """Runs git in cwd, failing on an error; gives its standard output without the final new line."""
    return subprocess.run(["git", "-C", str(cwd), *args], env=env, check=True, capture_output=True,
                          text=True).stdout.strip()


def member_path(i):
    return f"repos/m{i:04d}"


def commit_workspace(env, root, head, urls, materialized=False):
    """Writes the manifest and the lock of members repos/mNNNN (one per entry of urls: the origin's
    URL, or None for a member without remotes), each locked at head on main (and recorded as
    materialized when asked), and commits them in the root repository at root, whose exclude file
    lists the members as the module writes it."""
    members, rows = [], []
    for i, url in enumerate(urls):
        rel = member_path(i)
        remotes = ("  remotes: []\n" if url is None else
                   f"  remotes:\n  - name: origin\n    url: {url}\n    fetch: true\n    push: true\n")
        members.append(f"- id: mem_{i:04d}\n  path: {rel}\n  type: git\n  source_id: src_{i:04d}\n"
                       f"  active: true\n{remotes}")
        rows.append(f"  mem_{i:04d}:\n    path: {rel}\n    source_id: src_{i:04d}\n    source_kind: git\n"
                    f"    commit: {head}\n    branch: main\n" + ("    materialized: true\n" if materialized else ""))
    # The root keeps its members out of its own status, as a workspace the module made does.
    exclude = root / ".git" / "info" / "exclude"
    exclude.parent.mkdir(parents=True, exist_ok=True)
    with exclude.open("a") as out:
        out.write("# BEGIN QOV managed member repositories\n/.qov/\n/qov.conf/.tmp/\n" +
                  "".join(f"/{member_path(i)}/\n" for i in range(len(urls))) +
                  "# END QOV managed member repositories\n")
    conf = root / "qov.conf"
    conf.mkdir()
    (conf / "qov.yml").write_text("schema: qov.workspace/v0\nworkspace:\n  id: ws_bench\nmembers:\n" + "".join(members))
    (conf / "qov.lock.yml").write_text("schema: qov.lock/v0\nworkspace_id: ws_bench\nmanifest_schema: qov.workspace/v0\n"
                                       "members:\n" + "".join(rows))
    git(env, root, "add", "qov.conf")
    git(env, root, "commit", "-q", "-m", "workspace")


def template_repo(env, path, files, commits):
    """About `files` files and `commits` commits, each commit changing a slice of the files; gives
    the head commit."""
    path.mkdir(parents=True)
    git(env, path, "init", "-q", "-b", "main")
    for i in range(files):
        sub = path / f"dir{i % 10}"
        sub.mkdir(exist_ok=True)
        (sub / f"file{i}.txt").write_text(f"line {i}\n" * 20)
    git(env, path, "add", "-A")
    git(env, path, "commit", "-q", "-m", "initial")
    for c in range(1, commits):
        for i in range(c % 10, files, 25):
            (path / f"dir{i % 10}" / f"file{i}.txt").write_text(f"line {i} rev {c}\n" * 20)
        git(env, path, "commit", "-q", "-am", f"change {c}")
    return git(env, path, "rev-parse", "HEAD")


def bare_remotes(env, base, template, n):
    """One bare remote per member at base/remotes/mNNNN.git, each its own repository."""
    paths = []
    for i in range(n):
        remote = base / "remotes" / f"m{i:04d}.git"
        git(env, base, "clone", "-q", "--bare", "--no-local", str(template), str(remote))
        paths.append(remote)
    return paths


def xargs(env, lines, jobs, options, command):
    """Runs command through `xargs -P jobs` over the lines, failing when any run fails."""
    listing = "".join(f"{line}\n" for line in lines).encode()
    subprocess.run(["xargs", "-P", str(jobs), *options, *command], input=listing, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(rounds, prepare, fn):
    """Best of `rounds` after one warm-up; `prepare` runs untimed before each round."""
    prepare()
    fn()
    times = []
    for _ in range(rounds):
        prepare()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def print_growth(name, times):
    """Prints, for each size and the next, how our time grew over how git's own grew; `times` maps
    a size to (ours, git's). The aim is no more than 1.15x git's growth."""
    sizes = sorted(times)
    for small, large in zip(sizes, sizes[1:]):
        ours = times[large][0] / times[small][0]
        gits = times[large][1] / times[small][1]
        print(f"  {name}: t({large})/t({small}) over git's own = {ours / gits:.2f} (aim <= 1.15): "
              f"ours {ours:.2f}, git's {gits:.2f}, members x{large / small:.2f}")
