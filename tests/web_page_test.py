#!/usr/bin/python3
"""The web page in a real browser (headless Chromium driven by Selenium) against a real
picserverd whose scanner has filed bills of real JPEGs made here. Saves a screenshot of
each state in the output directory. Exits 77 (skipped) when the browser, its driver,
Selenium or Pillow is missing."""
import argparse
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


try:
    from PIL import Image, ImageDraw
except ImportError:
    skip("python3-pil is not installed")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("python3-selenium is not installed")

BROWSER = shutil.which("chromium")
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
if not BROWSER:
    skip("chromium is not installed")
if not os.path.exists(DRIVER):
    skip("chromium-driver is not installed")


def picture(width, height, hue, label):
    """A JPEG with a gradient, a frame and a label, so the screenshots show something."""
    image = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(image)
    for y in range(0, height, 4):
        shade = int(255 * y / height)
        draw.rectangle([0, y, width, y + 4], fill=((hue + shade) % 256, (hue * 3 + 80) % 256, 255 - shade))
    draw.rectangle([width // 10, height // 10, width - width // 10, height - height // 10],
                   outline=(255, 255, 255), width=max(4, width // 100))
    draw.ellipse([width // 3, height // 3, width * 2 // 3, height * 2 // 3], fill=(255, 255, 255))
    draw.text((width // 8, height // 8), label, fill=(0, 0, 0))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=85)
    return out.getvalue()


def http_json(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--picserverd", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="picserver-web-")
    home = os.path.join(work, "home")
    log = open(os.path.join(work, "picserverd.txt"), "w+")
    server = subprocess.Popen([args.picserverd, "--home", home, "--upload-port", "0", "--browse-port", "0",
                               "--scan-interval-ms", "200"], stdout=log, stderr=subprocess.STDOUT)
    driver = None
    try:
        port = None
        for _ in range(300):
            log.seek(0)
            found = re.search(r"图片浏览服务已启动,端口:(\d+)", log.read())
            if found:
                port = int(found.group(1))
                break
            if server.poll() is not None:
                break
            time.sleep(0.1)
        assert port, "picserverd did not start:\n" + open(log.name).read()

        # Three bills, each picture named by its OLE date stamp as clients name them; the
        # bill with the latest stamps is the newest. K200 has pictures of two actions.
        storage = os.path.join(home, "ServerPhoto")
        bills = [("K100", "A", 45300.25, 5), ("K300", "B", 45310.5, 2), ("K200", "A", 45305.75, 3)]
        sizes = {}
        for key, action, stamp, count in bills:
            # Written aside and moved in whole, as the scanner takes what it finds.
            folder = os.path.join(work, "staging", action + "-" + key)
            os.makedirs(folder, exist_ok=True)
            for i in range(count):
                width, height = (1600, 1200) if i % 2 == 0 else (1200, 1600)
                name = "%.5f.jpg" % (stamp + i * 0.001)
                data = picture(width, height, (i * 70 + len(key) * 40) % 256, "%s %s #%d" % (key, action, i + 1))
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
                sizes[name] = [width, height]
            os.makedirs(os.path.join(storage, "S01-U07"), exist_ok=True)
            os.rename(folder, os.path.join(storage, "S01-U07", action + "-" + key))
        deadline = time.time() + 60
        while time.time() < deadline:
            status, body = http_json(port, "/api/bills?limit=10")
            if status == 200 and sum(b["Pictures"] for b in body["bills"]) == sum(b[3] for b in bills):
                break
            time.sleep(0.2)
        else:
            raise AssertionError("the scanner did not file the bills:\n" + open(log.name).read())

        options = webdriver.ChromeOptions()
        options.binary_location = BROWSER
        options.add_argument("--headless=new")
        options.add_argument("--window-size=1280,900")
        options.add_argument("--disable-gpu")
        options.add_argument("--disable-dev-shm-usage")
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        wait = WebDriverWait(driver, 20)
        base = "http://127.0.0.1:%d/" % port
        failures = []

        def check(condition, text):
            if not condition:
                failures.append(text)
                print("FAILED: " + text)

        # 1. The landing page lists the newest bills first.
        driver.get(base)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#bill-rows tr")) == 3)
        keys = [row.find_element(By.TAG_NAME, "a").text for row in driver.find_elements(By.CSS_SELECTOR, "#bill-rows tr")]
        check(keys == ["K300", "K200", "K100"], "recent bills newest first, got %s" % keys)
        driver.save_screenshot(os.path.join(args.out, "1-landing.png"))

        # 2. A bill search shows its thumbnails, each loaded at the width asked.
        field = driver.find_element(By.ID, "bill-key")
        field.clear()
        field.send_keys("K100")
        driver.find_element(By.CSS_SELECTOR, "#bill-form button").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#grid img")) == 5)
        wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('#grid img')].every(i => i.complete && i.naturalWidth > 0)"))
        widths = driver.execute_script("return [...document.querySelectorAll('#grid img')].map(i => i.naturalWidth)")
        check(widths == [320] * 5, "thumbnails 320 wide, got %s" % widths)
        names = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#grid .name")]
        status, body = http_json(port, "/api/bill?key=K100")
        rows = [row["F_Hash"] for row in body["rows"]]
        check(names == [row["F_FullName"] for row in body["rows"]], "tiles in catalogue order: %s" % names)
        check("5 pictures" in driver.find_element(By.ID, "bill-summary").text, "summary counts the pictures")
        driver.save_screenshot(os.path.join(args.out, "2-bill.png"))

        # 3. A click opens the picture full size; next goes on to the second one.
        driver.find_elements(By.CSS_SELECTOR, "#grid button.thumb")[0].click()
        wait.until(lambda d: d.find_element(By.ID, "viewer").is_displayed())
        wait.until(lambda d: d.execute_script(
            "const i = document.getElementById('viewer-image'); return i.complete && i.naturalWidth > 0"))
        natural_size = "const i = document.getElementById('viewer-image'); return [i.naturalWidth, i.naturalHeight]"
        natural = driver.execute_script(natural_size)
        check(natural == sizes[names[0]], "full picture %s is %s, got %s" % (names[0], sizes[names[0]], natural))
        check(names[0] in driver.find_element(By.ID, "viewer-caption").text, "the viewer names the picture")
        driver.save_screenshot(os.path.join(args.out, "3-viewer.png"))
        driver.find_element(By.ID, "viewer-next").click()
        wait.until(lambda d: "2 of 5" in d.find_element(By.ID, "viewer-caption").text)
        wait.until(lambda d: d.execute_script(
            "const i = document.getElementById('viewer-image'); return i.complete && i.naturalWidth > 0 && "
            "i.src.endsWith(arguments[0])", rows[1]))
        natural = driver.execute_script(natural_size)
        check(natural == sizes[names[1]], "next picture %s is %s, got %s" % (names[1], sizes[names[1]], natural))
        driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        wait.until(lambda d: not d.find_element(By.ID, "viewer").is_displayed())

        # 4. An unknown bill says so.
        driver.get(base + "#bill/NOPE")
        wait.until(lambda d: d.find_element(By.ID, "message").is_displayed())
        message = driver.find_element(By.ID, "message").text
        check("No such bill" in message and "NOPE" in message, "unknown bill message, got %r" % message)
        driver.save_screenshot(os.path.join(args.out, "4-unknown-bill.png"))

        # 5. A digest search opens the picture; a lower-case digest is found too.
        status, body = http_json(port, "/api/bill?key=K300")
        digest = body["rows"][0]["F_Hash"].lower()
        driver.get(base)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#bill-rows tr")) == 3)
        driver.find_element(By.ID, "digest").send_keys(digest)
        driver.find_element(By.CSS_SELECTOR, "#digest-form button").click()
        wait.until(lambda d: d.find_element(By.ID, "viewer").is_displayed())
        wait.until(lambda d: d.execute_script(
            "const i = document.getElementById('viewer-image'); return i.complete && i.naturalWidth > 0"))
        driver.save_screenshot(os.path.join(args.out, "5-digest.png"))
        driver.get(base + "#digest/" + "0" * 40)
        wait.until(lambda d: d.find_element(By.ID, "message").is_displayed())
        check("No picture has the digest" in driver.find_element(By.ID, "message").text, "unknown digest message")

        print("screenshots in " + args.out)
        if failures:
            print("\n".join(failures))
            return 1
        return 0
    finally:
        if driver:
            driver.quit()
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
