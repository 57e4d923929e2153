#!/usr/bin/env python3
"""Runs the Python upload example of docs/protocol.md against a real picserverd.

The example is taken from the document itself on every run, so the document cannot
drift from what the server does. Arguments: the picserverd binary and docs/protocol.md.
"""
import hashlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

UPLOAD_READY = "图片上传服务已启动,端口:"
BROWSE_READY = "图片浏览服务已启动,端口:"


def example_code(doc_path):
    text = open(doc_path, encoding="utf-8").read()
    section = text.split("## 5. A complete upload in Python", 1)
    if len(section) != 2:
        sys.exit("docs/protocol.md has no section 5 with the Python example")
    match = re.search(r"```python\n(.*?)```", section[1], re.S)
    if not match:
        sys.exit("section 5 of docs/protocol.md has no python code block")
    return match.group(1)


def wait_for_port(log_path, label, server, limit=60):
    end = time.time() + limit
    while time.time() < end:
        if server.poll() is not None:
            sys.exit("picserverd ended early:\n" + open(log_path, encoding="utf-8", errors="replace").read())
        for line in open(log_path, encoding="utf-8", errors="replace"):
            if label in line:
                return int(line.split(label, 1)[1].split()[0])
        time.sleep(0.05)
    sys.exit("picserverd did not start:\n" + open(log_path, encoding="utf-8", errors="replace").read())


def http_get(port, target):
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", target)
    response = connection.getresponse()
    return response.status, response.read()


def main():
    daemon, doc = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="picserver-protocol-doc-") as work:
        example = os.path.join(work, "upload.py")
        with open(example, "w", encoding="utf-8") as f:
            f.write(example_code(doc))
        picture = os.path.join(work, "photo.jpg")
        content = os.urandom(300_000)  # several blocks
        with open(picture, "wb") as f:
            f.write(content)
        home = os.path.join(work, "home")
        log_path = os.path.join(work, "server.txt")
        with open(log_path, "wb") as log:
            server = subprocess.Popen([daemon, "-d", "--home", home, "--upload-port", "0", "--browse-port", "0",
                                       "--scan-interval-ms", "200"], stdout=log, stderr=subprocess.STDOUT)
        try:
            upload_port = wait_for_port(log_path, UPLOAD_READY, server)
            browse_port = wait_for_port(log_path, BROWSE_READY, server)
            name = "46011.6075925926.jpg"
            run = subprocess.run([sys.executable, example, "127.0.0.1", str(upload_port), "S01-U07\\A-K123", name,
                                  picture], capture_output=True, text=True, timeout=120)
            if run.returncode != 0:
                sys.exit(f"the example failed ({run.returncode}):\n{run.stdout}{run.stderr}")
            digest = hashlib.sha1(content).hexdigest().upper()
            if run.stdout.strip() != digest:
                sys.exit(f"the example printed {run.stdout!r}, expected {digest}")
            # The scanner files it where the document says, and the browsing port serves it.
            end = time.time() + 60
            while True:
                status, body = http_get(browse_port, "/GetImage/hash/" + digest)
                if status == 200:
                    break
                if time.time() > end:
                    sys.exit("the uploaded picture was not filed in time")
                time.sleep(0.1)
            if body != content:
                sys.exit("the served picture differs from the uploaded one")
            filed = os.path.join(home, "ServerPhoto", "uploaded", "S01-U07", "A-K123", name)
            if open(filed, "rb").read() != content:
                sys.exit("the filed picture differs from the uploaded one")
            # A refusal comes back as the server's text.
            run = subprocess.run([sys.executable, example, "127.0.0.1", str(upload_port), "S01-U07\\A-K123",
                                  "../escape.jpg", picture], capture_output=True, text=True, timeout=120)
            if run.returncode == 0 or "文件路径不合法" not in run.stderr:
                sys.exit(f"a refused name was not reported:\n{run.stdout}{run.stderr}")
        finally:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
    print("the example of docs/protocol.md uploaded, verified and was filed")


if __name__ == "__main__":
    main()
