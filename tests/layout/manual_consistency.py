#!/usr/bin/env python3
"""The man pages agree with the programs: the settings table, pellctl's commands and
options, the metric families both programs write, and the daemon's log lines at notice
level or above. Each page also renders without words lost to the macro parser.

Usage: manual_consistency.py <source dir> <pelld binary> <pellctl binary>
"""
import glob
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

SRC, PELLD, PELLCTL = sys.argv[1:4]
MAN = os.path.join(SRC, "man")
failures = []


def fail(what):
    failures.append(what)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def render(page):
    out = subprocess.run(["mandoc", "-Tutf8", "-Owidth=1000", page], capture_output=True,
                         text=True, check=True).stdout
    return re.sub(r".\x08", "", out)


def section(text, name):
    """The rendered text of one top-level section, blanks folded."""
    start = text.index("\n" + name + "\n")
    end = re.search(r"\n[A-Z][A-Z ]+\n", text[start + len(name) + 2:])
    body = text[start:start + len(name) + 2 + end.start()] if end else text[start:]
    return re.sub(r"\s+", " ", body)


def source_section(text, name):
    start = text.index(".Sh " + name + "\n")
    end = text.find("\n.Sh ", start + 1)
    return text[start:end if end >= 0 else len(text)]


# --- settings: the daemon's table against pelld.conf(5) -------------------------------------
def check_settings():
    table = re.findall(r'\{"(\w+)", Kind::(\w+), [^,]+, [^,]+, (\w+), (\w+)',
                       read(os.path.join(SRC, "pelld", "config.cpp")))
    if len(table) < 20:
        fail("settings: found only %d settings in pelld/config.cpp" % len(table))
    page = read(os.path.join(MAN, "pelld.conf.5"))
    entries = dict(re.findall(r"^\.It Cm (\w+) No = .*\n((?:(?!\.It ).*\n)*)", page, re.M))
    for key, kind, lo, hi in table:
        if key not in entries:
            fail("settings: %s is not in pelld.conf(5)" % key)
            continue
        text = re.sub(r"\s+", " ", entries[key])
        if kind == "kInt" and lo.isdigit() and hi.isdigit() and "%s to %s" % (lo, hi) not in text:
            fail("settings: pelld.conf(5) does not give %s's range %s to %s" % (key, lo, hi))
    for key in set(entries) - {k for k, _, _, _ in table}:
        fail("settings: pelld.conf(5) describes %s, which the daemon does not have" % key)


# --- pellctl: commands and options in pellctl(8) and in the usage text ---------------------
def check_pellctl():
    cli = read(os.path.join(SRC, "pellctl", "cli.cpp"))
    commands = re.findall(r'^\s*\{"([a-z-]+)", Kind::', cli, re.M)
    options = set(re.findall(r'a == "(-[-a-z]*[a-zA-Z])"', cli)) | {"--version"}
    if len(commands) < 10 or len(options) < 5:
        fail("pellctl: found only %d commands and %d options in pellctl/cli.cpp"
             % (len(commands), len(options)))
    page = read(os.path.join(MAN, "pellctl.8"))
    usage = subprocess.run([PELLCTL, "--help"], capture_output=True, text=True).stdout
    for c in commands:
        if not re.search(r"^\.It Cm %s\b" % re.escape(c), page, re.M):
            fail("pellctl: command %s has no entry in pellctl(8)" % c)
        if not re.search(r"^  %s\b" % re.escape(c), usage, re.M):
            fail("pellctl: command %s is not in the usage text" % c)
    page_options = set()
    for flag in re.findall(r"\bFl (\S+)", page):
        page_options.add("-" + flag.rstrip(",.;:)"))
    for o in options:
        if o not in page_options:
            fail("pellctl: option %s is not in pellctl(8)" % o)
        if not re.search(r"(^|[\s\[|])%s\b" % re.escape(o), usage):
            fail("pellctl: option %s is not in the usage text" % o)


# --- metric families: what the programs write against pelld-monitoring(7) -------------------
def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def families(text):
    return set(re.findall(r"^# TYPE (\S+) \S+$", text, re.M))


def daemon_families(tmp):
    os.makedirs(os.path.join(tmp, "db"))
    open(os.path.join(tmp, "local_nodes"), "w").close()
    with open(os.path.join(tmp, "hosts"), "w") as f:
        f.write("127.0.0.1\n")
    prom = os.path.join(tmp, "pelld.prom")
    conf = os.path.join(tmp, "pelld.conf")
    with open(conf, "w") as f:
        f.write("bind_interface = lo\nunicast_mode = 1\nunicast_hosts = %s/hosts\n"
                "bind_port = %d\nctrl_port = %d\nwork_directory = %s/db\n"
                "local_nodes = %s/local_nodes\npid_file = %s/pelld.pid\n"
                "metrics_file = %s\nmetrics_interval = 1\n"
                % (tmp, free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM), tmp, tmp,
                   tmp, prom))
    with open(os.path.join(tmp, "pelld.log"), "w") as log:
        daemon = subprocess.Popen([PELLD, "-d", "-C", conf], stdout=log, stderr=log)
        for _ in range(100):
            if os.path.exists(prom) or daemon.poll() is not None:
                break
            time.sleep(0.05)
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=30)
    if not os.path.exists(prom):
        fail("metrics: the daemon wrote no metrics file (see its log):\n" +
             read(os.path.join(tmp, "pelld.log")))
        return set()
    return families(read(prom))


