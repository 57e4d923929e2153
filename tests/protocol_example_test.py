#!/usr/bin/env python3
"""Runs the Python upload example of docs/protocol.md against a real picserverd.

The example and the worked frames are taken from the document itself on every run, so
the document cannot drift from what the server does. Arguments: the picserverd binary and docs/protocol.md.
"""
import hashlib
import os
import re
import signal
import socket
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


def worked_frames(doc_path):
    """The request and reply frames of the worked example, as bytes."""
    text = open(doc_path, encoding="utf-8").read()
    section = text.split("### Worked example: the empty command", 1)[1].split("## 2. Documents", 1)[0]
    blocks = re.findall(r"```\n(.*?)```", section, re.S)
    if len(blocks) != 3:
        sys.exit("the worked example of docs/protocol.md should hold three byte blocks")

    def hex_bytes(block):
        return bytes(int(token, 16) for token in block.split() if re.fullmatch(r"[0-9a-f]{2}", token))

    return hex_bytes(blocks[1]), hex_bytes(blocks[2])


def check_worked_example(doc, port):
    request, expected = worked_frames(doc)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(request)
        reply = b""
        while len(reply) < len(expected):
            piece = sock.recv(len(expected) - len(reply))
            if not piece:
                break
            reply += piece
    if reply != expected:
        sys.exit(f"the worked example's reply differs:\n  doc    {expected.hex(' ')}\n  server {reply.hex(' ')}")


def wait_for_port(log_path, label, server, limit=60):
    end = time.time() + limit
    while time.time() < end:
        if server.poll() is not None:
            sys.exit("picserverd ended early:\n" + open(log_path, encoding="utf-8", errors="replace").read())
        for line in open(log_path, encoding="utf-8", errors="replace"):
            # Only a whole line: the server may be writing the last one right now.
            if label in line and line.endswith("\n"):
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
            check_worked_example(doc, upload_port)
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
                try:
                    status, body = http_get(browse_port, "/GetImage/hash/" + digest)
                except OSError as e:  # a busy machine: ask again until the deadline
                    status, body = 0, str(e).encode()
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
    print("the worked frames of docs/protocol.md are what the server sends; its example uploaded, verified and was filed")


if __name__ == "__main__":
    main()
