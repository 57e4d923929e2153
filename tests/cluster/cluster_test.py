#!/usr/bin/env python3
"""The cluster test: three picserverd nodes on one PostgreSQL catalogue and one storage
tree behind HAProxy (tests/cluster/run starts it; see docs/cluster.md).

1. Through HAProxy, 20 clients upload 2,000 pictures into 200 bills while the three
   scanners run every 200 ms; a quarter of the way every catalogue session is ended (as
   by a PostgreSQL restart: every bill lock goes); one node is killed with SIGKILL half-way. Clients cut off
   upload the picture they were at again. Then: every picture filed exactly once (one row
   per digest, the archived file byte-exact), no bill filed by two nodes at the same time
   (the nodes' logs), every picture served by every live node.
2. Two clients write the same .temp part through two nodes at once: one is refused.
3. A node stopped while it holds a client's last block wakes after the client sent the
   picture again through another node: the stale block never zero-fills the picture.
4. Two uploads of one name at once through two nodes never mix; one picture sent to two
   bills at once through two nodes keeps one row.
5. The cleaner started on two nodes at once: one runs, the other logs that it skipped.
6. The catalogue refuses connections: uploads through the proxy go on (its upload check is
   /healthz?for=upload) and are filed once it is back.
"""
import argparse
import collections
import os
import random
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402

CLIENTS = 20
BILLS_PER_CLIENT = 10
PICTURES_PER_BILL = 10

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED:", message, flush=True)
    return condition


def picture_set(seed):
    """catalog, name, content of every picture; 200 bills in 20 shop-user directories."""
    rng = random.Random(seed)
    # A week ago: well inside the default expiry, so the cleaner leaves them alone.
    stamp = cluster.ole_date(cluster.datetime.datetime.now() - cluster.datetime.timedelta(days=7))
    work = []
    for c in range(CLIENTS):
        mine = []
        for b in range(BILLS_PER_CLIENT):
            catalog = f"S{c:02d}-U{b}\\A-K{c * BILLS_PER_CLIENT + b}"
            for p in range(PICTURES_PER_BILL):
                size = rng.randint(8 * 1024, 96 * 1024)
                content = rng.randbytes(size)
                mine.append((catalog, f"{stamp + p / 100000.0:.6f}.jpg", content))
        work.append(mine)
    return work


class Uploader(threading.Thread):
    """One client: its pictures one after the other over one connection; a connection that
    breaks is made again and the picture it was at uploaded again from its start."""

    def __init__(self, port, pictures, acknowledged, lock):
        super().__init__(daemon=True)
        self.port = port
        self.pictures = pictures
        self.acknowledged = acknowledged
        self.lock = lock
        self.reconnects = 0
        self.error = None

    def run(self):
        client = None
        try:
            for catalog, name, content in self.pictures:
                deadline = time.time() + 60
                while True:
                    try:
                        if client is None:
                            client = cluster.UploadClient(self.port, timeout=30)
                        client.upload(catalog, name, content, block=16 * 1024)
                        break
                    except (OSError, ConnectionError, cluster.Refused) as error:
                        if time.time() > deadline:
                            raise RuntimeError(f"{catalog}\\{name}: {error}")
                        if client:
                            client.close()
                        client = None
                        self.reconnects += 1
                        time.sleep(0.2)
                with self.lock:
                    self.acknowledged.append((catalog, name, content))
        except Exception as error:  # reported by the main thread
            self.error = error
        finally:
            if client:
                client.close()


