#!/usr/bin/python3
"""Runs a command with a terminal of its own (a pty, its controlling one),
and types each key's passphrase at build-repo's prompt for it, as by hand:
once the prompt is up and the terminal no longer echoes. The command's
stdin, stdout and stderr stay this one's; what it writes on the terminal
goes to stdout too. Its exit status is the command's, or 3 when a key's
passphrase is asked twice or a key has none in PASSPHRASES.
  tests/repo/type-passphrases.py PASSPHRASES COMMAND...
PASSPHRASES: lines 'FINGERPRINT PASSPHRASE' (the passphrase is the rest of
the line, spaces and backslashes included)."""
import fcntl, os, re, select, subprocess, sys, termios, time

passphrases = {}
with open(sys.argv[1], encoding="utf-8") as lines:
    for line in lines:
        fingerprint, _, passphrase = line.rstrip("\n").partition(" ")
        passphrases[fingerprint] = passphrase
master, slave = os.openpty()


def take_terminal():
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)


command = subprocess.Popen(sys.argv[2:], preexec_fn=take_terminal, pass_fds=(slave,))
prompt = re.compile(rb"Passphrase of the signing key ([0-9A-F]{40}): ")
seen, asked, status, hang = b"", set(), None, time.monotonic() + 900
while status is None and time.monotonic() < hang:
    if select.select([master], [], [], 0.05)[0]:
        data = os.read(master, 4096)
        sys.stdout.buffer.write(data.replace(b"\r\n", b"\n"))
        sys.stdout.flush()
        seen += data
    found = prompt.search(seen)
    if found and not termios.tcgetattr(slave)[3] & termios.ECHO:
        fingerprint = found.group(1).decode()
        seen = seen[found.end():]
        if fingerprint in asked or fingerprint not in passphrases:
            print(f"type-passphrases: the passphrase of {fingerprint} asked again, or unknown",
                  file=sys.stderr)
            command.kill()
            command.wait()
            sys.exit(3)
        asked.add(fingerprint)
        os.write(master, passphrases[fingerprint].encode() + b"\n")
    status = command.poll()
if status is None:
    command.kill()
    sys.exit("type-passphrases: the command did not end in 900 s")
sys.exit(status)
