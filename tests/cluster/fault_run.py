#!/usr/bin/env python3
"""A fault run of the cluster (docs/cluster.md): three nodes on one PostgreSQL catalogue
and one storage tree behind HAProxy, the cluster test's 2,000 uploads through the proxy,
and while they run: one node stopped (SIGSTOP) for several seconds, every catalogue session
ended (what PostgreSQL does to the sessions of nodes it can no longer reach), PostgreSQL
restarted, one node killed (SIGKILL). Then the cluster test's checks of the archive, the
rows and the logs. Prints the counts of acknowledged uploads, rows and problems found.

Not part of ./test.sh (it restarts the PostgreSQL server it is given, which other tests
may be using). Run it as root beside a PostgreSQL server of its own:
    . scripts/pg-cluster.sh; pg_cluster_start; tests/cluster/fault_run.py build-test/bin/picserverd
"""
import argparse
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402
import cluster_test  # noqa: E402


def restart_postgresql():
    bin_dir = os.environ.get("PICSERVER_TEST_PG_BIN", "/usr/bin")
    data = os.environ["PICSERVER_TEST_PG_DATA"]
    # The server's output goes to its log file: a pipe of ours would stay open as long as it runs.
    log = os.path.join(os.path.dirname(data), "server.log")
    subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(bin_dir, "pg_ctl"), "-D", data, "-m", "fast",
                    "-l", log, "-w", "-t", "60", "restart"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def fault_run(binary, seed, stop_seconds):
    c = cluster.Cluster(binary, "faults")
    print(f"fault run in {c.root}", flush=True)
    cluster_test.failures.clear()
    try:
        nodes = c.add_nodes(3)
        nodes[0].start()
        nodes[0].wait_ready()
        for n in nodes[1:]:
            n.start()
        for n in nodes[1:]:
            n.wait_ready()
        c.proxy = cluster.Proxy(c.root, nodes)
        work = cluster_test.picture_set(seed)
        total = sum(len(p) for p in work)
        acknowledged = []
        lock = threading.Lock()
        uploaders = [cluster_test.Uploader(c.proxy.upload_port, pictures, acknowledged, lock) for pictures in work]
        for u in uploaders:
            u.start()
        faults = [
            (0.15, "SIGSTOP node2", lambda: nodes[1].process.send_signal(signal.SIGSTOP)),
            (0.30, "ended every catalogue session", lambda: c.db.psql(
                "postgres", "select count(pg_terminate_backend(pid)) from pg_stat_activity "
                            f"where datname = '{c.db.name}' and pid <> pg_backend_pid()")),
            # In a thread of its own, so that the uploads are watched meanwhile.
            (0.45, "restarting PostgreSQL", lambda: restarts.append(threading.Thread(target=restart_postgresql))
             or restarts[-1].start()),
            (0.60, "SIGKILL node3", nodes[2].kill),
        ]
        restarts = []
        stopped_at = None
        killed_at = None
        while any(u.is_alive() for u in uploaders):
            with lock:
                done = len(acknowledged)
            # One fault at a time: the next once the stopped node runs again.
            if faults and not stopped_at and done >= faults[0][0] * total:
                share, name, action = faults.pop(0)
                action()
                if name.startswith("SIGSTOP"):
                    stopped_at = time.time()
                if name.startswith("SIGKILL"):
                    now = cluster.datetime.datetime.now()
                    killed_at = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.microsecond // 1000
                print(f"{name} after {done} acknowledged uploads", flush=True)
            if stopped_at and time.time() - stopped_at >= stop_seconds:
                nodes[1].process.send_signal(signal.SIGCONT)
                print(f"SIGCONT node2 after {stop_seconds} s", flush=True)
                stopped_at = None
            time.sleep(0.05)
        if stopped_at:
            nodes[1].process.send_signal(signal.SIGCONT)
        for restart in restarts:
            restart.join()
        for u in uploaders:
            u.join()
            cluster_test.check(u.error is None, f"a client gave up: {u.error}")
        cluster_test.check(len(acknowledged) == total, f"{len(acknowledged)} of {total} uploads acknowledged")
        deadline = time.time() + 120
        while c.incoming_pictures() and time.time() < deadline:
            time.sleep(0.2)
        left = c.incoming_pictures()
        cluster_test.check(not left, f"{len(left)} pictures never filed")
        cluster_test.verify_filing(c, nodes, c.proxy, acknowledged, killed_at)
        rows = int(c.db.query("select count(*) from LC_PHOTOLIST")[0][0])
        print(f"fault run: {len(acknowledged)} uploads acknowledged, {rows} rows, "
              f"{len(cluster_test.failures)} problems found", flush=True)
    except Exception as error:
        cluster_test.check(False, f"{type(error).__name__}: {error}")
    finally:
        c.close(keep=bool(cluster_test.failures))
    return not cluster_test.failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("picserverd")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--stop-seconds", type=float, default=8.0)
    args = parser.parse_args()
    good = 0
    for run in range(args.runs):
        good += fault_run(args.picserverd, 100 + run, args.stop_seconds)
    print(f"fault runs: {good} of {args.runs} without a problem")
    return 0 if good == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())
