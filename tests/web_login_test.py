#!/usr/bin/python3
"""The browsing login against a real picserverd: users added with picserverd --add-user
(the password on standard input), a users file refused when open to others, HTTP Basic
for tools, the login form, the session and the logout in headless Chromium, a shared
link that survives the login, the counters on /metrics, the audit log and a SIGHUP that
reads a new user. Saves screenshots in the output directory. Exits 77 (skipped) when
the browser, its driver, Selenium or Pillow is missing."""
import argparse
import base64
import json
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Skips (77) when the browser or its pieces are missing; gives the pictures it makes.
from web_page_test import BROWSER, DRIVER, By, Service, WebDriverWait, picture, webdriver  # noqa: E402

ALICE = "alice", "correct horse battery"
# The account whose rights --check weighs: this one, which makes the files (as root,
# --check would otherwise weigh the picserver account's where it exists).
ME = pwd.getpwuid(os.geteuid()).pw_name
CAROL = "carol", "carol's own password"


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def http(port, path, headers=None, data=None):
    """(status, headers, body) of one request; redirects are not followed."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, headers=headers or {})
    try:
        with OPENER.open(request, timeout=20) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


class AttackSite:
    """Another site (localhost, where the server is 127.0.0.1): /in posts a name and
    password to the server's login as soon as it opens, /out posts to its logout."""

    def __init__(self, port, user, password):
        forms = {
            "/in": '<form method="post" action="http://127.0.0.1:%d/login"><input name="user" value="%s">'
                   '<input name="password" value="%s"></form>' % (port, user, password),
            "/out": '<form method="post" action="http://127.0.0.1:%d/logout"><input name="token" value="x"></form>'
                    % port,
        }

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                body = ("<!doctype html><body>%s<script>document.forms[0].submit()</script></body>"
                        % forms.get(self.path, "")).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def user_command(picserverd, home, *arguments, password=None):
    """picserverd's user command with the password as standard input's one line."""
    done = subprocess.run([picserverd, "--home", home] + list(arguments), capture_output=True, text=True,
                          input=None if password is None else password + "\n", timeout=60)
    return done.returncode, done.stdout + done.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--picserverd", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="picserver-login-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    failures = []

    def check(condition, text):
        if not condition:
            failures.append(text)
            print("FAILED: " + text)

    # 1. The operator's commands: the password never on the command line.
    code, said = user_command(args.picserverd, home, "--add-user", ALICE[0], password=ALICE[1])
    check(code == 0 and "added the user alice" in said, "--add-user alice: %d %s" % (code, said))
    users_file = os.path.join(home, "browse-users.ini")
    check(os.stat(users_file).st_mode & 0o777 == 0o600, "the users file is 0600")
    text = open(users_file).read()
    check("$argon2id$" in text and ALICE[1] not in text, "only an Argon2id hash is kept: %r" % text)
    for arguments, password, expected in [(["--add-user", "bob"], "short", "8 to 1024 bytes"),
                                          (["--add-user", "bad name"], "long enough password", "not a user name"),
                                          (["--add-user", "bob"], "", "8 to 1024 bytes"),
                                          (["--remove-user", "nobody"], None, "has no user nobody")]:
        code, said = user_command(args.picserverd, home, *arguments, password=password)
        check(code == 1 and expected in said, "%s refused with %r: %d %s" % (arguments, expected, code, said))
    code, said = user_command(args.picserverd, home, "--list-users")
    check(code == 0 and said.split() == ["alice"], "--list-users: %s" % said)

    with open(os.path.join(home, "picserverd.ini"), "w") as f:
        f.write("[Access]\nBrowseLogin=1\nLoginOverHttp=1\n")
    check_said = subprocess.run([args.picserverd, "--home", home, "--check", "--service-account", ME], capture_output=True, text=True,
                                timeout=60).stdout
    check("browse login: ok (1 users in browse-users.ini)" in check_said, "--check reads the users:\n" + check_said)

    def start():
        log = open(os.path.join(work, "picserverd.txt"), "w+")
        server = subprocess.Popen([args.picserverd, "--home", home, "--upload-port", "0", "--browse-port", "0",
                                   "--scan-interval-ms", "200"], stdout=log, stderr=subprocess.STDOUT)
        return server, log

    def output(log):
        log.seek(0)
        return log.read()

    # 2. A users file that others may read stops the start, saying why.
    os.chmod(users_file, 0o644)
    check_said = subprocess.run([args.picserverd, "--home", home, "--check", "--service-account", ME], capture_output=True, text=True,
                                timeout=60).stdout
    check("browse login: FAILED (" + users_file + ": must not be open to others (chmod 600))" in check_said,
          "--check refuses the users file:\n" + check_said)
    server, log = start()
    code = server.wait(timeout=60)
    check(code == 1 and "must not be open to others (chmod 600)" in output(log),
          "a users file open to others stops the start: %d\n%s" % (code, output(log)))
    log.close()
    os.chmod(users_file, 0o600)

    server, log = start()
    driver = None
    try:
        port = None
        for _ in range(300):
            found = re.search(r"图片浏览服务已启动,端口:(\d+)", output(log))
            if found:
                port = int(found.group(1))
                break
            if server.poll() is not None:
                break
            time.sleep(0.1)
        assert port, "picserverd did not start:\n" + output(log)

        storage = os.path.join(home, "ServerPhoto")
        folder = os.path.join(work, "staging", "A-K100")
        os.makedirs(folder)
        for i in range(3):
            with open(os.path.join(folder, "%.5f.jpg" % (45300.25 + i * 0.001)), "wb") as f:
                f.write(picture(800, 600, i * 70, "K100 #%d" % (i + 1)))
        os.makedirs(os.path.join(storage, "S01-U07"))
        os.rename(folder, os.path.join(storage, "S01-U07", "A-K100"))
        deadline = time.time() + 60
        while time.time() < deadline:
            status, _, body = http(port, "/api/bill?key=K100", basic(*ALICE))
            if status == 200 and json.loads(body)["total"] == 3:
                break
            time.sleep(0.2)
        else:
            raise AssertionError("the scanner did not file the bill:\n" + output(log))
        digest = json.loads(body)["rows"][0]["F_Hash"]

        # 3. Tools: Basic; the legacy routes stay open; a wrong password is counted.
        status, headers, _ = http(port, "/api/bills")
        check(status == 401 and headers.get("WWW-Authenticate", "").startswith("Basic "), "401 with a challenge")
        status, headers, _ = http(port, "/")
        check(status == 303 and headers.get("Location") == "/login", "the page sends to /login: %s" % status)
        check(http(port, "/GetImage/hash/" + digest)[0] == 200, "/GetImage/ stays open without LegacyLogin")
        check(http(port, "/api/bills", basic(ALICE[0], "not the password"))[0] == 401, "a wrong password is 401")
        status, _, metrics = http(port, "/metrics")
        check(status == 200 and re.search(rb'picserver_http_login_failures_total(\{[^}]*\})? 1\b', metrics),
              "/metrics counts the failed login:\n%s" % re.findall(rb"picserver_http_login.*", metrics))

        # 4. The page in a browser: the form, a wrong then a right password, the shared
        # link kept across the login, the cookie's flags, the logout.
        options = webdriver.ChromeOptions()
        options.binary_location = BROWSER
        for argument in ("--headless=new", "--window-size=1280,900", "--disable-gpu", "--disable-dev-shm-usage"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        wait = WebDriverWait(driver, 20)
        base = "http://127.0.0.1:%d/" % port

        def log_in(user, password):
            wait.until(lambda d: d.find_elements(By.ID, "login-form"))
            driver.find_element(By.ID, "login-user").send_keys(user)
            driver.find_element(By.ID, "login-password").send_keys(password)
            driver.find_element(By.CSS_SELECTOR, "#login-form button").click()

        # Another site's page that posts its own account's name and password to the
        # login as soon as it opens: refused, the visitor is not logged in.
        attack = AttackSite(port, *ALICE)
        driver.get("http://localhost:%d/in" % attack.port)
        wait.until(lambda d: d.current_url == base + "login")
        said = driver.find_element(By.TAG_NAME, "body").text
        check("did not come from this server" in said, "a login posted from another site is refused: %s" % said)
        check("picserver_session" not in {c["name"] for c in driver.get_cookies()},
              "another site cannot log its visitor in")

        driver.get(base + "#bill/K100/A")
        wait.until(lambda d: d.current_url.startswith(base + "login"))
        driver.save_screenshot(os.path.join(args.out, "login-1-form.png"))
        log_in(ALICE[0], "a wrong guess")
        wait.until(lambda d: d.find_elements(By.ID, "login-message"))
        check("Wrong user name or password" in driver.find_element(By.ID, "login-message").text,
              "a wrong password says so")
        driver.save_screenshot(os.path.join(args.out, "login-2-wrong.png"))
        driver.find_element(By.ID, "login-user").clear()
        log_in(*ALICE)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#grid img")) == 3)
        check(driver.current_url == base + "#bill/K100/A", "the shared link opens after the login: %s"
              % driver.current_url)
        wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('#grid img')].every(i => i.complete && i.naturalWidth > 0)"))
        check(driver.find_element(By.ID, "logout-form").is_displayed(), "the page offers a logout")
        check(driver.find_element(By.ID, "who").text == "alice", "the page names the user")
        cookies = {c["name"]: c for c in driver.get_cookies()}
        session = cookies.get("picserver_session", {})
        check(session.get("httpOnly") is True and session.get("sameSite") == "Lax",
              "the session cookie is HttpOnly and SameSite=Lax: %s" % session)
        check(driver.execute_script("return document.cookie").find("picserver_session") < 0,
              "scripts cannot read the session")
        driver.save_screenshot(os.path.join(args.out, "login-3-bill.png"))
        # Nor log the visitor out.
        driver.get("http://localhost:%d/out" % attack.port)
        wait.until(lambda d: d.current_url.startswith(base))
        attack.close()
        driver.get(base + "#bill/K100/A")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#grid img")) == 3)
        check(driver.current_url == base + "#bill/K100/A", "a logout posted from another site changes nothing: %s"
              % driver.current_url)
        driver.find_element(By.CSS_SELECTOR, "#logout-form button").click()
        wait.until(lambda d: d.current_url == base + "login")
        driver.get(base)
        wait.until(lambda d: d.current_url == base + "login")
        check("picserver_session" not in {c["name"] for c in driver.get_cookies()}, "the logout drops the cookie")
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE" and "Uncaught" in e["message"]]
        check(not errors, "no uncaught errors: %s" % errors)

        # 5. A user added while the server runs logs in after SIGHUP.
        check(http(port, "/api/bills", basic(*CAROL))[0] == 401, "carol is no user yet")
        code, said = user_command(args.picserverd, home, "--add-user", CAROL[0], password=CAROL[1])
        check(code == 0, "--add-user carol: %s" % said)
        server.send_signal(signal.SIGHUP)
        deadline = time.time() + 30
        while time.time() < deadline and "browse-users.ini read again, 2 users" not in output(log):
            time.sleep(0.1)
        check(http(port, "/api/bills", basic(*CAROL))[0] == 200, "carol logs in after SIGHUP:\n" + output(log))

        # 6. The audit log names who tried, never a password.
        server.terminate()
        server.wait(timeout=30)
        audit = [json.loads(line) for line in open(os.path.join(home, "log", "audit.log"))]
        logins = [(a["identity"], a["result"]) for a in audit if a["command"] in ("login", "logout")]
        check(("alice", "refused") in logins and ("alice", "ok") in logins and ("carol", "ok") in logins
              and ("alice", "ok") in logins and logins.count(("carol", "refused")) == 1,
              "the audit log has the logins: %s" % logins)
        check(("alice", "ok") in [(a["identity"], a["result"]) for a in audit if a["command"] == "logout"],
              "the logout is audited")
        text = open(os.path.join(home, "log", "audit.log")).read()
        for secret in (ALICE[1], CAROL[1], "a wrong guess", "not the password"):
            check(secret not in text, "no password in the audit log: %s" % secret)
        for name in os.listdir(os.path.join(home, "log")):
            content = open(os.path.join(home, "log", name), errors="replace").read()
            check(ALICE[1] not in content and CAROL[1] not in content, "no password in log/%s" % name)

        print("screenshots in " + args.out)
        if failures:
            print("\n".join(failures))
            return 1
        return 0
    finally:
        if driver:
            driver.quit()
        if server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
