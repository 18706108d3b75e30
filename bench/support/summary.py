"""Reads the output of bench/run and prints every ratio it holds (our time over git's, or another
figure named by its line) in one table beside the aim set for it, so that one look tells which
aims are met. A figure whose line names no aim is listed with "-"."""

import re
import sys

# (what a figure's label contains, the aim, the largest value that meets it). A label is the
# benchmark's heading, the name its line starts with and the words just before the figure.
AIMS = [
    (r"^log: .*full history", "<= 1.2", 1.2),
    (r"^log: .*first page", "<= 0.3", 0.3),
    (r"^diff: .*growth.*: system", "no worse than git's", None),
    (r"^diff: .*\.\.\. git$", "(git's growth)", None),
    (r"^diff: ", "<= 1.0", 1.0),
    (r"^materialize .*\(file://\)", "<= 1.0", 1.0),
    (r"^init_from_sources .*\(file://\)", "<= 1.0", 1.0),
    (r"^clone_workspace .*\(file://\)", "<= 1.0", 1.0),
    (r"connectivity check", "<= 1.5", 1.5),
    (r"first/git", "<= 3", 3.0),
    (r"second/git", "<= 1.5", 1.5),
]

# A figure has a decimal point and follows "ratio", "=" (not "<="), "/git", or names the growth of
# either side; an aim the line itself states, "(aim <= x)", wins over the table.
FIGURE = re.compile(r"(ratio|(?<![<>])=|/git|system|git)\s+([0-9]+\.[0-9]+)")
STATED_AIM = re.compile(r"\(aim <= ([0-9.]+)\)")
HEADING = re.compile(r"^([a-z_/ ]+):\s")


def rows(lines):
    heading = ""
    for raw in lines:
        line = raw.rstrip("\n")
        indented = line.startswith(" ")
        if not indented:
            found = HEADING.match(line)
            heading = found.group(1) if found else heading
        name = line.strip().split(":")[0]
        previous = 0
        for figure in FIGURE.finditer(line):
            if figure.group(1) == "git" and "growth" not in line:
                continue
            words = line[previous:figure.end(1)].strip(" ,;")
            label = words if previous == 0 else f"{name}: ... {words}"
            if indented:
                label = f"{heading}: {label.strip()}"
            after = line[figure.end():]
            stated = STATED_AIM.match(after.strip())
            previous = figure.end() + (after.find(")") + 1 if stated else 0)
            yield " ".join(label.split()), float(figure.group(2)), stated.group(1) if stated else None


def aim_of(label, stated):
    if stated:
        return f"<= {stated}", float(stated)
    for pattern, aim, limit in AIMS:
        if re.search(pattern, label):
            return aim, limit
    return "-", None


def main():
    lines = open(sys.argv[1], encoding="utf-8", errors="replace").readlines()
    table = []
    found = list(rows(lines))
    for i, (context, value, stated) in enumerate(found):
        aim, limit = aim_of(context, stated)
        # A growth is measured against git's, the figure that follows it on its line.
        if aim == "no worse than git's" and i + 1 < len(found):
            limit = found[i + 1][1]
        met = "" if limit is None else ("met" if value <= limit else "MISSED")
        table.append((context, f"{value:.2f}", aim, met))
    if not table:
        return
    width = max(len(row[0]) for row in table)
    print()
    print("summary: every ratio with its aim")
    print(f"  {'figure':{width}s}  {'value':>7s}  {'aim':20s}  ")
    for context, value, aim, met in table:
        print(f"  {context:{width}s}  {value:>7s}  {aim:20s}  {met}")


if __name__ == "__main__":
    main()
