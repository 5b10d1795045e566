"""One ordered log of everything the suite observes: page reports, D-Bus calls and signals, handler launches.

Every observer appends here; a case waits for the first entry after a point that matches what it expects. The
time limits are failure limits only: a wait returns as soon as its event is logged.
"""
import threading
import time


class CaseFailure(Exception):
    pass


class NotLanded(Exception):
    """The feature a case needs is not in the build yet."""


class EventLog:
    def __init__(self):
        self._cond = threading.Condition()
        self._events = []  # (seq, kind, data)

    def add(self, kind, /, **data):
        data.setdefault("t", time.monotonic())
        with self._cond:
            self._events.append((len(self._events), kind, data))
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self._events)

    def since(self, mark, kind=None):
        with self._cond:
            return [d for (s, k, d) in self._events[mark:] if kind is None or k == kind]

    def wait(self, kind, pred=lambda d: True, after=0, timeout=30.0, what=None):
        deadline = time.monotonic() + timeout
        with self._cond:
            index = after
            while True:
                while index < len(self._events):
                    _, k, d = self._events[index]
                    index += 1
                    if k == kind and pred(d):
                        return d
                left = deadline - time.monotonic()
                if left <= 0:
                    raise CaseFailure("no %s within %.0f s" % (what or kind, timeout))
                self._cond.wait(left)
