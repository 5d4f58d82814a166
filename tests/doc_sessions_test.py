#!/usr/bin/python3
"""doc_sessions_test.py: every session that the README and docs/ show, run
against the real varhost, so that what a newcomer reads is what they get.

Usage: doc_sessions_test.py SOURCE_DIR BUILD_DIR CLIENT_LIBRARY [COMPILE_FLAGS]

A session is a console block of a Markdown page (```console) or the example
block of a manual page (.EX ... .EE): "$ COMMAND" lines, each followed by
the output it prints (stdout and stderr together). Each session gets a fresh
varhost of its own, reached through QUILLO_ENDPOINT, in a directory where
build/ is the build tree, so "build/bin/varctl" and a bare "varctl" both run
the built one. Outputs are compared once times and epochs, which differ at
every run, are masked. A command that runs until Ctrl-C ("^C" closes its
output) is a follower; what the page says happens meanwhile is done by the
session's driver below, named by its command. The README's C++ watcher loop
is compiled and run as well.

Waits are bounded generously and never measured.
"""
import glob
import os
import re
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PATIENCE_SECONDS = 30
DEFAULT_ENDPOINT = "tcp://127.0.0.1:7411"
MASKS = [
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"), "TIME"),
    (re.compile(r"epoch \d+"), "epoch E"),
]


def mask(text):
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


def markdown_sessions(path):
    """(where, lines) for each console block of a Markdown page."""
    sessions, block, start = [], None, 0
    with open(path) as page:
        for number, line in enumerate(page, 1):
            line = line.rstrip("\n")
            if block is None and line.strip() == "```console":
                block, start = [], number
            elif block is not None and line.strip() == "```":
                sessions.append((f"{path}:{start}", block))
                block = None
            elif block is not None:
                block.append(line)
    return sessions


def roff_text(line):
    return line.replace("\\-", "-").replace("\\(dq", '"').replace("\\(aq", "'").replace("\\e", "\\")


def manual_sessions(path):
    """(where, lines) for each example block (.EX ... .EE) of a manual page."""
    sessions, block, start = [], None, 0
    with open(path) as page:
        for number, line in enumerate(page, 1):
            line = line.rstrip("\n")
            if line == ".EX":
                block, start = [], number
            elif line == ".EE" and block is not None:
                sessions.append((f"{path}:{start}", block))
                block = None
            elif block is not None:
                block.append(roff_text(line))
    return sessions


def steps(lines):
    """[(command, expected output lines, runs until Ctrl-C)] of one session."""
    found = []
    for line in lines:
        if line.startswith("$ "):
            found.append([line[2:], [], False])
        elif line == "^C" and found:
            found[-1][2] = True
        elif found:
            found[-1][1].append(line)
    return [tuple(step) for step in found]