def filing_intervals(node, killed_at=None):
    """bill -> [(begin, end)] of the node's filings, from its log: "开始处理单子:" to
    "结束处理单子:", or to the line that says it found the bill's lock lost, where the
    filing stopped (the scanner files one bill at a time)."""
    intervals = collections.defaultdict(list)
    open_bill = None
    begin = 0
    lines = node.lines()
    for ms, text in lines:
        if open_bill is not None and text == f"结束处理单子:{open_bill}":
            intervals[open_bill].append((begin, ms))
            open_bill = None
        if open_bill is not None and text == "Error: 数据库锁已丢失:bill:" + open_bill.replace("/", "\\"):
            # The bill stopped the moment its node found the lock lost: it held it until then.
            intervals[open_bill].append((begin, ms))
            open_bill = None
        if text.startswith("开始处理单子:"):
            check(open_bill is None, f"{node.name}: a filing began inside another: {text}")
            open_bill = text[len("开始处理单子:"):]
            begin = ms
    if open_bill is not None:
        # Killed while filing: the bill was its until it died.
        intervals[open_bill].append((begin, killed_at if killed_at is not None else lines[-1][0]))
    return intervals


def upload_phase(c, nodes, proxy, work):
    acknowledged = []
    lock = threading.Lock()
    uploaders = [Uploader(proxy.upload_port, pictures, acknowledged, lock) for pictures in work]
    started = time.time()
    for u in uploaders:
        u.start()
    total = sum(len(p) for p in work)
    victim = nodes[2]
    killed_at = None
    cut = False
    while any(u.is_alive() for u in uploaders):
        with lock:
            done = len(acknowledged)
        if not cut and done >= total // 4:
            # As when PostgreSQL restarts, or ends the sessions of nodes it cannot reach:
            # every session goes, and every bill lock with it, while the nodes file.
            ended = c.db.psql("postgres", "select count(pg_terminate_backend(pid)) from pg_stat_activity "
                                          f"where datname = '{c.db.name}' and pid <> pg_backend_pid()")
            cut = True
            print(f"ended the catalogue's {ended[0][0]} sessions after {done} acknowledged uploads", flush=True)
        if killed_at is None and done >= total // 2:
            victim.kill()
            now = cluster.datetime.datetime.now()
            killed_at = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.microsecond // 1000
            print(f"killed {victim.name} (SIGKILL) after {done} acknowledged uploads", flush=True)
        time.sleep(0.05)
    for u in uploaders:
        u.join()
        check(u.error is None, f"a client gave up: {u.error}")
    print(f"{len(acknowledged)} uploads acknowledged in {time.time() - started:.1f} s, "
          f"{sum(u.reconnects for u in uploaders)} reconnections", flush=True)
    check(killed_at is not None, "the node was never killed")
    check(len(acknowledged) == total, f"{len(acknowledged)} of {total} uploads acknowledged")

    # The live nodes file what is left, the killed node's bills among them.
    deadline = time.time() + 90
    while c.incoming_pictures() and time.time() < deadline:
        time.sleep(0.2)
    left = c.incoming_pictures()
    check(not left, f"{len(left)} pictures never filed, e.g. {left[:3]}")
    return acknowledged, killed_at


