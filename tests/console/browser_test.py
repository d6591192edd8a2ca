"""The console in headless Chromium against htpoll --serve and htsim.
Run as: browser_test.py HTPOLL HTSIM ARTEFACT_DIR
Exit status 77 (skipped) when Chromium, its driver or Selenium is missing."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_fixture as fx  # noqa: E402

SKIPPED = 77
PACKAGES = "chromium chromium-driver python3-selenium (bash tools/install-deps.sh)"


def skip(why):
    print("SKIP: %s; install the Debian packages %s" % (why, PACKAGES))
    sys.exit(SKIPPED)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    # Debian's python3-selenium belongs to the system's interpreter, which
    # another python3 on the PATH may hide.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and \
            os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    skip("python3-selenium is missing")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not CHROMIUM:
    skip("chromium is missing")
if not CHROMEDRIVER:
    skip("chromedriver is missing")

HTPOLL, HTSIM, ARTEFACTS = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception:  # an element not drawn yet
            pass
        time.sleep(0.1)
    return None


def browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--user-data-dir=" + os.path.join(work, "profile"),
                     "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def cell(driver, gate, column):
    return driver.find_element(By.CSS_SELECTOR, 'tr[data-gate="%s"] td.%s' % (gate, column))


def station_line(driver, station):
    return driver.find_element(By.CSS_SELECTOR, '#stations li[data-station="%s"]' % station)


def page_write(driver, gate, value):
    """The page's own POST, as its write form sends it."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "post('/api/write', {gate: arguments[0], value: arguments[1]})"
        ".then(r => done(r)).catch(e => done([false, String(e)]));", gate, value)


def read_only_console(work):
    sim = fx.Simulator(HTSIM, work, ["--ramp", "WR0010:1:100"])
    console = fx.Console(HTPOLL, sim, work, gates=("AWR00010", "AWR00012", "ABR00200", "BWR00010"),
                         period_ms=200)
    driver = browser(work)
    try:
        driver.get(console.url)
        first = wait_for(lambda: int(cell(driver, "AWR00010", "dec").text), 15)
        check(first is not None, "the table shows AWR00010")
        moved = wait_for(lambda: int(cell(driver, "AWR00010", "dec").text) != first, 10)
        check(bool(moved), "the value htsim --ramp moves changes on the page (%s)" % first)

        sim.ctl("set", "WR0012", "1234")
        highlighted = wait_for(
            lambda: "changed" in driver.find_element(
                By.CSS_SELECTOR, 'tr[data-gate="AWR00012"]').get_attribute("class") and
            cell(driver, "AWR00012", "dec").text == "4660", 10)
        check(bool(highlighted), "a value set with htsim ctl is highlighted (4660, 0x1234)")
        check(cell(driver, "AWR00012", "hex").text == "0x1234", "its hex column reads 0x1234")
        faded = wait_for(lambda: "changed" not in driver.find_element(
            By.CSS_SELECTOR, 'tr[data-gate="AWR00012"]').get_attribute("class"), 8)
        check(bool(faded), "and the highlight goes once the value stays")

        points = wait_for(lambda: int(driver.find_element(By.ID, "plot").get_attribute(
            "data-points")) > 0, 10)
        check(bool(points), "the plot has points")

        check(not driver.find_element(By.ID, "write-form").is_displayed(),
              "the write form is hidden when writes are off")
        before = sim.ctl("get", "WR0011")[1]
        ok, text = page_write(driver, "AWR00011", "77")
        check(not ok and "--allow-writes" in text, "a write from the page is refused: " + text)
        check(sim.ctl("get", "WR0011")[1] == before, "and the simulator's word is unchanged")

        check(driver.find_element(By.ID, "health").text == "ok", "the line is ok")
        sim.ctl("fault", "01:03:05", "silence", "1")
        silent = wait_for(lambda: "no answer" in cell(driver, "BWR00010", "failure").text, 30)
        check(bool(silent), "a silent station shows its failure text: %s" %
              (cell(driver, "BWR00010", "failure").text if silent else "none"))
        row = driver.find_element(By.CSS_SELECTOR, 'tr[data-gate="BWR00010"]')
        check("lastgood" in row.get_attribute("class") and
              "(last good)" in cell(driver, "BWR00010", "age").text and
              row.get_attribute("title").startswith("last good value"),
              "its value is marked as the last good one")
        line = wait_for(lambda: "next probe in" in station_line(driver, "B").text and
                        station_line(driver, "B").text, 10)
        check(bool(line) and "silent since" in line, "the station line says when B is probed: %s"
              % line)
        check(driver.find_element(By.ID, "health").text == "degraded", "the line is degraded")
        # Between two probes of B the healthy station's values are fresh;
        # while a probe holds the line they may go stale, and say so.
        fresh = wait_for(lambda: "stale" not in driver.find_element(
            By.CSS_SELECTOR, 'tr[data-gate="AWR00012"]').get_attribute("class"), 10)
        check(bool(fresh), "the healthy station's values are fresh between probes")
        # Stale: a station the line no longer reads greys its values.
        stale = wait_for(lambda: "stale" in driver.find_element(
            By.CSS_SELECTOR, 'tr[data-gate="BWR00010"]').get_attribute("class") or
            driver.find_element(By.CSS_SELECTOR, 'tr[data-gate="BWR00010"]').get_attribute(
                "title").startswith("last good"), 5)
        check(bool(stale), "the silent station's value is not shown as fresh")

        # Filter and sort.
        driver.find_element(By.ID, "filter").send_keys("station b")
        check(wait_for(lambda: [r.get_attribute("data-gate") for r in driver.find_elements(
            By.CSS_SELECTOR, "#gates tbody tr") if r.is_displayed()] == ["BWR00010"], 5),
            "the filter leaves station B's gate")
        driver.find_element(By.ID, "filter").clear()
        driver.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'))")
        driver.find_element(By.CSS_SELECTOR, 'th[data-sort="gate"]').click()
        driver.find_element(By.CSS_SELECTOR, 'th[data-sort="gate"]').click()
        order = [r.get_attribute("data-gate") for r in
                 driver.find_elements(By.CSS_SELECTOR, "#gates tbody tr")]
        check(order[:2] == ["BWR00010", "AWR00012"] and order == sorted(order, reverse=True),
              "a second click sorts by gate, descending: %s" % order[:4])
        csv = driver.execute_script("return tableCsv()").split("\r\n")
        check(csv[0].startswith("gate,station,decimal,hex") and
              any(l.startswith("AWR00012,A,4660,0x1234,") for l in csv),
              "the table's CSV holds the rows: %s" % csv[:3])
        wait_for(lambda: driver.find_element(By.ID, "trace").text.count("\n") > 5, 5)
        check("telegram" in driver.find_element(By.ID, "trace").text,
              "the trace shows decoded frames")
        time.sleep(1.5)  # a few more seconds of the plot for the picture
        path = os.path.join(ARTEFACTS, "console.png")
        driver.save_screenshot(path)
        print("screenshot: " + path)
    finally:
        driver.quit()
        console.stop()
        sim.stop()


