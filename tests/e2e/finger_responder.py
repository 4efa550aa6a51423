"""A small finger server on 127.0.0.1 for the tests: it reads the query line,
optionally acts on it, then answers with fixed bytes (or never) and closes.
It records every query and how many requests were open at once."""

import socket
import threading
import time


class FingerResponder:
    def __init__(self, answer=b"", hold=0.0, silent=False, on_query=None):
        self.answer = answer          # bytes sent after the query (and after on_query)
        self.hold = hold              # seconds to wait before answering
        self.silent = silent          # never answer; keep the connection until the peer closes it
        self.on_query = on_query      # called with the query bytes before answering
        self.queries = []             # query lines as received, CR LF included
        self.opened = []              # monotonic time of each accepted connection
        self.closed = []              # monotonic time each connection was finished with
        self.peer_closed = []         # for silent requests: seconds until the gateway gave up
        self.errors = []
        self.max_open = 0
        self._open = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        started = time.monotonic()
        with self._lock:
            self.opened.append(started)
            self._open += 1
            self.max_open = max(self.max_open, self._open)
        try:
            conn.settimeout(30)
            query = b""
            while not query.endswith(b"\r\n"):
                chunk = conn.recv(1024)
                if not chunk:
                    break
                query += chunk
            with self._lock:
                self.queries.append(query)
            if self.on_query:
                self.on_query(query)
            if self.silent:
                # Wait for the gateway to give up on us.
                if conn.recv(1) == b"":
                    self.peer_closed.append(time.monotonic() - started)
            else:
                if self.hold:
                    time.sleep(self.hold)
                conn.sendall(self.answer)
        except Exception as error:  # recorded for the test to report
            self.errors.append(error)
        finally:
            with self._lock:
                self._open -= 1
                self.closed.append(time.monotonic())
            conn.close()

    def wait_for_requests(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.closed) >= count:
                    return True
            time.sleep(0.02)
        return False

    def close(self):
        self._stop.set()
        self._listener.close()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
