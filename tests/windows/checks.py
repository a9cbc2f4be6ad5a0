"""The checks of the Windows test drivers: one line per check, failures kept for the summary."""

import threading


class Failures:
    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def check(self, ok, what):
        with self.lock:
            print("    %s %s" % ("ok  " if ok else "FAIL", what), flush=True)
            if not ok:
                self.items.append(what)
        return ok

    def skip(self, what):
        print("    skip %s" % what, flush=True)

    def exit_code(self):
        """Prints the failures, if any, and gives the driver's exit code."""
        if self.items:
            print("FAILED: %s" % "; ".join(self.items))
            return 1
        return 0
