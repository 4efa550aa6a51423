"""What the collecting tests share: a gateway with the postboxes fred and maria
(and the automatic default "anyone"), pointed at a Dovecot provider, and a
POP3 reader that gives back each postbox's messages as retrieved."""

import poplib
import signal
import time

from gateway import Gateway

PASSWORDS = {"fred": "fred-pw", "maria": "maria-pw", "anyone": ""}


def make_gateway(extra_args=(), trace_fields=False):
    gw = Gateway(extra_args=list(extra_args), trace_fields=trace_fields)
    for name in ("fred", "maria"):
        assert gw.admin("add-postbox", name).returncode == 0
        assert gw.admin("set-password", name, input=PASSWORDS[name].encode() + b"\n").returncode == 0
    return gw


def point_at(gw, url, dovecot, ca=True, fingerprint=None, password=None):
    args = ["mail-server", url, dovecot.account, "--password"]
    if fingerprint:
        args += ["--fingerprint", fingerprint]
    else:
        args += ["--ca", dovecot.cert if ca else ""]
    result = gw.admin(*args, input=(password or dovecot.password).encode() + b"\n")
    assert result.returncode == 0, result.stderr


def collect(gw, timeout=60):
    """One request by SIGUSR1; waits for its summary (or failure) line and returns it."""
    done = _finished(gw)
    gw.signal(signal.SIGUSR1)
    assert wait_for_lines(gw, lambda: _finished(gw) > done, timeout=timeout), gw.lines
    # The first line that ends this request: a failure is followed by its summary.
    return _finish_lines(gw)[done]


def _is_finish(line):
    return " collected" in line and ("message collected" in line or "messages collected" in line) \
        or line.startswith("Collecting failed at ")


def _finished(gw):
    return sum(1 for line in list(gw.lines) if _is_finish(line))


def _finish_lines(gw):
    return [line for line in list(gw.lines) if _is_finish(line)]


def retrieve(gw, name):
    """The postbox's messages as a POP3 reader gets them (each with its final
    CR LF), in the order the server numbers them; nothing is deleted."""
    p = poplib.POP3("127.0.0.1", gw.pop3_port, timeout=20)
    try:
        p.user(name)
        p.pass_(PASSWORDS[name] or "x")
        count, _ = p.stat()
        return [b"".join(line + b"\r\n" for line in p.retr(n)[1]) for n in range(1, count + 1)]
    finally:
        p.quit()


def wait_for_lines(gw, condition, timeout):
    """Waits until condition() holds, looking again at each new log line."""
    deadline = time.monotonic() + timeout
    with gw._cond:
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            gw._cond.wait(left)
    return True