def verify_filing(c, nodes, proxy, acknowledged, killed_at, cut_off=None):
    """cut_off: a node whose link to the catalogue went silent. The server may drop its
    session, and the bill's lock, while the node still waits for an answer it will never
    get; another node then takes the bill before the cut-off node can know. The fence
    lets such a filing commit nothing, so an overlap of one of its filings that did not
    succeed (no "处理单子成功:") is no fault: the rows and the archive are checked whole."""
    rows = c.db.query("select F_Hash, F_BaseDir, F_FullName from LC_PHOTOLIST")
    by_hash = collections.defaultdict(list)
    for digest, base, name in rows:
        by_hash[digest].append((base, name))
    check(len(rows) == len(acknowledged), f"{len(rows)} rows for {len(acknowledged)} pictures")
    twice = [d for d, r in by_hash.items() if len(r) > 1]
    check(not twice, f"{len(twice)} digests with more than one row")
    wrong = 0
    for catalog, name, content in acknowledged:
        digest = cluster.sha1_upper(content)
        stored = by_hash.get(digest)
        if not stored or stored[0] != (catalog + "\\", name):
            wrong += 1
            continue
        path = os.path.join(c.storage, "uploaded", *catalog.split("\\"), name)
        try:
            with open(path, "rb") as f:
                if f.read() != content:
                    wrong += 1
        except OSError:
            wrong += 1
    check(wrong == 0, f"{wrong} pictures without their row or their byte-exact archived file")

    # No bill was filed by two nodes at once.
    per_bill = collections.defaultdict(list)
    filings = collections.Counter()
    for node in nodes:
        for bill, spans in filing_intervals(node, killed_at if not node.alive() else None).items():
            for span in spans:
                per_bill[bill].append(span + (node.name,))
                filings[node.name] += 1
    succeeded = collections.defaultdict(list)
    if cut_off is not None:
        for ms, text in cut_off.lines():
            if text.startswith("处理单子成功:"):
                succeeded[text[len("处理单子成功:"):]].append(ms)

    def fenced(bill, span):
        return span[2] == getattr(cut_off, "name", None) and \
            not any(span[0] <= ms <= span[1] for ms in succeeded[bill])
    overlaps = []
    excused = []
    for bill, spans in per_bill.items():
        spans.sort()
        for a, b in zip(spans, spans[1:]):
            if b[0] < a[1] and a[2] != b[2]:
                (excused if fenced(bill, a) or fenced(bill, b) else overlaps).append((bill, a, b))
    if excused:
        print(f"overlaps by failed filings of {cut_off.name} cut off from the catalogue: {excused}", flush=True)
    print(f"filings per node: {dict(filings)}; bills seen {len(per_bill)}", flush=True)
    check(len(per_bill) == CLIENTS * BILLS_PER_CLIENT, f"{len(per_bill)} bills in the logs")
    check(not overlaps, f"bills filed by two nodes at once: {overlaps[:3]}")
    skips = sum(1 for n in nodes for _, t in n.lines() if t.startswith("单子正由其他节点处理,本次跳过:"))
    print(f"bills skipped because another node held them: {skips}", flush=True)
    losses = [t for n in nodes for _, t in n.lines() if t.startswith("Error: 数据库锁已丢失:")]
    print(f"bill locks found lost (each bill stopped there): {len(losses)}", flush=True)

    check(all(filings[n.name] > 0 for n in nodes), "a node filed nothing")

    # Every picture from every live node, and through the proxy.
    live = [n for n in nodes if n.alive()]
    bad = 0
    for i, (_, _, content) in enumerate(acknowledged):
        digest = cluster.sha1_upper(content)
        ports = [n.browse_port for n in live] + ([proxy.browse_port] if i % 10 == 0 else [])
        for port in ports:
            status, body = cluster.http_get(port, f"/GetImage/hash/{digest}")
            if status != 200 or body != content:
                bad += 1
    check(bad == 0, f"{bad} pictures not served byte-exact")


def same_part_through_two_nodes(a, b):
    """Two clients write one .temp at once through two nodes: one is refused, the part holds
    one writer's bytes whole."""
    size = 8 << 20
    first, second = bytes([0xA1]) * size, bytes([0xB2]) * size
    refused = 0
    for round_ in range(30):
        x, y = cluster.UploadClient(a.upload_port), cluster.UploadClient(b.upload_port)
        fx = cluster.frame(cluster.upload_block("tmp-S99-U1\\A-K1", "same.jpg", 0, first, False))
        fy = cluster.frame(cluster.upload_block("tmp-S99-U1\\A-K1", "same.jpg", 0, second, False))
        # All but the last byte first, so that both requests become complete together.
        x.send_raw(fx[:-1])
        y.send_raw(fy[:-1])
        x.send_raw(fx[-1:])
        y.send_raw(fy[-1:])
        replies = [x.receive(), y.receive()]
        x.close()
        y.close()
        ok = [r["__result"]["result"] for r in replies]
        check(any(ok), f"round {round_}: both writers refused")
        for r in replies:
            if not r["__result"]["result"]:
                refused += 1
                check("being used by another process" in r["__result"].get("msg", ""), r["__result"].get("msg"))
        with open(os.path.join(a.storage, "tmp-S99-U1", "A-K1", "same.jpg.temp"), "rb") as f:
            written = f.read()
        check(written in (first, second), f"round {round_}: the part holds mixed bytes")
        if refused:
            break
    print(f"same part through two nodes: {refused} refusal(s) in {round_ + 1} round(s)", flush=True)
    check(refused > 0, "two writers of one part through two nodes were never kept apart")


