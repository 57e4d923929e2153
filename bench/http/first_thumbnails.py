#!/usr/bin/python3
"""Asks the browsing service once for every thumbnail in a path list, from THREADS
keep-alive connections at once, and prints thumbnails per second."""
import http.client
import sys
import threading
import time

port, threads, paths = int(sys.argv[1]), int(sys.argv[2]), [line.strip() for line in open(sys.argv[3]) if line.strip()]
lock = threading.Lock()
failures = []


def work():
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    while True:
        with lock:
            if not paths:
                return
            path = paths.pop()
        connection.request("GET", path)
        reply = connection.getresponse()
        reply.read()
        if reply.status != 200:
            failures.append((path, reply.status))


count = len(paths)
started = time.monotonic()
workers = [threading.Thread(target=work) for _ in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
elapsed = time.monotonic() - started
if failures:
    sys.stderr.write("failed: %s\n" % failures[:5])
    sys.exit(1)
print("%.2f" % (count / elapsed))
