#!/usr/bin/env python3
"""What htpoll --serve costs, with the page open in headless Chromium:

  1. 200 gates against an unpaced htsim (-r 0): htpoll's CPU with -l alone,
     with --serve and no page, and with the page open, the server thread's
     own share, the transactions per second and the page's updates per
     second;
  2. update latency: from `htsim ctl set` to the new value in the page's
     table, for 2 gates (-r 100) and for the 200;
  3. a line paced at 19200 baud: transactions per second of -l without the
     page and of --serve with it, in alternating rounds.

  bench/console_bench.py HTPOLL HTSIM [SECONDS [ROUNDS]]
      (default 20 s a run, 3 paced rounds)

Needs chromium, chromium-driver and python3-selenium (Debian)."""
import os
import re
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
import console_fixture as fx  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    sys.exit("needs python3-selenium, chromium and chromium-driver")

HTPOLL, HTSIM = sys.argv[1], sys.argv[2]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
TICK = os.sysconf("SC_CLK_TCK")
GATES_200 = ["AWR%05X" % i for i in range(0x100, 0x100 + 200)]


def cpu_seconds(pid, tid=None):
    path = "/proc/%d/task/%d/stat" % (pid, tid) if tid else "/proc/%d/stat" % pid
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def browser_cpu_seconds():
    """CPU of every Chromium process (the bench runs one browser at a time)."""
    total = 0.0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if b"chromium" not in f.read().split(b"\0")[0]:
                    continue
            total += cpu_seconds(int(pid))
        except OSError:
            pass
    return total


def threads(pid):
    return sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))


def browser(work):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000", "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def start_htpoll(sim, work, gates, serve, period, csv_path):
    int_file = os.path.join(work, "plant.INT")
    with open(int_file, "w") as f:
        f.write(fx.PLANT_INT)
    err_path = csv_path + ".err"
    args = [HTPOLL, "-p", sim.device, "--int", int_file, "-r", str(period), "--format", "csv"]
    args += ["--serve", "127.0.0.1:0"] if serve else ["-l"]
    process = subprocess.Popen(args + list(gates), stdout=open(csv_path, "w"),
                               stderr=open(err_path, "w"), stdin=subprocess.DEVNULL)
    url = None
    deadline = time.time() + 20
    while serve and url is None:
        found = re.search(r"console at (http://\S+/)", open(err_path).read())
        url = found.group(1) if found else None
        if time.time() > deadline:
            raise RuntimeError(open(err_path).read())
        time.sleep(0.05)
    return process, url


