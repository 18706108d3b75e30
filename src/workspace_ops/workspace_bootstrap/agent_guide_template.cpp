/*
 * Holds the agent guide as one raw string literal built into the program and hands it out as a
 * view, with no file read at run time. The managed guide file is a header line, an empty line and
 * this text, and the header records the SHA-256 of the text. Changing a single byte here therefore
 * changes the digest and the managed contents. A guide written from an earlier text still matches
 * its own recorded digest, so it counts as untouched and may be replaced. The literal starts right
 * after the opening parenthesis and closes after the last newline, so it has no empty first line
 * and ends with "\n".
 */
#include "workspace_ops/workspace_bootstrap/agent_guide_template.hpp"

namespace qov_core::workspace_ops::workspace_bootstrap {

namespace {

// The install commands fetch the installer to a file and check it against its published
// digest before running it, or build from source; nothing downloaded goes straight into a shell.
constexpr std::string_view guide = R"GUIDE(# QOV Workspace

This repository is managed by QOV, a multi-repository workspace tool.

For workspace-wide status, staging, and commits, use `qov status`, `qov add`,
and `qov commit`. Do not substitute per-repository Git loops.

## Workspace Integrity

All structural changes to the workspace must be performed via the `qov` CLI.
Direct text-based edits to `qov.conf/` are strictly forbidden — qov records a
digest of these files when it writes them, and refuses any structural command
that finds an uncommitted hand edit.

- **Never manually edit `qov.conf/qov.yml`, `qov.conf/qov.lock.yml`, or anything else under `qov.conf/`.** These files are the authoritative, system-managed state of the workspace.
- To add, remove, or re-point member repositories, use `qov repo <add|clone|create|detach|attach|sync>`.
- There is no rename or move verb. To relocate or rename a member, `qov repo detach` it and then re-add it at the new path or name.
- This ensures `qov.lock.yml` and `qov.yml` stay synchronized with the actual filesystem state.
- If you have already hand-edited these files, revert the edit and run the equivalent `qov` command. To accept the current on-disk state instead, run `qov init --update --force`.
- Add `--commit` to commit the accepted configuration and updated bootstrap files together; unrelated staged work stays staged.
- Note that `--force` there authorizes two things at once: overwriting a locally edited `AGENTS_QOV.md` and accepting the current `qov.conf` state. Use it deliberately.
- **Never manually edit this file.** It is system-managed. Change agent instructions via the `qov` template and `qov init --update`.

## Searching a Workspace

Member repositories are listed in the root repository's `.git/info/exclude`, so
any tool that honours git ignore rules walks past every member when run from the
workspace root. `rg pattern .` reports no matches and does not say that members
were skipped.

- **Treat a zero-hit search from the workspace root as inconclusive** until it is repeated with `rg -uu` or run inside a member. A silent skip reads exactly like an absent symbol.
- Search with `rg -uu` from the root, or `cd` into a member and search there.
- `qov forall -- <cmd>` runs the search once per member, each under its own repository's ignore rules.

Install `qov` from the latest release:

```sh
curl --proto '=https' --tlsv1.2 -fsSL -o qov-install.sh https://qov.dev/install/latest/qov-install.sh && \
  curl --proto '=https' --tlsv1.2 -fsSL https://qov.dev/install/latest/qov-install.sh.sha256 | sha256sum -c - && sh qov-install.sh
```

Or install from source:

```sh
pipx install 'git+https://qov.dev/src/qov.git'
```

If the workspace is not cloned yet:

```sh
qov clone <workspace-git-url> [directory]
```

If this root repository is already cloned:

```sh
qov materialize --lock
qov status
```

Docs:

- `qov --help`
- Quick Start: https://qov.dev/docs/quick-start
- Full documentation: https://qov.dev/docs/
)GUIDE";

}  // namespace

// The view refers to the literal, which lives as long as the program, so a caller may keep it
// without copying. Its length was counted up to the first null character, so the guide text must
// not contain one. The custom delimiter lets the text hold quotes and parentheses freely; only a
// closing parenthesis followed by GUIDE and a double quote would end it early.
std::string_view agent_guide_template() { return guide; }

}  // namespace qov_core::workspace_ops::workspace_bootstrap