def writing_console(work):
    sim = fx.Simulator(HTSIM, work)
    console = fx.Console(HTPOLL, sim, work, args=("--allow-writes",), gates=("AWR00010",))
    driver = browser(work)
    try:
        driver.get(console.url)
        form = wait_for(lambda: driver.find_element(By.ID, "write-form").is_displayed(), 10)
        check(bool(form), "the write form is shown with --allow-writes")
        driver.find_element(By.ID, "write-gate").send_keys("AWR00013")
        driver.find_element(By.ID, "write-value").send_keys("0x2A5")
        driver.find_element(By.ID, "write-button").click()
        result = wait_for(lambda: "ok" in driver.find_element(By.ID, "write-result").text, 10)
        check(bool(result), "the page reports the write: " +
              driver.find_element(By.ID, "write-result").text)
        check(sim.ctl("get", "WR0013")[1].endswith("02A5"),
              "the write reached the simulator: " + sim.ctl("get", "WR0013")[1])
        logged = wait_for(lambda: "AWR00013 = 677: ok" in driver.find_element(By.ID, "log").text, 5)
        check(bool(logged), "the page's write log names it")
        check("write from 127.0.0.1:" in console.stderr(), "htpoll logged the write with its source")

        driver.find_element(By.ID, "add-gate").send_keys("AWR00013")
        driver.find_element(By.ID, "add-button").click()
        added = wait_for(lambda: cell(driver, "AWR00013", "dec").text == "677", 10)
        check(bool(added), "a gate added on the page is polled")
        driver.find_element(By.ID, "add-gate").clear()
        driver.find_element(By.ID, "add-gate").send_keys("awr00013")
        driver.find_element(By.ID, "add-button").click()
        refused = wait_for(lambda: "in the list already" in
                           driver.find_element(By.ID, "add-result").text, 5)
        check(bool(refused), "a gate already in the list is refused: " +
              driver.find_element(By.ID, "add-result").text)
        ok, text = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "post('/api/gates', {gate: 'AWR00013'}).then(r => done(r));")
        check(not ok and "in the list already" in text, "and by htpoll itself: " + text)

        # Removing asks first; No keeps the gate.
        for answer, kept in (("confirm-cancel", True), ("confirm-ok", False)):
            driver.find_element(By.CSS_SELECTOR,
                                'tr[data-gate="AWR00013"] .remove-button').click()
            asked = wait_for(lambda: driver.find_element(By.ID, "confirm-dialog").is_displayed(), 5)
            check(bool(asked) and "Remove AWR00013" in driver.find_element(
                By.ID, "confirm-text").text, "remove asks before it removes")
            driver.find_element(By.ID, answer).click()
            if kept:
                time.sleep(0.5)  # a removal would take one poll of 100 ms
                check(bool(driver.find_elements(By.CSS_SELECTOR, 'tr[data-gate="AWR00013"]')),
                      "answered no, the gate stays")
            else:
                gone = wait_for(lambda: not driver.find_elements(
                    By.CSS_SELECTOR, 'tr[data-gate="AWR00013"]'), 10)
                check(bool(gone), "answered yes, it is removed")

        # A write from the row's dialog, which shows the current value.
        sim.ctl("set", "WR0010", "0005")
        wait_for(lambda: cell(driver, "AWR00010", "dec").text == "5", 10)
        driver.find_element(By.CSS_SELECTOR, 'tr[data-gate="AWR00010"] .write-row').click()
        check(wait_for(lambda: driver.find_element(By.ID, "write-dialog").is_displayed(), 5) and
              driver.find_element(By.ID, "dialog-gate").text == "AWR00010" and
              driver.find_element(By.ID, "dialog-current").text == "5",
              "the row's write dialog names the gate and its value")
        driver.find_element(By.ID, "dialog-value").send_keys("0x77")
        driver.find_element(By.ID, "dialog-write").click()
        written = wait_for(lambda: sim.ctl("get", "WR0010")[1].endswith("0077"), 10)
        check(bool(written), "the dialog's write reached the simulator")
        csv = wait_for(lambda: "AWR00010 = 119: ok" in driver.execute_script(
            "return logCsv()") and driver.execute_script("return logCsv()"), 5)
        check(bool(csv) and csv.startswith("line\r\n"), "the write log's CSV holds the write")

        # Restarted: the station line says so, the warm-start button asks,
        # then occupies it anew.
        sim.ctl("restart")
        lost = wait_for(lambda: "not occupied" in station_line(driver, "A").text, 10)
        check(bool(lost), "the station line shows the lost occupation: " +
              station_line(driver, "A").text)
        station_line(driver, "A").find_element(By.CSS_SELECTOR, ".warm-start").click()
        wait_for(lambda: driver.find_element(By.ID, "confirm-dialog").is_displayed(), 5)
        check("forced off" in driver.find_element(By.ID, "confirm-text").text,
              "the warm start's question says it forces other masters off")
        driver.find_element(By.ID, "confirm-ok").click()
        back = wait_for(lambda: "re-occupied 1 time" in station_line(driver, "A").text and
                        "ok" in station_line(driver, "A").text, 10)
        check(bool(back), "after the warm start the station is ok again: " +
              station_line(driver, "A").text)

        # A write to a silent station takes all its attempts: pending meanwhile.
        sim.ctl("fault", "01:03:05", "silence", "1")
        for field, text in (("write-gate", "BWR00010"), ("write-value", "1")):
            driver.find_element(By.ID, field).clear()
            driver.find_element(By.ID, field).send_keys(text)
        driver.find_element(By.ID, "write-button").click()
        result = lambda: driver.find_element(By.ID, "write-result").text  # noqa: E731
        check(bool(wait_for(lambda: "(pending)" in result(), 2)),
              "a write in flight is shown pending: " + result())
        check(bool(wait_for(lambda: "no answer from station B" in result(), 15)),
              "and then its failure: " + result())
    finally:
        driver.quit()
        console.stop()
        sim.stop()