def stop(process):
    process.send_signal(signal.SIGINT)
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def transactions_between(csv_path, begin, end):
    count = 0
    with open(csv_path) as f:
        for line in f:
            if line.startswith("20"):
                stamp = line.split(",", 1)[0]
                t = time.mktime(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
                t += float(stamp[19:-1] or 0)
                if begin <= t < end:
                    count += 1
    return count


def run(work, sim, gates, serve, period, settle=3.0, page=True):
    csv_path = os.path.join(work, "run-%d.csv" % time.monotonic_ns())
    process, url = start_htpoll(sim, work, gates, serve, period, csv_path)
    driver = None
    result = {}
    try:
        if serve and page:
            driver = browser(work)
            driver.get(url)
        time.sleep(settle)
        pid = process.pid
        before = {t: cpu_seconds(pid, t) for t in threads(pid)}
        total_before = cpu_seconds(pid)
        browser_before = browser_cpu_seconds()
        updates_before = int(driver.find_element(By.TAG_NAME, "body").get_attribute(
            "data-updates") or 0) if driver else 0
        begin = time.time()
        time.sleep(SECONDS)
        end = time.time()
        total = cpu_seconds(pid) - total_before
        result["browser_cpu"] = 100 * (browser_cpu_seconds() - browser_before) / (end - begin)
        after = {t: cpu_seconds(pid, t) for t in threads(pid)}
        server = sum(after[t] - before.get(t, 0) for t in after if t != pid)
        result["cpu"] = 100 * total / (end - begin)
        result["server_cpu"] = 100 * server / (end - begin)
        if driver:
            updates = int(driver.find_element(By.TAG_NAME, "body").get_attribute("data-updates"))
            result["updates_per_s"] = (updates - updates_before) / (end - begin)
        result["window"] = (begin, end)
        result["driver"] = driver
        result["url"] = url
        result["csv"] = csv_path
        result["process"] = process
        return result
    except Exception:
        if driver:
            driver.quit()
        stop(process)
        raise


def finish(result):
    if result.get("driver"):
        result["driver"].quit()
    stop(result["process"])
    begin, end = result["window"]
    result["tps"] = transactions_between(result["csv"], begin, end) / (end - begin)


def latency(sim, driver, gate, samples=10):
    """From `htsim ctl set` to the value in the page's table (the poll cycle
    included), and from the transaction that read it to the table (the
    console's own part), in ms: medians and worst."""
    word = "WR" + gate[3:].lstrip("0").rjust(4, "0")
    total, own = [], []
    for i in range(samples):
        value = 0x1000 + i * 7 + int(time.time()) % 100
        sent = time.time()
        sim.ctl("set", word, "%04X" % value)
        seen, changed = driver.execute_async_script(
            "const [gate, value, done] = arguments;"
            "const look = () => { const c = document.querySelector('tr[data-gate=\"' + gate + '\"] td.dec');"
            "  if (c && c.textContent === String(value)) {"
            "    const g = state.gates.find(g => g.elements.length && g.elements[0][0] === gate);"
            "    done([Date.now(), g.elements[0][2]]);"
            "  } else setTimeout(look, 2); };"
            "look();", gate, value)
        total.append(seen - sent * 1000)
        own.append(seen - changed)
        time.sleep(0.3)
    return (statistics.median(total), max(total), statistics.median(own), max(own))


def main():
    work = fx.scratch()
    report = []
    try:
        sim = fx.Simulator(HTSIM, work)
        try:
            plain = run(work, sim, GATES_200, False, 0)
            finish(plain)
            bare = run(work, sim, GATES_200, True, 0, page=False)
            finish(bare)
            served = run(work, sim, GATES_200, True, 0)
            lat200 = latency(sim, served["driver"], GATES_200[5], samples=5)
            finish(served)
            small = run(work, sim, ["AWR00010", "AWR00011"], True, 100, settle=2)
            lat2 = latency(sim, small["driver"], "AWR00011")
            finish(small)
        finally:
            sim.stop()
        report.append("200 gates, unpaced htsim, -r 0, %.0f s a run:" % SECONDS)
        report.append("  -l alone:           htpoll %.1f %% of a core, %.1f transactions/s" %
                      (plain["cpu"], plain["tps"]))
        report.append("  --serve, no page:   htpoll %.1f %% of a core (server thread %.1f %%), "
                      "%.1f transactions/s" % (bare["cpu"], bare["server_cpu"], bare["tps"]))
        report.append("  --serve, page open: htpoll %.1f %% of a core (server thread %.1f %%), "
                      "%.1f transactions/s, %.1f page updates/s, Chromium %.1f %%" %
                      (served["cpu"], served["server_cpu"], served["tps"], served["updates_per_s"],
                       served["browser_cpu"]))
        report.append("  console's own CPU: %.1f %% of a core" %
                      (served["cpu"] - plain["cpu"] * served["tps"] / max(plain["tps"], 1e-9)))
        report.append("update latency, median / worst: htsim ctl set to the page's table; "
                      "the transaction that read it to the table")
        report.append("  2 gates, -r 100:    %.0f / %.0f ms; %.0f / %.0f ms" % lat2)
        report.append("  200 gates, -r 0:    %.0f / %.0f ms; %.0f / %.0f ms" % lat200)

        # Paced: rounds alternate between the two, so that the machine's
        # load drifts over both alike; the median round decides.
        sim = fx.Simulator(HTSIM, work, ["--baud", "19200"])
        ratios, plain_rates, served_rates, browser = [], [], [], []
        try:
            gates = ["AWR%05X" % i for i in range(0x10, 0x20)]
            for _ in range(ROUNDS):
                paced_plain = run(work, sim, gates, False, 0)
                finish(paced_plain)
                paced_served = run(work, sim, gates, True, 0)
                finish(paced_served)
                plain_rates.append(paced_plain["tps"])
                served_rates.append(paced_served["tps"])
                ratios.append(paced_served["tps"] / paced_plain["tps"])
                browser.append(paced_served["browser_cpu"])
        finally:
            sim.stop()
        report.append("19200 baud, 16 gates, -r 0, %d alternating rounds:" % ROUNDS)
        report.append("  -l alone:           %s transactions/s" %
                      " ".join("%.2f" % r for r in plain_rates))
        report.append("  --serve, page open: %s transactions/s (Chromium %.1f %% of a core)" %
                      (" ".join("%.2f" % r for r in served_rates), statistics.median(browser)))
        report.append("  with the page / without, per round: %s; median %.2f %%" %
                      (" ".join("%.2f %%" % (100 * r) for r in ratios),
                       100 * statistics.median(ratios)))
    finally:
        fx.remove(work)
    print("\n".join(report))


if __name__ == "__main__":
    main()