class Host:
    """A varhost in a directory of its own, as a session's reader has one."""

    def __init__(self, build_dir):
        self.dir = tempfile.mkdtemp(prefix="doc_sessions_test.")
        os.symlink(build_dir, os.path.join(self.dir, "build"))
        self.endpoint = "ipc://" + os.path.join(self.dir, "varhost.ipc")
        self.env = dict(os.environ, QUILLO_ENDPOINT=self.endpoint,
                        PATH=os.path.join(build_dir, "bin") + os.pathsep + os.environ["PATH"])
        self.varhost = os.path.join(build_dir, "bin", "varhost")
        os.makedirs(os.path.join(self.dir, "run"))
        self.start()

    def start(self):
        self.process = subprocess.Popen([self.varhost, "--workdir", "run"], cwd=self.dir, env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        serving = self.process.stdout.readline()
        assert serving.startswith("varhost: serving on"), serving + self.process.stderr.read()

    def stop(self):
        """Stops varhost as Ctrl-C does; answers what it logged."""
        self.process.send_signal(signal.SIGINT)
        _, log = self.process.communicate(timeout=PATIENCE_SECONDS)
        assert self.process.returncode == 0, log
        return log

    def shell(self, command):
        """Runs one command line as the reader's shell would; answers its output."""
        done = subprocess.run(["bash", "-c", command], cwd=self.dir, env=self.env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=PATIENCE_SECONDS,
                              check=False)
        return done.stdout

    def follow(self, command):
        """Starts a command that runs until Ctrl-C. Its stdout is what the page
        shows; what it says on stderr while the host is away depends on when
        it asks, so the page tells it in words."""
        return Follower(subprocess.Popen(["bash", "-c", "exec " + command], cwd=self.dir, env=self.env,
                                         text=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))

    def close(self):
        if self.process.poll() is None:
            self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Follower:
    """A command that runs until Ctrl-C, its lines read as they come."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.queue = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, text):
        """Takes lines until one holds text; a bound against hanging."""
        deadline = time.monotonic() + PATIENCE_SECONDS
        while not any(text in line for line in self.lines):
            try:
                line = self.queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"never printed {text!r}; printed {self.lines}") from None
            assert line is not None, f"ended before printing {text!r}; printed {self.lines}"
            self.lines.append(line)

    def interrupt(self):
        """Ctrl-C; answers every line printed."""
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=PATIENCE_SECONDS)
        self.reader.join(timeout=PATIENCE_SECONDS)
        while (line := self.queue.get_nowait()) is not None:
            self.lines.append(line)
        return self.lines


def watch_session(host, expected):
    """The README's watch: writes, a watcher stopped meanwhile, a restart."""
    host.shell('varctl create speed --desc "motor speed" --init 12.5 --persist')
    host.shell("varctl create mode --init auto")
    watcher = host.follow("build/bin/varctl watch speed")
    watcher.wait_for("watching from")
    host.shell("varctl set speed 41")
    host.shell("varctl set speed=12.25 mode=manual")
    watcher.wait_for("#3 ")
    watcher.process.send_signal(signal.SIGSTOP)
    host.shell("for i in $(seq 100); do varctl set mode m$i; done; varctl set speed 97")
    watcher.process.send_signal(signal.SIGCONT)
    watcher.wait_for("#105 ")
    host.stop()
    host.start()
    watcher.wait_for("resync")
    host.shell("varctl set speed 98")
    watcher.wait_for("speed 98")
    return watcher.interrupt()


FOLLOWERS = {"build/bin/varctl watch speed": watch_session}

# Pages whose sessions need more than a host, run by a test of their own.
PAGES_RUN_ELSEWHERE = {
    os.path.join("docs", "fleet.md"): "varbridge/varbridge_test.py, case docs: a broker and the bridge",
}


def run_session(build_dir, where, lines):
    host = Host(build_dir)
    try:
        for command, expected, follows in steps(lines):
            if follows:
                assert command in FOLLOWERS, f"{where}: no driver for {command!r}"
                got = FOLLOWERS[command](host, expected)
            else:
                got = host.shell(command).splitlines()
            assert mask("\n".join(got)) == mask("\n".join(expected)), (
                f"{where}: $ {command}\nthe page shows:\n" + "\n".join(expected) +
                "\nbut it printed:\n" + "\n".join(got))
    finally:
        host.close()


def readme_block(source_dir, heading, language):
    """The code block of one language under a heading of the README."""
    with open(os.path.join(source_dir, "README.md")) as page:
        text = page.read()
    section = text[text.index(heading):]
    start = section.index("```" + language + "\n") + len(language) + 4
    return section[start:section.index("```", start)]


# The loop of the README, with a watch that answers "none yet" between any
# two events, as a quiet host's does once its wait runs out, and says when
# the watch is ready, so that the test's writes come after its snapshot.
WATCHER_PROGRAM = """
#include <cstdio>
#include "var_client.h"
static int32_t NoneBetweenEvents(var_watch *watch, var_watch_event *event, int32_t wait_ms) {
  static bool none = true;
  none = !none;
  if (none) return 0;
  const int32_t got = var_watch_next(watch, event, wait_ms);
  if (got == 1 && event->what == VAR_WATCH_READY) std::printf("(ready)\\n");
  return got;
}
#define var_watch_next NoneBetweenEvents
int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
%s
}
"""


def check_cpp_watcher(source_dir, build_dir, client_library, compile_flags):
    """The README's C++ watcher prints each change once, however often the wait runs out."""
    host = Host(build_dir)
    try:
        loop = readme_block(source_dir, "## A C++ watcher", "cpp").replace(DEFAULT_ENDPOINT, host.endpoint)
        source = os.path.join(host.dir, "watcher.cpp")
        with open(source, "w") as f:
            f.write(WATCHER_PROGRAM % loop)
        program = os.path.join(host.dir, "watcher")
        subprocess.run(["c++", *compile_flags, "-I" + os.path.join(source_dir, "include"), source,
                        client_library, "-Wl,-rpath," + os.path.dirname(client_library), "-o", program],
                       check=True, timeout=PATIENCE_SECONDS * 4)
        host.shell("varctl create speed --init 1")
        watcher = host.follow(program)
        watcher.wait_for("(ready)")
        host.shell("varctl set speed 41")
        watcher.wait_for("speed = 41")
        host.shell("varctl set speed 42")
        watcher.wait_for("speed = 42")
        assert watcher.interrupt()[:3] == ["(ready)", "speed = 41", "speed = 42"], watcher.lines
    finally:
        host.close()


def main(source_dir, build_dir, client_library, compile_flags=""):
    pages = [os.path.join(source_dir, "README.md")] + sorted(glob.glob(os.path.join(source_dir, "docs", "*.md")))
    pages = [page for page in pages if os.path.relpath(page, source_dir) not in PAGES_RUN_ELSEWHERE]
    sessions = [s for page in pages for s in markdown_sessions(page)]
    sessions += [s for page in sorted(glob.glob(os.path.join(source_dir, "docs", "man", "*.1")))
                 for s in manual_sessions(page)]
    assert sessions, "no sessions found"
    for where, lines in sessions:
        run_session(build_dir, where, lines)
    check_cpp_watcher(source_dir, build_dir, client_library, compile_flags.split())
    print(f"doc_sessions_test: {len(sessions)} sessions and the C++ watcher passed")


if __name__ == "__main__":
    main(*sys.argv[1:])