def wait_filed(c, seconds=30):
    deadline = time.time() + seconds
    while c.incoming_pictures() and time.time() < deadline:
        time.sleep(0.1)
    return not c.incoming_pictures()


def bill_rows(c, catalog):
    return c.db.query("select F_Hash, F_FullName from LC_PHOTOLIST where F_BaseDir = '"
                      + catalog.replace("'", "''") + "\\'")


def archived(c, catalog, name):
    with open(os.path.join(c.storage, "uploaded", *catalog.split("\\"), name), "rb") as f:
        return f.read()


def stale_last_block(c, a, b, stamp):
    """A node stopped while it holds a client's last block; the client gives up on it and
    sends the picture again through another node; then the stopped node wakes with the
    stale block. The picture is filed whole once, never as zeros plus the block."""
    catalog, name = "S97-U1\\A-K1", f"{stamp:.6f}.jpg"
    content = random.Random(5).randbytes(1000000)
    block = 16384
    x = cluster.UploadClient(a.upload_port, timeout=30)
    last = (len(content) - 1) // block * block
    for start in range(0, last, block):
        x.call(cluster.upload_block(catalog, name, start, content[start:start + block], False))
    a.process.send_signal(signal.SIGSTOP)
    x.send_raw(cluster.frame(cluster.upload_block(catalog, name, last, content[last:], True)))
    x.close()  # the client timed out on the stopped node
    refused = 0
    try:
        y = cluster.UploadClient(b.upload_port, timeout=30)
        deadline = time.time() + 30
        while True:
            try:
                y.upload(catalog, name, content, block=65536)
                break
            except cluster.Refused as error:
                check("being used by another process" in str(error), f"stale block: {error}")
                refused += 1
                if refused == 3:
                    a.process.send_signal(signal.SIGCONT)
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        y.close()
    finally:
        a.process.send_signal(signal.SIGCONT)
    check(wait_filed(c), "stale block: the picture was never filed")
    time.sleep(0.5)  # a stale block that made a file would be filed by now too
    check(wait_filed(c), "stale block: a second picture was never filed")
    rows = bill_rows(c, catalog)
    print(f"stale last block: {refused} refusal(s) while the holder was stopped, rows {len(rows)}", flush=True)
    check(rows == [[cluster.sha1_upper(content), name]], f"stale block: rows {rows}")
    check(archived(c, catalog, name) == content, "stale block: the archived picture is not the one acknowledged")


def one_name_through_two_nodes(c, a, b, stamp):
    """Two uploads of one name at once through two nodes: the second is refused from its
    first block while the first runs, and what is acknowledged is what is archived."""
    catalog, name = "S97-U2\\A-K2", f"{stamp:.6f}.jpg"
    first, second = random.Random(6).randbytes(300000), random.Random(7).randbytes(300000)
    x = cluster.UploadClient(a.upload_port)
    y = cluster.UploadClient(b.upload_port)
    block = 65536
    acknowledged = None
    for start in range(0, len(first), block):
        eof = start + block >= len(first)
        try:
            x.call(cluster.upload_block(catalog, name, start, first[start:start + block], eof))
            if eof:
                acknowledged = first
        except cluster.Refused:
            pass
        try:
            y.call(cluster.upload_block(catalog, name, start, second[start:start + block], eof))
            if eof:
                acknowledged = second
        except cluster.Refused as error:
            # Busy while the first runs; its part gone once the first is done.
            check("being used by another process" in str(error) or "起始位置不合法" in str(error),
                  f"one name: {error}")
    x.close()
    y.close()
    check(acknowledged is first, "one name through two nodes: the first upload was not the one acknowledged")
    check(wait_filed(c), "one name: never filed")
    rows = bill_rows(c, catalog)
    print(f"one name through two nodes: rows {len(rows)}", flush=True)
    check(rows == [[cluster.sha1_upper(first), name]], f"one name: rows {rows}")
    check(archived(c, catalog, name) == first, "one name: the archived picture is a mix")


