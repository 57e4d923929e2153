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
import struct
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


def bomb_jpeg(width, height):
    """A grey progressive JPEG of a few hundred bytes that declares width x height: a DC
    scan of zero bits cut short (as tests/picture_bombs.h makes them)."""
    out = b"\xFF\xD8"
    out += b"\xFF\xDB\x00\x43\x00" + b"\x01" * 64
    out += b"\xFF\xC2\x00\x0B\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00"
    out += b"\xFF\xC4\x00\x14\x00\x01" + b"\x00" * 16
    out += b"\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00" + b"\x00" * 64 + b"\xFF\xD9"
    return out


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
        bills = [("K100", "A", 45300.25, 5, "S01-U07"), ("K300", "B", 45310.5, 2, "S02-U09"),
                 ("K200", "A", 45305.75, 3, "S01-U07")]
        sizes = {}
        for key, action, stamp, count, owner in bills:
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
            os.makedirs(os.path.join(storage, owner), exist_ok=True)
            os.rename(folder, os.path.join(storage, owner, action + "-" + key))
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
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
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
        wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('#bill-rows img')].every(i => i.complete && i.naturalWidth > 0)"))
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

        image_ready = ("const i = document.getElementById('viewer-image'); "
                       "return i.complete && i.naturalWidth > 0")

        # 6. What a person looks for: the bill's shop, user, action and date on its page and
        # in the viewer, a download of the original, the bill of a picture found by digest.
        driver.get(base + "#bill/K300/B")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#grid img")) == 2)
        facts = driver.find_element(By.ID, "bill-facts").text if driver.find_elements(By.ID, "bill-facts") else ""
        for word in ("S02", "U09", "B", "2024-01-19"):
            check(word in facts, "the bill's page says %s, got %r" % (word, facts))
        driver.find_elements(By.CSS_SELECTOR, "#grid button.thumb")[0].click()
        wait.until(lambda d: d.find_element(By.ID, "viewer").is_displayed())
        caption = driver.find_element(By.ID, "viewer-caption").text
        for word in ("S02", "U09", "K300", "B", "2024-01-19"):
            check(word in caption, "the viewer says %s, got %r" % (word, caption))
        downloads = driver.find_elements(By.CSS_SELECTOR, "#viewer a[download]")
        check(len(downloads) == 1 and downloads[0].get_attribute("href").endswith("/GetImage/hash/" + digest.upper()),
              "the viewer offers the original for download")
        driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        driver.get(base + "#digest/" + digest)
        wait.until(lambda d: d.find_element(By.ID, "viewer").is_displayed())
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#viewer-caption a[href='#bill/K300/B']"))
        caption = driver.find_element(By.ID, "viewer-caption").text
        check("S02" in caption and "U09" in caption, "a picture found by digest names its shop and user: %r" % caption)
        driver.find_element(By.CSS_SELECTOR, "#viewer-caption a[href='#bill/K300/B']").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#grid img")) == 2)
        check(not driver.find_element(By.ID, "viewer").is_displayed(), "the bill link closes the viewer")

        # 7. The bills list shows each bill's cover as a thumbnail; bills are found by shop,
        # user or the day of their newest picture.
        driver.get(base)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#bill-rows tr")) == 3)
        wait.until(lambda d: d.execute_script(
            "const c = [...document.querySelectorAll('#bill-rows img.cover')];"
            "return c.length == 3 && c.every(i => i.complete && i.naturalWidth > 0)"))
        covers = driver.execute_script(
            "return [...document.querySelectorAll('#bill-rows img.cover')].map(i => new URL(i.src).pathname)")
        status, body = http_json(port, "/api/bills")
        check(covers == ["/GetImage/hash/" + b["Cover"] for b in body["bills"]], "covers %s" % covers)

        def find_bills(shop, user, date):
            for field, value in (("find-shop", shop), ("find-user", user)):
                driver.find_element(By.ID, field).clear()
                driver.find_element(By.ID, field).send_keys(value)
            driver.execute_script("document.getElementById('find-date').value = arguments[0]", date)
            driver.find_element(By.CSS_SELECTOR, "#find-form button").click()
            time.sleep(0.3)
            wait.until(lambda d: d.execute_script("return !document.body.classList.contains('loading')"))
            return [r.find_element(By.TAG_NAME, "a").text for r in driver.find_elements(By.CSS_SELECTOR, "#bill-rows tr")]

        if driver.find_elements(By.ID, "find-form"):
            for shop, user, date, expected in [("S02", "", "", ["K300"]), ("", "U07", "", ["K200", "K100"]),
                                               ("", "", "2024-01-09", ["K100"]), ("S01", "U07", "2024-01-14", ["K200"]),
                                               ("S09", "", "", [])]:
                found = find_bills(shop, user, date)
                check(found == expected, "bills of shop %r user %r date %r: %s" % (shop, user, date, found))
                if shop == "S02":
                    driver.save_screenshot(os.path.join(args.out, "6-found-bills.png"))
            check("No bills" in driver.find_element(By.ID, "message").text, "an empty search says so")
        else:
            check(False, "the page has a search for bills by shop, user or date")
        for bad in ("date=2024-02-30", "limit=0"):
            status, body = http_json(port, "/api/bills?" + bad)
            check(status == 400 and "error" in body, "/api/bills?%s answers 400, got %s" % (bad, status))

        # 8. The script's faults: a failed list says why, a malformed address is an error
        # rather than an exception, and two bills asked for at once never mix in one grid.
        driver.get(base + "#bills?date=2024-13-01")
        wait.until(lambda d: d.find_element(By.ID, "message").is_displayed())
        check("date" in driver.find_element(By.ID, "message").text, "a refused list says why")
        driver.get(base + "#digest/%E0%A4%A")
        wait.until(lambda d: d.find_element(By.ID, "message").is_displayed())
        check("address" in driver.find_element(By.ID, "message").text.lower(), "a malformed address says so")
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE" and "Uncaught" in e["message"]]
        check(not errors, "no uncaught errors: %s" % errors)
        driver.get(base)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#bill-rows tr")) == 3)
        driver.execute_script("location.hash = '#bill/K100'; setTimeout(() => { location.hash = '#bill/K200'; }, 0)")
        time.sleep(1.5)
        tiles = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#grid .name")]
        status, body = http_json(port, "/api/bill?key=K200")
        check(tiles == [row["F_FullName"] for row in body["rows"]], "the later bill alone fills the grid: %s" % tiles)

        # 9. A phone, 390 px wide: nothing wider than the screen, the buttons and the table
        # on it, the viewer's picture as wide as the screen and its buttons on it.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
        driver.get(base)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#bill-rows tr")) == 3)

        def box(selector):
            return driver.execute_script(
                "const e = document.querySelector(arguments[0]); if (!e) return null;"
                "const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]", selector)

        def on_screen(selector):
            b = box(selector)
            size = driver.execute_script("return [innerWidth, innerHeight]")
            return b is not None and b[0] >= 0 and b[1] >= 0 and b[2] <= size[0] + 0.5 and b[3] <= size[1] + 0.5 \
                and b[2] > b[0] and b[3] > b[1]

        width = driver.execute_script("return document.documentElement.scrollWidth")
        check(width <= 390, "the phone page is %d px wide" % width)
        for selector in ("#bill-form button", "#digest-form button", "#find-form button"):
            check(on_screen(selector), "%s on a phone's screen: %s" % (selector, box(selector)))
        for selector in ("#bill-rows tr:first-child td:last-child", "#bill-rows tr:first-child img.cover"):
            b = box(selector)
            check(b is not None and b[2] <= 390, "%s within the phone's width: %s" % (selector, b))
        driver.save_screenshot(os.path.join(args.out, "7-phone-landing.png"))
        driver.get(base + "#bill/K100/A")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#grid img")) == 5)
        width = driver.execute_script("return document.documentElement.scrollWidth")
        check(width <= 390, "the phone's bill page is %d px wide" % width)
        driver.save_screenshot(os.path.join(args.out, "8-phone-bill.png"))
        driver.find_elements(By.CSS_SELECTOR, "#grid button.thumb")[0].click()
        wait.until(lambda d: d.find_element(By.ID, "viewer").is_displayed())
        wait.until(lambda d: d.execute_script(image_ready))
        shown = box("#viewer-image")
        check(shown and abs((shown[2] - shown[0]) - 390) <= 1, "the phone's viewer shows the picture 390 wide: %s" % shown)
        for selector in ("#viewer-close", "#viewer-next", "#viewer-prev", "#viewer a[download]"):
            check(on_screen(selector), "%s on the phone's screen: %s" % (selector, box(selector)))
        driver.save_screenshot(os.path.join(args.out, "9-phone-viewer.png"))
        driver.find_element(By.ID, "viewer-next").click()
        wait.until(lambda d: "2 of 5" in d.find_element(By.ID, "viewer-caption").text)

        # 10. A bill with a decompression bomb (50000 x 50000 declared in 190 bytes): its tile
        # shows the placeholder, the other tile its thumbnail, and the server stays up.
        folder = os.path.join(work, "staging", "C-K400")
        os.makedirs(folder)
        with open(os.path.join(folder, "45320.50000.jpg"), "wb") as f:
            f.write(picture(800, 600, 30, "K400 #1"))
        with open(os.path.join(folder, "45320.50100.jpg"), "wb") as f:
            f.write(bomb_jpeg(50000, 50000))
        os.rename(folder, os.path.join(storage, "S01-U07", "C-K400"))
        deadline = time.time() + 60
        while time.time() < deadline and http_json(port, "/api/bill?key=K400")[1].get("total") != 2:
            time.sleep(0.2)
        driver.get(base + "#bill/K400")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#grid li")) == 2)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#grid .broken")) == 1)
        wait.until(lambda d: d.execute_script(
            "return [...document.querySelectorAll('#grid img')].every(i => i.complete && i.naturalWidth > 0)"))
        shown = driver.execute_script("return [...document.querySelectorAll('#grid img')].map(i => i.naturalWidth)")
        check(shown == [320], "the plain picture's thumbnail beside the placeholder, got %s" % shown)
        placeholder = driver.find_element(By.CSS_SELECTOR, "#grid .broken")
        check(placeholder.is_displayed() and placeholder.text == "No preview", "the bomb's tile shows the placeholder")
        check(server.poll() is None, "picserverd still runs after the bomb's thumbnail was asked")
        driver.save_screenshot(os.path.join(args.out, "10-bomb-placeholder.png"))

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