def token_console(work, token_file, writes):
    """Bound to every address and opened at 127.0.0.1 with ?token=: the
    token moves into a cookie, the address loses it, the table fills; a
    write reaches htsim only with --allow-writes."""
    what = ("a token file" if token_file else "a made-up token") + \
        (" and --allow-writes" if writes else ", read only")
    sim = fx.Simulator(HTSIM, work)
    sim.ctl("set", "WR0010", "0309")
    args = ["--allow-writes"] if writes else []
    token = None
    if token_file:
        token = "plant-console-token-%d" % os.getpid()
        path = os.path.join(work, "console.token")
        with open(path, "w") as f:
            f.write(token + "\n")
        os.chmod(path, 0o600)
        args += ["--token-file", path]
    console = fx.Console(HTPOLL, sim, work, args=args, serve="0.0.0.0:0",
                         gates=("AWR00010", "BWR00010"))
    token = token or console.token
    driver = browser(work)
    try:
        check(token is not None, what + ": a token to open the page with")
        driver.get(console.url + "?token=" + token)
        filled = wait_for(lambda: cell(driver, "AWR00010", "dec").text == "777", 15)
        check(bool(filled), what + ": the table fills (AWR00010 = 777)")
        check(driver.current_url == console.url,
              what + ": the address no longer holds the token: " + driver.current_url)
        check(driver.find_element(By.ID, "link").text == "live",
              what + ": the event stream is live")
        check(driver.execute_script("return document.cookie") == "",
              what + ": the page's script cannot read the token's cookie")
        ok, text = page_write(driver, "AWR00011", "0x55")
        written = sim.ctl("get", "WR0011")[1].endswith("0055")
        if writes:
            check(ok and written, what + ": a write from the page reaches htsim: " + text)
        else:
            check(not ok and "--allow-writes" in text and not written,
                  what + ": a write from the page is refused: " + text)
    finally:
        driver.quit()
        console.stop()
        sim.stop()


def main():
    os.makedirs(ARTEFACTS, exist_ok=True)
    work = fx.scratch()
    try:
        read_only_console(work)
        writing_console(work)
        token_console(work, token_file=True, writes=True)
        token_console(work, token_file=False, writes=False)
    finally:
        fx.remove(work)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