def one_content_to_two_bills(c, a, b, stamp, pairs=20):
    """The same picture sent to two bills at the same time through two nodes, as pairs: the
    later filing re-points the earlier one's row, so each content keeps one row."""
    def send(node, catalog, content):
        client = cluster.UploadClient(node.upload_port)
        client.upload(catalog, f"{stamp:.6f}.jpg", content)
        client.close()
    contents = [random.Random(200 + i).randbytes(20000) for i in range(pairs)]
    for i, content in enumerate(contents):
        threads = [threading.Thread(target=send, args=(node, f"S95-U{side}\\A-K{i}", content))
                   for side, node in ((1, a), (2, b))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    check(wait_filed(c, 60), "one content, two bills: never filed")
    twice = 0
    for content in contents:
        count = int(c.db.query(f"select count(*) from LC_PHOTOLIST where F_Hash = '{cluster.sha1_upper(content)}'")[0][0])
        twice += count != 1
    print(f"one content to two bills through two nodes at once: {twice} of {pairs} contents without exactly one row",
          flush=True)
    check(twice == 0, f"one content, two bills: {twice} of {pairs} contents without exactly one row")


def uploads_while_the_catalogue_is_down(c, nodes, proxy, stamp):
    """The catalogue refuses every connection (as while PostgreSQL restarts): the nodes'
    /healthz turns 503, but the proxy's upload check (/healthz?for=upload) keeps them in,
    so uploads through the proxy go on; they are filed once the catalogue is back."""
    live = [n for n in nodes if n.alive()]
    c.db.psql("postgres", f'alter database "{c.db.name}" with allow_connections false')
    try:
        c.db.psql("postgres", "select count(pg_terminate_backend(pid)) from pg_stat_activity "
                              f"where datname = '{c.db.name}' and pid <> pg_backend_pid()")
        deadline = time.time() + 20
        while time.time() < deadline and any(cluster.http_get(n.browse_port, "/healthz")[0] != 503 for n in live):
            time.sleep(0.1)
        check(all(cluster.http_get(n.browse_port, "/healthz")[0] == 503 for n in live),
              "catalogue down: /healthz did not turn 503")
        check(all(cluster.http_get(n.browse_port, "/healthz?for=upload")[0] == 200 for n in live),
              "catalogue down: /healthz?for=upload is not 200")
        time.sleep(1.0)  # several of the proxy's checks (every 300 ms, one failure takes a node out)
        pictures = [(f"S96-U1\\A-K{i}", f"{stamp:.6f}.jpg", random.Random(100 + i).randbytes(50000))
                    for i in range(10)]
        done = 0
        for catalog, name, content in pictures:
            try:
                client = cluster.UploadClient(proxy.upload_port, timeout=10)
                client.upload(catalog, name, content)
                client.close()
                done += 1
            except (OSError, ConnectionError, cluster.Refused) as error:
                print(f"catalogue down: upload failed: {error}", flush=True)
        print(f"uploads while the catalogue was down: {done} of {len(pictures)} acknowledged", flush=True)
        check(done == len(pictures), f"catalogue down: {done} of {len(pictures)} uploads acknowledged")
    finally:
        c.db.psql("postgres", f'alter database "{c.db.name}" with allow_connections true')
    check(wait_filed(c, 60), "catalogue back: the pictures were never filed")
    for catalog, name, content in pictures:
        check(bill_rows(c, catalog) == [[cluster.sha1_upper(content), name]], f"catalogue back: rows of {catalog}")


def cleaner_on_two_nodes(c, a, b):
    """The cleaner started on two nodes while one runs: one runs, the other says it skipped.
    The first run is held at its save by row locks of the test's own transaction, so the
    second start surely falls inside it."""
    a.stop()
    b.stop()
    c.db.query("insert into LC_PHOTOLIST (F_AUTOID, F_FullName, F_Hash, F_Size, F_Name, F_Action, F_Datetime, "
               "F_BaseDir, F_KeyID, F_UserID, F_ShopID) select '{EXPIRED-' || n || '}', n || '.jpg', "
               "'EXPIRED' || n, 1, '', 'A', timestamp '2001-01-01', 'S98-U1\\A-K1\\', 'K1', 'U1', 'S98' "
               "from generate_series(1, 200) as n")
    holder = c.db.session()
    holder.stdin.write("begin;\nselect count(*) from (select 1 from LC_PHOTOLIST where F_Hash like 'EXPIRED%' for update) as held;\n")
    holder.stdin.flush()
    check(holder.stdout.readline().strip() == "200", "the test's transaction did not lock the expired rows")

    def wait_for(node, texts, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            seen = [t for _, t in node.lines()]
            for text in texts:
                if text in seen:
                    return text
            time.sleep(0.1)
        return None

    a.start(["--clean-at-start"])
    check(wait_for(a, ["----开始处理过期文件-----"]) is not None, f"{a.name}: no cleaner run started")
    b.start(["--clean-at-start"])
    b_result = wait_for(b, ["其他节点正在清理过期文件,本次跳过", "----开始处理过期文件-----"])
    a_done_early = "----过期文件处理结束-----" in [t for _, t in a.lines()]
    holder.stdin.write("commit;\n")
    holder.stdin.close()
    holder.wait()
    a_result = wait_for(a, ["----过期文件处理结束-----"])
    print(f"cleaner on two nodes at once: {a.name} {'ran' if a_result else 'did not finish'}, "
          f"{b.name}: {b_result}", flush=True)
    check(not a_done_early, f"{a.name}'s run ended while the test held its rows")
    check(b_result == "其他节点正在清理过期文件,本次跳过", f"{b.name}: {b_result}")
    check(a_result is not None, f"{a.name}: the run never ended")
    left = int(c.db.query("select count(*) from LC_PHOTOLIST where F_Hash like 'EXPIRED%'")[0][0])
    check(left == 0, f"{left} expired rows left")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("picserverd")
    parser.add_argument("--keep", action="store_true", help="keep the cluster's directory for a look")
    args = parser.parse_args()
    started = time.time()
    c = cluster.Cluster(args.picserverd, "cluster")
    print(f"cluster in {c.root}", flush=True)
    try:
        nodes = c.add_nodes(3)
        # The first node makes the catalogue's table; then the others join.
        nodes[0].start()
        nodes[0].wait_ready()
        for n in nodes[1:]:
            n.start()
        for n in nodes[1:]:
            n.wait_ready()
        c.proxy = cluster.Proxy(c.root, nodes)
        work = picture_set(17)
        acknowledged, killed_at = upload_phase(c, nodes, c.proxy, work)
        verify_filing(c, nodes, c.proxy, acknowledged, killed_at)
        same_part_through_two_nodes(nodes[0], nodes[1])
        stamp = cluster.ole_date(cluster.datetime.datetime.now() - cluster.datetime.timedelta(days=7))
        stale_last_block(c, nodes[0], nodes[1], stamp)
        one_name_through_two_nodes(c, nodes[0], nodes[1], stamp)
        one_content_to_two_bills(c, nodes[0], nodes[1], stamp)
        cleaner_on_two_nodes(c, nodes[0], nodes[1])
        uploads_while_the_catalogue_is_down(c, nodes, c.proxy, stamp)
    except Exception as error:
        check(False, f"{type(error).__name__}: {error}")
    finally:
        c.close(keep=args.keep or bool(failures))
    print(f"cluster test: {time.time() - started:.0f} s", flush=True)
    if failures:
        print(f"kept in {c.root}")
        print(f"cluster: 0 passed, {len(failures)} failed")
        return 1
    print("cluster: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