def check_metrics():
    with tempfile.TemporaryDirectory() as tmp:
        written = daemon_families(tmp)
        store = os.path.join(tmp, "store")
        os.makedirs(store)
        out = subprocess.run([PELLCTL, "-w", store, "metrics"], capture_output=True, text=True)
        written |= families(out.stdout)
    if not any(f.startswith("pell_") for f in written):
        fail("metrics: pellctl metrics wrote no families")
    page = read(os.path.join(MAN, "pelld-monitoring.7"))
    described = set(re.findall(r"^\.It Va (\w+)$", source_section(page, "METRICS"), re.M))
    for f in sorted(written - described):
        fail("metrics: %s is written but not described in pelld-monitoring(7)" % f)
    for f in sorted(described - written):
        fail("metrics: pelld-monitoring(7) describes %s, which no program writes" % f)


# --- log lines: every format at notice or above in pelld(8) DIAGNOSTICS ---------------------
LOG_CALL = re.compile(r"\b(log_(?:notice|warn|error)(_as)?|PELLD_LOG_AS)\s*\(")
HIGH = re.compile(r"\s*(LOG_(?:NOTICE|WARNING|ERR|CRIT|ALERT|EMERG)\b|remote_line_priority)")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
CONVERSION = re.compile(r"%[-+ #0-9.*]*(?:hh|h|ll|l|z|j|t)?[diouxXcsp%]")
# A failed system call or library call names itself: "call(args): error". DIAGNOSTICS
# describes that form once instead of every call.
SYSTEM_CALL = re.compile(r"^[A-Za-z_]\w*\([^()]*\)(: |$)")


def after_arguments(text, count):
    """What follows the first `count` arguments of a call whose "(" is just before `text`:
    commas inside nested calls and strings do not separate arguments."""
    depth = 0
    quoted = False
    i = 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            count -= 1
            if count == 0:
                return text[i + 1:]
        i += 1
    return ""


def log_formats():
    for path in sorted(glob.glob(os.path.join(SRC, "pelld", "**", "*.cpp"), recursive=True)):
        text = read(path)
        for m in LOG_CALL.finditer(text):
            rest = text[m.end():m.end() + 600]
            if m.group(1) == "PELLD_LOG_AS":
                if not HIGH.match(rest):
                    continue
                rest = after_arguments(rest, 2)
            elif m.group(2):
                rest = after_arguments(rest, 1)
            lit = STRING.match(rest.lstrip())
            if lit:
                yield os.path.relpath(path, SRC), lit.group(1).replace("\\n", "")


def load_exceptions():
    out = {}
    reason = None
    for line in read(os.path.join(SRC, "tests", "layout", "log_line_exceptions.txt")).splitlines():
        if line.startswith("## "):
            reason = line[3:]
        elif line.strip() and not line.startswith("#"):
            out[line] = reason
    return out


def check_log_lines():
    diag = section(render(os.path.join(MAN, "pelld.8")), "DIAGNOSTICS")
    exceptions = load_exceptions()
    used = set()
    seen = 0
    for path, fmt in log_formats():
        seen += 1
        if SYSTEM_CALL.match(fmt):
            continue
        if fmt in exceptions:
            used.add(fmt)
            continue
        # The text before the first conversion names the line; when it is too short to, the
        # longest text between conversions does.
        chunks = [c.strip() for c in CONVERSION.split(fmt)]
        words = chunks[0] if len(chunks[0]) >= 4 else max(chunks, key=len)
        if words and words not in diag:
            fail("log lines: %s: %r is not in pelld(8) DIAGNOSTICS" % (path, fmt))
    if seen < 50:
        fail("log lines: found only %d log formats in pelld/" % seen)
    for fmt in sorted(set(exceptions) - used):
        fail("log lines: the exception %r matches no log format of the daemon" % fmt)


# --- rendering: no word taken for a macro -------------------------------------------------
# Words of English that mdoc also calls as macros; on a macro line, quoted after a colon
# ("...: No such file", as error texts go), they are read as the macro and vanish.
ENGLISH_MACROS = {"No", "An", "At", "Ad", "Em", "Ms", "Ta"}


def check_rendering():
    for page in sorted(glob.glob(os.path.join(MAN, "*.[1-9]"))):
        for n, line in enumerate(read(page).splitlines(), 1):
            if not line.startswith("."):
                continue
            words = line.split()
            for i in range(2, len(words) - 1):
                if (words[i] in ENGLISH_MACROS and re.match(r"[a-z]", words[i + 1])
                        and words[i - 1].endswith(":")):
                    fail("rendering: %s:%d: %r is read as a macro (write \\&%s)"
                         % (os.path.basename(page), n, words[i], words[i]))


for check in (check_settings, check_pellctl, check_metrics, check_log_lines, check_rendering):
    check()
for f in failures:
    print("FAIL:", f)
print("%d disagreements" % len(failures))
sys.exit(1 if failures else 0)
